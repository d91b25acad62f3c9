// Estimation of the covariance parameters from the residuals of the chosen model: maximum
// likelihood over the square roots of sigma2 and the switched-on constants (Powell's method),
// and the moment estimates with the per-subject effect predictions and within-subject errors.
#pragma once

#include <vector>

#include "covariance/covariance_params.h"
#include "data/dataset.h"
#include "numeric/arrays.h"
#include "support/collective.h"
#include "support/progress.h"

// The work space shared by the two estimations (one n_i x n_i matrix per subject each).
struct EstimationWork {
    SubjectMatrices estimation_covariance;  // Sigma_i, then Sigma_i^-1 after an evaluation
    SubjectMatrices estimation_factor;      // the V factor of Sigma_i's decomposition
};

// The work space for the subjects: their matrices, except that a subject of one observation gets
// empty ones (neither estimation reads or writes a single subject's matrices), so that data of
// single observations allocate none.
// The subjects of structured_from observations or more (when >= 1) get the structured form
// instead (Sigma_i^-1 as a LowRankBlock after an evaluation, no factor).
EstimationWork alloc_estimation_work(const SubjectIndex& subjects, int structured_from = 0);

// sum_i (ln det Sigma_i + r_i' Sigma_i^-1 r_i) at x (in: sqrt sigma2, then sqrt of each
// switched-on const in order). params (out: the squares of x, 0 for switched-off terms),
// residuals (in: unwhitened residuals per subject), work (scratch), worker_threads (the subjects
// are shared among that many threads on large data; the value does not depend on it). A point
// whose covariance is not positive definite, or whose value is not a number, is infeasible and
// scores +infinity. svdcmp's warnings go to progress.
double neg_likelihood_for_sigma(const OneBasedVector& x, CovarianceParams& params, const CovarianceTermFlags& flags,
                                int max_obs, const DataSet& data, const SubjectVectors& residuals, EstimationWork& work,
                                int worker_threads, ProgressSink& progress);

// params (in: start, out: estimates). Writes the "estimating the sigmas" block to progress and
// returns neg_likelihood_for_sigma at the estimate (-2 log likelihood less N ln 2 pi). A start
// whose covariance fails the U V' test, or whose likelihood is not finite, raises an error.
// shared_times (optional): find_shared_times of the data's times, when the caller has it.
// parts: in a fit of several parts (data holding the part's subjects) the likelihood and the
// search's units are sums over every part's subjects (each part's sum added over the parts), so
// that the minimiser takes the same steps on every part.
double estimate_sigmas(CovarianceParams& params, const CovarianceTermFlags& flags, int max_obs, const DataSet& data,
                       const SubjectVectors& residuals, EstimationWork& work, int worker_threads,
                       ProgressSink& progress, const std::vector<int>* shared_times = nullptr,
                       Collective& parts = single_part());

// The moment estimates of the variances: of the within-subject errors, and of each switched-on
// effect's predictions over the subjects (0 for a switched-off term).
struct MomentEstimates {
    double sigma2 = 0.0;
    double const1 = 0.0;
    double const2 = 0.0;
    double const3 = 0.0;
};

// One subject's predicted effects D Z_i' Sigma_i^-1 r_i: the random intercept (const1's), the
// coefficient of sqrt(time) (const2's) and of time (const3's), each 0 when its term is off.
struct SubjectEffects {
    double intercept = 0.0;
    double sqrt_time = 0.0;
    double time = 0.0;
};

// Work vectors of subject_effects, sized for the largest subject.
struct EffectScratch {
    OneBasedVector w;       // max_obs: the singular values
    OneBasedMatrix scaled;  // max_obs x max_obs: U diag(1 / w)
    OneBasedVector h;       // max_obs: Sigma_i^-1 r_i
};
EffectScratch alloc_effect_scratch(int max_obs);

// The effects of one subject of n observations at times time[1..n] (in: ascending, the subject's
// rows of the time column) with residuals r[1..n] (in), under params and flags (in). A subject
// whose first and last times are equal gets the intercept r[1] and no slopes, and nothing else
// is touched. Otherwise sigma (in: Sigma_i as build_covariance forms it; out: Sigma_i^-1) is
// decomposed by svdcmp into sigma and v (out: n x n, the V factor) and inverted as
// U diag(1 / w) V', without the U V' test; when known_inverse (in, optional: an earlier
// subject's Sigma^-1 at the same times) is given it is copied instead. svdcmp's warnings go to
// progress. moment_estimates runs this for every subject (best_linear_effects after the
// equal-times rule).
SubjectEffects subject_effects(const double* time, const double* r, int n, OneBasedMatrix& sigma, OneBasedMatrix& v,
                               const OneBasedMatrix* known_inverse, const CovarianceParams& params,
                               const CovarianceTermFlags& flags, EffectScratch& scratch, ProgressSink& progress);

// The best linear unbiased predictor b = D Z' Sigma^-1 r of one subject's effects from n >= 1
// observations, whatever their times (one observation, or all at one time, included: the
// effects are shrunk toward 0 by Sigma, never set to the residual). The arguments and the
// arithmetic are subject_effects' for a subject whose times differ.
SubjectEffects best_linear_effects(const double* time, const double* r, int n, OneBasedMatrix& sigma, OneBasedMatrix& v,
                                   const OneBasedMatrix* known_inverse, const CovarianceParams& params,
                                   const CovarianceTermFlags& flags, EffectScratch& scratch, ProgressSink& progress);

// The same for a subject in structured form: Sigma_i^-1 r by Woodbury's formula, O(n) work and
// storage; scratch.h is grown to n when shorter. Without the U V' test, as the dense form.
SubjectEffects structured_subject_effects(const double* time, const double* r, int n, const CovarianceParams& params,
                                          const CovarianceTermFlags& flags, EffectScratch& scratch);

// best_linear_effects for a subject in structured form (whatever its times), O(n).
SubjectEffects structured_best_linear_effects(const double* time, const double* r, int n, const CovarianceParams& params,
                                              const CovarianceTermFlags& flags, EffectScratch& scratch);

// The effects D Z' h of one subject at times time[1..n] from h = Sigma_i^-1 r (in: h[1..n]).
SubjectEffects effects_of_inverse_times_residual(const double* time, const OneBasedVector& h, int n,
                                                 const CovarianceParams& params, const CovarianceTermFlags& flags);

// subject_residuals (in), random_intercept_predictions (out: 1..S), random_slope_predictions
// (out: 2 x S, row 1 the sqrt-time effect, row 2 the time effect), error_residuals (out),
// params (in). Writes "moment estimates of the variances" and the estimates to progress, and
// returns them. On large data the subjects' effects are formed by worker_threads threads (the
// warnings in subject order, the sums on the calling thread in their order). Only the subjects of
// two or more observations have their Sigma_i built in work (a single one's effect is its
// residual). shared_times (optional): find_shared_times of the data's times, when the caller has
// it. parts: in a fit of several parts the sums of the errors and of the effects (and the count
// of subjects) are over every part, N the observations of every part; the predictions and
// errors are the part's own subjects'.
MomentEstimates moment_estimates(const SubjectVectors& subject_residuals, OneBasedVector& random_intercept_predictions,
                                 OneBasedMatrix& random_slope_predictions, SubjectVectors& error_residuals,
                                 const CovarianceParams& params, const CovarianceTermFlags& flags, int max_obs, int N,
                                 const DataSet& data, EstimationWork& work, ProgressSink& progress,
                                 int worker_threads = 1, const std::vector<int>* shared_times = nullptr,
                                 Collective& parts = single_part());
