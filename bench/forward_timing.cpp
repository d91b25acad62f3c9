// Times one forward step on a generated longitudinal data set (not part of the test suite).
//   forward_timing [N] [max_terms] [max_interactions]
// Subjects of 1 to 10 observations, 10 predictors (the last the time), a random-intercept
// covariance Sigma_i = I + 0.5 J whose inverse and inverse root are known in closed form.
// Build by hand against a Release build of the libraries, for example:
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DORVEN_TESTS=OFF
//   cmake --build build-release --target orven_forward
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/forward_timing.cpp build-release/liborven_forward.a
//       build-release/liborven_covariance.a build-release/liborven_data.a build-release/liborven_numeric.a \
//       build-release/liborven_support.a -o forward_timing   (one line)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <sstream>
#include <vector>

#include "driver/console.h"
#include "driver/settings.h"
#include "forward/forward_step.h"

// Builds a synthetic longitudinal data set in memory, prepares by hand the inputs that
// forward_step takes, and prints how long that one call took. Data flows from the drawn subject
// sizes to the filled columns, then to the per-subject matrices, the sorted predictor orders, and
// a whitened response from which the intercept has already been projected out. The order matters:
// matrices and vectors are shaped by obs_count, and the response can be whitened only once the
// columns and whitening matrices are filled. Only the forward_step call lies between the two clock
// readings.
int main(int argc, char** argv) {
    const int target = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int max_terms = argc > 2 ? std::atoi(argv[2]) : 21;
    const int max_interactions = argc > 3 ? std::atoi(argv[3]) : 2;
    const int p = 10;
    // The fixed seed repeats the data from run to run, but the standard leaves the distributions'
    // algorithms to the library, so another standard library may generate different values.
    std::mt19937 rng(20240601);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> size(1, 10);
    std::vector<int> sizes;
    int N = 0;
    while (N < target) {
        // Capping the last subject makes N land exactly on target: with target 12, draws of 7 and
        // 9 give sizes 7 and 5.
        const int n = std::min(size(rng), target - N);
        sizes.push_back(n);
        N += n;
    }
    const int nsubj = static_cast<int>(sizes.size());

    DataSet data;
    data.predictor_count = p;
    data.total_obs = N;
    data.columns = alloc_matrix(p + 1, N);
    data.subjects.subject_count = nsubj;
    data.subjects.obs_count = alloc_int_vector(nsubj);
    for (int i = 1; i <= nsubj; ++i) data.subjects.obs_count[i] = sizes[static_cast<std::size_t>(i - 1)];
    data.subjects.row_map = alloc_subject_int_vectors(nsubj, data.subjects.obs_count);
    // One extra entry because rows are numbered from 1, leaving entry 0 unused.
    data.row_table.assign(static_cast<std::size_t>(N) + 1, RowPosition{});
    int g = 0;
    for (int i = 1; i <= nsubj; ++i) {
        // Drawn once per subject and added to each of its responses, which correlates them; it
        // lies within 0.25 of zero.
        const double effect = 0.5 * (unit(rng) - 0.5);
        for (int j = 1; j <= data.subjects.obs_count[i]; ++j) {
            ++g;
            data.subjects.row_map[i][j] = g;
            data.row_table[static_cast<std::size_t>(g)] = RowPosition{i, j};
            // Rounding to three decimals leaves at most 1001 distinct values, so large data sets
            // contain ties and the runs built below can hold several rows.
            for (int v = 1; v < p; ++v) data.columns[v][g] = std::round(unit(rng) * 1000.0) / 1000.0;
            // The jitter stays below 0.1, so times strictly increase within a subject.
            data.columns[p][g] = j + 0.1 * unit(rng);
            const double x1 = data.columns[1][g], x2 = data.columns[2][g], x3 = data.columns[3][g];
            data.columns[p + 1][g] = 1.0 + 2.0 * std::max(0.0, x1 - 0.4) + x2 * x3 + std::sin(3.0 * data.columns[4][g]) +
                                     0.1 * data.columns[p][g] + effect + 0.2 * (unit(rng) - 0.5);
        }
        data.max_obs = std::max(data.max_obs, data.subjects.obs_count[i]);
    }

    RunSettings settings;
    settings.data = &data;
    settings.max_terms = max_terms;
    settings.max_interactions = max_interactions;
    install_run_settings(settings);

    // Sigma = I + c J: inverse I - c / (1 + c n) J, inverse root I + ((1 + c n)^(-1/2) - 1) / n J.
    const double c = 0.5;
    SubjectMatrices whitening = alloc_subject_matrices(nsubj, data.subjects.obs_count);
    SubjectMatrices inverse = alloc_subject_matrices(nsubj, data.subjects.obs_count);
    for (int i = 1; i <= nsubj; ++i) {
        const int n = data.subjects.obs_count[i];
        // For n = 2, 1 + c n = 2, so a = (0.7071 - 1) / 2 = -0.1464 and b = -0.25.
        const double a = (1.0 / std::sqrt(1.0 + c * n) - 1.0) / n, b = -c / (1.0 + c * n);
        for (int j = 1; j <= n; ++j)
            for (int k = 1; k <= n; ++k) {
                whitening[i][j][k] = (j == k ? 1.0 : 0.0) + a;
                inverse[i][j][k] = (j == k ? 1.0 : 0.0) + b;
            }
    }

    PredictorOrderings orderings;
    orderings.order = alloc_int_matrix(p, N);
    orderings.run_ends = alloc_int_matrix(p, N);
    orderings.distinct_count = alloc_int_vector(p);
    for (int v = 1; v <= p; ++v) {
        std::vector<int> rows(static_cast<std::size_t>(N));
        std::iota(rows.begin(), rows.end(), 1);
        const double* x = data.columns[v];
        // Rows start in ascending order and the sort is stable, so tied rows keep ascending row
        // numbers.
        std::stable_sort(rows.begin(), rows.end(), [&](int l, int r) { return x[l] < x[r]; });
        int runs = 0;
        for (int s = 1; s <= N; ++s) {
            orderings.order[v][s] = rows[static_cast<std::size_t>(s - 1)];
            // Testing s == N first keeps rows[s], the next row in this zero-based vector, from
            // being read past the end. Sorted values 0.1, 0.1, 0.3 give run ends 2 and 3, and a
            // distinct count of 2.
            if (s == N || x[rows[static_cast<std::size_t>(s)]] != x[rows[static_cast<std::size_t>(s - 1)]])
                orderings.run_ends[v][++runs] = s;
        }
        orderings.distinct_count[v] = runs;
    }

    // The whitened response and the intercept column.
    TermTables terms = alloc_term_tables(std::min(max_terms, N + 1));
    SubjectVectors response = alloc_subject_vectors(nsubj, data.subjects.obs_count);
    terms.basis_columns[1] = alloc_vector(N);
    terms.term_descriptors[1] = BasisTerm{0.0};
    double length2 = 0.0;
    for (int i = 1; i <= nsubj; ++i) {
        const int n = data.subjects.obs_count[i];
        for (int j = 1; j <= n; ++j) {
            double u = 0.0, y = 0.0;
            for (int m = 1; m <= n; ++m) {
                // The intercept is a column of ones, so its whitened value is the row sum 1 + n a
                // = 1 / sqrt(1 + c n), which differs between subjects of different sizes.
                u += whitening[i][j][m];
                y += whitening[i][j][m] * data.columns[p + 1][data.subjects.row_map[i][m]];
            }
            terms.basis_columns[1][data.subjects.row_map[i][j]] = u;
            response[i][j] = y;
            length2 += u * u;
        }
    }
    double fit = 0.0, rss = 0.0;
    // The division is stored before the product is taken, so the column is scaled to unit length
    // and fit is the projection coefficient in the same pass.
    for (g = 1; g <= N; ++g) fit += (terms.basis_columns[1][g] /= std::sqrt(length2)) * response.global(g);
    // Needs the complete fit, hence a second loop; it leaves the residual in response and its sum
    // of squares in rss.
    for (g = 1; g <= N; ++g) {
        response.global(g) -= fit * terms.basis_columns[1][g];
        rss += response.global(g) * response.global(g);
    }

    ForwardWorkspace work = alloc_forward_workspace(std::min(max_terms, N + 1), N);
    SubjectVectors error_residuals = alloc_subject_vectors(nsubj, data.subjects.obs_count);
    std::ostringstream console;
    // Captured in memory and printed after the clock stops, so terminal output does not count in
    // the timing.
    set_console_streams(&console, nullptr, nullptr);
    const auto start = std::chrono::steady_clock::now();
    const int L = forward_step(data, response, whitening, inverse, orderings, work, error_residuals, rss, terms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "%s", console.str().c_str());
    std::fprintf(stderr, "N %d subjects %d terms %d rss %s seconds %.3f\n", N, nsubj, L, fmt_g(rss).c_str(), seconds);
    return 0;
}
