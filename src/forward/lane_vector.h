// Lanes: the numbers of several candidates side by side in the processor's vector registers,
// one candidate a lane. LaneVector<W, P> holds W lanes as W / P native vectors of P doubles
// (P = 1, 2 or 4: a scalar, an SSE2 pair, an AVX register); LaneMask<W, P> holds one yes or no
// per lane. Every operation is the IEEE operation on each lane (no fused multiply-add), so a
// lane's numbers do not depend on the width, the instruction set or the other lanes; a branch
// of scalar code becomes a selection between both of its results. An algorithm written once
// over these is compiled per instruction set by forcing it inline into each build's entry point
// (kernel_choice.h).
#pragma once

#include <cmath>

#include "forward/kernel_choice.h"

#if !defined(__GNUC__) && !defined(__clang__)
#error "the lane vectors are written with the vector extension of g++ and clang"
#endif

// The operations on one native vector of P doubles (Values) and on its yes or no per lane
// (Bits: all bits set for yes), results written to their first argument (a vector of four is
// not passed by value outside the AVX build's code). One lane is a plain double: the compilers'
// vectors of a single element are not reliably optimised.
template <int P>
struct NativeLanes;

template <>
struct NativeLanes<1> {
    using Values = double;
    using Bits = long long;
    static ORVEN_ALWAYS_INLINE void load(Values& r, const double* p) { r = *p; }
    static ORVEN_ALWAYS_INLINE void store(double* p, const Values& v) { *p = v; }
    static ORVEN_ALWAYS_INLINE void broadcast(Values& r, double v) { r = v; }
    static ORVEN_ALWAYS_INLINE void set(Values& r, int, double v) { r = v; }
    static ORVEN_ALWAYS_INLINE double lane(const Values& v, int) { return v; }
    static ORVEN_ALWAYS_INLINE long long lane(const Bits& m, int) { return m; }
    static ORVEN_ALWAYS_INLINE void set(Bits& m, int, long long bits) { m = bits; }
    static ORVEN_ALWAYS_INLINE void greater(Bits& m, const Values& a, const Values& b) { m = a > b ? -1LL : 0LL; }
    static ORVEN_ALWAYS_INLINE void less(Bits& m, const Values& a, const Values& b) { m = a < b ? -1LL : 0LL; }
    static ORVEN_ALWAYS_INLINE void choose(Values& r, const Bits& m, const Values& yes, const Values& no) {
        r = m != 0 ? yes : no;
    }
    static ORVEN_ALWAYS_INLINE void magnitude(Values& r, const Values& v) { r = std::fabs(v); }
};

// P = 2 or 4: the vector extension's types. Unaligned is Values at any address of a double
// (read and written in one instruction), named where it is declared: a template argument would
// lose its attributes.
template <int P>
struct VectorTypes;
template <>
struct VectorTypes<2> {
    typedef double Values __attribute__((vector_size(16)));
    typedef double Unaligned __attribute__((vector_size(16), aligned(8), may_alias));
    typedef long long Bits __attribute__((vector_size(16)));
};
template <>
struct VectorTypes<4> {
    typedef double Values __attribute__((vector_size(32)));
    typedef double Unaligned __attribute__((vector_size(32), aligned(8), may_alias));
    typedef long long Bits __attribute__((vector_size(32)));
};

// Every operation element-wise.
template <int P>
struct VectorLanes {
    using Values = typename VectorTypes<P>::Values;
    using Unaligned = typename VectorTypes<P>::Unaligned;
    using Bits = typename VectorTypes<P>::Bits;
    static ORVEN_ALWAYS_INLINE void load(Values& r, const double* p) { r = *reinterpret_cast<const Unaligned*>(p); }
    static ORVEN_ALWAYS_INLINE void store(double* p, const Values& v) { *reinterpret_cast<Unaligned*>(p) = v; }
    static ORVEN_ALWAYS_INLINE void broadcast(Values& r, double v) {
        for (int e = 0; e < P; ++e) r[e] = v;  // v itself in every lane (-0 stays -0)
    }
    static ORVEN_ALWAYS_INLINE void set(Values& r, int e, double v) { r[e] = v; }
    static ORVEN_ALWAYS_INLINE double lane(const Values& v, int e) { return v[e]; }
    static ORVEN_ALWAYS_INLINE long long lane(const Bits& m, int e) { return m[e]; }
    static ORVEN_ALWAYS_INLINE void set(Bits& m, int e, long long bits) { m[e] = bits; }
    static ORVEN_ALWAYS_INLINE void greater(Bits& m, const Values& a, const Values& b) { m = a > b; }
    static ORVEN_ALWAYS_INLINE void less(Bits& m, const Values& a, const Values& b) { m = a < b; }
    static ORVEN_ALWAYS_INLINE void choose(Values& r, const Bits& m, const Values& yes, const Values& no) {
        r = m ? yes : no;
    }
    // The sign bit cleared, as fabs does.
    static ORVEN_ALWAYS_INLINE void magnitude(Values& r, const Values& v) {
        Bits all_but_sign;
        for (int e = 0; e < P; ++e) all_but_sign[e] = 0x7fffffffffffffffLL;
        r = (Values)((Bits)v & all_but_sign);
    }
};
template <>
struct NativeLanes<2> : VectorLanes<2> {};
template <>
struct NativeLanes<4> : VectorLanes<4> {};

