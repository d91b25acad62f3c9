#include "data/orderings.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "support/workers.h"

void index_heapsort(const double* values, int* idx, int n) {
    if (n < 1) return;
    for (int m = 1; m <= n; ++m) idx[m] = m;
    int l = n / 2 + 1;
    int r = n;
    for (;;) {
        int x;
        if (l > 1) {
            --l;
            x = idx[l];
        } else {
            x = idx[r];
            idx[r] = idx[1];
            if (r == 1) {  // n = 1, or the last element of a longer sort
                idx[1] = x;
                return;
            }
            --r;
        }
        const double v = values[x];
        std::size_t i = static_cast<std::size_t>(l);
        std::size_t c = 2 * i;  // wide: doubling must not overflow for very large n
        const std::size_t last = static_cast<std::size_t>(r);
        while (c <= last) {
            if (c < last && values[idx[c]] < values[idx[c + 1]]) ++c;
            if (!(v < values[idx[c]])) break;
            idx[i] = idx[c];
            i = c;
            c = 2 * c;
        }
        idx[i] = x;
    }
}

namespace {

// The ordering of predictor k: its rows sorted by value, then the runs of equal values along
// that order (run_ends[r] is the last position of run r).
void build_one_ordering(const OneBasedMatrix& columns, PredictorOrderings& orderings, int k, int N) {
    const double* values = columns[k];
    int* order = orderings.order[k];
    int* run_ends = orderings.run_ends[k];
    index_heapsort(values, order, N);
    if (N < 1) {
        orderings.distinct_count[k] = 0;
        return;
    }
    run_ends[1] = 1;
    int count = 1;
    double last = values[order[1]];
    for (int m = 2; m <= N; ++m) {
        const double v = values[order[m]];
        if (v == last) {
            run_ends[count] = run_ends[count] + 1;
        } else {
            ++count;
            run_ends[count] = run_ends[count - 1] + 1;
            last = v;
        }
    }
    orderings.distinct_count[k] = count;
}

// Below this many rows the predictors are ordered on the calling thread alone.
constexpr int shared_orderings_min_rows = 20000;

}  // namespace

void build_orderings(const OneBasedMatrix& columns, PredictorOrderings& orderings, int p, int N, int worker_threads) {
    int workers = std::min(worker_threads, p);
    if (N < shared_orderings_min_rows) workers = 1;
    if (workers <= 1) {
        for (int k = 1; k <= p; ++k) build_one_ordering(columns, orderings, k, N);
        return;
    }
    // One predictor per claim: each ordering is the one sort of its own column, whichever
    // worker runs it.
    std::atomic<int> next{1};
    run_workers(workers, [&](int) {
        for (int k = next.fetch_add(1, std::memory_order_relaxed); k <= p; k = next.fetch_add(1, std::memory_order_relaxed))
            build_one_ordering(columns, orderings, k, N);
    });
}
