/*
 * Builds the thin spectral form of one subject's covariance from its times, then draws from it
 * either the whitening and inverse blocks or the two likelihood terms. Both routes call
 * structured_spectrum first and test positive definiteness before forming an inverse. On failure
 * the whitening route throws, while the likelihood route returns an infeasible result.
 */
#include "covariance/structured_covariance.h"

#include <cmath>
#include <limits>
#include <vector>

#include "numeric/svd.h"

void structured_spectrum(const double* times, int n, const CovarianceParams& params, const CovarianceTermFlags& flags,
                         LowRankSpectrum& spectrum) {
    double d[max_low_rank];
    int q = 0;
    // Column k of z is paired with d[k], so the row filling below must keep this order: with
    // const1 and const3 on, q is 2 and a row is {1, t}.
    if (flags.use_const1) d[q++] = params.const1;
    if (flags.use_const2) d[q++] = params.const2;
    if (flags.use_const3) d[q++] = params.const3;
    std::vector<double> z(static_cast<std::size_t>(n < 0 ? 0 : n) * static_cast<std::size_t>(q));
    for (int j = 1; j <= n; ++j) {
        const double t = times[j];
        // times counts from 1 but z from 0, row by row: with q = 2, observation 3 starts at z[4].
        double* row = z.data() + static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(q);
        int k = 0;
        if (flags.use_const1) row[k++] = 1.0;
        // Evaluated only when the term is on, so a negative time cannot bring a NaN in through an
        // unused column.
        if (flags.use_const2) row[k++] = std::sqrt(t);
        if (flags.use_const3) row[k++] = t;
    }
    low_rank_spectrum(n, q, z.data(), d, spectrum);
}

void structured_whitening(const double* times, int n, const CovarianceParams& params, const CovarianceTermFlags& flags,
                          LowRankBlock& whitening, LowRankBlock& inverse) {
    LowRankSpectrum spectrum;
    structured_spectrum(times, n, params, flags, spectrum);
    const double s = params.sigma2;
    if (!low_rank_positive_definite(spectrum, s)) {
        // The U V' test of a dense decomposition finds about 2 on the diagonal of a negative
        // eigenvalue, and not a number for values that are not finite.
        double delta = 2.0;
        if (!std::isfinite(s)) delta = std::numeric_limits<double>::quiet_NaN();
        for (int k = 0; k < spectrum.rank; ++k)
            if (!std::isfinite(spectrum.lambda[k])) delta = std::numeric_limits<double>::quiet_NaN();
        throw nearly_singular_error("invMat", delta);
    }
    low_rank_inverse_square_root(spectrum, s, whitening);
    low_rank_inverse(spectrum, s, inverse);
}

StructuredLikelihood structured_likelihood(const double* times, const double* r, int n, const CovarianceParams& params,
                                           const CovarianceTermFlags& flags, LowRankBlock& inverse, double* logs) {
    StructuredLikelihood result;
    LowRankSpectrum spectrum;
    structured_spectrum(times, n, params, flags, spectrum);
    // Returns with feasible still false and both terms 0, before inverse or logs is written.
    if (!low_rank_positive_definite(spectrum, params.sigma2)) return result;
    low_rank_inverse(spectrum, params.sigma2, inverse);
    result.log_determinant = low_rank_log_determinant(spectrum, params.sigma2, logs);
    result.quadratic = low_rank_bilinear(inverse, r, r);
    // A positive definite Sigma can still overflow in either term, hence the second test.
    result.feasible = std::isfinite(result.log_determinant) && std::isfinite(result.quadratic);
    return result;
}
