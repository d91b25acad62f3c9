// The machinery of the backward step's tests: studies, the terms evaluated directly, the
// direct generalised-least-squares fit by Cholesky solves of each Sigma_i, the greedy deletion
// by refitting and the comparisons with the step's result and files.
#pragma once

#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "backward/backward.h"
#include "forward/kernel_choice.h"
#include "reports/reports.h"
#include "support/bits.h"
#include "support/dataset_builder.h"
#include "support/error_lines.h"
#include "model/fit_options.h"
#include "support/format.h"
#include "support/linear_algebra.h"
#include "support/progress.h"
#include "support/scratch.h"
#include "support/worker_counts.h"

namespace backward_fit {


namespace fs = std::filesystem;
using test_support::cholesky;
using test_support::cholesky_solve;
using test_support::inverse_square_root;
using test_support::Matrix;
using test_support::read_file;
using test_support::same_bits;
using test_support::ScratchDirectory;
using test_support::split_lines;

// The value of a basis function, straight from its definition.
double term_value(const BasisTerm& term, const DataSet& data, int row) {
    // The empty product: a term without factors, the intercept, is 1 in every row. Rows are global
    // and one-based.
    double value = 1.0;
    for (const TermFactor& factor : term_factors(term)) {
        const double x = data.columns[factor.variable][row];
        // The knot matters to a truncated factor only: with knot 1.5, x = 2.0 gives 0.5 and x =
        // 1.2 gives 0.
        value *= factor.kind == FactorKind::linear ? x : std::max(x - factor.knot, 0.0);
    }
    return value;
}

// GCV score of a model of m terms on n observations, the intercept costing 1 parameter and each
// further term 5. With n = 10, two terms cost 6 and the score is rss / 0.16; three cost 11 and the
// score is infinite. Without that cut-off the squared denominator would grow again past n and give
// oversized models finite scores.
double mended_gcv(double rss, int m, int n) {
    const double parameters = 1.0 + 5.0 * (m - 1);
    if (parameters >= n) return std::numeric_limits<double>::infinity();
    return rss / ((1.0 - parameters / n) * (1.0 - parameters / n));
}

// ---- the problem: subjects, data, covariance, whitening, terms

struct Problem {
    // Column 1 holds x1, column 2 the time and column 3 the response, in global rows from 1.
    DataSet data;
    std::vector<Matrix> sigma;  // per subject, zero-based
    // Indexed [subject][row][column], each from 1, unlike sigma, whose entry i - 1 belongs to
    // subject i.
    SubjectMatrices whitening;
    std::vector<BasisTerm> terms;  // entry 0 unused
    int nf = 0;                    // forced terms after the intercept
};

// The studies fill this by position in braces, so a field inserted or moved silently changes what
// their numbers mean. counts has one entry per subject, its number of observations.
struct ProblemSetup {
    std::vector<int> counts;
    CovarianceParams params;
    double x_scale = 1.0, y_scale = 1.0, noise = 0.3;
    unsigned seed = 7;
    bool exact = false;  // y an exact combination of terms 1..3, no subject effect, no noise
};

// x1 uniform on (0, x_scale), time j (plus jitter), y = 1 + 2 x1/x_scale + 0.8 (t - 1.5)+ plus a
// subject effect and noise, all times y_scale. Sigma_i = sigma2 I + const1 J + const2 s s' +
// const3 t t' with s = sqrt(t).
void build_problem(Problem& problem, const ProblemSetup& setup) {
    // The data depend on the seed and on the order of the draws: one subject effect, then for each
    // row the time jitter, x1 and the noise. Reordering the draws changes every study.
    std::mt19937 generator(setup.seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    problem.data = test_support::dataset_of_sizes(setup.counts, 2);
    DataSet& data = problem.data;
    const int S = data.subjects.subject_count;
    problem.whitening = alloc_subject_matrices(S, data.subjects.obs_count);
    problem.sigma.clear();
    // Global row, running on across subjects; it is raised before use, so the first row is 1.
    int g = 0;
    for (int i = 1; i <= S; ++i) {
        const int n = data.subjects.obs_count[i];
        const double effect = normal(generator);
        std::vector<double> times;
        for (int j = 1; j <= n; ++j) {
            ++g;
            // Times lie between j and j + 0.3, so they increase within a subject, and the knot at
            // 1.5 always falls between its first and second observation.
            const double t = j + 0.3 * uniform(generator);
            const double x = uniform(generator);
            times.push_back(t);
            data.columns[1][g] = x * setup.x_scale;
            data.columns[2][g] = t;
            // Drawn even when the response is to be exact, so that the flag leaves x1 and the
            // times of a given seed unchanged.
            const double disturbance = 0.5 * effect + setup.noise * normal(generator);
            data.columns[3][g] =
                setup.y_scale * (1.0 + 2.0 * x + 0.8 * std::max(t - 1.5, 0.0) + (setup.exact ? 0.0 : disturbance));
        }
        const CovarianceParams& c = setup.params;
        Matrix sigma(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
        // sigma2 enters on the diagonal only. With sigma2 = 0.5, const1 = 0.8 and the rest 0, the
        // diagonal is 1.3 and every other entry 0.8.
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b)
                sigma[a][b] = (a == b ? c.sigma2 : 0.0) + c.const1 + c.const2 * std::sqrt(times[a] * times[b]) +
                              c.const3 * times[a] * times[b];
        // The step under test gets only this inverse root, the direct fit only sigma itself, so
        // the two reach their results by different routes.
        const Matrix w = inverse_square_root(sigma);
        for (int a = 1; a <= n; ++a)
            for (int b = 1; b <= n; ++b) problem.whitening[i][a][b] = w[a - 1][b - 1];
        problem.sigma.push_back(sigma);
    }
}

// The direct GLS fit of the terms `kept` (term numbers).
struct GlsFit {
    std::vector<double> beta, standard_errors, residuals;  // residuals over global rows 0..N-1
    double rss = 0.0;                                      // r' Sigma^-1 r
    // Inverse of X' Sigma^-1 X, not yet multiplied by the residual variance. Its rows and columns,
    // like beta and standard_errors, follow the order of `kept`.
    Matrix inverse_information;
};

// Subjects are independent, so X' Sigma^-1 X and X' Sigma^-1 y are sums of one contribution per
// subject. A first pass builds them, the solves give beta, and a second pass over the data forms
// the residuals and the RSS. The standard errors need more observations than terms.
GlsFit gls(const Problem& problem, const std::vector<int>& kept) {
    const DataSet& data = problem.data;
    const std::size_t q = kept.size();
    Matrix information(q, std::vector<double>(q, 0.0));
    std::vector<double> score(q, 0.0);
    int g = 0;
    for (int i = 1; i <= data.subjects.subject_count; ++i) {
        const int n = data.subjects.obs_count[i];
        const Matrix l = cholesky(problem.sigma[static_cast<std::size_t>(i - 1)]);
        // Stored by term, not by row, so that x[r] can be handed to the solver as a right-hand
        // side.
        Matrix x(q, std::vector<double>(static_cast<std::size_t>(n)));
        std::vector<double> y(static_cast<std::size_t>(n));
        for (int j = 0; j < n; ++j) {
            // g rows belong to the subjects before this one, and j counts from 0, hence the + 1.
            y[j] = data.columns[3][g + j + 1];
            for (std::size_t k = 0; k < q; ++k) x[k][j] = term_value(problem.terms[kept[k]], data, g + j + 1);
        }
        const std::vector<double> sy = cholesky_solve(l, y);
        for (std::size_t r = 0; r < q; ++r) {
            const std::vector<double> sx = cholesky_solve(l, x[r]);
            // Adds x_c' Sigma_i^-1 x_r, with sx the solved column of term r; both triangles are
            // filled.
            for (std::size_t c = 0; c < q; ++c)
                for (int j = 0; j < n; ++j) information[r][c] += x[c][j] * sx[j];
            for (int j = 0; j < n; ++j) score[r] += sy[j] * x[r][j];
        }
        g += n;
    }
    GlsFit fit;
    const Matrix l = cholesky(information);
    fit.beta = cholesky_solve(l, score);
    fit.inverse_information.assign(q, std::vector<double>(q));
    // Solving against each unit vector gives the inverse one column at a time.
    for (std::size_t c = 0; c < q; ++c) {
        std::vector<double> e(q, 0.0);
        e[c] = 1.0;
        const std::vector<double> column = cholesky_solve(l, e);
        for (std::size_t r = 0; r < q; ++r) fit.inverse_information[r][c] = column[r];
    }
    // The residuals need the finished beta, so the rows are walked again from the start.
    g = 0;
    for (int i = 1; i <= data.subjects.subject_count; ++i) {
        const int n = data.subjects.obs_count[i];
        std::vector<double> r(static_cast<std::size_t>(n));
        for (int j = 0; j < n; ++j) {
            double fitted = 0.0;
            for (std::size_t k = 0; k < q; ++k) fitted += term_value(problem.terms[kept[k]], data, g + j + 1) * fit.beta[k];
            r[j] = data.columns[3][g + j + 1] - fitted;
            fit.residuals.push_back(r[j]);
        }
        const std::vector<double> sr = cholesky_solve(cholesky(problem.sigma[static_cast<std::size_t>(i - 1)]), r);
        for (int j = 0; j < n; ++j) fit.rss += r[j] * sr[j];
        g += n;
    }
    const double N = data.total_obs;
    // The residual variance is RSS / (N - q): with 34 observations and 3 terms the divisor is 31.
    for (std::size_t k = 0; k < q; ++k)
        fit.standard_errors.push_back(std::sqrt(fit.rss * fit.inverse_information[k][k] / (N - static_cast<double>(q))));
    return fit;
}

// The greedy deletion repeated by refitting every candidate model.
struct Oracle {
    std::vector<int> best_terms;
    double initial_rss = 0.0, best_rss = 0.0, best_gcv = 0.0;
    // Entry k holds the number of terms before deletion k, whereas progress_rss holds the RSS
    // after it; models has one entry more than either, for the grown model.
    std::vector<int> progress_counts;
    std::vector<double> progress_rss;
    std::vector<std::vector<int>> models;  // the grown model's terms, then those after each deletion
};

// From all M terms, repeatedly drops the one whose loss leaves the smallest RSS, until nf + 2
// terms remain, and remembers the model of least GCV met on the way. With M = 7 and nf = 0 it
// makes five deletions and ends at two terms.
Oracle greedy_deletion(const Problem& problem, int M) {
    const int N = problem.data.total_obs;
    Oracle oracle;
    std::vector<int> current;
    for (int k = 1; k <= M; ++k) current.push_back(k);
    double rss = gls(problem, current).rss;
    oracle.initial_rss = oracle.best_rss = rss;
    oracle.best_gcv = mended_gcv(rss, M, N);
    oracle.best_terms = current;
    oracle.models.push_back(current);
    for (int m = M; m > problem.nf + 2; --m) {
        int chosen = 0;
        double chosen_rss = 0.0;
        // j is a position in `current`, not a term number. Positions 1 to nf + 1 hold the
        // intercept and the forced terms; as deletions happen only behind them, they stay there.
        for (int j = problem.nf + 2; j <= m; ++j) {
            std::vector<int> reduced = current;
            reduced.erase(reduced.begin() + (j - 1));
            const double candidate = gls(problem, reduced).rss;
            // The strict comparison leaves a tie with the earliest position; chosen == 0 accepts
            // the first candidate whatever its RSS.
            if (chosen == 0 || candidate < chosen_rss) {
                chosen = j;
                chosen_rss = candidate;
            }
        }
        current.erase(current.begin() + (chosen - 1));
        oracle.models.push_back(current);
        rss = chosen_rss;
        oracle.progress_counts.push_back(m);
        oracle.progress_rss.push_back(rss);
        const double gcv = mended_gcv(rss, m - 1, N);
        // Written as "not greater" so that equal scores pass to the smaller model, two infinite
        // ones included. With N = 5, three and two terms both score infinity, and the two-term
        // model is kept.
        if (!(gcv > oracle.best_gcv)) {
            oracle.best_gcv = gcv;
            oracle.best_rss = rss;
            oracle.best_terms = current;
        }
    }
    return oracle;
}

// The index in the list is the term number, so entry 0 is a placeholder. The order matters: forced
// terms are those directly after the intercept, and an exact response is built from terms 1 to 3.
// Knots on x1 scale with x_scale, knots on time do not.
std::vector<BasisTerm> standard_terms(double x_scale) {
    constexpr FactorKind linear = FactorKind::linear;
    constexpr FactorKind truncated = FactorKind::truncated;
    return {
        {},
        make_basis_term({}),                                                   // 1: intercept
        make_basis_term({{1, linear}}),                                        // 2: x1
        make_basis_term({{2, truncated, 1.5}}),                                // 3: (t - 1.5)+
        make_basis_term({{2, linear}}),                                        // 4: t
        make_basis_term({{1, linear}, {2, truncated, 2.5}}),                   // 5: x1 (t - 2.5)+
        make_basis_term({{1, truncated, 0.2 * x_scale}}),                      // 6: (x1 - 0.2)+
        make_basis_term({{2, truncated, 1.2}, {1, truncated, 0.6 * x_scale}}), // 7: (t - 1.2)+ (x1 - 0.6)+
    };
}

// A study of the whole-step comparisons: what it shows, its set-up and its number of forced
// terms (the first nf of the standard terms).
struct StudyCase {
    const char* what;
    ProblemSetup setup;
    int nf;
};

// The studies more than one comparison runs.
inline const StudyCase compound_symmetry = {"compound symmetry", {{4, 5, 3, 6, 4, 5, 4, 3}, {0.5, 0.8, 0.0, 0.0}}, 0};
// After the covariance parameters come x_scale, y_scale, noise and the seed 11; the closing 1 is
// nf.
inline const StudyCase three_effects_one_forced = {
    "all three random effects, one forced term",
    {{4, 5, 3, 6, 4, 5, 4, 3, 5, 4}, {0.3, 0.5, 0.2, 0.05}, 1.0, 1.0, 0.3, 11}, 1};
inline const StudyCase single_observations_mixed_in = {
    "identity covariance, single observations mixed in", {{1, 3, 1, 4, 2, 5, 1, 6, 3, 4}, {1.0, 0.0, 0.0, 0.0}}, 0};

// problem (out): the study's data with the standard terms and its forced terms.
inline void build_study(Problem& problem, const StudyCase& study) {
    // build_problem sets the data, sigma and whitening only; terms and nf are the caller's to fill
    // in.
    build_problem(problem, study.setup);
    problem.terms = standard_terms(study.setup.x_scale);
    problem.nf = study.nf;
}

// Runs backward_step on the problem with all its terms and writes the reports from its result
// as the console program does: the backward report once the model is chosen, then the residual
// file, the standard errors and the TeX model. Returns the result and the progress text.
struct BackwardRun {
    BackwardResult result;
    std::string console;
    SubjectVectors residuals;
    // RSS after the last deletion, or the initial RSS when nothing was deleted; not necessarily
    // that of the chosen model.
    double current_rss = 0.0;
};

BackwardRun run_backward(Problem& problem, const std::string& output_name) {
    const DataSet& data = problem.data;
    const int M = static_cast<int>(problem.terms.size()) - 1;
    TermTables tables = alloc_term_tables(M);
    for (int k = 1; k <= M; ++k) {
        tables.term_descriptors[static_cast<std::size_t>(k)] = problem.terms[static_cast<std::size_t>(k)];
        tables.basis_columns[static_cast<std::size_t>(k)] = alloc_vector(data.total_obs);
    }
    BackwardRun run;
    run.residuals = alloc_subject_vectors(data.subjects.subject_count, data.subjects.obs_count);
    // The step takes the response in this argument and leaves the residuals of the chosen model in
    // its place.
    for (int g = 1; g <= data.total_obs; ++g) run.residuals.global(g) = data.columns[3][g];
    SubjectVectors scratch = alloc_subject_vectors(data.subjects.subject_count, data.subjects.obs_count);
    TextSink progress;
    const MethodConstants constants;
    // The report is written from the callback, inside the step, so an output file that cannot be
    // opened ends the run before the residual file is written.
    run.result = backward_step(tables, scratch, data, problem.whitening, run.residuals, M, problem.nf, constants,
                               run.current_rss, progress,
                               [&](const BackwardResult& chosen) { write_backward_report(output_name, chosen); });
    write_residual_file(output_name, data.time_column(), data.subjects, run.residuals);
    // These two calls must stay in this order after the report: the comparison expects the SE line
    // ahead of the TeX heading.
    write_standard_errors(output_name, run.result);
    write_tex_model(run.result.best_size, output_name, run.result.best_terms, run.result.coefficients,
                    tables.term_descriptors);
    run.console = progress.text();
    return run;
}

// An expected 200 with tolerance 1e-8 allows a difference of 2e-6. The floor only keeps the
// allowance above zero when the expected value is 0.
void expect_relative(double actual, double expected, double tolerance, const char* what) {
    EXPECT_NEAR(actual, expected, tolerance * std::max(std::fabs(expected), 1e-300)) << what;
}

// Everything backward_step reports, checked against the direct computation.
void check_against_direct_fit(Problem& problem, const std::string& earlier) {
    const int M = static_cast<int>(problem.terms.size()) - 1;
    const int N = problem.data.total_obs;
    const Oracle oracle = greedy_deletion(problem, M);
    // Adds to out.txt in the current directory, so the caller must have written `earlier` there
    // first.
    const BackwardRun run = run_backward(problem, "out.txt");
    const BackwardResult& result = run.result;

    // The chosen model and its fit.
    const int m_best = static_cast<int>(oracle.best_terms.size());
    // Stops here on a mismatch, because the loops below index both results up to m_best.
    ASSERT_EQ(result.best_size, m_best);
    std::string term_line;
    for (int j = 1; j <= m_best; ++j) {
        EXPECT_EQ(result.best_terms[j], oracle.best_terms[static_cast<std::size_t>(j - 1)]);
        term_line += std::to_string(oracle.best_terms[static_cast<std::size_t>(j - 1)]) + " ";
    }
    expect_relative(result.initial_rss, oracle.initial_rss, 1e-8, "initial RSS");
    expect_relative(result.best_rss, oracle.best_rss, 1e-8, "best RSS");
    expect_relative(result.residual_sum_of_squares, oracle.best_rss, 1e-8, "recomputed RSS");
    const GlsFit fit = gls(problem, oracle.best_terms);
    for (int j = 1; j <= m_best; ++j) {
        const double se = fit.standard_errors[static_cast<std::size_t>(j - 1)];
        const double beta = fit.beta[static_cast<std::size_t>(j - 1)];
        // The standard error gives the tolerance a scale when the coefficient itself is close to
        // zero.
        EXPECT_NEAR(result.coefficients[j], beta, 1e-8 * (std::fabs(beta) + se)) << "coefficient " << j;
        expect_relative(result.standard_errors[j], se, 1e-8, "standard error");
    }

    // Residuals in the response scale: y - X beta.
    double largest = 0.0;
    // The largest response sets the scale of the residual tolerances, so they hold for data in
    // units of 1e-6 as well.
    for (int g = 1; g <= N; ++g) largest = std::max(largest, std::fabs(problem.data.columns[3][g]));
    for (int g = 1; g <= N; ++g)
        EXPECT_NEAR(run.residuals.global(g), fit.residuals[static_cast<std::size_t>(g - 1)], 1e-9 * largest) << "row " << g;
    const std::vector<std::string> residual_lines = split_lines(read_file("out.res"));
    ASSERT_EQ(residual_lines.size(), static_cast<std::size_t>(N) + 1);
    std::string counts;
    for (int i = 1; i <= problem.data.subjects.subject_count; ++i)
        counts += std::to_string(problem.data.subjects.obs_count[i]) + " ";
    EXPECT_EQ(residual_lines[0], counts);
    for (int g = 1; g <= N; ++g) {
        std::istringstream line(residual_lines[static_cast<std::size_t>(g)]);
        double time = 0.0, residual = 0.0;
        line >> time >> residual;
        EXPECT_NEAR(time, problem.data.columns[2][g], 1e-5 * problem.data.columns[2][g]);
        const double expected = fit.residuals[static_cast<std::size_t>(g - 1)];
        // Looser than the check in memory, since these values were read back from text; the second
        // part covers residuals near zero.
        EXPECT_NEAR(residual, expected, 1e-5 * std::fabs(expected) + 1e-8 * largest) << "residual file row " << g;
    }

    // Progress lines: one per deletion, the size before it, the RSS and GCV after it.
    const std::vector<std::string> progress = split_lines(run.console);
    // With M = 7 and one forced term there are 4 deletions; with M = 3 and one forced term, none.
    const int expected_lines = M > problem.nf + 2 ? M - problem.nf - 2 : 0;
    ASSERT_EQ(static_cast<int>(progress.size()), expected_lines);
    EXPECT_EQ(result.deletions, expected_lines);
    for (int line = 0; line < expected_lines; ++line) {
        const std::string& text = progress[static_cast<std::size_t>(line)];
        const int m = oracle.progress_counts[static_cast<std::size_t>(line)];
        const std::string head = "    " + std::to_string(m) + " terms with RSS ";
        ASSERT_EQ(text.substr(0, head.size()), head) << text;
        const std::size_t gcv_at = text.find(" and GCV ");
        ASSERT_NE(gcv_at, std::string::npos) << text;
        const double rss = std::stod(text.substr(head.size(), gcv_at - head.size()));
        const double expected = oracle.progress_rss[static_cast<std::size_t>(line)];
        EXPECT_NEAR(rss, expected, 1e-5 * std::fabs(expected) + 1e-12 * oracle.initial_rss) << text;
        // The printed count is the size before the deletion, but the score belongs to the model
        // left after it, hence m - 1.
        const double expected_gcv = mended_gcv(expected, m - 1, N);
        // 9 is the length of " and GCV ".
        const std::string gcv_text = text.substr(gcv_at + 9);
        // Infinity is compared as text, because the difference of two infinities is NaN and would
        // fail a tolerance check.
        if (std::isinf(expected_gcv))
            EXPECT_EQ(gcv_text, "inf");
        else
            EXPECT_NEAR(std::stod(gcv_text), expected_gcv, 1e-5 * expected_gcv + 1e-12 * oracle.initial_rss) << text;
    }
    if (expected_lines > 0) {
        // The last deletion starts from nf + 3 terms and leaves nf + 2.
        EXPECT_EQ(oracle.progress_counts.back(), problem.nf + 3);
        expect_relative(run.current_rss, oracle.progress_rss.back(), 1e-8, "current RSS");
    } else {
        EXPECT_EQ(run.current_rss, result.initial_rss);
    }

    // The output file: earlier content, the four report lines, the TeX model.
    const std::vector<std::string> lines = split_lines(read_file("out.txt"));
    // Number of lines already in the file; the count is right only if `earlier` is empty or ends
    // with a newline.
    const std::size_t base = split_lines(earlier).size();
    // Four report lines and the TeX heading, then one line per term after the intercept, but at
    // least one: a model of 4 terms adds 5 + 3 lines.
    ASSERT_EQ(lines.size(), base + 5 + static_cast<std::size_t>(m_best > 1 ? m_best - 1 : 1));
    EXPECT_EQ(read_file("out.txt").substr(0, earlier.size()), earlier);
    // The text is compared exactly with the result's own numbers, which were checked against the
    // direct fit above.
    EXPECT_EQ(lines[base], "initial RSS " + fmt_g(result.initial_rss) + " best RSS " + fmt_g(result.best_rss));
    EXPECT_EQ(lines[base + 1], term_line);
    std::string beta_line = "beta's ", se_line = "SE: ";
    for (int j = 1; j <= m_best; ++j) {
        beta_line += fmt_g(result.coefficients[j]) + " ";
        se_line += fmt_g(result.standard_errors[j]) + " ";
    }
    EXPECT_EQ(lines[base + 2], beta_line);
    EXPECT_EQ(lines[base + 3], se_line);
    EXPECT_EQ(lines[base + 4], "Final model in TeX format:");
    // Only the start of the first TeX line, the intercept's coefficient, is compared.
    EXPECT_EQ(lines[base + 5].substr(0, fmt_g(result.coefficients[1]).size()), fmt_g(result.coefficients[1]));
}


}  // namespace backward_fit
