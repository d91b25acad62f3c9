// Coverage of the population mean by the subject bootstrap's percentile intervals, beside the
// Wald intervals built on the chosen basis as if it had been given in advance.
//
//   orven_resampling_coverage [--datasets D] [--replicates B] [--subjects S] [--level L] [--threads T]
//
// Each data set: the resampling tests' planted study (tests/support/planted_study.h), S subjects
// of 4 to 7 visits at times 0..6, x1 uniform per visit, z a 0/1 trait of the subject, x3 noise;
// y = 1 + 3 (x1 - 0.5)+ + 1.5 z + b0 + b1 t + e with b0 ~ N(0, 0.5^2), b1 ~ N(0, 0.2^2),
// e ~ N(0, 0.3^2); fitted with 15 terms, 2 interactions, const1 and const3.
// At 20 points (x1 = 0.05, 0.15, ..., 0.95 with z = 0 and z = 1; x3 = 0.5, t = 3) the true mean
// is known; the program counts the intervals of level L that contain it. The Wald interval is
// x0' beta +- z_(1+L)/2 sqrt(x0' V x0), V = s^2 (X' Sigma^-1 X)^-1 with Sigma the covariance the
// final model was fitted under and s^2 = e / (N - M), as the SE line scales it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "model/model.h"
#include "model/resampling.h"
#include "support/dataset_builder.h"
#include "support/linear_algebra.h"
#include "support/planted_study.h"
#include "support/progress.h"

namespace {

using test_support::Matrix;

int option(int argc, char** argv, const char* name, int fallback) {
    for (int k = 1; k + 1 < argc; ++k)
        if (std::string(argv[k]) == name) return std::atoi(argv[k + 1]);
    return fallback;
}
double real_option(int argc, char** argv, const char* name, double fallback) {
    for (int k = 1; k + 1 < argc; ++k)
        if (std::string(argv[k]) == name) return std::atof(argv[k + 1]);
    return fallback;
}

// The value of a term at row g of data.
double term_value(const ModelTerm& term, const DataSet& data, int g) {
    double v = 1.0;
    for (const ModelFactor& f : term.factors) {
        const double x = data.columns[f.predictor][g];
        v *= f.hinge ? std::max(0.0, x - f.knot) : x;
    }
    return v;
}

// The inverse of the symmetric positive definite matrix a, by Cholesky; none when a is not
// positive definite.
std::optional<Matrix> spd_inverse_of(const Matrix& a) {
    const Matrix l = test_support::cholesky(a);
    for (std::size_t j = 0; j < l.size(); ++j)
        if (!(l[j][j] > 0.0)) return std::nullopt;
    return test_support::spd_inverse(a);
}

// V = s^2 (X' Sigma^-1 X)^-1 of the final model (m x m), empty when singular.
Matrix wald_covariance(const Model& model, const DataSet& data) {
    const ModelIteration& it = model.final_iteration();
    const CovarianceParams& c = it.covariance_used;
    const CovarianceTermFlags& flags = model.options.covariance;
    const auto m = it.terms.size();
    Matrix gram(m, std::vector<double>(m, 0.0));
    double e = 0.0;  // the whitened residuals' sum of squares, r' Sigma^-1 r
    for (int i = 1; i <= data.subjects.subject_count; ++i) {
        const auto n = static_cast<std::size_t>(data.subjects.obs_count[i]);
        Matrix sigma(n, std::vector<double>(n));
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b) {
                const double ta = data.columns[4][data.subjects.row_map[i][static_cast<int>(a) + 1]];
                const double tb = data.columns[4][data.subjects.row_map[i][static_cast<int>(b) + 1]];
                double v = (a == b ? c.sigma2 : 0.0);
                if (flags.use_const1) v += c.const1;
                if (flags.use_const2) v += c.const2 * std::sqrt(ta) * std::sqrt(tb);
                if (flags.use_const3) v += c.const3 * ta * tb;
                sigma[a][b] = v;
            }
        const std::optional<Matrix> inverse = spd_inverse_of(sigma);
        if (!inverse) return {};
        Matrix X(n, std::vector<double>(m));
        std::vector<double> r(n);
        for (std::size_t a = 0; a < n; ++a) {
            const int g = data.subjects.row_map[i][static_cast<int>(a) + 1];
            double fitted = 0.0;
            for (std::size_t k = 0; k < m; ++k) {
                X[a][k] = term_value(it.terms[k], data, g);
                fitted += X[a][k] * it.coefficients[k];
            }
            r[a] = data.columns[5][g] - fitted;
        }
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b) {
                const double w = (*inverse)[a][b];
                e += r[a] * w * r[b];
                for (std::size_t k = 0; k < m; ++k)
                    for (std::size_t l = 0; l < m; ++l) gram[k][l] += X[a][k] * w * X[b][l];
            }
    }
    const std::optional<Matrix> V = spd_inverse_of(gram);
    if (!V) return {};
    const double scale = e / static_cast<double>(data.total_obs - static_cast<int>(m));
    Matrix scaled = *V;
    for (std::vector<double>& row : scaled)
        for (double& v : row) v *= scale;
    return scaled;
}

}  // namespace

