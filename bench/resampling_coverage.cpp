// Coverage of the population mean by the subject bootstrap's percentile intervals, beside the
// Wald intervals built on the chosen basis as if it had been given in advance.
//
//   orven_resampling_coverage [--datasets D] [--replicates B] [--subjects S] [--level L] [--threads T]
//
// Each data set: S subjects of 4 to 7 visits at times 0..6, x1 uniform per visit, z a 0/1 trait
// of the subject, x3 noise; y = 1 + 3 (x1 - 0.5)+ + 1.5 z + b0 + b1 t + e with b0 ~ N(0, 0.5^2),
// b1 ~ N(0, 0.2^2), e ~ N(0, 0.3^2); fitted with 15 terms, 2 interactions, const1 and const3.
// At 20 points (x1 = 0.05, 0.15, ..., 0.95 with z = 0 and z = 1; x3 = 0.5, t = 3) the true mean
// is known; the program counts the intervals of level L that contain it. The Wald interval is
// x0' beta +- z_(1+L)/2 sqrt(x0' V x0), V = s^2 (X' Sigma^-1 X)^-1 with Sigma the covariance the
// final model was fitted under and s^2 = e / (N - M), as the SE line scales it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "model/model.h"
#include "model/resampling.h"
#include "support/progress.h"

