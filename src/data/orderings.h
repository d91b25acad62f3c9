// The predictor orderings: for every predictor the global rows sorted by value, the ends of the
// runs of equal values and the number of distinct values. Built once per run from the data.
#pragma once

#include <functional>

#include "data/dataset.h"

struct PredictorOrderings {
    OneBasedIntMatrix order;           // p x N: order[k][m] = row holding the m-th smallest value of k
    OneBasedIntMatrix run_ends;        // p x N: run_ends[k][r] = last sorted position of run r
    OneBasedIntVector distinct_count;  // 1..p: number of runs of predictor k
};

// orderings (out, allocated by the caller as p x N, p x N, p) from columns[1..p][1..N]. On
// large data the predictors are shared among worker_threads threads, one predictor at a time;
// the orderings do not depend on the count.
void build_orderings(const OneBasedMatrix& columns, PredictorOrderings& orderings, int p, int N,
                     int worker_threads = 1);

// Below this many rows the predictors are ordered on the calling thread alone.
constexpr int shared_orderings_min_rows = 20000;

// orderings.order[k], run_ends[k] and distinct_count[k] (out, allocated) of predictor k alone
// from columns[k][1..N]: what build_orderings forms for k. Predictors may be ordered at the same
// time on different threads.
void build_ordering(const OneBasedMatrix& columns, PredictorOrderings& orderings, int k, int N);

// build_ordering with the orderings' arrays allocated meanwhile: predictor k's rows are sorted
// first, then ready() is called, and only when it returns true are orderings' entries of k
// written (false: nothing is written).
void build_ordering_when_ready(const OneBasedMatrix& columns, PredictorOrderings& orderings, int k, int N,
                               const std::function<bool()>& ready);

// idx[1..n] (out) so that values[idx[1]] <= ... <= values[idx[n]]; values (in, one-based) unchanged.
void index_heapsort(const double* values, int* idx, int n);
