// The problems of the knot searches' tests, exact and binned: a small longitudinal data set of
// four predictors with ties, its covariance, orderings and a basis of three terms already grown,
// ready for the next pair of candidates; and the single-candidate search that the tests hold
// the forward step's walk against.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "forward/basis.h"
#include "forward/forward_step.h"
#include "forward/knot_search.h"
#include "forward_test_support.h"
#include "support/progress.h"
#include "support/single_knot_search.h"

namespace forward_test {

using test_support::collect_run;
using test_support::KnotScratch;
using test_support::knot_search;
using test_support::prepare_knot_search;
using test_support::quadratic_form_increment;
using test_support::update_knot_sums;

// The method's own rules, as a fit with the default constants uses them.
inline const KnotRules method_rules = knot_rules(MethodConstants{});

struct Problem : ForwardState {
    PackedInverse packed_whitening;  // W packed row by row, as the binned search reads it
};

// p = 4: x1 continuous, x2 on a grid of eighths (ties, also within subjects), x3 continuous,
// x4 the time. Subjects of 1 to 4 observations (or 1 with single, under the identity).
// Basis: intercept, x3, (x1 - 0.5)+.
inline std::unique_ptr<Problem> make_problem(unsigned seed, bool correlated, int subjects = 16, bool single = false) {
    auto P = std::make_unique<Problem>();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    P->data = make_dataset(subject_sizes(rng, subjects, 4, single), 4);
    DataSet& d = P->data;
    int g = 0;
    for (int i = 1; i <= d.subjects.subject_count; ++i)
        for (int j = 1; j <= d.subjects.obs_count[i]; ++j) {
            ++g;
            d.columns[1][g] = unit(rng);
            d.columns[2][g] = std::round(unit(rng) * 8.0) / 8.0;
            d.columns[3][g] = unit(rng);
            d.columns[4][g] = 0.5 * j + 0.2 * unit(rng);
            const double x1 = d.columns[1][g], x2 = d.columns[2][g];
            d.columns[5][g] = 1.0 + 2.0 * std::max(0.0, x1 - 0.3) + x2 * x2 + 0.3 * unit(rng);
        }
    make_covariance(d, correlated && !single, seed + 7, P->W, P->Sinv);
    pack_whitening(P->W, P->packed_whitening);
    P->orderings = make_orderings(d);
    P->terms = start_basis(d, P->W, 10, P->response, P->rss);
    int reserved = 1;
    SubjectVectors raw = alloc_subject_vectors(d.subjects.subject_count, d.subjects.obs_count);
    SubjectVectors whitened = raw;
    OneBasedVector coefficients(12);
    DiscardSink quiet;
    const int p = d.predictor_count;
    reserve_term_slots(1, 3, p, reserved, P->terms, d.total_obs);
    append_terms(P->terms.term_descriptors, 1, 1, 3, 0.0, 1);
    add_new_terms(1, 1, P->terms, P->response, P->W, d.columns, raw, whitened, coefficients, P->rss, quiet);
    reserve_term_slots(2, 3, p, reserved, P->terms, d.total_obs);
    append_terms(P->terms.term_descriptors, 2, 1, 1, 0.5, 2);
    add_new_terms(2, 2, P->terms, P->response, P->W, d.columns, raw, whitened, coefficients, P->rss, quiet);
    reserve_term_slots(3, 3, p, reserved, P->terms, d.total_obs);
    P->L = 3;
    return P;
}

// Predictor v of P in sorted order, as the walk reads it: its ordering and runs, the sorted
// predictor under the packed inverse covariances, and the back-transformed basis 1..L gathered
// in that order (room for L + 1 columns).
struct SortedCandidate {
    const int* order;
    const int* ends;
    int R;
    SortedPredictor sorted;
    SortedBasis basis;
};

inline SortedCandidate sorted_candidate(const Problem& P, int v, const PackedInverse& packed, const BackBasis& back,
                                        int L) {
    const int N = P.data.total_obs;
    SortedCandidate c{P.orderings.order[v], P.orderings.run_ends[v], P.orderings.distinct_count[v], {},
                      alloc_sorted_basis(N, L + 1)};
    build_sorted_predictor(P.data.columns[v], c.order, c.ends, c.R, N, P.data.row_table, packed, c.sorted);
    gather_sorted_basis(c.sorted, back, 1, L, c.basis, 0, N);
    return c;
}

}  // namespace forward_test
