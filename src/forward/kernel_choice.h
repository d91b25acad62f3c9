// The hot loops of the forward step (the knot walk, the orthogonalisation) exist in two builds:
// one for the baseline instruction set and one compiled for AVX2, chosen at run time. Both
// perform the same operations in the same order (element-wise vector operations, no fused
// multiply-add), so they give the same numbers bit for bit; the wider build only does more of
// them per instruction.
#pragma once

enum class KernelSet { baseline, avx2 };

// Decided once per process: avx2 when the build supports it and the processor has AVX2, unless
// the environment variable ORVEN_KERNELS is "baseline" (which the regression tests use to
// check that both builds print the same).
KernelSet kernel_set();

// Whether this build and processor can run the AVX2 versions.
bool avx2_kernels_available();

// For tests: the kernels used from now on (avx2 falls back to baseline where not available).
void override_kernel_set(KernelSet set);

// True when this build contains the AVX2 versions at all (GCC or Clang on x86).
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define ORVEN_AVX2_KERNELS 1
#else
#define ORVEN_AVX2_KERNELS 0
#endif

// For the bodies compiled twice: forced inline into each build's entry point, so that the body
// is compiled with that entry point's instruction set.
#if defined(__GNUC__) || defined(__clang__)
#define ORVEN_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ORVEN_ALWAYS_INLINE inline
#endif
