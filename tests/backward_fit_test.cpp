// The whole backward step against a direct generalised-least-squares computation: the test
// evaluates the terms itself, fits (X' Sigma^-1 X)^-1 X' Sigma^-1 y subject by subject with a
// Cholesky solve of Sigma_i (no whitening), repeats the greedy deletion by refitting, and
// compares the chosen model, its coefficients, standard errors and residuals, every model met
// on the way down, and the files the reports write from the result.

#include <gtest/gtest.h>

#include "backward_fit_support.h"

using namespace backward_fit;


TEST(BackwardStep, ChosenModelEqualsADirectGlsFit) {
    const StudyCase cases[] = {
        compound_symmetry,
        three_effects_one_forced,
        {"predictor in units of 1e-6", {{5, 4, 6, 5, 4, 5, 3, 4}, {0.5, 0.8, 0.0, 0.0}, 1e-6, 1.0}, 0},
        {"everything in units of 1e-6", {{5, 4, 6, 5, 4, 5, 3, 4}, {0.5e-12, 0.8e-12, 0.0, 0.0}, 1e-6, 1e-6}, 0},
        {"predictor in units of 1e6, two forced terms",
         {{5, 4, 6, 5, 4, 5, 3, 4}, {0.5, 0.8, 0.0, 0.0}, 1e6, 1.0, 0.3, 5}, 2},
        single_observations_mixed_in,
    };
    for (const StudyCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory scratch;
        Problem problem;
        build_study(problem, c);
        const std::string earlier = "1: \n2: 1 \nearlier listing\n";
        {
            std::ofstream file("out.txt");
            file << earlier;
        }
        check_against_direct_fit(problem, earlier);
    }
}

TEST(BackwardStep, PerfectFitPassesTheConsistencyCheck) {
    // y = 1 + 2 x1 + 0.8 (t - 1.5)+ exactly: the RSS of every model holding terms 1..3 is
    // rounding noise around zero, so which of them is chosen is noise too; the planted
    // coefficients are not.
    for (double y_scale : {1.0, 1e-6, 1e6}) {
        SCOPED_TRACE(y_scale);
        ScratchDirectory scratch;
        Problem problem;
        // The noise is 0 and the exact setting is on, so the disturbance is left out. The
        // covariance is not scaled with y_scale here, which is harmless: multiplying Sigma by a
        // constant leaves the GLS coefficients unchanged.
        build_problem(problem, {{4, 5, 3, 6, 4, 5}, {0.5, 0.8, 0.0, 0.0}, 1.0, y_scale, 0.0, 3, true});
        problem.terms = standard_terms(1.0);
        const BackwardRun run = run_backward(problem, "out.txt");
        const BackwardResult& result = run.result;
        // Dropping a planted term raises the RSS far above rounding noise, so the chosen model has
        // to keep all three.
        ASSERT_GE(result.best_size, 3);
        // Indexed by term number, with entry 0 unused. Any further term that was kept must have a
        // coefficient of zero within rounding.
        const double planted[] = {0.0, 1.0, 2.0, 0.8};
        for (int j = 1; j <= result.best_size; ++j) {
            const int term = result.best_terms[j];
            EXPECT_NEAR(result.coefficients[j], y_scale * (term <= 3 ? planted[term] : 0.0), 1e-7 * y_scale) << term;
        }
        for (int g = 1; g <= problem.data.total_obs; ++g) EXPECT_NEAR(run.residuals.global(g), 0.0, 1e-9 * y_scale);
        EXPECT_EQ(split_lines(read_file("out.res")).size(), static_cast<std::size_t>(problem.data.total_obs) + 1);
    }
}

