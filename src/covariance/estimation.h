// Estimation of the covariance parameters from the residuals of the chosen model: maximum
// likelihood over the square roots of sigma2 and the switched-on constants (Powell's method),
// and the moment estimates with the per-subject effect predictions and within-subject errors.
#pragma once

#include "covariance/covariance_params.h"
#include "data/dataset.h"
#include "numeric/arrays.h"
#include "support/progress.h"

// The work space shared by the two estimations (one n_i x n_i matrix per subject each).
struct EstimationWork {
    SubjectMatrices estimation_covariance;  // Sigma_i, then Sigma_i^-1 after an evaluation
    SubjectMatrices estimation_factor;      // the V factor of Sigma_i's decomposition
};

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
double estimate_sigmas(CovarianceParams& params, const CovarianceTermFlags& flags, int max_obs, const DataSet& data,
                       const SubjectVectors& residuals, EstimationWork& work, int worker_threads,
                       ProgressSink& progress);

// The moment estimates of the variances: of the within-subject errors, and of each switched-on
// effect's predictions over the subjects (0 for a switched-off term).
struct MomentEstimates {
    double sigma2 = 0.0;
    double const1 = 0.0;
    double const2 = 0.0;
    double const3 = 0.0;
};

// subject_residuals (in), random_intercept_predictions (out: 1..S), random_slope_predictions
// (out: 2 x S, row 1 the sqrt-time effect, row 2 the time effect), error_residuals (out),
// params (in). Writes "moment estimates of the variances" and the estimates to progress, and
// returns them.
MomentEstimates moment_estimates(const SubjectVectors& subject_residuals, OneBasedVector& random_intercept_predictions,
                                 OneBasedMatrix& random_slope_predictions, SubjectVectors& error_residuals,
                                 const CovarianceParams& params, const CovarianceTermFlags& flags, int max_obs, int N,
                                 const DataSet& data, EstimationWork& work, ProgressSink& progress);
