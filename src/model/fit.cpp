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

double estimate_fit_bytes(const DataSet& data, int max_terms, int workers, double search_memory_bytes, int knot_bins,
                          int structured_from) {
    const double N = static_cast<double>(data.total_obs);
    const double p = static_cast<double>(data.predictor_count);
    const int nsubj = data.subjects.subject_count;
    const double C = static_cast<double>(std::max<long long>(1, std::min<long long>(max_terms, static_cast<long long>(data.total_obs) + 1)));
    const int threads = std::max(1, workers);
    double subject_matrices = 0.0;
    for (int i = 1; i <= nsubj; ++i)
        subject_matrices += subject_matrix_bytes(data.subjects.obs_count[i], structured_from);
    double bytes = 0.0;
    bytes += N * (8.0 * (p + 2.0) + 8.0 + 4.0 + 8.0);  // data columns, row table, identifiers and row map
    if (knot_bins > 0) {
        // The binned search: the bin codes (one or two bytes), response copies, what each
        // iteration keeps, the subjects' matrices, the basis columns, and in the forward step
        // two columns of a term being added and W r, each worker's three columns of four lanes
        // and its bins; the candidates' kept fits within the search's memory and their kept
        // sums (6 numbers a cut).
        const double bins = std::min(static_cast<double>(knot_bins), N + 1.0);
        bytes += N * p * (bins <= 256.0 ? 1.0 : 2.0);
        bytes += N * 8.0 * 4.0;
        bytes += N * 8.0 * 3.0 * static_cast<double>(data.every_subject_single == 1 ? 1 : 2);
        bytes += subject_matrices;
        bytes += N * 8.0 * (C + 2.0);
        bytes += N * 24.0;
        bytes += static_cast<double>(threads) * (N * 96.0 + bins * 8.0 * 4.0 * (2.0 * C + 7.0));
        bytes += std::min(search_memory_limit(search_memory_bytes, data.total_obs, data.predictor_count, max_terms),
                          C * p * (8.0 * N + 8.0));
        bytes += C * p * 48.0 * bins;
        return bytes;
    }
    bytes += N * 8.0 * p;                              // orderings: order and run ends
    bytes += N * 8.0 * 4.0;                            // response copies and residuals
    bytes += N * 8.0 * 3.0 * static_cast<double>(data.every_subject_single == 1 ? 1 : 2);  // kept per iteration
    bytes += subject_matrices;                         // whitening, inverse covariance and their packed copies
    bytes += N * 8.0 * (C + 2.0);                      // the basis columns
    // The forward step: back basis (and copies of its two newest columns), two columns of a term being added, packed inverse and
    // whitening, sorted predictors (16-byte records, run of each row, run values; with one
    // observation per subject also the whitening scales), the sorted-basis
    // buffers and each worker's scratch (b, then r'; four whitened and four orthogonalised
    // columns; the walk's by-row copies of b and b x of four lanes; W q_{L+1}; and a window of
    // the lanes' values for up to 1024 sorted positions, 128 bytes each: a predictor with more
    // ties than that widens it to its longest run of equal values).
    bytes += N * 8.0 * (C + 5.0 + max_recent_back_columns) + N * 16.0;
    bytes += p * N * (16.0 + 4.0 + 8.0 + (data.every_subject_single == 1 ? 8.0 : 0.0));
    bytes += static_cast<double>(sorted_basis_buffers(threads)) * N * 8.0 * (C + 2.0);
    bytes += static_cast<double>(threads) * (N * (8.0 + 32.0 + 32.0 + 64.0 + 8.0) + 128.0 * std::min(N, 1024.0));
    bytes += sorted_data_bytes(data, threads);  // the data in every predictor's sorted order, when made
    // What the candidates keep from pass to pass, up to its budget: at most C p candidates of
    // 24 bytes per distinct value and 8 per observation.
    bytes += std::min(search_memory_limit(search_memory_bytes, data.total_obs, data.predictor_count, max_terms),
                      C * p * (32.0 * N + 8.0));
    return bytes;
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

FitResult fit(const DataSet& data, const FitOptions& options_in, ProgressSink& progress, FitObserver* observer,
              const BackwardChoice* last_choice) {
    FitOptions options = options_in;
    options.worker_threads = std::max(1, options.worker_threads);
    if (data.every_subject_single == 1) options.covariance = CovarianceTermFlags{};
    check_fit_options(data, options);
    const CovarianceTermFlags& flags = options.covariance;

    const SubjectIndex& subjects = data.subjects;
    const int nsubj = subjects.subject_count;
    const OneBasedIntVector& counts = subjects.obs_count;
    const int N = data.total_obs;
    const int p = data.predictor_count;
    const int forced_count = static_cast<int>(options.forced_predictors.size());

    FitResult result;
    result.covariance = flags;

    // The basis never holds more than N + 1 terms (its whitened columns are orthonormal in R^N),
    // so storage is sized by that bound however large the maximum asked for; the forward step
    // still stops by the asked value.
    const int term_capacity = std::max(0, std::min(options.max_terms, N + 1));

    const int setup_workers = N < shared_orderings_min_rows ? 1 : options.worker_threads;
    PredictorOrderings orderings;
    orderings.distinct_count = alloc_int_vector(p);
    // The forward step's work space lives only while it runs (it allocates it itself; the first
    // one is made here with the rest of the set-up), and the estimation's only while the
    // covariance is estimated, so that the peak is the largest of the phases rather than their
    // sum.
    ForwardWorkspace forward_work;
    SubjectVectors& raw_response = result.response;
    SubjectVectors response;  // whitened in place each iteration
    SubjectVectors error_residuals;
    OneBasedVector random_intercept_predictions = alloc_vector(nsubj);
    OneBasedMatrix random_slope_predictions = alloc_matrix(2, nsubj);
    SubjectVectors subject_residuals;
    SubjectMatrices whitening;
    SubjectMatrices inverse_covariance;
    std::vector<int> shared_times;  // find_shared_times: the same for every iteration
    // The set-up as one list of tasks: the orderings' two arrays, the first forward step's work
    // space (the longest of the allocations, made by one worker alone) beside the predictors'
    // sorts (they take longest), then the per-subject arrays on the workers that find no sort
    // left, the largest first. A sort waits for the orderings' arrays only to write its rows
    // into them (they were claimed before it); room_made counts the arrays made, or is -1 when
    // one could not be.
    const double* response_column = data.response_column();
    std::atomic<int> room_made{0};
    const auto wait_for_room = [&] {
        for (int seen = room_made.load(); seen >= 0 && seen < 2; seen = room_made.load()) room_made.wait(seen);
        return room_made.load() == 2;
    };
    const int setup_tasks = p + 10;
    const bool binned = options.knot_bins > 0;
    // With binned knots, the predictors' bins instead of the sorted orderings, made once here
    // and lent to every forward step.
    std::vector<PredictorBins> knot_bins(binned ? static_cast<std::size_t>(p) + 1 : 0);
    run_tasks(setup_workers, setup_tasks, [&](int whole_task) {
        if (binned && whole_task < 2) return;
        if (whole_task < 2) {
            try {
                if (whole_task == 0)
                    orderings.order = alloc_int_matrix(p, N);
                else
                    orderings.run_ends = alloc_int_matrix(p, N);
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
                forward_work =
                    alloc_forward_workspace(data, options.max_terms, options.worker_threads, std::max(0, options.knot_bins));
            } catch (...) {
                forward_work = ForwardWorkspace{};
            }
            return;
        }
        if (task <= p) {
            if (binned) {
                // Binned knots: the predictor's bins instead of its sorted ordering.
                build_predictor_bins(data.columns[task], N, options.knot_bins, knot_bins[static_cast<std::size_t>(task)]);
                return;
            }
            build_ordering_when_ready(data.columns, orderings, task, N, wait_for_room);
            return;
        }
        switch (task - p) {
        case 1: whitening = SubjectMatrices(nsubj, counts, false, whitening_structured_from(options)); break;
        case 2: inverse_covariance = SubjectMatrices(nsubj, counts, false, whitening_structured_from(options)); break;
        case 3:
            raw_response = alloc_subject_vectors(nsubj, counts);
            for (int i = 1; i <= nsubj; ++i)
                for (int j = 1; j <= counts[i]; ++j) raw_response[i][j] = response_column[subjects.row_map[i][j]];
            break;
        case 4: response = alloc_subject_vectors(nsubj, counts); break;
        case 5: error_residuals = alloc_subject_vectors(nsubj, counts); break;
        case 6: subject_residuals = alloc_subject_vectors(nsubj, counts); break;
        case 7: find_shared_times(data.time_column(), subjects, shared_times); break;
        }
    });
    CovarianceParams params;
    double current_rss = 0.0;

    const int iteration_count = data.every_subject_single == 1 ? 1 : options.constants.outer_iterations;
    for (int iteration = 1; iteration <= iteration_count; ++iteration) {
        progress.write("*********** Iteration " + fmt_int(iteration) + " ***********\n");
        if (iteration == 1) params = CovarianceParams{1.0, 0.0, 0.0, 0.0};
        IterationResult step;
        step.iteration = iteration;
        step.covariance_used = params;

        prepare_whitening(data, flags, whitening, inverse_covariance, params, progress, options.worker_threads,
                          &shared_times);
        copy_subject_vectors(raw_response, response, nsubj, counts);
        copy_subject_vectors(raw_response, subject_residuals, nsubj, counts);
        TermTables terms = alloc_term_tables(term_capacity);
        terms.basis_columns[1] = whiten_and_center(response, whitening, subjects, current_rss, N, progress,
                                                   options.worker_threads);
        terms.term_descriptors[1] = BasisTerm{0.0};

        forward_work.knot_bins.swap(knot_bins);
        const int term_count = forward_step(data, options, response, whitening, inverse_covariance, orderings,
                                            forward_work, current_rss, terms, progress, &step.forward_stop);
        knot_bins.swap(forward_work.knot_bins);
        forward_work = ForwardWorkspace{};
        progress.write("!!!!!!forward step completed!!!!!!\n");
        step.grown_count = term_count;
        step.grown_terms.assign(terms.term_descriptors.begin(),
                                terms.term_descriptors.begin() + std::min<std::ptrdiff_t>(
                                                                     term_count + 1,
                                                                     static_cast<std::ptrdiff_t>(terms.term_descriptors.size())));
        if (observer) observer->forward_step_completed(iteration, terms.term_descriptors, term_count);

        const auto chosen = [&](const BackwardResult& partial) {
            if (observer) observer->model_chosen(iteration, partial);
        };
        step.backward = backward_step(terms, error_residuals, data, whitening, subject_residuals, term_count,
                                      forced_count, options.constants, current_rss, progress, chosen,
                                      options.worker_threads, iteration == iteration_count ? last_choice : nullptr);
        if (observer)
            observer->backward_step_completed(iteration, terms.term_descriptors, step.backward, subject_residuals);
        progress.write("backward step completed, estimates and residuals saved.\n");

        EstimationWork estimation = alloc_estimation_work(subjects, options.structured_min_obs);
        const double likelihood = estimate_sigmas(params, flags, data.max_obs, data, subject_residuals, estimation,
                                                  options.worker_threads, progress, &shared_times);
        step.likelihood_estimates = params;
        step.minus_two_log_likelihood = likelihood + static_cast<double>(N) * std::log(2.0 * std::numbers::pi);
        step.moment_estimates =
            moment_estimates(subject_residuals, random_intercept_predictions, random_slope_predictions, error_residuals,
                             params, flags, data.max_obs, N, data, estimation, progress,
                             options.worker_threads, &shared_times);
        step.residuals = subject_residuals;
        step.random_intercept_predictions = random_intercept_predictions;
        step.random_slope_predictions = random_slope_predictions;
        step.error_residuals = error_residuals;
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
            case 3: whitening = SubjectMatrices(); break;
            case 4: inverse_covariance = SubjectMatrices(); break;
            }
        });
    }
    return result;
}
