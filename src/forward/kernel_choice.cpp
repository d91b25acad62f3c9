/*
 * Picks the build of the hot loops: an override wins whenever one is stored, otherwise the first
 * call that needs a choice makes it and keeps it, so later changes to the environment have no
 * effect.
 */
#include "forward/kernel_choice.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

bool processor_has_avx2() {
#if ORVEN_AVX2_KERNELS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

KernelSet choose_kernel_set() {
    const char* forced = std::getenv("ORVEN_KERNELS");
    // The match is exact: "Baseline" or "avx2" leaves the choice to the processor.
    if (forced != nullptr && std::strcmp(forced, "baseline") == 0) return KernelSet::baseline;
    return processor_has_avx2() ? KernelSet::avx2 : KernelSet::baseline;
}

// -1: not overridden; otherwise the KernelSet in force.
std::atomic<int> overridden{-1};

}  // namespace

KernelSet kernel_set() {
    const int forced = overridden.load(std::memory_order_relaxed);
    if (forced >= 0) return static_cast<KernelSet>(forced);
    static const KernelSet chosen = choose_kernel_set();
    return chosen;
}

bool avx2_kernels_available() { return processor_has_avx2(); }

void override_kernel_set(KernelSet set) {
    // Checked here because kernel_set returns an override as stored; an unsupported avx2 would
    // reach instructions the processor lacks.
    if (set == KernelSet::avx2 && !processor_has_avx2()) set = KernelSet::baseline;
    overridden.store(static_cast<int>(set), std::memory_order_relaxed);
}
