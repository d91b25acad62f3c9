#include "covariance/estimation.h"

#include <cmath>
#include <limits>
#include <vector>

#include "covariance/whitening.h"
#include "driver/console.h"
#include "driver/settings.h"
#include "numeric/minimiser.h"
#include "numeric/svd.h"

namespace {

const double infeasible = std::numeric_limits<double>::infinity();

// params = the squares of x: sigma2 first, then each switched-on const in order; the others 0.
void params_from_point(const OneBasedVector& x, CovarianceParams& params, const CovarianceTermFlags& flags) {
    int next = 1;
    params.sigma2 = x[next] * x[next];
    ++next;
    double* consts[3] = {&params.const1, &params.const2, &params.const3};
    const int use[3] = {flags.use_const1, flags.use_const2, flags.use_const3};
    for (int k = 0; k < 3; ++k) {
        if (use[k]) {
            *consts[k] = x[next] * x[next];
            ++next;
        } else {
            *consts[k] = 0.0;
        }
    }
}

// inverse (out: n x n) = U diag(1/w) V'.
void inverse_from_decomposition(const OneBasedMatrix& u, const OneBasedVector& w, const OneBasedMatrix& v,
                                OneBasedMatrix& scaled, OneBasedMatrix& inverse, int n) {
    for (int j = 1; j <= n; ++j)
        for (int k = 1; k <= n; ++k) scaled[j][k] = u[j][k] * (1.0 / w[k]);
    mat_mul_transposed(scaled, v, inverse, n, n, n);
}

constexpr double unitary_tolerance = 1e-7;

// What one likelihood search keeps from evaluation to evaluation: the subjects' shared times
// (find_shared_times), room for the singular values of every subject by global row, so that
// later subjects with the same times reuse them, and the work vectors of one subject (max_obs).
struct LikelihoodWork {
    std::vector<int> source;
    std::vector<double> singular;
    OneBasedVector w;           // the singular values of one Sigma_i
    OneBasedVector reciprocal;  // 1 / w[k]
    OneBasedVector scaled_row;  // one row of U diag(1 / w)
    OneBasedVector inverse_row;
    OneBasedVector g;           // Sigma_i^-1 r_i
};

LikelihoodWork alloc_likelihood_work(const DataSet& data, int max_obs) {
    const SubjectIndex& subjects = subject_index();
    for (int i = 1; i <= subjects.subject_count; ++i)
        if (subjects.obs_count[i] > max_obs) max_obs = subjects.obs_count[i];
    LikelihoodWork work;
    find_shared_times(data.time_column(), subject_index(), work.source);
    work.singular.assign(static_cast<std::size_t>(data.total_obs < 0 ? 0 : data.total_obs) + 1, 0.0);
    work.w = alloc_vector(max_obs);
    work.reciprocal = alloc_vector(max_obs);
    work.scaled_row = alloc_vector(max_obs);
    work.inverse_row = alloc_vector(max_obs);
    work.g = alloc_vector(max_obs);
    return work;
}

enum class SubjectOutcome { proper, infeasible };

// For a decomposed Sigma_i (U in sigma, w, V in v): the U V' test, fused row by row with
// Sigma_i^-1 = (U diag(1/w)) V' (which replaces U in sigma) and g = Sigma_i^-1 r. The entries are
// tested in the order of the plain test and every sum runs in the order of the plain products
// (mat_mul_transposed, mat_vec), so the values are theirs. quadratic (out) = r' g. A failing
// entry ends the run when fatal_if_indefinite is set and otherwise makes the point infeasible.
SubjectOutcome invert_decomposed(OneBasedMatrix& sigma, const OneBasedVector& w, const OneBasedMatrix& v,
                                 const double* r, int n, bool fatal_if_indefinite, LikelihoodWork& work,
                                 double& quadratic) {
    double* reciprocal = work.reciprocal.data();
    double* scaled = work.scaled_row.data();
    double* inverse = work.inverse_row.data();
    double* g = work.g.data();
    for (int k = 1; k <= n; ++k) reciprocal[k] = 1.0 / w[k];
    for (int i = 1; i <= n; ++i) {
        double* ui = sigma[i];
        for (int k = 1; k <= n; ++k) scaled[k] = ui[k] * reciprocal[k];
        for (int j = 1; j <= n; ++j) {
            const double* vj = v[j];
            double p = 0.0;
            double entry = 0.0;
            for (int k = 1; k <= n; ++k) {
                p += ui[k] * vj[k];
                entry += scaled[k] * vj[k];
            }
            const double delta = (i == j) ? 1.0 - p : p;
            if (delta > unitary_tolerance || delta < -unitary_tolerance || std::isnan(delta)) {
                if (!fatal_if_indefinite) return SubjectOutcome::infeasible;
                report_nearly_singular("neg_likelihood_for_sigma", delta);
                fatal_exit();
            }
            inverse[j] = entry;
        }
        for (int j = 1; j <= n; ++j) ui[j] = inverse[j];
        double gi = 0.0;
        for (int j = 1; j <= n; ++j) gi += ui[j] * r[j];
        g[i] = gi;
    }
    double sum = 0.0;
    for (int i = 1; i <= n; ++i) sum += r[i] * g[i];
    quadratic = sum;
    return SubjectOutcome::proper;
}

// sum_i (ln det Sigma_i + r_i' Sigma_i^-1 r_i). A covariance that is not positive definite (the
// U V' test of its decomposition fails) ends the run when fatal_if_indefinite is set; otherwise
// the point is infeasible and scores +infinity, as does any value that is not a number.
// Sigma_i is built and decomposed subject by subject, while its storage is at hand.
double likelihood_at(const OneBasedVector& x, CovarianceParams& params, const DataSet& data,
                     const SubjectVectors& residuals, EstimationWork& estimation, bool fatal_if_indefinite,
                     LikelihoodWork& work) {
    const SubjectIndex& subjects = subject_index();
    const CovarianceTermFlags& flags = covariance_flags();
    params_from_point(x, params, flags);
    const double* time = data.time_column();
    const std::vector<int>& source = work.source;
    double* singular = work.singular.data();
    OneBasedVector& w = work.w;

    double total = 0.0;
    for (int i = 1; i <= subjects.subject_count; ++i) {
        const int n = subjects.obs_count[i];
        const int* rows = subjects.row_map[i];
        const double* r = residuals[i];
        OneBasedMatrix& sigma = estimation.estimation_covariance[i];
        OneBasedMatrix& v = estimation.estimation_factor[i];
        const int first = source[static_cast<std::size_t>(i)];
        if (first != i) {
            // The same Sigma_i as an earlier subject: reuse its inverse and singular values
            // (already tested), adding the log-determinant in the same order.
            copy_matrix(estimation.estimation_covariance[first], sigma, n, n);
            copy_matrix(estimation.estimation_factor[first], v, n, n);
            const double* values = singular + (subjects.row_map[first][1] - 1);
            for (int k = 1; k <= n; ++k) total += std::log(values[k]);
            double* g = work.g.data();
            mat_vec(sigma, r, g, n, n);
            total += dot(r, g, n);
            continue;
        }
        build_subject_covariance(time, rows, n, sigma, params);
        double* kept = singular + (rows[1] - 1);
        if (n == 1 && std::isfinite(sigma[1][1])) {
            // One observation: svdcmp's own operations on the 1 x 1 matrix, then the general
            // formulas below with n = 1.
            double u = 0.0, value = 0.0, factor = 0.0;
            svdcmp_single(sigma[1][1], u, value, factor);
            v[1][1] = factor;
            double p = 0.0;
            p += u * factor;
            const double delta = 1.0 - p;
            if (delta > unitary_tolerance || delta < -unitary_tolerance || std::isnan(delta)) {
                if (!fatal_if_indefinite) return infeasible;
                report_nearly_singular("neg_likelihood_for_sigma", delta);
                fatal_exit();
            }
            if (!(value > 0.0) || !std::isfinite(value)) return infeasible;
            double inverse = 0.0;
            inverse += (u * (1.0 / value)) * factor;
            sigma[1][1] = inverse;
            kept[1] = value;
            total += std::log(value);
            double g = 0.0;
            g += inverse * r[1];
            double quadratic = 0.0;
            quadratic += r[1] * g;
            total += quadratic;
            continue;
        }
        svdcmp(sigma, w, v, n, n);
        for (int k = 1; k <= n; ++k) kept[k] = w[k];
        double quadratic = 0.0;
        if (invert_decomposed(sigma, w, v, r, n, fatal_if_indefinite, work, quadratic) == SubjectOutcome::infeasible)
            return infeasible;
        // A zero (or unconverged) singular value has no logarithm and no reciprocal.
        for (int k = 1; k <= n; ++k)
            if (!(kept[k] > 0.0) || !std::isfinite(kept[k])) return infeasible;
        for (int k = 1; k <= n; ++k) total += std::log(kept[k]);
        total += quadratic;
    }
    if (std::isnan(total)) return infeasible;
    return total;
}

void write_params(const CovarianceParams& params, const CovarianceTermFlags& flags) {
    std::string line = fmt_g(params.sigma2) + " ";
    if (flags.use_const1) line += fmt_g(params.const1) + " ";
    if (flags.use_const2) line += fmt_g(params.const2) + " ";
    if (flags.use_const3) line += fmt_g(params.const3) + " ";
    console_out(line);
}

// The power of two nearest to value (in the logarithm), or 1 when value is not positive and finite.
double nearest_power_of_two(double value) {
    if (!(value > 0.0) || !std::isfinite(value)) return 1.0;
    return std::exp2(std::round(std::log2(value)));
}

// The units of the search: x[k] = scale[k] xi[k]. sigma and sqrt(const1) are in the units of the
// residuals (rho, near their root mean square), sqrt(const2) in rho / sqrt(time), sqrt(const3)
// in rho / time (time near the root mean square of |t|). Powers of two, so that moving between
// x and xi is exact and data in units of a power of two search the same numbers.
OneBasedVector search_units(const SubjectVectors& residuals, const DataSet& data, const CovarianceTermFlags& flags,
                            int n, double& rho) {
    const SubjectIndex& subjects = subject_index();
    const double* time = data.time_column();
    const int N = data.total_obs;
    double squares = 0.0, abs_time = 0.0, time_squares = 0.0;
    for (int i = 1; i <= subjects.subject_count; ++i)
        for (int j = 1; j <= subjects.obs_count[i]; ++j) squares += residuals[i][j] * residuals[i][j];
    for (int g = 1; g <= N; ++g) {
        abs_time += std::fabs(time[g]);
        time_squares += time[g] * time[g];
    }
    const double count = N > 0 ? static_cast<double>(N) : 1.0;
    rho = nearest_power_of_two(std::sqrt(squares / count));
    const double root_time = nearest_power_of_two(std::sqrt(abs_time / count));
    const double time_unit = nearest_power_of_two(std::sqrt(time_squares / count));
    OneBasedVector scale = alloc_vector(n);
    int next = 1;
    scale[next++] = rho;
    if (flags.use_const1) scale[next++] = rho;
    if (flags.use_const2) scale[next++] = rho / root_time;
    if (flags.use_const3) scale[next++] = rho / time_unit;
    return scale;
}

}  // namespace

