#include "model/fit_arrays.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "covariance/whitening.h"
#include "support/workers.h"

FitArraysLayout fit_arrays_layout(const DataSet& data, int max_terms, int knot_bins, int whitening_from,
                                  int outer_iterations, FitArraysPhase phase) {
    using B = FitBuffer;
    FitArraysLayout layout;
    const SubjectIndex& subjects = data.subjects;
    const int S = std::max(0, subjects.subject_count);
    const std::size_t N = static_cast<std::size_t>(std::max(0, data.total_obs));
    const std::size_t rows = N + 1;
    const std::size_t p = static_cast<std::size_t>(std::max(0, data.predictor_count));
    const std::size_t subject_entries = static_cast<std::size_t>(S) + 1;
    const std::size_t offsets = static_cast<std::size_t>(S) + 2;
    const std::size_t iterations = data.every_subject_single == 1 ? 1 : static_cast<std::size_t>(std::max(1, outer_iterations));
    const std::size_t capacity =
        static_cast<std::size_t>(std::max<long long>(1, std::min<long long>(max_terms, static_cast<long long>(N) + 1)));

    layout.set(B::data_columns, (p + 2) * rows);
    layout.set(B::data_rows,
               rows * sizeof(RowPosition) + (rows + offsets + subject_entries) * sizeof(int) +
                   subject_entries * sizeof(long long),
               1);
    if (knot_bins > 0) {
        // The codes of one or two bytes, and per bin its cut, count, lowest and highest value.
        const std::size_t bins = std::min<std::size_t>(static_cast<std::size_t>(knot_bins), rows);
        const std::size_t code = bins <= 256 ? 1 : 2;
        layout.set(B::orderings, p + 1, sizeof(int));
        layout.set(B::knot_bins, p * (N * code + (bins - 1) * sizeof(double) + bins * (sizeof(int) + 2 * sizeof(double))),
                   1, true);
    } else {
        layout.set(B::orderings, 2 * (p + 1) * rows + p + 1, sizeof(int));
    }
    std::size_t dense = 0, structured_observations = 0;
    int structured = 0;
    for (int i = 1; i <= S; ++i) {
        const int n = subjects.obs_count[i];
        dense += SubjectMatrices::dense_numbers(n, false, whitening_from);
        if (SubjectMatrices::structured_form(n, whitening_from)) {
            ++structured;
            structured_observations += static_cast<std::size_t>(n);
        }
    }
    layout.set(B::subject_matrices, 2 * dense);
    layout.set(B::subject_tables, 2 * SubjectMatrices::table_bytes(S, structured), 1);
    layout.set(B::structured_forms, 2 * static_cast<std::size_t>(max_low_rank) * structured_observations, 8, true);
    // The raw response beside the iteration's response (the forward step), or beside the
    // residuals in the response's storage, the errors and the predictions (the pruning).
    const bool pruning = phase == FitArraysPhase::pruning;
    const std::size_t vectors = pruning ? 3 : 2;
    layout.set(B::subject_vectors, vectors * rows);
    layout.set(B::subject_offsets, vectors * offsets, sizeof(int));
    layout.set(B::subject_predictions, pruning ? 4 * subject_entries : 0);
    layout.set(B::shared_times, subject_entries, sizeof(int));
    // Per earlier iteration: the residuals and the within-subject errors (with their offsets)
    // and the three effects' predictions, handed over by the iteration's own arrays.
    layout.set(B::iteration_results,
               (iterations - 1) *
                   (2 * rows * sizeof(double) + 2 * offsets * sizeof(int) + 4 * subject_entries * sizeof(double)),
               1);
    layout.set(B::term_columns, (capacity + 1) * rows, 8, true);
    return layout;
}

