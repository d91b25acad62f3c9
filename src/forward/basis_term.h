// The BasisTerm record (one basis function as an array of reals) with its typed view, and the
// two term tables that hold the grown model: the records and the whitened orthonormal columns,
// indexed by term number from 1. Types and field access only; the operations live in
// forward/basis.h.
#pragma once

#include <cstddef>
#include <vector>

#include "numeric/arrays.h"

// One basis function: [0] factor_count F; for factor f = 1..F: [3f-2] variable, [3f-1] kind
// (0 linear, 1 truncated), [3f] knot. Whole numbers are stored as exact reals and read back by
// truncation. The forward step and the model file rely on this layout; everything else reads
// and writes a record through the accessors below, which are the only code that knows it.
using BasisTerm = std::vector<double>;

// How a factor enters its term: x_v itself, or the positive part (x_v - knot)+.
enum class FactorKind { linear, truncated };

// One factor of a term, as the record holds it.
struct TermFactor {
    int variable = 0;  // 1..p, p the time
    FactorKind kind = FactorKind::linear;
    double knot = 0.0;  // read for a truncated factor only; a linear factor's is never written
};

// Numbers a record of `factors` factors takes.
inline std::size_t basis_term_size(int factors) { return static_cast<std::size_t>(3 * factors + 1); }

// F; 0 for the intercept and for a record not yet created (empty).
inline int factor_count(const BasisTerm& term) { return term.empty() ? 0 : static_cast<int>(term[0]); }

// Factor f = 1..factor_count(term). Only 0 and 1 are ever stored as the kind; a nonzero kind reads
// as truncated (so "greater than zero" and "not zero" agree).
inline TermFactor term_factor(const BasisTerm& term, int f) {
    const std::size_t at = static_cast<std::size_t>(3 * f);
    return TermFactor{static_cast<int>(term[at - 2]), term[at - 1] != 0.0 ? FactorKind::truncated : FactorKind::linear,
                      term[at]};
}

// Sets F; the record must have room for F factors (basis_term_size(F) numbers).
inline void set_factor_count(BasisTerm& term, int factors) { term[0] = static_cast<double>(factors); }

// Writes factor f's variable and kind and, for a truncated factor, its knot (a linear factor's
// knot is left as it is). The record must have room for factor f.
inline void set_term_factor(BasisTerm& term, int f, const TermFactor& factor) {
    const std::size_t at = static_cast<std::size_t>(3 * f);
    term[at - 2] = static_cast<double>(factor.variable);
    term[at - 1] = factor.kind == FactorKind::truncated ? 1.0 : 0.0;
    if (factor.kind == FactorKind::truncated) term[at] = factor.knot;
}

// The record of a term with the given factors, in order (none: the intercept's record, 0);
// linear factors' knots are stored as 0.
inline BasisTerm make_basis_term(const std::vector<TermFactor>& factors) {
    const int count = static_cast<int>(factors.size());
    BasisTerm term(basis_term_size(count), 0.0);
    set_factor_count(term, count);
    for (int f = 1; f <= count; ++f) set_term_factor(term, f, factors[static_cast<std::size_t>(f) - 1]);
    return term;
}

// The factors of a record, in order.
inline std::vector<TermFactor> term_factors(const BasisTerm& term) {
    std::vector<TermFactor> factors;
    const int count = factor_count(term);
    factors.reserve(static_cast<std::size_t>(count));
    for (int f = 1; f <= count; ++f) factors.push_back(term_factor(term, f));
    return factors;
}

// Entries 1..max_terms + 1 may be used; entry 0 is not. A position exists once its record and
// column are allocated (non-empty).
struct TermTables {
    std::vector<BasisTerm> term_descriptors;
    std::vector<OneBasedVector> basis_columns;  // column k over global rows 1..N
};

inline TermTables alloc_term_tables(int max_terms) {
    const std::size_t slots = static_cast<std::size_t>(max_terms < 0 ? 0 : max_terms) + 2;
    TermTables tables;
    tables.term_descriptors.resize(slots);
    tables.basis_columns.resize(slots);
    return tables;
}
