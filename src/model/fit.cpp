#include "model/fit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <string>

#include "covariance/whitening.h"
#include "data/knot_bins.h"
#include "data/orderings.h"
#include "forward/forward_step.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/workers.h"

void check_fit_options(const DataSet& data, const FitOptions& options) {
    CovarianceTermFlags flags = options.covariance;
    if (data.every_subject_single == 1) flags = CovarianceTermFlags{};
    check_times_for_sqrt_term(data, flags);
    validate_forced_terms(options.forced_predictors, data.predictor_count, options.max_terms,
                          options.max_interactions);
    if (options.knot_bins != 0 && (options.knot_bins < 2 || options.knot_bins > max_knot_bins))
        raise_error("the number of knot bins must be 0 or a whole number from 2 to " + fmt_int(max_knot_bins) + ", not " +
                    fmt_int(options.knot_bins));
    if (options.knot_bins == 0 && parts_of(options).part_count() > 1)
        raise_error("a fit in " + fmt_int(parts_of(options).part_count()) +
                    " parts needs the binned knot search: the number of knot bins must be a whole number from 2 to " +
                    fmt_int(max_knot_bins) + ", not 0");
    // Folds and replicates draw subjects from the whole data, which no part holds.
    if ((options.cv_folds > 0 || options.bootstrap > 0) && parts_of(options).part_count() > 1)
        raise_error("a fit in " + fmt_int(parts_of(options).part_count()) +
                    " parts cannot resample subjects: cross-validation and the bootstrap need the whole data in one "
                    "process");
}

double subject_matrix_bytes(int observations, int structured_from) {
    const double n = static_cast<double>(observations);
    if (structured_from >= 1 && observations >= structured_from && observations >= 2) {
        // The structured form: the whitening's and the inverse's orthonormal bases, 3 n numbers
        // each, and a few more; no packed copies (the estimation's form takes their place).
        return 2.0 * (8.0 * (3.0 * n + 16.0) + 56.0);
    }
    // Two one-based matrices of (n + 1)^2 numbers with about 56 bytes of bookkeeping each (the
    // whitening and the inverse covariance), and the forward step's packed copies of both, n^2
    // numbers each. The estimation's two matrices of the subject take the packed copies' place.
    return 2.0 * (8.0 * (n + 1.0) * (n + 1.0) + 56.0) + 16.0 * n * n;
}

// The fit's long-lived arrays, held through every outer iteration: the data, the orderings (or,
// with binned knots, the bin codes), the response copies and residuals, what each iteration
// keeps, the subjects' whitening and inverse covariance, and the basis columns.
static double fit_arrays_required_bytes(const DataSet& data, int max_terms, int knot_bins, int structured_from) {
    const double N = static_cast<double>(data.total_obs);
    const double p = static_cast<double>(data.predictor_count);
    const double C = static_cast<double>(std::max<long long>(1, std::min<long long>(max_terms, static_cast<long long>(data.total_obs) + 1)));
    double subject_matrices = 0.0;
    for (int i = 1; i <= data.subjects.subject_count; ++i)
        subject_matrices += subject_matrix_bytes(data.subjects.obs_count[i], structured_from);
    double bytes = 0.0;
    bytes += N * (8.0 * (p + 2.0) + 8.0 + 4.0 + 8.0);  // data columns, row table, identifiers and row map
    if (knot_bins > 0) {
        const double bins = std::min(static_cast<double>(knot_bins), N + 1.0);
        bytes += N * p * (bins <= 256.0 ? 1.0 : 2.0);  // the bin codes (one or two bytes)
    } else {
        bytes += N * 8.0 * p;  // orderings: order and run ends
    }
    bytes += N * 8.0 * 4.0;                            // response copies and residuals
    bytes += N * 8.0 * 3.0 * static_cast<double>(data.every_subject_single == 1 ? 1 : 2);  // kept per iteration
    bytes += subject_matrices;                         // whitening, inverse covariance and their packed copies
    bytes += N * 8.0 * (C + 2.0);                      // the basis columns
    return bytes;
}

// The peak is the forward step's phase: the long-lived arrays and the forward step's work space.
// Every term is a whole number of bytes, so the sum is exact in any order.
double estimate_fit_bytes(const DataSet& data, int max_terms, int workers, double search_memory_bytes, int knot_bins,
                          int structured_from) {
    return fit_arrays_required_bytes(data, max_terms, knot_bins, structured_from) +
           forward_required_bytes(data, forward_shape(data, max_terms, workers, knot_bins), search_memory_bytes);
}