template <int W, int P>
struct LaneMask {
    static_assert(W % P == 0, "whole native vectors");
    static constexpr int parts = W / P;
    typename NativeLanes<P>::Bits part[parts];  // all bits set: yes

    // Copied vector by vector: an aggregate copy may be made in pieces narrower than the
    // vectors, which a read of the whole vector right after must wait for.
    LaneMask() = default;
    ORVEN_ALWAYS_INLINE LaneMask(const LaneMask& other) { *this = other; }
    ORVEN_ALWAYS_INLINE LaneMask& operator=(const LaneMask& other) {
        for (int k = 0; k < parts; ++k) part[k] = other.part[k];
        return *this;
    }

    // flags[c] for lanes c = 0..W - 1.
    static ORVEN_ALWAYS_INLINE LaneMask of(const bool* flags) {
        LaneMask m;
        for (int k = 0; k < parts; ++k)
            for (int e = 0; e < P; ++e) NativeLanes<P>::set(m.part[k], e, flags[k * P + e] ? -1LL : 0LL);
        return m;
    }
    // Whether some lane says yes.
    ORVEN_ALWAYS_INLINE bool any() const {
        typename NativeLanes<P>::Bits joined = part[0];
        for (int k = 1; k < parts; ++k) joined |= part[k];
        long long bits = NativeLanes<P>::lane(joined, 0);
        for (int e = 1; e < P; ++e) bits |= NativeLanes<P>::lane(joined, e);
        return bits != 0;
    }
};

template <int W, int P>
ORVEN_ALWAYS_INLINE LaneMask<W, P> operator&(const LaneMask<W, P>& a, const LaneMask<W, P>& b) {
    LaneMask<W, P> m;
    for (int k = 0; k < LaneMask<W, P>::parts; ++k) m.part[k] = a.part[k] & b.part[k];
    return m;
}
template <int W, int P>
ORVEN_ALWAYS_INLINE LaneMask<W, P> operator|(const LaneMask<W, P>& a, const LaneMask<W, P>& b) {
    LaneMask<W, P> m;
    for (int k = 0; k < LaneMask<W, P>::parts; ++k) m.part[k] = a.part[k] | b.part[k];
    return m;
}

template <int W, int P>
struct LaneVector {
    static_assert(W % P == 0, "whole native vectors");
    static constexpr int width = W;
    static constexpr int parts = W / P;
    using Values = typename NativeLanes<P>::Values;
    using Mask = LaneMask<W, P>;
    Values part[parts];

    // Copied vector by vector (as LaneMask).
    LaneVector() = default;
    ORVEN_ALWAYS_INLINE LaneVector(const LaneVector& other) { *this = other; }
    ORVEN_ALWAYS_INLINE LaneVector& operator=(const LaneVector& other) {
        for (int k = 0; k < parts; ++k) part[k] = other.part[k];
        return *this;
    }