TEST(BackwardStep, SmallModelsAndInfiniteGcv) {
    struct Case {
        const char* what;
        std::vector<int> counts;
        int terms;
        int nf;
        int expected_size;
        bool infinite_best;
    };
    const Case cases[] = {
        // M <= nf + 2: nothing deleted, the grown model is chosen.
        {"two terms", {4, 5, 3, 6}, 2, 0, 2, false},
        {"three terms, one forced", {4, 5, 3, 6}, 3, 1, 3, false},
        // N = 10: four and three terms have 1 + 5 (m - 1) >= N; the finite two-term score wins.
        {"saturated larger models", {3, 3, 4}, 4, 0, 2, false},
        // N = 5: every score is infinite; equal scores let the smaller model win.
        {"every score infinite", {2, 3}, 3, 0, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory scratch;
        Problem problem;
        build_problem(problem, {c.counts, {0.5, 0.8, 0.0, 0.0}});
        const std::vector<BasisTerm> all = standard_terms(1.0);
        // The extra one carries the unused entry 0 along: for two terms, entries 0 to 2 are
        // copied.
        problem.terms.assign(all.begin(), all.begin() + c.terms + 1);
        problem.nf = c.nf;
        check_against_direct_fit(problem, "");
        // A second run under another name gives this test the result to look at, since the check
        // above returns nothing. The new file starts empty, so its first line is the RSS line.
        const BackwardRun run = run_backward(problem, "again.txt");
        EXPECT_EQ(run.result.best_size, c.expected_size);
        EXPECT_EQ(std::isinf(run.result.best_gcv), c.infinite_best);
        // When nothing may be deleted the grown model is also the best one, and the report must
        // print the same RSS twice.
        if (c.terms <= c.nf + 2) {
            const std::string first = split_lines(read_file("again.txt"))[0];
            const std::string rss = fmt_g(run.result.initial_rss);
            EXPECT_EQ(first, "initial RSS " + rss + " best RSS " + rss);
        }
    }
}

// The path: the grown model, then one model per deletion, each of one term fewer, its RSS (from
// the accumulated increases) that of a direct GLS refit of its terms, its GCV the formula's.
TEST(BackwardStep, PathHoldsEveryModelMetWithItsDirectRss) {
    const StudyCase cases[] = {
        compound_symmetry,
        three_effects_one_forced,
        single_observations_mixed_in,
        {"two forced terms", {{5, 4, 6, 5, 4, 5, 3, 4}, {0.5, 0.8, 0.0, 0.0}, 1.0, 1.0, 0.3, 5}, 2},
    };
    for (const StudyCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory scratch;
        Problem problem;
        build_study(problem, c);
        const int M = static_cast<int>(problem.terms.size()) - 1;
        const int N = problem.data.total_obs;
        const Oracle oracle = greedy_deletion(problem, M);
        const BackwardRun run = run_backward(problem, "out.txt");
        const std::vector<BackwardModel>& path = run.result.path;
        ASSERT_EQ(path.size(), static_cast<std::size_t>(run.result.deletions) + 1);
        ASSERT_EQ(path.size(), oracle.models.size());
        for (std::size_t k = 0; k < path.size(); ++k) {
            SCOPED_TRACE("model " + std::to_string(k));
            const std::vector<int>& terms = oracle.models[k];
            EXPECT_EQ(path[k].size, M - static_cast<int>(k));
            ASSERT_EQ(path[k].size, static_cast<int>(terms.size()));
            const double direct = gls(problem, terms).rss;
            EXPECT_LE(std::fabs(path[k].rss - direct), 1e-9 * direct) << path[k].rss << " vs " << direct;
            EXPECT_EQ(path[k].gcv, gcv_score(path[k].rss, path[k].size, N, 5.0));
            const double expected_gcv = mended_gcv(direct, path[k].size, N);
            if (std::isinf(expected_gcv))
                EXPECT_TRUE(std::isinf(path[k].gcv));
            else
                EXPECT_LE(std::fabs(path[k].gcv - expected_gcv), 1e-9 * expected_gcv);
        }
        EXPECT_EQ(path.front().rss, run.result.initial_rss);
        // The chosen model is the one of least GCV on the path, the smaller one on equal scores.
        std::size_t best = 0;
        for (std::size_t k = 1; k < path.size(); ++k)
            if (!(path[k].gcv > path[best].gcv)) best = k;
        EXPECT_EQ(path[best].size, run.result.best_size);
        EXPECT_EQ(path[best].rss, run.result.best_rss);
        EXPECT_EQ(path[best].gcv, run.result.best_gcv);
    }
}

// The backward report is written from the callback inside backward_step, so the error leaves
// run_backward before it reaches the call that writes the residuals.
TEST(BackwardStepErrors, UnopenableOutputFileStopsBeforeTheResidualFileIsWritten) {
    ScratchDirectory scratch;
    Problem problem;
    build_problem(problem, {{3, 4}, {1.0, 0.0, 0.0, 0.0}});
    problem.terms = standard_terms(1.0);
    test_support::expect_error_line(test_support::error_from([&] { run_backward(problem, "missing/out.txt"); }),
                                    "cannot open output file missing/out.txt", Stream::err);
    EXPECT_FALSE(fs::exists("out.res"));
}

TEST(BackwardStepErrors, ZeroColumnIsReportedAsASingularGramMatrix) {
    ScratchDirectory scratch;
    Problem problem;
    build_problem(problem, {{3, 4, 5}, {0.5, 0.8, 0.0, 0.0}});
    problem.terms = standard_terms(1.0);
    // The column of this term is zero in all rows, so its row and column of the Gram matrix are
    // zero and no inverse exists.
    problem.terms[4] = {1, 1, 1, 100.0};  // (x1 - 100)+ vanishes on data in (0, 1)
    const int M = static_cast<int>(problem.terms.size()) - 1;
    TermTables tables = alloc_term_tables(M);
    for (int k = 1; k <= M; ++k) tables.term_descriptors[static_cast<std::size_t>(k)] = problem.terms[static_cast<std::size_t>(k)];
    // The response is not loaded, because the failure depends on the terms alone and comes before
    // any residual is of use.
    SubjectVectors residuals = alloc_subject_vectors(3, problem.data.subjects.obs_count);
    SubjectVectors values = residuals;
    double rss = 0.0;
    TextSink progress;
    const std::optional<OrvenError> error = test_support::error_from([&] {
        backward_step(tables, values, problem.data, problem.whitening, residuals, M, problem.nf, MethodConstants{}, rss,
                      progress);
    });
    ASSERT_TRUE(error.has_value());
    ASSERT_EQ(error->lines().size(), 2u) << error->message();
    EXPECT_EQ(error->lines()[0].text, "Inverse nearly singular matrix: invMat");
    // A result of 0 from rfind with start 0 means that the line begins with this text. The number
    // after it is not compared.
    EXPECT_EQ(error->lines()[1].text.rfind("delta: ", 0), 0u) << error->lines()[1].text;
    for (const ErrorLine& line : error->lines()) EXPECT_STREQ(test_support::stream_name(line.stream), "standard output");
    // The inverse is needed before the first deletion, so no progress line may have been written.
    EXPECT_EQ(progress.text(), "");
}

// ---- the backward step shared among worker threads

namespace {

// What a run leaves, as plain lists: the result's reals, its integers, the residuals, the
// whitened term columns and the progress text.
struct SharedRun {
    // The chosen terms and their coefficients are also kept in lists of their own for the direct
    // fit; the same values are in integers and reals for the comparison between runs.
    std::vector<int> best_terms;
    std::vector<double> coefficients;
    std::vector<double> reals;
    std::vector<int> integers;
    std::vector<double> residuals;
    std::vector<double> columns;
    std::string console;
};

// Runs the step with an empty callback and writes no reports, so it needs no scratch directory.
// The problem is only read, and tables and vectors are made anew, so runs with different worker
// counts start from the same state.
SharedRun run_shared(const Problem& problem, int workers) {
    const DataSet& data = problem.data;
    const int M = static_cast<int>(problem.terms.size()) - 1;
    TermTables tables = alloc_term_tables(M);
    for (int k = 1; k <= M; ++k) tables.term_descriptors[static_cast<std::size_t>(k)] = problem.terms[static_cast<std::size_t>(k)];
    SubjectVectors residuals = alloc_subject_vectors(data.subjects.subject_count, data.subjects.obs_count);
    for (int g = 1; g <= data.total_obs; ++g) residuals.global(g) = data.columns[3][g];
    SubjectVectors scratch = residuals;
    TextSink progress;
    double current_rss = 0.0;
    const BackwardResult result = backward_step(tables, scratch, data, problem.whitening, residuals, M, problem.nf,
                                                MethodConstants{}, current_rss, progress, {}, workers);
    SharedRun run;
    // Values are appended in a fixed order, so equal positions mean the same quantity in two runs.
    // If the runs chose models of different size the lists differ in length, which the comparison
    // reports first.
    run.reals = {result.initial_rss, result.best_rss, result.best_gcv, result.residual_sum_of_squares, current_rss};
    for (const BackwardModel& model : result.path) {
        run.integers.push_back(model.size);
        run.reals.push_back(model.rss);
        run.reals.push_back(model.gcv);
    }
    run.integers.push_back(result.best_size);
    run.integers.push_back(result.deletions);
    for (int j = 1; j <= result.best_size; ++j) {
        run.best_terms.push_back(result.best_terms[j]);
        run.coefficients.push_back(result.coefficients[j]);
        run.integers.push_back(result.best_terms[j]);
        run.reals.push_back(result.coefficients[j]);
        run.reals.push_back(result.standard_errors[j]);
    }
    for (int g = 1; g <= data.total_obs; ++g) run.residuals.push_back(residuals.global(g));
    for (int k = 1; k <= M; ++k)
        for (int g = 1; g <= data.total_obs; ++g) run.columns.push_back(tables.basis_columns[static_cast<std::size_t>(k)][g]);
    run.console = progress.text();
    return run;
}

}  // namespace

// Data large enough for the shared passes (20000 observations or more): for every worker count
// the same result, bit for bit, as on one thread (the path, the chosen model, its coefficients
// and standard errors, the residuals, the whitened columns, the progress lines), and the chosen
// model's coefficients are those of the direct GLS fit. Equal subjects under the identity
// covariance reuse the previous subject's inverse across the blocks of subjects.
TEST(BackwardStepShared, EveryWorkerCountGivesTheOneThreadResultBitForBit) {
    const auto cycle = [](std::vector<int> pattern, int subjects) {
        std::vector<int> counts;
        for (int i = 0; i < subjects; ++i) counts.push_back(pattern[static_cast<std::size_t>(i) % pattern.size()]);
        return counts;
    };
    const StudyCase cases[] = {
        {"compound symmetry, single observations mixed in", {cycle({4, 5, 3, 6, 1, 5}, 5000), {0.5, 0.8, 0.0, 0.0}}, 0},
        {"identity covariance, equal subjects", {cycle({4}, 5200), {1.0, 0.0, 0.0, 0.0}}, 0},
        {"all three random effects, one forced term",
         {cycle({1, 2, 7, 3}, 6400), {0.3, 0.5, 0.2, 0.05}, 1.0, 1.0, 0.3, 11}, 1},
    };
    for (const StudyCase& c : cases) {
        SCOPED_TRACE(c.what);
        Problem problem;
        build_study(problem, c);
        ASSERT_GE(problem.data.total_obs, 20000);
        const SharedRun one = run_shared(problem, 1);
        // The chosen model against the direct fit of its terms.
        const GlsFit fit = gls(problem, one.best_terms);
        ASSERT_EQ(one.coefficients.size(), fit.beta.size());
        for (std::size_t j = 0; j < fit.beta.size(); ++j)
            EXPECT_NEAR(one.coefficients[j], fit.beta[j], 1e-8 * (std::fabs(fit.beta[j]) + fit.standard_errors[j]))
                << "coefficient " << j + 1;
        for (const int workers : test_support::shared_worker_counts) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const SharedRun shared = run_shared(problem, workers);
            EXPECT_EQ(shared.integers, one.integers);
            EXPECT_TRUE(same_bits(shared.reals, one.reals)) << "result";
            EXPECT_TRUE(same_bits(shared.residuals, one.residuals)) << "residuals";
            EXPECT_TRUE(same_bits(shared.columns, one.columns)) << "whitened columns";
            EXPECT_EQ(shared.console, one.console);
        }
    }
}

