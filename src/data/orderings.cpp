#include "data/orderings.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>

#include "support/workers.h"

namespace {

// The heap holds each row with its value beside it, so that a comparison reads one place in
// memory rather than a row number and then its value. The comparisons and moves are those of
// the sort of row numbers, one for one, so the order (ties too) is the same.
struct Entry {
    double value;
    int row;
};

// heap[1..n].row: the rows 1..n in the order index_heapsort gives (n >= 1).
std::unique_ptr<Entry[]> heapsort_entries(const double* values, int n) {
    std::unique_ptr<Entry[]> heap(new Entry[static_cast<std::size_t>(n) + 1]);
    for (int m = 1; m <= n; ++m) heap[static_cast<std::size_t>(m)] = Entry{values[m], m};
    std::size_t l = static_cast<std::size_t>(n) / 2 + 1;
    std::size_t r = static_cast<std::size_t>(n);
    for (;;) {
        Entry x;
        if (l > 1) {
            --l;
            x = heap[l];
        } else {
            x = heap[r];
            heap[r] = heap[1];
            if (r == 1) {  // n = 1, or the last element of a longer sort
                heap[1] = x;
                break;
            }
            --r;
        }
        std::size_t i = l;
        std::size_t c = 2 * i;  // wide: doubling must not overflow for very large n
        while (c <= r) {
#if defined(__GNUC__)
            // The children of both candidates for the next level, asked for ahead of the
            // comparisons (no value changes).
            if (4 * c <= r) __builtin_prefetch(&heap[4 * c]);
#endif
            if (c < r && heap[c].value < heap[c + 1].value) ++c;
            if (!(x.value < heap[c].value)) break;
            heap[i] = heap[c];
            i = c;
            c = 2 * c;
        }
        heap[i] = x;
    }
    return heap;
}

}  // namespace

void index_heapsort(const double* values, int* idx, int n) {
    if (n < 1) return;
    const std::unique_ptr<Entry[]> heap = heapsort_entries(values, n);
    for (int m = 1; m <= n; ++m) idx[m] = heap[static_cast<std::size_t>(m)].row;
}

void build_ordering(const OneBasedMatrix& columns, PredictorOrderings& orderings, int k, int N) {
    build_ordering_when_ready(columns, orderings, k, N, [] { return true; });
}

// The rows sorted by value, then the runs of equal values along that order (run_ends[r] is the
// last position of run r).
void build_ordering_when_ready(const OneBasedMatrix& columns, PredictorOrderings& orderings, int k, int N,
                               const std::function<bool()>& ready) {
    const double* values = columns[k];
    if (N < 1) {
        if (ready()) orderings.distinct_count[k] = 0;
        return;
    }
    const std::unique_ptr<Entry[]> heap = heapsort_entries(values, N);
    if (!ready()) return;
    int* order = orderings.order[k];
    int* run_ends = orderings.run_ends[k];
    for (int m = 1; m <= N; ++m) order[m] = heap[static_cast<std::size_t>(m)].row;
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

void build_orderings(const OneBasedMatrix& columns, PredictorOrderings& orderings, int p, int N, int worker_threads) {
    int workers = std::min(worker_threads, p);
    if (N < shared_orderings_min_rows) workers = 1;
    if (workers <= 1) {
        for (int k = 1; k <= p; ++k) build_ordering(columns, orderings, k, N);
        return;
    }
    // One predictor per claim: each ordering is the one sort of its own column, whichever
    // worker runs it.
    run_tasks(workers, p, [&](int task) { build_ordering(columns, orderings, task + 1, N); });
}