int main(int argc, char** argv) {
    const int datasets = option(argc, argv, "--datasets", 200);
    const int replicates = option(argc, argv, "--replicates", 200);
    const int subjects = option(argc, argv, "--subjects", 100);
    const int threads = option(argc, argv, "--threads", 15);
    const double level = real_option(argc, argv, "--level", 0.95);
    const double zq = 1.959963984540054;  // the normal 0.975 quantile: Wald intervals at 95% only
    if (level != 0.95) {
        std::fputs("only --level 0.95 is supported\n", stderr);
        return 2;
    }

    // The 20 points, as a data set of 20 one-visit subjects.
    DataSet points = test_support::dataset_of_subjects(std::vector<int>(20, 1), 4);
    std::vector<double> truth(21);
    for (int k = 0; k < 20; ++k) {
        const int g = k + 1;
        points.columns[1][g] = 0.05 + 0.1 * (k % 10);
        points.columns[2][g] = k < 10 ? 0.0 : 1.0;
        points.columns[3][g] = 0.5;
        points.columns[4][g] = 3.0;
        truth[static_cast<std::size_t>(g)] = test_support::planted_mean(points.columns[1][g], points.columns[2][g]);
    }
    std::vector<int> boot_hits(21, 0), wald_hits(21, 0);
    int boot_total = 0, wald_total = 0, wald_sets = 0;
    double boot_width = 0.0, wald_width = 0.0;
    const auto start = std::chrono::steady_clock::now();
    for (int d = 1; d <= datasets; ++d) {
        const DataSet data = test_support::planted_study(subjects, 1000u + static_cast<unsigned>(d));
        FitOptions options = test_support::planted_options();
        options.bootstrap = replicates;
        options.seed = static_cast<unsigned long long>(d);
        options.worker_threads = threads;
        DiscardSink discard;
        const ResampledFit fitted = fit_resampled(data, options, discard);
        const Model model = model_from_resampled_fit(data, "", options, fitted);
        const PredictionInterval interval = bootstrap_interval(model, points, level);
        const Prediction at = predict(model, points, false);
        const Matrix V = wald_covariance(model, data);
        const ModelIteration& it = model.final_iteration();
        const int m = static_cast<int>(it.terms.size());
        if (!V.empty()) ++wald_sets;
        for (int g = 1; g <= 20; ++g) {
            const auto G = static_cast<std::size_t>(g);
            const bool in = interval.lower[G] <= truth[G] && truth[G] <= interval.upper[G];
            boot_hits[G] += in ? 1 : 0;
            boot_total += in ? 1 : 0;
            boot_width += interval.upper[G] - interval.lower[G];
            if (V.empty()) continue;
            double var = 0.0;
            for (int k = 0; k < m; ++k)
                for (int l = 0; l < m; ++l)
                    var += term_value(it.terms[static_cast<std::size_t>(k)], points, g) *
                           V[static_cast<std::size_t>(k)][static_cast<std::size_t>(l)] *
                           term_value(it.terms[static_cast<std::size_t>(l)], points, g);
            const double half = zq * std::sqrt(std::max(0.0, var));
            const bool wald_in = std::abs(at.population[G] - truth[G]) <= half;
            wald_hits[G] += wald_in ? 1 : 0;
            wald_total += wald_in ? 1 : 0;
            wald_width += 2.0 * half;
        }
        if (d % 20 == 0) {
            std::fprintf(stderr, "%d data sets, %.0f s\n", d,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::printf("data sets %d, replicates %d, subjects %d, level %.2f\n", datasets, replicates, subjects, level);
    std::printf("point  x1    z   true   bootstrap  Wald\n");
    for (int g = 1; g <= 20; ++g)
        std::printf("%5d  %.2f  %.0f  %.3f  %.3f      %.3f\n", g, points.columns[1][g], points.columns[2][g],
                    truth[static_cast<std::size_t>(g)], boot_hits[static_cast<std::size_t>(g)] / double(datasets),
                    wald_sets > 0 ? wald_hits[static_cast<std::size_t>(g)] / double(wald_sets) : 0.0);
    std::printf("all points: bootstrap %.4f (mean width %.4f), Wald %.4f (mean width %.4f; %d data sets)\n",
                boot_total / (20.0 * datasets), boot_width / (20.0 * datasets),
                wald_sets > 0 ? wald_total / (20.0 * wald_sets) : 0.0, wald_sets > 0 ? wald_width / (20.0 * wald_sets) : 0.0,
                wald_sets);
    std::printf("time %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