double neg_likelihood_for_sigma(const OneBasedVector& x, CovarianceParams& params, int max_obs, const DataSet& data,
                                const SubjectVectors& residuals, EstimationWork& work) {
    LikelihoodWork likelihood_work = alloc_likelihood_work(data, max_obs);
    return likelihood_at(x, params, data, residuals, work, false, likelihood_work);
}

void estimate_sigmas(CovarianceParams& params, int max_obs, const DataSet& data, const SubjectVectors& residuals,
                     EstimationWork& work) {
    const CovarianceTermFlags& flags = covariance_flags();
    console_out("...........estimating the sigmas ...........\n");
    console_out("    begins with ");
    write_params(params, flags);
    console_out("\n");

    const int n = 1 + flags.use_const1 + flags.use_const2 + flags.use_const3;
    OneBasedVector x = alloc_vector(n);
    int next = 1;
    x[next++] = std::sqrt(params.sigma2);
    if (flags.use_const1) x[next++] = std::sqrt(params.const1);
    if (flags.use_const2) x[next++] = std::sqrt(params.const2);
    if (flags.use_const3) x[next++] = std::sqrt(params.const3);

    // The start must be a proper covariance; later trial points that are not are merely
    // infeasible and steer the search away.
    LikelihoodWork likelihood_work = alloc_likelihood_work(data, max_obs);
    const double start = likelihood_at(x, params, data, residuals, work, true, likelihood_work);
    if (!std::isfinite(start))
        fatal("neg_likelihood_for_sigma: the likelihood is not finite at the starting point (" + fmt_g(start) + ")");

    // The search runs in units of the data (see search_units), so that its unit first steps,
    // Brent's absolute tolerance and Powell's relative test on the value mean the same whatever
    // the units of the response and the time. In those units the likelihood is
    // sum_i ln det(Sigma_i / rho^2) + r_i' Sigma_i^-1 r_i = L - N ln rho^2.
    double rho = 1.0;
    const OneBasedVector scale = search_units(residuals, data, flags, n, rho);
    const double offset = static_cast<double>(data.total_obs) * std::log(rho * rho);
    OneBasedVector xi = alloc_vector(n);
    for (int k = 1; k <= n; ++k) xi[k] = x[k] / scale[k];
    OneBasedVector trial = alloc_vector(n);
    OneBasedMatrix directions = alloc_matrix(n, n);
    const ObjectiveFunction objective = [&](const OneBasedVector& point) {
        for (int k = 1; k <= n; ++k) trial[k] = scale[k] * point[k];
        // neg_likelihood_for_sigma, with the shared times found once for the whole search.
        return likelihood_at(trial, params, data, residuals, work, false, likelihood_work) - offset;
    };
    minimize_by_powell(directions, xi, n, objective);
    for (int k = 1; k <= n; ++k) x[k] = scale[k] * xi[k];

    console_out("    ends with ");
    params_from_point(x, params, flags);
    write_params(params, flags);
    console_out("\n");
}

