// The BasisTerm record (one basis function as an array of reals) and the two term tables that
// hold the grown model: the records and the whitened orthonormal columns, indexed by term
// number from 1. Types and field access only; the operations live in forward/basis.h.
#pragma once

#include <cstddef>
#include <vector>

#include "numeric/arrays.h"

// [0] factor_count F; for factor f = 1..F: [3f-2] variable, [3f-1] kind (0 linear,
// 1 truncated), [3f] knot. Whole numbers are stored as exact reals and read back by truncation.
using BasisTerm = std::vector<double>;

inline int factor_count(const BasisTerm& term) { return static_cast<int>(term[0]); }
inline int factor_variable(const BasisTerm& term, int f) { return static_cast<int>(term[static_cast<std::size_t>(3 * f - 2)]); }
inline double factor_kind(const BasisTerm& term, int f) { return term[static_cast<std::size_t>(3 * f - 1)]; }
inline double factor_knot(const BasisTerm& term, int f) { return term[static_cast<std::size_t>(3 * f)]; }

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
