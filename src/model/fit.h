// The fit call: one whole fit of the adaptive spline model under the per-subject covariance,
// outer iteration by outer iteration (covariance and whitening, forward step, backward step,
// likelihood and moment estimates of the covariance). Options come in a record, progress goes to
// the caller's sink, an error leaves as an OrvenError; nothing is printed, written to a file or
// ended here. The observer lets a client write its reports at the moments they are known.
#pragma once

#include <string>
#include <vector>

#include "backward/backward.h"
#include "covariance/covariance_params.h"
#include "covariance/estimation.h"
#include "data/dataset.h"
#include "forward/basis_term.h"
#include "forward/forward_stop.h"
#include "numeric/arrays.h"
#include "model/fit_options.h"
#include "support/progress.h"

// What one outer iteration found.
struct IterationResult {
    int iteration = 0;                        // 1 or 2
    CovarianceParams covariance_used;         // the parameters the model was grown and fitted under
    std::vector<BasisTerm> grown_terms;       // 1..grown_count (entry 0 unused), the forward step's records
    int grown_count = 0;
    ForwardStop forward_stop = ForwardStop::max_terms_reached;
    BackwardResult backward;                  // chosen terms, coefficients, standard errors, the GCV path
    CovarianceParams likelihood_estimates;    // maximum likelihood, from the chosen model's residuals
    double minus_two_log_likelihood = 0.0;    // -2 log likelihood at those estimates (N ln 2 pi included)
    MomentEstimates moment_estimates;
    SubjectVectors residuals;                 // response minus the chosen model's fit, per subject
    OneBasedVector random_intercept_predictions;  // 1..S (const1's effect)
    OneBasedMatrix random_slope_predictions;      // 2 x S: row 1 the sqrt(time) effect, row 2 the time effect
    SubjectVectors error_residuals;           // the within-subject errors
};

struct FitResult {
    CovarianceTermFlags covariance;           // the terms in force (all off when every subject is single)
    SubjectVectors response;                  // the raw response per subject
    std::vector<IterationResult> iterations;  // one or two
};

// Hooks called during a fit, in this order per iteration; each may raise an OrvenError, which
// ends the fit.
class FitObserver {
public:
    virtual ~FitObserver() = default;
    // After "!!!!!!forward step completed!!!!!!": records 1..term_count of the grown model.
    virtual void forward_step_completed(int /*iteration*/, const std::vector<BasisTerm>& /*terms*/,
                                        int /*term_count*/) {}
    // The chosen model's terms and coefficients (no residuals or standard errors yet).
    virtual void model_chosen(int /*iteration*/, const BackwardResult& /*result*/) {}
    // The backward step's complete result and the chosen model's residuals, before
    // "backward step completed, estimates and residuals saved.".
    virtual void backward_step_completed(int /*iteration*/, const std::vector<BasisTerm>& /*terms*/,
                                         const BackwardResult& /*result*/, const SubjectVectors& /*residuals*/) {}
};

// Checks the options against the data (forced predictors, negative times under the sqrt(time)
// term) before any work; raises the error a fit would meet.
void check_fit_options(const DataSet& data, const FitOptions& options);

// The peak memory of fit(data, ...) with max_terms, `workers` worker threads and the forward
// search's memory (FitOptions::search_memory_bytes, as search_memory_limit resolves it),
// estimated in bytes as the fit's long-lived arrays plus the forward step's work space
// (forward_required_bytes, the largest phase): data (in: read and grouped). With knot_bins > 0 the binned search's arrays instead of
// the orderings and the sorted walks'. A subject of structured_from observations or more
// (FitOptions::structured_min_obs; 0: none) is counted by its structured form's O(n_i) size. An
// estimate for choosing a thread count, not a bound.
double estimate_fit_bytes(const DataSet& data, int max_terms, int workers, double search_memory_bytes = 0.0,
                          int knot_bins = 0, int structured_from = default_structured_min_obs);

// The bytes the fit's matrices of one subject of `observations` rows take at the peak (a
// subject's share of estimate_fit_bytes): its n x n matrices, or its structured form's O(n)
// numbers from structured_from observations on (FitOptions::structured_min_obs; 0: never).
double subject_matrix_bytes(int observations, int structured_from = default_structured_min_obs);

// The warning line (without its line end) for a fit of one subject of several observations with
// a covariance term switched on (flags): one subject cannot tell the terms' variances apart, so
// their estimates mean little and the decompositions may not converge; "" otherwise.
std::string single_subject_warning(const DataSet& data, const CovarianceTermFlags& flags);

// Raises "not enough memory for this run: ..." when estimate_fit_bytes for options (max_terms,
// worker_threads, search_memory_bytes) exceeds available_bytes (in: what the process can have),
// naming both, the largest subject (its identifier, number and observation count) and what its
// matrices take (or, held in structured form, its covariance). threads_asked (in): how the thread count was asked for, named in the message
// ("--threads 8"), or "" when it was chosen for the data.
void check_fit_memory(const DataSet& data, const FitOptions& options, double available_bytes,
                      const std::string& threads_asked);

// data (in: read and grouped, read-only), options (in), progress (out: every progress line and
// warning, in order), observer (optional). Raises OrvenError on a condition that ends the fit.
// last_choice (optional): how the last outer iteration's backward step chooses its model and
// what it keeps of its path (BackwardChoice); the earlier iterations choose by GCV. The
// resampling options (cv_folds, bootstrap) are not looked at here: model/resampling.h runs them.
// A fit in parts (options.parts with more than one part, knot_bins > 0, no resampling): data
// holds the part's whole subjects and every part calls fit at the same time with the same
// options; each gets the same global numbers (terms, knots, coefficients, RSS, GCV, estimates,
// likelihood) and the per-subject arrays of its own subjects. An error raised on one part is
// raised on every part where the parts can agree on it (the checks of the options and the data,
// the whitening, the backward step's return to the response scale).
FitResult fit(const DataSet& data, const FitOptions& options, ProgressSink& progress, FitObserver* observer = nullptr,
              const BackwardChoice* last_choice = nullptr);