namespace {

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

// The population mean (the random slope has mean 0, so time does not enter it).
double true_mean(double x1, double z, double) { return 1.0 + 3.0 * std::max(0.0, x1 - 0.5) + 1.5 * z; }

// Subjects of the given sizes, identifiers 1..S, zero columns.
DataSet empty_data(const std::vector<int>& sizes, int p) {
    DataSet data;
    int N = 0;
    for (const int n : sizes) N += n;
    const int S = static_cast<int>(sizes.size());
    data.predictor_count = p;
    data.total_obs = N;
    data.columns = OneBasedMatrix(p + 1, N);
    data.subjects.subject_count = S;
    data.subjects.obs_count = OneBasedIntVector(S);
    for (int i = 1; i <= S; ++i) {
        data.subjects.obs_count[i] = sizes[static_cast<std::size_t>(i) - 1];
        data.max_obs = std::max(data.max_obs, data.subjects.obs_count[i]);
    }
    data.every_subject_single = data.max_obs == 1 ? 1 : 0;
    data.subjects.row_map = SubjectIntVectors(S, data.subjects.obs_count);
    data.row_table.assign(static_cast<std::size_t>(N) + 1, RowPosition{});
    data.subject_ids.assign(static_cast<std::size_t>(S) + 1, 0);
    int g = 0;
    for (int i = 1; i <= S; ++i) {
        data.subject_ids[static_cast<std::size_t>(i)] = i;
        for (int j = 1; j <= data.subjects.obs_count[i]; ++j) {
            ++g;
            data.subjects.row_map[i][j] = g;
            data.row_table[static_cast<std::size_t>(g)] = RowPosition{i, j};
        }
    }
    return data;
}

DataSet simulate(int S, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> visits(4, 7);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<int> sizes;
    for (int i = 0; i < S; ++i) sizes.push_back(visits(rng));
    DataSet data = empty_data(sizes, 4);
    int g = 0;
    for (int i = 1; i <= S; ++i) {
        const double z = unit(rng) < 0.5 ? 1.0 : 0.0;
        const double b0 = 0.5 * normal(rng), b1 = 0.2 * normal(rng);
        for (int j = 1; j <= sizes[static_cast<std::size_t>(i) - 1]; ++j) {
            ++g;
            const double x1 = std::round(unit(rng) * 1000.0) / 1000.0;
            const double t = j - 1;
            data.columns[1][g] = x1;
            data.columns[2][g] = z;
            data.columns[3][g] = std::round(unit(rng) * 1000.0) / 1000.0;
            data.columns[4][g] = t;
            data.columns[5][g] = true_mean(x1, z, t) + b0 + b1 * t + 0.3 * normal(rng);
        }
    }
    return data;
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

// In place: the inverse of the symmetric positive definite n x n matrix a (row-major), by
// Cholesky; false when it is not positive definite.
bool invert_spd(std::vector<double>& a, int n) {
    std::vector<double> L(static_cast<std::size_t>(n * n), 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = a[static_cast<std::size_t>(i * n + j)];
            for (int k = 0; k < j; ++k) s -= L[static_cast<std::size_t>(i * n + k)] * L[static_cast<std::size_t>(j * n + k)];
            if (i == j) {
                if (!(s > 0.0)) return false;
                L[static_cast<std::size_t>(i * n + i)] = std::sqrt(s);
            } else {
                L[static_cast<std::size_t>(i * n + j)] = s / L[static_cast<std::size_t>(j * n + j)];
            }
        }
    // inverse = L^-T L^-1, column by column.
    std::vector<double> inv(static_cast<std::size_t>(n * n), 0.0), col(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
        for (int i = 0; i < n; ++i) {
            double s = i == c ? 1.0 : 0.0;
            for (int k = 0; k < i; ++k) s -= L[static_cast<std::size_t>(i * n + k)] * col[static_cast<std::size_t>(k)];
            col[static_cast<std::size_t>(i)] = s / L[static_cast<std::size_t>(i * n + i)];
        }
        for (int i = n - 1; i >= 0; --i) {
            double s = col[static_cast<std::size_t>(i)];
            for (int k = i + 1; k < n; ++k) s -= L[static_cast<std::size_t>(k * n + i)] * inv[static_cast<std::size_t>(k * n + c)];
            inv[static_cast<std::size_t>(i * n + c)] = s / L[static_cast<std::size_t>(i * n + i)];
        }
    }
    a = inv;
    return true;
}

// V = s^2 (X' Sigma^-1 X)^-1 of the final model (m x m, row-major), empty when singular.
std::vector<double> wald_covariance(const Model& model, const DataSet& data) {
    const ModelIteration& it = model.final_iteration();
    const CovarianceParams& c = it.covariance_used;
    const CovarianceTermFlags& flags = model.options.covariance;
    const int m = static_cast<int>(it.terms.size());
    std::vector<double> gram(static_cast<std::size_t>(m * m), 0.0);
    double e = 0.0;  // the whitened residuals' sum of squares, r' Sigma^-1 r
    for (int i = 1; i <= data.subjects.subject_count; ++i) {
        const int n = data.subjects.obs_count[i];
        std::vector<double> sigma(static_cast<std::size_t>(n * n));
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) {
                const double ta = data.columns[4][data.subjects.row_map[i][a + 1]];
                const double tb = data.columns[4][data.subjects.row_map[i][b + 1]];
                double v = (a == b ? c.sigma2 : 0.0);
                if (flags.use_const1) v += c.const1;
                if (flags.use_const2) v += c.const2 * std::sqrt(ta) * std::sqrt(tb);
                if (flags.use_const3) v += c.const3 * ta * tb;
                sigma[static_cast<std::size_t>(a * n + b)] = v;
            }
        if (!invert_spd(sigma, n)) return {};
        std::vector<double> X(static_cast<std::size_t>(n * m)), r(static_cast<std::size_t>(n));
        for (int a = 0; a < n; ++a) {
            const int g = data.subjects.row_map[i][a + 1];
            double fitted = 0.0;
            for (int k = 0; k < m; ++k) {
                X[static_cast<std::size_t>(a * m + k)] = term_value(it.terms[static_cast<std::size_t>(k)], data, g);
                fitted += X[static_cast<std::size_t>(a * m + k)] * it.coefficients[static_cast<std::size_t>(k)];
            }
            r[static_cast<std::size_t>(a)] = data.columns[5][g] - fitted;
        }
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) {
                const double w = sigma[static_cast<std::size_t>(a * n + b)];
                e += r[static_cast<std::size_t>(a)] * w * r[static_cast<std::size_t>(b)];
                for (int k = 0; k < m; ++k)
                    for (int l = 0; l < m; ++l)
                        gram[static_cast<std::size_t>(k * m + l)] +=
                            X[static_cast<std::size_t>(a * m + k)] * w * X[static_cast<std::size_t>(b * m + l)];
            }
    }
    if (!invert_spd(gram, m)) return {};
    const double scale = e / static_cast<double>(data.total_obs - m);
    for (double& v : gram) v *= scale;
    return gram;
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
    DataSet points = empty_data(std::vector<int>(20, 1), 4);
    std::vector<double> truth(21);
    for (int k = 0; k < 20; ++k) {
        const int g = k + 1;
        points.columns[1][g] = 0.05 + 0.1 * (k % 10);
        points.columns[2][g] = k < 10 ? 0.0 : 1.0;
        points.columns[3][g] = 0.5;
        points.columns[4][g] = 3.0;
        truth[static_cast<std::size_t>(g)] = true_mean(points.columns[1][g], points.columns[2][g], 3.0);
    }
    std::vector<int> boot_hits(21, 0), wald_hits(21, 0);
    int boot_total = 0, wald_total = 0, wald_sets = 0;
    double boot_width = 0.0, wald_width = 0.0;
    const auto start = std::chrono::steady_clock::now();
    for (int d = 1; d <= datasets; ++d) {
        const DataSet data = simulate(subjects, 1000u + static_cast<unsigned>(d));
        FitOptions options;
        options.max_terms = 15;
        options.max_interactions = 2;
        options.covariance = CovarianceTermFlags{1, 0, 1};
        options.bootstrap = replicates;
        options.seed = static_cast<unsigned long long>(d);
        options.worker_threads = threads;
        DiscardSink discard;
        const ResampledFit fitted = fit_resampled(data, options, discard);
        const Model model = model_from_resampled_fit(data, "", options, fitted);
        const PredictionInterval interval = bootstrap_interval(model, points, level);
        const Prediction at = predict(model, points, false);
        const std::vector<double> V = wald_covariance(model, data);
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
                    var += term_value(it.terms[static_cast<std::size_t>(k)], points, g) * V[static_cast<std::size_t>(k * m + l)] *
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