void moment_estimates(const SubjectVectors& subject_residuals, OneBasedVector& random_intercept_predictions,
                      OneBasedMatrix& random_slope_predictions, SubjectVectors& error_residuals,
                      const CovarianceParams& params, int max_obs, int N, const DataSet& data, EstimationWork& work) {
    const SubjectIndex& subjects = subject_index();
    const CovarianceTermFlags& flags = covariance_flags();
    const double* time = data.time_column();
    build_covariance(time, work.estimation_covariance, params);

    OneBasedVector w = alloc_vector(max_obs);
    OneBasedMatrix scaled = alloc_matrix(max_obs, max_obs);
    OneBasedVector h = alloc_vector(max_obs);
    const int S = subjects.subject_count;
    double* intercepts = random_intercept_predictions.data();
    double* sqrt_slopes = random_slope_predictions[1];
    double* slopes = random_slope_predictions[2];
    std::vector<int> source;
    find_shared_times(time, subjects, source);

    // The effects D Z_i' Sigma_i^-1 r_i, one per switched-on term.
    int g = 1;
    for (int i = 1; i <= S; ++i) {
        const int n = subjects.obs_count[i];
        const double* r = subject_residuals[i];
        if (time[g] == time[g + n - 1]) {
            intercepts[i] = r[1];
            sqrt_slopes[i] = 0.0;
            slopes[i] = 0.0;
            g += n;
            continue;
        }
        OneBasedMatrix& sigma = work.estimation_covariance[i];
        const int first = source[static_cast<std::size_t>(i)];
        if (first != i) {
            // The same Sigma_i as an earlier subject, whose inverse is already in place.
            copy_matrix(work.estimation_covariance[first], sigma, n, n);
        } else {
            OneBasedMatrix& v = work.estimation_factor[i];
            svdcmp(sigma, w, v, n, n);
            inverse_from_decomposition(sigma, w, v, scaled, sigma, n);
        }
        mat_vec(sigma, r, h, n, n);
        double u = 0.0, v1 = 0.0, v2 = 0.0;
        for (int j = 1; j <= n; ++j) {
            const double t = time[g];
            ++g;
            if (flags.use_const1) u += h[j] * params.const1;
            if (flags.use_const2) v1 += std::sqrt(t) * params.const2 * h[j];
            if (flags.use_const3) v2 += t * params.const3 * h[j];
        }
        intercepts[i] = u;
        sqrt_slopes[i] = v1;
        slopes[i] = v2;
    }

    // The within-subject parts e_ij = r_ij - u_i - sqrt(t_ij) v1_i - t_ij v2_i.
    double sum = 0.0, sum_squares = 0.0;
    for (int i = 1; i <= S; ++i) {
        const int* rows = subjects.row_map[i];
        for (int j = 1; j <= subjects.obs_count[i]; ++j) {
            const double t = time[rows[j]];
            double e = subject_residuals[i][j];
            if (flags.use_const1) e = e - intercepts[i];
            if (flags.use_const2) e = e - std::sqrt(t) * sqrt_slopes[i];
            if (flags.use_const3) e = e - t * slopes[i];
            error_residuals[i][j] = e;
            sum += e;
            sum_squares += e * e;
        }
    }

    const double mean_error = sum / N;
    std::string line = fmt_g(sum_squares / N - mean_error * mean_error) + " ";
    if (flags.use_const1) line += fmt_g(sample_variance(intercepts, S));
    // Appended piece by piece (" " + string trips a false -Wrestrict warning of GCC 12 at -O3).
    if (flags.use_const2) {
        line += " ";
        line += fmt_g(sample_variance(sqrt_slopes, S));
    }
    if (flags.use_const3) {
        line += " ";
        line += fmt_g(sample_variance(slopes, S));
    }
    console_out("moment estimates of the variances\n");
    console_out(line + "\n");
}