std::string single_subject_warning(const DataSet& data, const CovarianceTermFlags& flags) {
    if (data.subjects.subject_count != 1 || data.every_subject_single == 1) return "";
    if (flags.use_const1 == 0 && flags.use_const2 == 0 && flags.use_const3 == 0) return "";
    return "warning: the data hold a single subject (identifier " + fmt_int(data.subject_ids[1]) + ", " +
           fmt_int(data.subjects.obs_count[1]) +
           " observations): one subject cannot tell the variances of the covariance terms apart, so their "
           "estimates mean little and svdcmp may warn that it reached its iteration limit; fit several subjects, "
           "or switch the covariance terms off (--covariance 000)";
}

// What a fit of several parts counts over every part: the observations, and whether every subject
// has one observation. An ordinary fit's own.
struct FitTotals {
    long long rows = 0;
    bool every_subject_single = false;
};

static FitTotals totals_over_parts(const DataSet& data, Collective& parts) {
    FitTotals totals;
    totals.rows = data.total_obs;
    totals.every_subject_single = data.every_subject_single == 1;
    if (parts.part_count() == 1) return totals;
    parts.sum(&totals.rows, 1);
    // A part without subjects has none with more than one observation.
    double single = data.subjects.subject_count == 0 || data.every_subject_single == 1 ? 1.0 : 0.0;
    parts.min(&single, 1);
    totals.every_subject_single = single == 1.0;
    return totals;
}

// body() on every part, and the first part's error (by part order) raised on every part, so that
// none is left waiting for the others in a later sum. An ordinary fit runs body() as it is.
template <class Body>
static void on_every_part(Collective& parts, const Body& body) {
    if (parts.part_count() == 1) {
        body();
        return;
    }
    std::string error;
    try {
        body();
    } catch (const OrvenError& failure) {
        error = failure.diagnostics().back().text;
    }
    parts.agree(error);
}

// The size from which the whitening and the inverse covariance hold a subject in structured form:
// none for the binned knot search, which reads every subject's dense blocks.
static int whitening_structured_from(const FitOptions& options) {
    return options.knot_bins > 0 ? 0 : options.structured_min_obs;
}

void check_fit_memory(const DataSet& data, const FitOptions& options, double available_bytes,
                      const std::string& threads_asked) {
    const double needed = estimate_fit_bytes(data, options.max_terms, options.worker_threads,
                                             options.search_memory_bytes, options.knot_bins,
                                             whitening_structured_from(options));
    if (!(needed > available_bytes)) return;
    int largest = 1;
    for (int i = 2; i <= data.subjects.subject_count; ++i)
        if (data.subjects.obs_count[i] > data.subjects.obs_count[largest]) largest = i;
    const auto mib = [](double bytes) { return fmt_int(static_cast<long long>(std::ceil(bytes / 1048576.0))) + " MiB"; };
    std::string line = "not enough memory for this run: ";
    if (!threads_asked.empty()) line += "with " + threads_asked + " ";
    line += "it needs about " + mib(needed) + " and can have " + mib(available_bytes);
    if (data.subjects.subject_count >= 1) {
        const int n = data.subjects.obs_count[largest];
        const int from = whitening_structured_from(options);
        line += "; the largest subject, identifier " + fmt_int(data.subject_ids[static_cast<std::size_t>(largest)]) +
                " (subject " + fmt_int(largest) + "), has " + fmt_int(n) + " observations, and its ";
        if (from >= 1 && n >= from && n >= 2)
            line += "covariance, held in structured form, takes " + mib(subject_matrix_bytes(n, from)) + " of that";
        else
            line += fmt_int(n) + " x " + fmt_int(n) + " covariance matrices take " + mib(subject_matrix_bytes(n, from)) +
                    " of that";
    }
    raise_error(line);
}

// What the fit holds through its outer iterations: the forward step's orderings (or bins) and its
// work space (made during the set-up, then by each forward step while it runs), the per-subject
// response copies and residuals, the subjects' whitening and inverse covariance, and the times
// shared by every subject.
struct FitArrays {
    PredictorOrderings orderings;
    std::vector<PredictorBins> knot_bins;  // with binned knots: 1..p, lent to every forward step
    ForwardWorkspace forward_work;
    SubjectVectors response;  // whitened in place each iteration
    SubjectVectors error_residuals;
    OneBasedVector random_intercept_predictions;
    OneBasedMatrix random_slope_predictions;
    SubjectVectors subject_residuals;
    SubjectMatrices whitening;
    SubjectMatrices inverse_covariance;
    std::vector<int> shared_times;  // find_shared_times: the same for every iteration
};

