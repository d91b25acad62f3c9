// The structured form of a long subject's covariance: Sigma_i = sigma2 I + Z_i D Z_i' with Z_i the
// columns 1, sqrt(t), t of the switched-on effects and D = diag(const), held through its thin
// spectral form (numeric/low_rank.h) in O(n_i) numbers. Its inverse, inverse square root,
// square root and log-determinant follow in closed form, so that no n_i x n_i matrix is formed
// for a subject of thousands of observations.
#pragma once

#include "covariance/covariance_params.h"
#include "numeric/low_rank.h"

// spectrum (out) of Z D Z' for the subject whose times are times[1..n] (in: ascending).
void structured_spectrum(const double* times, int n, const CovarianceParams& params, const CovarianceTermFlags& flags,
                         LowRankSpectrum& spectrum);

// whitening (out: Sigma^(-1/2)) and inverse (out: Sigma^-1) of that subject. A Sigma that is
// not positive definite (or not finite) raises invMat's error, as the dense path does.
void structured_whitening(const double* times, int n, const CovarianceParams& params, const CovarianceTermFlags& flags,
                          LowRankBlock& whitening, LowRankBlock& inverse);

// One subject's share of the likelihood: ln det Sigma (logs: the logarithms of its eigenvalues,
// n numbers) and r' Sigma^-1 r, with Sigma^-1 in inverse (out). feasible is false when Sigma is
// not positive definite or a value is not finite.
struct StructuredLikelihood {
    bool feasible = false;
    double log_determinant = 0.0;
    double quadratic = 0.0;
};
StructuredLikelihood structured_likelihood(const double* times, const double* r, int n, const CovarianceParams& params,
                                           const CovarianceTermFlags& flags, LowRankBlock& inverse, double* logs);