    // The W numbers from p[0..W - 1] (any alignment).
    static ORVEN_ALWAYS_INLINE LaneVector load(const double* p) {
        LaneVector v;
        for (int k = 0; k < parts; ++k) NativeLanes<P>::load(v.part[k], p + k * P);
        return v;
    }
    static ORVEN_ALWAYS_INLINE LaneVector broadcast(double value) {
        LaneVector v;
        for (int k = 0; k < parts; ++k) NativeLanes<P>::broadcast(v.part[k], value);
        return v;
    }
    static ORVEN_ALWAYS_INLINE LaneVector zero() { return broadcast(0.0); }
    // Lane c = lane_value(c), formed in the registers (numbers stored one by one and read back
    // as a vector would wait for the stores).
    template <class LaneValue>
    static ORVEN_ALWAYS_INLINE LaneVector generate(const LaneValue& lane_value) {
        LaneVector v;
        for (int k = 0; k < parts; ++k)
            for (int e = 0; e < P; ++e) NativeLanes<P>::set(v.part[k], e, lane_value(k * P + e));
        return v;
    }
    // p[0..W - 1] = the lanes.
    ORVEN_ALWAYS_INLINE void store(double* p) const {
        for (int k = 0; k < parts; ++k) NativeLanes<P>::store(p + k * P, part[k]);
    }
    ORVEN_ALWAYS_INLINE double operator[](int c) const { return NativeLanes<P>::lane(part[c / P], c % P); }
};

#define ORVEN_LANE_OPERATOR(op)                                                                              \
    template <int W, int P>                                                                                  \
    ORVEN_ALWAYS_INLINE LaneVector<W, P> operator op(const LaneVector<W, P>& a, const LaneVector<W, P>& b) { \
        LaneVector<W, P> v;                                                                                  \
        for (int k = 0; k < LaneVector<W, P>::parts; ++k) v.part[k] = a.part[k] op b.part[k];                \
        return v;                                                                                            \
    }
ORVEN_LANE_OPERATOR(+)
ORVEN_LANE_OPERATOR(-)
ORVEN_LANE_OPERATOR(*)
ORVEN_LANE_OPERATOR(/)
#undef ORVEN_LANE_OPERATOR

// s b: s times every lane of b.
template <int W, int P>
ORVEN_ALWAYS_INLINE LaneVector<W, P> operator*(double s, const LaneVector<W, P>& b) {
    return LaneVector<W, P>::broadcast(s) * b;
}
template <int W, int P>
ORVEN_ALWAYS_INLINE LaneVector<W, P>& operator+=(LaneVector<W, P>& a, const LaneVector<W, P>& b) {
    a = a + b;
    return a;
}

#define ORVEN_LANE_COMPARISON(op, native)                                                                  \
    template <int W, int P>                                                                                \
    ORVEN_ALWAYS_INLINE LaneMask<W, P> operator op(const LaneVector<W, P>& a, const LaneVector<W, P>& b) { \
        LaneMask<W, P> m;                                                                                  \
        for (int k = 0; k < LaneVector<W, P>::parts; ++k)                                                  \
            NativeLanes<P>::native(m.part[k], a.part[k], b.part[k]);                                       \
        return m;                                                                                          \
    }                                                                                                      \
    template <int W, int P>                                                                                \
    ORVEN_ALWAYS_INLINE LaneMask<W, P> operator op(const LaneVector<W, P>& a, double b) {                  \
        return a op LaneVector<W, P>::broadcast(b);                                                        \
    }
ORVEN_LANE_COMPARISON(>, greater)
ORVEN_LANE_COMPARISON(<, less)
#undef ORVEN_LANE_COMPARISON

// Per lane: yes where m says yes, otherwise no.
template <int W, int P>
ORVEN_ALWAYS_INLINE LaneVector<W, P> select(const LaneMask<W, P>& m, const LaneVector<W, P>& yes,
                                            const LaneVector<W, P>& no) {
    LaneVector<W, P> v;
    for (int k = 0; k < LaneVector<W, P>::parts; ++k)
        NativeLanes<P>::choose(v.part[k], m.part[k], yes.part[k], no.part[k]);
    return v;
}

// |a| per lane, as fabs forms it.
template <int W, int P>
ORVEN_ALWAYS_INLINE LaneVector<W, P> magnitude(const LaneVector<W, P>& a) {
    LaneVector<W, P> v;
    for (int k = 0; k < LaneVector<W, P>::parts; ++k) NativeLanes<P>::magnitude(v.part[k], a.part[k]);
    return v;
}

// The lane vectors of each build: the baseline by scalars and SSE2 pairs (1, 2 or 4 lanes), the
// AVX2 build by one register of four.
using OneLane = LaneVector<1, 1>;
using TwoLanes = LaneVector<2, 2>;
using FourLanesInPairs = LaneVector<4, 2>;
using FourLanesAvx2 = LaneVector<4, 4>;