// The set-up as one list of tasks: the orderings' two arrays, the first forward step's work
// space (the longest of the allocations, made by one worker alone) beside the predictors' sorts
// (they take longest), then the per-subject arrays on the workers that find no sort left, the
// largest first. A sort waits for the orderings' arrays only to write its rows into them (they
// were claimed before it); room_made counts the arrays made, or is -1 when one could not be.
// raw_response (out): the response per subject.
static void set_up(const DataSet& data, const FitOptions& options, int setup_workers, FitArrays& fa,
                   SubjectVectors& raw_response, long long all_rows) {
    const SubjectIndex& subjects = data.subjects;
    const int nsubj = subjects.subject_count;
    const OneBasedIntVector& counts = subjects.obs_count;
    const int N = data.total_obs;
    const int p = data.predictor_count;
    fa.orderings.distinct_count = alloc_int_vector(p);
    fa.random_intercept_predictions = alloc_vector(nsubj);
    fa.random_slope_predictions = alloc_matrix(2, nsubj);
    const double* response_column = data.response_column();
    std::atomic<int> room_made{0};
    const auto wait_for_room = [&] {
        for (int seen = room_made.load(); seen >= 0 && seen < 2; seen = room_made.load()) room_made.wait(seen);
        return room_made.load() == 2;
    };
    const int setup_tasks = p + 10;
    const bool binned = options.knot_bins > 0;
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
        case 1: fa.whitening = SubjectMatrices(nsubj, counts, false, whitening_structured_from(options)); break;
        case 2: fa.inverse_covariance = SubjectMatrices(nsubj, counts, false, whitening_structured_from(options)); break;
        case 3:
            raw_response = alloc_subject_vectors(nsubj, counts);
            for (int i = 1; i <= nsubj; ++i)
                for (int j = 1; j <= counts[i]; ++j) raw_response[i][j] = response_column[subjects.row_map[i][j]];
            break;
        case 4: fa.response = alloc_subject_vectors(nsubj, counts); break;
        case 5: fa.error_residuals = alloc_subject_vectors(nsubj, counts); break;
        case 6: fa.subject_residuals = alloc_subject_vectors(nsubj, counts); break;
        case 7: find_shared_times(data.time_column(), subjects, fa.shared_times); break;
        }
    });
    // The bins of the whole data, from the parts' counts (no part holds another's values).
    if (bins_over_parts) build_knot_bins(data, options.knot_bins, fa.knot_bins, setup_workers, parts);
}

// Grow: the whitening under the covariance in force, the whitened intercept-only residual, and
// the forward step from it. The forward step's work space lives only while it runs (the first
// one is made by the set-up), so that the peak is the largest of the phases rather than their
// sum. Returns the number of terms grown into `terms`.
static int grow(const DataSet& data, const FitOptions& options, const SubjectVectors& raw_response,
                const CovarianceParams& params, FitArrays& fa, TermTables& terms, double& current_rss,
                ProgressSink& progress, IterationResult& step) {
    const SubjectIndex& subjects = data.subjects;
    Collective& parts = parts_of(options);
    on_every_part(parts, [&] {
        prepare_whitening(data, options.covariance, fa.whitening, fa.inverse_covariance, params, progress,
                          options.worker_threads, &fa.shared_times);
    });
    copy_subject_vectors(raw_response, fa.response, subjects.subject_count, subjects.obs_count);
    copy_subject_vectors(raw_response, fa.subject_residuals, subjects.subject_count, subjects.obs_count);
    terms.basis_columns[1] = whiten_and_center(fa.response, fa.whitening, subjects, current_rss, data.total_obs,
                                               progress, options.worker_threads, parts);
    terms.term_descriptors[1] = BasisTerm{0.0};

    fa.forward_work.knot_bins.swap(fa.knot_bins);
    const int term_count = forward_step(data, options, fa.response, fa.whitening, fa.inverse_covariance, fa.orderings,
                                        fa.forward_work, current_rss, terms, progress, &step.forward_stop);
    fa.knot_bins.swap(fa.forward_work.knot_bins);
    fa.forward_work = ForwardWorkspace{};
    step.grown_count = term_count;
    step.grown_terms.assign(terms.term_descriptors.begin(),
                            terms.term_descriptors.begin() + std::min<std::ptrdiff_t>(
                                                                 term_count + 1,
                                                                 static_cast<std::ptrdiff_t>(terms.term_descriptors.size())));
    return term_count;
}