// The Gram matrix, summed only on and below each block's diagonal and copied across it, against
// the plain double loop over every entry, bit for bit, for sizes that end a block of rows or a
// claim of columns early, on one thread and shared, in both builds of the kernels (where the
// processor has AVX2), with values of both signs and magnitudes.
TEST(BackwardStepShared, GramMatrixIsThePlainDoubleLoopBitForBit) {
    const KernelSet kernel_set_of_the_process = kernel_set();
    std::mt19937_64 generator(20261222);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (const int M : {1, 3, 4, 5, 8, 9, 13, 34}) {
        for (const int N : {7, 1500, 20001}) {
            std::vector<OneBasedVector> columns(static_cast<std::size_t>(M) + 1);
            for (int k = 1; k <= M; ++k) {
                columns[static_cast<std::size_t>(k)] = alloc_vector(N);
                for (int t = 1; t <= N; ++t)
                    columns[static_cast<std::size_t>(k)][t] = uniform(generator) * std::exp2(8.0 * uniform(generator));
            }
            OneBasedMatrix direct = alloc_matrix(M, M);
            for (int r = 1; r <= M; ++r)
                for (int c = 1; c <= M; ++c) {
                    double sum = 0.0;
                    for (int t = 1; t <= N; ++t)
                        sum += columns[static_cast<std::size_t>(c)][t] * columns[static_cast<std::size_t>(r)][t];
                    direct[r][c] = sum;
                }
            for (const KernelSet kernels : {KernelSet::baseline, KernelSet::avx2})
            for (const int workers : test_support::worker_counts) {
                SCOPED_TRACE("M " + std::to_string(M) + ", N " + std::to_string(N) + ", workers " +
                             std::to_string(workers) + (kernels == KernelSet::avx2 ? ", AVX2" : ", baseline"));
                override_kernel_set(kernels);
                OneBasedMatrix gram = alloc_matrix(M, M);
                fill_matrix(gram, std::nan(""), M, M);
                gram_matrix(columns, gram, M, N, workers);
                std::vector<double> got, expected;
                for (int r = 1; r <= M; ++r)
                    for (int c = 1; c <= M; ++c) {
                        got.push_back(gram[r][c]);
                        expected.push_back(direct[r][c]);
                    }
                EXPECT_TRUE(same_bits(got, expected)) << "Gram matrix";
            }
        }
    }
    override_kernel_set(kernel_set_of_the_process);
}