// The set-up as one list of tasks: the orderings' two arrays, the first forward step's work
// space (the longest of the allocations, made by one worker alone) beside the predictors' sorts
// (they take longest), then the per-subject arrays on the workers that find no sort left, the
// largest first. A sort waits for the orderings' arrays only to write its rows into them (they
// were claimed before it); room_made counts the arrays made, or is -1 when one could not be.
FitArrays make_fit_arrays(const DataSet& data, const FitOptions& options, int setup_workers, long long all_rows) {
    FitArrays fa;
    const SubjectIndex& subjects = data.subjects;
    const int nsubj = subjects.subject_count;
    const OneBasedIntVector& counts = subjects.obs_count;
    const int N = data.total_obs;
    const int p = data.predictor_count;
    fa.orderings.distinct_count = alloc_int_vector(p);
    const double* response_column = data.response_column();
    std::atomic<int> room_made{0};
    const auto wait_for_room = [&] {
        for (int seen = room_made.load(); seen >= 0 && seen < 2; seen = room_made.load()) room_made.wait(seen);
        return room_made.load() == 2;
    };
    const int setup_tasks = p + 7;
    const bool binned = options.knot_bins > 0;
    const int structured_from = whitening_structured_from(options.knot_bins, options.structured_min_obs);
    Collective& parts = parts_of(options);
    const bool bins_over_parts = binned && parts.part_count() > 1;
    fa.knot_bins.resize(binned ? static_cast<std::size_t>(p) + 1 : 0);
    run_tasks(setup_workers, setup_tasks, [&](int whole_task) {
        if (binned && whole_task < 2) return;
        if (whole_task < 2) {
            try {
                if (whole_task == 0)
                    fa.orderings.order = alloc_int_matrix(p, N);
                else
                    fa.orderings.run_ends = alloc_int_matrix(p, N);
            } catch (...) {
                room_made.store(-1);
                room_made.notify_all();
                throw;
            }
            // Only a failure moves the count off its way to 2.
            int made = room_made.load();
            while (made >= 0 && !room_made.compare_exchange_weak(made, made + 1)) {
            }
            room_made.notify_all();
            return;
        }
        const int task = whole_task - 2;
        if (task == 0) {
            // Should the work space not be had, the forward step asks for it again where it
            // would have been made (and raises there).
            try {
                fa.forward_work = alloc_forward_workspace(data, options.max_terms, options.worker_threads,
                                                          std::max(0, options.knot_bins), all_rows);
            } catch (...) {
                fa.forward_work = ForwardWorkspace{};
            }
            return;
        }
        if (task <= p) {
            if (bins_over_parts) return;  // made below, together with the other parts
            if (binned) {
                // Binned knots: the predictor's bins instead of its sorted ordering.
                build_predictor_bins(data.columns[task], N, options.knot_bins, fa.knot_bins[static_cast<std::size_t>(task)]);
                return;
            }
            build_ordering_when_ready(data.columns, fa.orderings, task, N, wait_for_room);
            return;
        }
        switch (task - p) {
        case 1: fa.whitening = SubjectMatrices(nsubj, counts, false, structured_from); break;
        case 2: fa.inverse_covariance = SubjectMatrices(nsubj, counts, false, structured_from); break;
        case 3:
            fa.raw_response = alloc_subject_vectors(nsubj, counts);
            for (int i = 1; i <= nsubj; ++i)
                for (int j = 1; j <= counts[i]; ++j) fa.raw_response[i][j] = response_column[subjects.row_map[i][j]];
            break;
        case 4: find_shared_times(data.time_column(), subjects, fa.shared_times); break;
        }
    });
    // The bins of the whole data, from the parts' counts (no part holds another's values).
    if (bins_over_parts) build_knot_bins(data, options.knot_bins, fa.knot_bins, setup_workers, parts);
    return fa;
}

void make_response(FitArrays& fa, const SubjectIndex& subjects) {
    fa.response = alloc_subject_vectors(subjects.subject_count, subjects.obs_count);
}

void make_pruning_arrays(FitArrays& fa, const SubjectIndex& subjects) {
    const int nsubj = subjects.subject_count;
    // Every entry, the unused one of row 0 too, as a freshly made array would hold it.
    fa.subject_residuals = std::exchange(fa.response, SubjectVectors{});
    for (int g = 0; g <= fa.raw_response.total(); ++g) fa.subject_residuals.global(g) = fa.raw_response.global(g);
    fa.error_residuals = alloc_subject_vectors(nsubj, subjects.obs_count);
    fa.random_intercept_predictions = alloc_vector(nsubj);
    fa.random_slope_predictions = alloc_matrix(2, nsubj);
}