// Estimate: the covariance's maximum likelihood and moment estimates from the chosen model's
// residuals, with the estimation's work space held only meanwhile. Returns that work space for
// the caller to release.
static EstimationWork estimate(const DataSet& data, const FitOptions& options, CovarianceParams& params,
                               FitArrays& fa, ProgressSink& progress, IterationResult& step, long long all_rows) {
    const CovarianceTermFlags& flags = options.covariance;
    Collective& parts = parts_of(options);
    EstimationWork estimation = alloc_estimation_work(data.subjects, options.structured_min_obs);
    double likelihood = 0.0;
    on_every_part(parts, [&] {
        likelihood = estimate_sigmas(params, flags, data.max_obs, data, fa.subject_residuals, estimation,
                                     options.worker_threads, progress, &fa.shared_times, parts);
    });
    step.likelihood_estimates = params;
    step.minus_two_log_likelihood = likelihood + static_cast<double>(all_rows) * std::log(2.0 * std::numbers::pi);
    step.moment_estimates = moment_estimates(fa.subject_residuals, fa.random_intercept_predictions,
                                             fa.random_slope_predictions, fa.error_residuals, params, flags,
                                             data.max_obs, static_cast<int>(all_rows), data, estimation, progress,
                                             options.worker_threads, &fa.shared_times, parts);
    step.residuals = fa.subject_residuals;
    step.random_intercept_predictions = fa.random_intercept_predictions;
    step.random_slope_predictions = fa.random_slope_predictions;
    step.error_residuals = fa.error_residuals;
    return estimation;
}

FitResult fit(const DataSet& data, const FitOptions& options_in, ProgressSink& progress, FitObserver* observer,
              const BackwardChoice* last_choice) {
    FitOptions options = options_in;
    options.worker_threads = std::max(1, options.worker_threads);
    Collective& parts = parts_of(options);
    const FitTotals totals = totals_over_parts(data, parts);
    if (totals.every_subject_single) options.covariance = CovarianceTermFlags{};
    on_every_part(parts, [&] { check_fit_options(data, options); });

    FitResult result;
    result.covariance = options.covariance;
    // The basis never holds more than N + 1 terms (its whitened columns are orthonormal in R^N),
    // so storage is sized by that bound however large the maximum asked for; the forward step
    // still stops by the asked value.
    const int term_capacity =
        static_cast<int>(std::max<long long>(0, std::min<long long>(options.max_terms, totals.rows + 1)));
    const int forced_count = static_cast<int>(options.forced_predictors.size());
    const int setup_workers = data.total_obs < shared_orderings_min_rows ? 1 : options.worker_threads;

    FitArrays fa;
    set_up(data, options, setup_workers, fa, result.response, totals.rows);
    CovarianceParams params{1.0, 0.0, 0.0, 0.0};
    double current_rss = 0.0;

    const int iteration_count = totals.every_subject_single ? 1 : options.constants.outer_iterations;
    for (int iteration = 1; iteration <= iteration_count; ++iteration) {
        progress.event(ProgressEvent{FitPhase::iteration_started, iteration});
        IterationResult step;
        step.iteration = iteration;
        step.covariance_used = params;
        TermTables terms = alloc_term_tables(term_capacity);

        const int term_count = grow(data, options, result.response, params, fa, terms, current_rss, progress, step);
        progress.event(ProgressEvent{FitPhase::forward_step_completed, iteration});
        if (observer) observer->forward_step_completed(iteration, terms.term_descriptors, term_count);

        // Prune: the backward step chooses the model among the grown terms' subsets.
        const auto chosen = [&](const BackwardResult& partial) {
            if (observer) observer->model_chosen(iteration, partial);
        };
        // (The return of the residuals to the response scale, after the step's last sum, may
        // fail on one part alone.)
        on_every_part(parts, [&] {
            step.backward = backward_step(terms, fa.error_residuals, data, fa.whitening, fa.subject_residuals,
                                          term_count, forced_count, options.constants, current_rss, progress, chosen,
                                          options.worker_threads, iteration == iteration_count ? last_choice : nullptr,
                                          parts);
        });
        if (observer)
            observer->backward_step_completed(iteration, terms.term_descriptors, step.backward, fa.subject_residuals);
        progress.event(ProgressEvent{FitPhase::backward_step_completed, iteration});

        EstimationWork estimation = estimate(data, options, params, fa, progress, step, totals.rows);
        result.iterations.push_back(std::move(step));
        // The per-subject arrays no longer needed are released side by side (a free per subject
        // each), with the term columns: after the last iteration also the whitening and the
        // inverse covariance.
        const int releases = iteration == iteration_count ? 5 : 3;
        run_tasks(setup_workers, releases, [&](int task) {
            switch (task) {
            case 0: estimation.estimation_covariance = SubjectMatrices(); break;
            case 1: estimation.estimation_factor = SubjectMatrices(); break;
            case 2: terms = TermTables{}; break;
            case 3: fa.whitening = SubjectMatrices(); break;
            case 4: fa.inverse_covariance = SubjectMatrices(); break;
            }
        });
    }
    return result;
}
