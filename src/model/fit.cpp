#include "model/fit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>

#include "covariance/estimation.h"
#include "covariance/whitening.h"
#include "data/knot_bins.h"
#include "data/orderings.h"
#include "forward/forward_step.h"
#include "model/fit_arrays.h"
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

namespace {

// The whitening's and the inverse covariance's storage for one subject, held through the fit:
// in structured form their orthonormal bases, 3 n numbers each, and a few more; dense two
// one-based matrices of (n + 1)^2 numbers with about 56 bytes of bookkeeping each.
double held_subject_matrix_bytes(int observations, int structured_from) {
    const double n = static_cast<double>(observations);
    if (SubjectMatrices::structured_form(observations, structured_from)) return 2.0 * (8.0 * (3.0 * n + 16.0) + 56.0);
    return 2.0 * (8.0 * (n + 1.0) * (n + 1.0) + 56.0);
}

}  // namespace

double subject_matrix_bytes(int observations, int structured_from) {
    // With the forward step's packed copies of both dense matrices, n^2 numbers each (counted in
    // its work space; the estimation's two matrices of the subject take their place later).
    const double n = static_cast<double>(observations);
    const double packed = SubjectMatrices::structured_form(observations, structured_from) ? 0.0 : 16.0 * n * n;
    return held_subject_matrix_bytes(observations, structured_from) + packed;
}

// The peak is the largest of the three phases that hold a work space beside the long-lived
// arrays, in the last outer iteration (beside the earlier ones' results): the forward step's,
// the backward step's and the estimations' (the latter two exceed the first with long subjects
// held dense: the backward step holds five n x n matrices per worker to return to the response
// scale, the moment estimates one beside the estimation's two per subject). The forward step
// runs beside the response, the other two beside the residuals, errors and predictions. Every
// term is a whole number of bytes, so each sum is exact in any order.
double estimate_fit_bytes(const DataSet& data, int max_terms, int workers, double search_memory_bytes, int knot_bins,
                          int structured_from) {
    const int whitening_from = whitening_structured_from(knot_bins, structured_from);
    const double forward = forward_required_bytes(
        forward_shape(data, max_terms, workers, knot_bins, -1, whitening_from), search_memory_bytes);
    const double backward = backward_required_bytes(backward_shape(data, max_terms, workers, whitening_from));
    const double estimation = estimation_required_bytes(estimation_shape(data.subjects, structured_from, workers));
    const int iterations = MethodConstants{}.outer_iterations;
    const double growing =
        fit_arrays_layout(data, max_terms, knot_bins, whitening_from, iterations, FitArraysPhase::forward_step).bytes();
    const double pruning =
        fit_arrays_layout(data, max_terms, knot_bins, whitening_from, iterations, FitArraysPhase::pruning).bytes();
    return std::max(growing + forward, pruning + std::max(backward, estimation));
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
    return whitening_structured_from(options.knot_bins, options.structured_min_obs);
}

void check_fit_memory(const DataSet& data, const FitOptions& options, double available_bytes,
                      const std::string& threads_asked) {
    const double needed = estimate_fit_bytes(data, options.max_terms, options.worker_threads,
                                             options.search_memory_bytes, options.knot_bins, options.structured_min_obs);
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

// Grow: the whitening under the covariance in force, the whitened intercept-only residual, and
// the forward step from it. The forward step's work space lives only while it runs (the first
// one is made by the set-up), so that the peak is the largest of the phases rather than their
// sum; the pruning's arrays are made once it is released. Returns the number of terms grown
// into `terms`.
static int grow(const DataSet& data, const FitOptions& options, const SubjectVectors& raw_response,
                const CovarianceParams& params, FitArrays& fa, TermTables& terms, double& current_rss,
                ProgressSink& progress, IterationResult& step) {
    const SubjectIndex& subjects = data.subjects;
    Collective& parts = parts_of(options);
    on_every_part(parts, [&] {
        prepare_whitening(data, options.covariance, fa.whitening, fa.inverse_covariance, params, progress,
                          options.worker_threads, &fa.shared_times);
    });
    make_response(fa, subjects);
    copy_subject_vectors(raw_response, fa.response, subjects.subject_count, subjects.obs_count);
    terms.basis_columns[1] = whiten_and_center(fa.response, fa.whitening, subjects, current_rss, data.total_obs,
                                               progress, options.worker_threads, parts);
    terms.term_descriptors[1] = BasisTerm{0.0};

    fa.forward_work.knot_bins.swap(fa.knot_bins);
    const int term_count = forward_step(data, options, fa.response, fa.whitening, fa.inverse_covariance, fa.orderings,
                                        fa.forward_work, current_rss, terms, progress, &step.forward_stop);
    fa.knot_bins.swap(fa.forward_work.knot_bins);
    fa.forward_work = ForwardWorkspace{};
    make_pruning_arrays(fa, subjects);
    step.grown_count = term_count;
    step.grown_terms.assign(terms.term_descriptors.begin(),
                            terms.term_descriptors.begin() + std::min<std::ptrdiff_t>(
                                                                 term_count + 1,
                                                                 static_cast<std::ptrdiff_t>(terms.term_descriptors.size())));
    return term_count;
}

// Estimate: the covariance's maximum likelihood and moment estimates from the chosen model's
// residuals, with the estimation's work space held only meanwhile. The iteration's residuals,
// errors and predictions then pass to `step` (the next iteration makes its own). Returns the
// work space for the caller to release.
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
    step.residuals = std::exchange(fa.subject_residuals, SubjectVectors{});
    step.random_intercept_predictions = std::exchange(fa.random_intercept_predictions, OneBasedVector{});
    step.random_slope_predictions = std::exchange(fa.random_slope_predictions, OneBasedMatrix{});
    step.error_residuals = std::exchange(fa.error_residuals, SubjectVectors{});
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

    FitArrays fa = make_fit_arrays(data, options, setup_workers, totals.rows);
    CovarianceParams params{1.0, 0.0, 0.0, 0.0};
    double current_rss = 0.0;

    const int iteration_count = totals.every_subject_single ? 1 : options.constants.outer_iterations;
    for (int iteration = 1; iteration <= iteration_count; ++iteration) {
        progress.event(ProgressEvent{FitPhase::iteration_started, iteration});
        IterationResult step;
        step.iteration = iteration;
        step.covariance_used = params;
        TermTables terms = alloc_term_tables(term_capacity);

        const int term_count = grow(data, options, fa.raw_response, params, fa, terms, current_rss, progress, step);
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
    result.response = std::move(fa.raw_response);
    return result;
}
