// The forward step driver: planted truths, the progress lines, forced terms, the limits on
// terms and interactions, why the step stopped, and the decision rules of a pass.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <random>
// GCC 12 reports a false "may be used uninitialized" inside std::regex's own std::function
// members when the sanitizers instrument this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>

#include "forward/basis.h"
#include "forward/forward_step.h"
#include "forward/kernel_choice.h"
#include "forward_step_support.h"
#include "forward_test_support.h"
#include "support/bits.h"
#include "support/error_lines.h"
#include "model/fit_options.h"
#include "support/format.h"
#include "support/progress.h"
#include "support/worker_counts.h"

using namespace forward_test;
using test_support::same_bits;

namespace {

TEST(ForwardStep, PlantedHingeIsFoundFirstAndReportedExactly) {
    auto R = make_run(3, 150, planted_hinge, 0.05, 5);
    run_forward(*R, 5, 2);
    ASSERT_EQ(R->console.rfind(start_line, 0), 0u);
    const std::regex first_pass(
        "\\.+forward step started \\.+\n"
        "    1 terms in: largest h ([-+.e0-9]+) with 1 1 ([-+.e0-9]+)\n"
        "                the current RSS ([-+.e0-9]+)\n"
        "    3 terms in: largest h [^\n]*\n[^]*");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(R->console, m, first_pass)) << R->console;
    EXPECT_NEAR(std::stod(m[2].str()), 0.4, 0.05);
    EXPECT_GT(std::stod(m[1].str()), 0.0);
    // The hinge is x1 and (x1 - knot)+ from the intercept (code 3: the linear term first).
    EXPECT_EQ(factor_count(R->terms.term_descriptors[2]), 1);
    EXPECT_EQ(term_factor(R->terms.term_descriptors[2], 1).variable, 1);
    EXPECT_EQ(term_factor(R->terms.term_descriptors[2], 1).kind, FactorKind::linear);
    EXPECT_EQ(term_factor(R->terms.term_descriptors[3], 1).kind, FactorKind::truncated);
    EXPECT_EQ(fmt_g(term_factor(R->terms.term_descriptors[3], 1).knot), m[2].str());
    // The final residual is orthogonal to the basis and current_rss is its sum of squares.
    const int N = R->data.total_obs;
    const Column r = to_column(R->response);
    EXPECT_NEAR(R->rss, dotc(r, r), 1e-10 * R->rss);
    for (int l = 1; l <= R->L; ++l)
        EXPECT_NEAR(dotc(r, to_column(R->terms.basis_columns[static_cast<std::size_t>(l)], N)), 0.0, 1e-9);
    EXPECT_LT(R->rss, 150 * 4 * 0.05 * 0.05);
}

// A budget asked for is taken as it stands; the automatic one is 512 MiB where that holds a
// third of the most the candidates could keep, min(max_terms, N + 1) p (32 N + 8) bytes, else 0.
TEST(ForwardStep, SearchMemoryLimit) {
    const double mib = 1024.0 * 1024.0;
    // 3 * 512 MiB = 41 * 10 * (32 N + 8) at N = 122,759.9...: the automatic budget ends there.
    struct Case {
        double asked;
        int N, p, max_terms;
        double limit;
    };
    const Case cases[] = {
        {0.0, 100000, 10, 41, 0.0},
        {5.0 * mib, 1000000, 10, 41, 5.0 * mib},
        {automatic_search_memory, 100000, 10, 41, 512.0 * mib},
        {automatic_search_memory, 122759, 10, 41, 512.0 * mib},
        {automatic_search_memory, 122760, 10, 41, 0.0},
        {automatic_search_memory, 1000000, 10, 41, 0.0},
        {automatic_search_memory, 239000, 10, 21, 512.0 * mib},  // 21 * 10 * (32 N + 8) = 1.606e9
        {automatic_search_memory, 20, 10, 1000, 512.0 * mib},    // the capacity N + 1 = 21 counts
        {automatic_search_memory, 0, 0, 21, 512.0 * mib},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search_memory_limit(c.asked, c.N, c.p, c.max_terms), c.limit)
            << c.asked << " " << c.N << " " << c.p << " " << c.max_terms;
}

// Two forward steps on the same data agree in every printed line and every bit of every basis
// column and of the residual.
void expect_same_step(const Run& run, const Run& reference, const std::string& label) {
    EXPECT_EQ(run.console, reference.console) << label;
    ASSERT_EQ(run.L, reference.L) << label;
    const std::size_t n = static_cast<std::size_t>(run.data.total_obs);
    for (int l = 1; l <= run.L; ++l) {
        const double* a = run.terms.basis_columns[static_cast<std::size_t>(l)].data();
        const double* b = reference.terms.basis_columns[static_cast<std::size_t>(l)].data();
        ASSERT_TRUE(same_bits({a + 1, n}, {b + 1, n}, 1)) << label << ": column " << l << ", rows";
    }
    const double* ra = run.response.global_data();
    const double* rb = reference.response.global_data();
    ASSERT_TRUE(same_bits({ra + 1, n}, {rb + 1, n}, 1)) << label << ": residual, rows";
}

// The walks' kept partial sums (search_memory_bytes) change the time, never a number: forward
// steps with nothing kept, with room for a few candidates only and with room for all, with 1
// and 3 workers and both kernel builds, agree in every printed line and every bit of every
// basis column and of the residual; and the budget decides how many candidates keep theirs.
TEST(ForwardStep, KeptWalkSumsChangeNoNumber) {
    auto mean = [](const std::vector<double>& x) {
        return 1.0 + 2.0 * std::max(0.0, x[1] - 0.4) + x[2] * x[3] - std::max(0.0, 0.6 - x[4]);
    };
    struct Case {
        double budget;
        int workers;
        KernelSet kernels;
    };
    const double few = 6.0 * 3.0 * 8.0 * 400.0;  // about six candidates of this size
    const Case cases[] = {{0.0, 1, KernelSet::baseline}, {few, 1, KernelSet::baseline}, {1e9, 1, KernelSet::baseline},
                          {0.0, 3, KernelSet::avx2},     {few, 1, KernelSet::avx2},     {few, 3, KernelSet::avx2},
                          {1e9, 1, KernelSet::avx2},     {1e9, 3, KernelSet::avx2},
                          // Other worker counts share the sorted-basis buffers differently
                          // among the predictors that gather and those that read the back basis.
                          {0.0, 2, KernelSet::avx2},     {0.0, 5, KernelSet::avx2},     {few, 5, KernelSet::avx2}};
    std::unique_ptr<struct Run> reference;
    for (const Case& c : cases) {
        override_kernel_set(c.kernels);
        auto run = make_run(6, 120, mean, 0.2, 31, true);
        FitOptions options = forward_options(16, 2, {}, c.workers);
        options.search_memory_bytes = c.budget;
        run->terms = start_basis(run->data, run->W, options.max_terms, run->response, run->rss);
        ForwardWorkspace work = alloc_forward_workspace(run->data, options.max_terms, options.worker_threads);
        TextSink progress;
        run->L = forward_step(run->data, options, run->response, run->W, run->Sinv, run->orderings, work, run->rss,
                              run->terms, progress, &run->stop);
        run->console = progress.text();
        int keeping = 0, candidates = 0;
        for (std::size_t k = 0; k < work.walk_levels.size(); ++k) {
            keeping += work.walk_levels[k] > 0 ? 1 : 0;
            candidates += work.coefficients_known[k] > 0 ? 1 : 0;
        }
        EXPECT_LE(work.walk_memory_used, c.budget);
        if (c.budget == 0.0) {
            EXPECT_EQ(keeping, 0);
        } else if (c.budget == few) {
            EXPECT_TRUE(keeping > 0 && keeping < candidates) << keeping << " of " << candidates;
        } else {
            EXPECT_EQ(keeping, candidates);
        }
        if (!reference) {
            reference = std::move(run);
            EXPECT_GE(reference->L, 12);
            continue;
        }
        expect_same_step(*run, *reference, "budget " + fmt_g(c.budget) + ", " + fmt_int(c.workers) + " workers");
    }
    override_kernel_set(avx2_kernels_available() ? KernelSet::avx2 : KernelSet::baseline);
}

// With binned knots the search's memory holds first the workers' lane columns (b, W (b x) and
// the fit, formed once per group instead of once per pass over the rows), then the candidates'
// fits; none of it changes a number. Forward steps with nothing held, with the lane columns only,
// with the lane columns and a few fits and with room for everything, on 1 and 3 workers, on
// correlated subjects and on single observations, agree in every printed line and every bit of
// every basis column and of the residual.
TEST(ForwardStep, BinnedLaneColumnsAndKeptFitsChangeNoNumber) {
    auto mean = [](const std::vector<double>& x) {
        return 1.0 + 2.0 * std::max(0.0, x[1] - 0.4) + x[2] * x[3] - std::max(0.0, 0.6 - x[4]);
    };
    for (const bool single : {false, true}) {
        struct Case {
            int workers;
            int held;       // the lane columns' budget: 0 none, 1 exactly theirs, 2 theirs and a few fits, 3 ample
        };
        const Case cases[] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}};
        std::unique_ptr<struct Run> reference;
        for (const Case& c : cases) {
            auto run = make_run(6, single ? 400 : 150, mean, 0.2, 47, !single, single);
            const int N = run->data.total_obs;
            const double lane_columns = 8.0 * c.workers * 3 * walk_lanes * (static_cast<double>(N) + 1.0);
            const double fit = 8.0 * (static_cast<double>(N) + 1.0);
            const double budgets[] = {0.0, lane_columns, lane_columns + 5.0 * fit, 1e9};
            FitOptions options = forward_options(14, 2, {}, c.workers);
            options.knot_bins = 16;
            options.search_memory_bytes = budgets[c.held];
            run->terms = start_basis(run->data, run->W, options.max_terms, run->response, run->rss);
            ForwardWorkspace work =
                alloc_forward_workspace(run->data, options.max_terms, options.worker_threads, options.knot_bins);
            TextSink progress;
            run->L = forward_step(run->data, options, run->response, run->W, run->Sinv, run->orderings, work, run->rss,
                                  run->terms, progress, &run->stop);
            run->console = progress.text();
            int keeping = 0, candidates = 0;
            for (std::size_t k = 0; k < work.kept_fits.size(); ++k) {
                keeping += work.kept_fits[k] != nullptr ? 1 : 0;
                candidates += work.coefficients_known[k] > 0 ? 1 : 0;
            }
            const std::string label = std::string(single ? "single" : "correlated") + ", budget " +
                                      fmt_g(options.search_memory_bytes) + ", " + fmt_int(c.workers) + " workers";
            EXPECT_LE(work.walk_memory_used, options.search_memory_bytes) << label;
            ASSERT_FALSE(work.binned_workers.empty()) << label;
            EXPECT_EQ(work.binned_workers[0].held.empty(), c.held == 0) << label;
            if (c.held <= 1) {
                EXPECT_EQ(keeping, 0) << label;
            } else if (c.held == 2) {
                EXPECT_TRUE(keeping > 0 && keeping < candidates) << label << ": " << keeping << " of " << candidates;
            } else {
                EXPECT_EQ(keeping, candidates) << label;
            }
            if (!reference) {
                reference = std::move(run);
                EXPECT_GE(reference->L, 8) << label;
                continue;
            }
            expect_same_step(*run, *reference, label);
        }
    }
}

// The kernels compiled for AVX2 and the baseline ones make the same operations in the same
// order: two forward steps, one with each, must agree in every printed line and every bit of
// every basis column and of the residual. Subjects of 1 to 4 correlated observations and
// enough terms that walks of 1 to 4 lanes, with and without linear columns, all occur.
TEST(ForwardStep, BothKernelBuildsGiveTheSameNumbersBitForBit) {
    if (!avx2_kernels_available()) GTEST_SKIP() << "no AVX2 on this processor: only the baseline kernels run";
    auto mean = [](const std::vector<double>& x) {
        return 1.0 + 2.0 * std::max(0.0, x[1] - 0.4) + x[2] * x[3] - std::max(0.0, 0.6 - x[4]);
    };
    auto wide = make_run(6, 120, mean, 0.2, 31, true);
    auto plain = make_run(6, 120, mean, 0.2, 31, true);
    override_kernel_set(KernelSet::avx2);
    run_forward(*wide, 16, 2);
    override_kernel_set(KernelSet::baseline);
    run_forward(*plain, 16, 2);
    override_kernel_set(KernelSet::avx2);
    EXPECT_EQ(wide->console, plain->console);
    ASSERT_EQ(wide->L, plain->L);
    EXPECT_GE(wide->L, 12);
    const std::size_t n = static_cast<std::size_t>(wide->data.total_obs);
    for (int l = 1; l <= wide->L; ++l) {
        const double* a = wide->terms.basis_columns[static_cast<std::size_t>(l)].data();
        const double* b = plain->terms.basis_columns[static_cast<std::size_t>(l)].data();
        ASSERT_TRUE(same_bits({a + 1, n}, {b + 1, n}, 1)) << "column " << l << ", rows";
    }
    const double* ra = wide->response.global_data();
    const double* rb = plain->response.global_data();
    ASSERT_TRUE(same_bits({ra + 1, n}, {rb + 1, n}, 1)) << "residual, rows";
    EXPECT_TRUE(same_bits(wide->rss, plain->rss));
}

TEST(ForwardStep, CorrelatedSubjectsFindTheHingeToo) {
    auto R = make_run(3, 150, planted_hinge, 0.05, 6, true);
    run_forward(*R, 3, 2);
    EXPECT_EQ(R->L, 3);
    EXPECT_EQ(term_factor(R->terms.term_descriptors[3], 1).variable, 1);
    EXPECT_NEAR(term_factor(R->terms.term_descriptors[3], 1).knot, 0.4, 0.05);
}

TEST(ForwardStep, APairStartedBelowTheLimitEndsOneAboveIt) {
    auto R = make_run(3, 100, planted_hinge, 0.05, 7);
    run_forward(*R, 2, 2);
    EXPECT_EQ(R->L, 3);
}

TEST(ForwardStep, NoTermsOrNoInteractionsLeaveTheIntercept) {
    struct Case {
        int max_terms, max_interactions;
        std::string console;
    };
    const std::string no_candidate = std::string(start_line) + "    1 terms in: largest h 0 with 1 1 0\n";
    const Case cases[] = {{1, 2, start_line}, {0, 2, start_line}, {-5, 2, start_line},
                          {8, 0, no_candidate}, {8, -3, no_candidate}};
    for (const Case& c : cases) {
        auto R = make_run(3, 40, planted_hinge, 0.05, 8);
        run_forward(*R, c.max_terms, c.max_interactions);
        EXPECT_EQ(R->L, 1);
        EXPECT_EQ(R->console, c.console) << c.max_terms << " " << c.max_interactions;
    }
}

TEST(ForwardStep, OneInteractionKeepsTheModelAdditive) {
    auto R = make_run(4, 150, [](const std::vector<double>& x) { return x[1] * x[2] + std::max(0.0, x[3] - 0.5); },
                      0.05, 9);
    run_forward(*R, 9, 1);
    EXPECT_GT(R->L, 3);
    for (int l = 2; l <= R->L; ++l) EXPECT_EQ(factor_count(R->terms.term_descriptors[static_cast<std::size_t>(l)]), 1);
    run_forward(*R, 9, 2);
    bool product = false;
    for (int l = 2; l <= R->L; ++l) product = product || factor_count(R->terms.term_descriptors[static_cast<std::size_t>(l)]) == 2;
    EXPECT_TRUE(product);
}

TEST(ForwardStep, EqualGainsGoToTheFirstInScanOrder) {
    // x2 = 2 x1: every candidate on x2 has mathematically the gain of the one on x1.
    auto R = make_run(3, 120, planted_hinge, 0.05, 10);
    for (int g = 1; g <= R->data.total_obs; ++g) R->data.columns[2][g] = 2.0 * R->data.columns[1][g];
    R->orderings = make_orderings(R->data);
    run_forward(*R, 3, 2);
    EXPECT_NE(R->console.find("    1 terms in: largest h "), std::string::npos);
    EXPECT_NE(R->console.find(" with 1 1 "), std::string::npos) << R->console;
}

// The candidates of a pass are shared out among the workers; the model, every printed number
// and every basis column must be those of one worker, to the bit, whatever their number (more
// workers than a pass has groups of candidates included).
// Subjects of several observations, and of one each (whitened by scales; from four workers on
// the walks evaluate their parents from the data in sorted order and read the lanes' q side by
// side by row): every worker count gives every bit of the one-worker model, knots included.
TEST(ForwardStep, TheModelDoesNotDependOnTheWorkerCount) {
    auto rich = [](const std::vector<double>& x) {
        return 1.0 + 2.0 * std::max(0.0, x[1] - 0.4) - 3.0 * x[2] * std::max(0.0, x[3] - 0.5) + x[4] * x[5];
    };
    for (const bool single : {false, true}) {
    std::unique_ptr<::Run> reference;
    for (const int workers : test_support::worker_counts) {
        SCOPED_TRACE(std::string(single ? "one observation each, " : "") + "workers " + std::to_string(workers));
        auto R = make_run(6, single ? 900 : 300, rich, 0.1, 21, !single, single);
        run_forward(*R, 17, 2, {}, workers);
        if (!reference) {
            ASSERT_GE(R->L, 10) << R->console;
            reference = std::move(R);
            continue;
        }
        EXPECT_EQ(R->console, reference->console);
        ASSERT_EQ(R->L, reference->L);
        EXPECT_EQ(R->rss, reference->rss);
        ASSERT_EQ(R->last_scores.size(), reference->last_scores.size());
        int scores_differing = 0;
        for (std::size_t k = 0; k < R->last_scores.size(); ++k) {
            const CandidateScore& a = R->last_scores[k];
            const CandidateScore& b = reference->last_scores[k];
            scores_differing += a.scored != b.scored || a.total != b.total || a.knot != b.knot || a.code != b.code;
        }
        EXPECT_EQ(scores_differing, 0) << "candidates of the last pass";
        for (int l = 1; l <= R->L; ++l) {
            const std::size_t k = static_cast<std::size_t>(l);
            EXPECT_EQ(R->terms.term_descriptors[k], reference->terms.term_descriptors[k]) << "term " << l;
            const int N = R->data.total_obs;
            int differing = 0;
            for (int g = 1; g <= N; ++g)
                differing += R->terms.basis_columns[k][g] != reference->terms.basis_columns[k][g] ? 1 : 0;
            EXPECT_EQ(differing, 0) << "basis column " << l;
        }
    }
    }
}

TEST(ForwardStep, ForcedTermsComeFirstWithoutAGainTest) {
    auto R = make_run(6, 60, planted_hinge, 0.05, 11);
    run_forward(*R, 10, 2, {3, 5});
    const std::regex forced(
        "\\.+forward step started \\.+\n"
        "    1 terms in:                 the current RSS [-+.e0-9]+\n"
        "    2 terms in:                 the current RSS [-+.e0-9]+\n"
        "    3 terms in: largest h [^]*");
    EXPECT_TRUE(std::regex_match(R->console, forced)) << R->console;
    EXPECT_EQ(factor_count(R->terms.term_descriptors[2]), 1);
    EXPECT_EQ(term_factor(R->terms.term_descriptors[2], 1).variable, 3);
    EXPECT_EQ(term_factor(R->terms.term_descriptors[2], 1).kind, FactorKind::linear);
    EXPECT_EQ(term_factor(R->terms.term_descriptors[3], 1).variable, 5);
    EXPECT_GE(R->L, 4);
}

// A predictor forced twice would give a second linear column with no part outside the basis
// (add_new_terms' "cannot add linear term"); it is refused before any term is added.
TEST(ForwardStep, ForcingOnePredictorTwiceRaisesAnErrorBeforeAnyTerm) {
    auto R = make_run(3, 30, planted_hinge, 0.05, 12);
    R->terms = start_basis(R->data, R->W, 10, R->response, R->rss);
    const FitOptions options = forward_options(10, 2, {2, 2});
    ForwardWorkspace work = alloc_forward_workspace(R->data, options.max_terms, options.worker_threads);
    TextSink progress;
    test_support::expect_error_line(test_support::error_from([&] {
                                        forward_step(R->data, options, R->response, R->W, R->Sinv, R->orderings, work,
                                                     R->rss, R->terms, progress);
                                    }),
                                    "forced predictor 2 is given twice");
    EXPECT_EQ(progress.text(), start_line);
}

// A constant response is fitted by the constant alone: no search pass, whatever the value (in
// exact arithmetic every gain is 0; the whitened residual holds rounding noise only), and
// forced terms are still added.
TEST(ForwardStep, AConstantResponseRunsNoSearchPass) {
    for (const double value : {2.5, 0.1, -1e6}) {
        SCOPED_TRACE(value);
        auto R = make_run(3, 150, [value](const std::vector<double>&) { return value; }, 0.0, 5, true);
        run_forward(*R, 21, 2);
        EXPECT_EQ(R->L, 1);
        EXPECT_TRUE(R->stop == ForwardStop::gain_too_small);
        EXPECT_EQ(R->console, start_line);
        auto F = make_run(3, 150, [value](const std::vector<double>&) { return value; }, 0.0, 5, true);
        run_forward(*F, 21, 2, {2});
        EXPECT_EQ(F->L, 2);
        EXPECT_EQ(term_factor(F->terms.term_descriptors[2], 1).variable, 2);
    }
    // One value apart: the search runs.
    auto R = make_run(3, 150, [](const std::vector<double>&) { return 2.5; }, 0.0, 5, true);
    R->data.columns[4][7] = 2.75;
    run_forward(*R, 21, 2);
    EXPECT_GT(R->L, 1);
}

TEST(ValidateForcedTerms, OutOfRangeInputRaisesOneLine) {
    struct Case {
        std::vector<int> forced;
        int p, max_terms, max_interactions;
        const char* message;
    };
    const Case cases[] = {
        {{0}, 4, 10, 2, "forced predictor 0 is not a predictor number between 1 and 4"},
        {{2, 5}, 4, 10, 2, "forced predictor 5 is not a predictor number between 1 and 4"},
        {{-1}, 4, 10, 2, "forced predictor -1 is not a predictor number between 1 and 4"},
        {{1, 2, 3}, 4, 3, 2, "too many forced terms: 3 with a maximal number of terms of 3 (at most 2)"},
        {{1}, 4, 1, 2, "too many forced terms: 1 with a maximal number of terms of 1 (at most 0)"},
        {{1}, 4, 10, 0, "forced terms need a maximal number of interactions of at least 1, not 0"},
        {{3, 1, 3}, 4, 10, 2, "forced predictor 3 is given twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        test_support::expect_error_line(
            test_support::error_from([&] { validate_forced_terms(c.forced, c.p, c.max_terms, c.max_interactions); }),
            c.message);
    }
    validate_forced_terms({4, 1}, 4, 3, 1);  // returns
    validate_forced_terms({}, 4, 0, 0);
}

// Why the step stopped, on planted cases: it reached max_terms (a pass started below the limit
// may end one above it), or a pass found no candidate worth adding, its "largest h" line then
// the last line written.
TEST(ForwardStep, ReportsWhyItStopped) {
    MethodConstants demanding;  // a candidate would have to remove more than the whole RSS
    demanding.linear_gain_share = 1.5;
    demanding.hinge_gain_share = 1.5;
    struct Case {
        const char* what;
        int max_terms, max_interactions;
        MethodConstants constants;
        int terms;
        ForwardStop stop;
    };
    const Case cases[] = {
        {"the hinge pair fills max_terms 3", 3, 2, {}, 3, ForwardStop::max_terms_reached},
        {"the hinge pair started at 1 of max_terms 2", 2, 2, {}, 3, ForwardStop::max_terms_reached},
        {"max_terms 1: no pass", 1, 2, {}, 1, ForwardStop::max_terms_reached},
        {"no candidate gains the whole RSS", 20, 2, demanding, 1, ForwardStop::gain_too_small},
        {"no interactions: no candidate at all", 20, 0, {}, 1, ForwardStop::gain_too_small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto R = make_run(3, 150, planted_hinge, 0.05, 5);
        FitOptions options = forward_options(c.max_terms, c.max_interactions);
        options.constants = c.constants;
        run_forward_with(*R, options);
        EXPECT_EQ(R->L, c.terms);
        EXPECT_TRUE(R->stop == c.stop);
        const std::size_t last_line = R->console.rfind('\n', R->console.size() - 2) + 1;
        const std::string last = R->console.substr(last_line);
        if (c.stop == ForwardStop::gain_too_small)
            EXPECT_EQ(last.rfind("    1 terms in: largest h ", 0), 0u) << R->console;
        else
            EXPECT_EQ(last.find("largest h"), std::string::npos) << R->console;
    }
    // Left to the default rules, the planted hinge with a little noise stops by itself well
    // below a generous limit: after the last term added a pass whose best candidate gains less
    // than the rules ask.
    auto R = make_run(3, 150, planted_hinge, 0.05, 5);
    run_forward(*R, 40, 1);
    EXPECT_TRUE(R->stop == ForwardStop::gain_too_small);
    EXPECT_LT(R->L, 40);
    const std::size_t last_line = R->console.rfind('\n', R->console.size() - 2) + 1;
    EXPECT_EQ(R->console.substr(last_line).rfind("    " + fmt_int(R->L) + " terms in: largest h ", 0), 0u) << R->console;
}

TEST(SearchPassRules, LinearAcceptanceAndStepCodes) {
    const double rss = 3.7;
    // H at exactly 0.005 RSS counts; nu^2 must exceed 0.015 F tau; nu must be positive.
    const MethodConstants constants;
    EXPECT_EQ(accepted_linear_gain(0.005 * rss, 1.0, 1.0, 1.0, rss, constants), 0.005 * rss);
    EXPECT_EQ(accepted_linear_gain(std::nextafter(0.005 * rss, 0.0), 1.0, 1.0, 1.0, rss, constants), 0.0);
    // nu^2 exactly at 0.015 F tau (F = 2) is rejected; the next larger nu is accepted.
    const double nu = 0.5;
    double tau = nu * nu / 0.03;
    for (int k = 0; k < 8 && 0.015 * 2.0 * tau != nu * nu; ++k) tau = std::nextafter(tau, 0.015 * 2.0 * tau < nu * nu ? 1e9 : 0.0);
    ASSERT_EQ(0.015 * 2.0 * tau, nu * nu);
    EXPECT_EQ(accepted_linear_gain(1.0, nu, tau, 2.0, rss, constants), 0.0);
    EXPECT_EQ(accepted_linear_gain(1.0, std::nextafter(nu, 1.0), tau, 2.0, rss, constants), 1.0);
    EXPECT_EQ(accepted_linear_gain(1.0, 0.5, 1.0, 2.0, rss, constants), 1.0);
    EXPECT_EQ(accepted_linear_gain(1.0, 0.0, 0.0, 1.0, rss, constants), 0.0);
    struct Case {
        double H, total;
        int code;
    };
    const double H = 0.4;
    const Case cases[] = {
        {0.0, 0.0, 0},
        {0.0, 0.01 * rss, 0},
        {0.0, std::nextafter(0.01 * rss, 1.0), 2},
        {H, H + 0.01 * rss, 1},
        {H, std::nextafter(H + 0.01 * rss, 1.0), 3},
        {H, H, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(step_code_for(c.H, c.total, rss, constants), c.code) << c.H << " " << c.total;
}

// The collinearity share among the fit's constants bounds the knots as it bounds the linear
// terms. Under each share of the table the one pass of a forward step (max_terms 2) scores every
// candidate of the intercept as a direct computation under that share does: its linear gain H,
// accepted or not, plus the best knot's gain beyond it, at a knot that scores that gain
// directly; and a larger share than the method's moves some knot.
TEST(SearchPassRules, TheKnotsFollowTheCollinearityShareOfTheConstants) {
    auto R = make_run(4, 60, planted_hinge, 0.05, 7, true);
    const DataSet& d = R->data;
    const int N = d.total_obs, p = d.predictor_count;
    // The pass's residual and basis: the intercept's.
    SubjectVectors response;
    double rss = 0.0;
    const TermTables start = start_basis(d, R->W, 2, response, rss);
    const Column r = to_column(response);
    const Column q1 = to_column(start.basis_columns[1], N);
    std::vector<double> knots_of_the_method;
    for (const double share : {MethodConstants{}.collinearity_share, 0.2, 0.5}) {
        FitOptions options = forward_options(2, 2);
        options.constants.collinearity_share = share;
        run_forward_with(*R, options);
        ASSERT_EQ(R->last_scores.size(), static_cast<std::size_t>(p));
        int moved = 0;
        for (int v = 1; v <= p; ++v) {
            const CandidateScore& score = R->last_scores[static_cast<std::size_t>(v - 1)];
            ASSERT_TRUE(score.scored);
            Column x(static_cast<std::size_t>(N));
            for (int g = 1; g <= N; ++g) x[static_cast<std::size_t>(g - 1)] = d.columns[v][g];
            const Column b(static_cast<std::size_t>(N), 1.0);
            const Column wx = whiten(d, R->W, x);
            Column e = orthogonal_part(wx, {q1});
            const double nu = std::sqrt(dotc(e, e)), tau = dotc(wx, wx);
            const double H = accepted_linear_gain(nu > 0.0 ? dotc(r, e) * dotc(r, e) / (nu * nu) : 0.0, nu, tau, 1.0,
                                                  rss, options.constants);
            Column rest = r;
            std::vector<Column> basis{q1};
            if (H > 0.0) {
                for (double& value : e) value /= nu;
                const double along = dotc(r, e);
                for (std::size_t g = 0; g < rest.size(); ++g) rest[g] -= along * e[g];
                basis.push_back(e);
            }
            const KnotRules rules = knot_rules(options.constants);
            const KnotChoice spline = direct_knot_search(d, R->W, b, x, rest, basis, 1.0, rules);
            EXPECT_LE(relative_gap(score.total, H + spline.gain, 1e-6 * rss), 1e-8) << "share " << share << " predictor " << v;
            EXPECT_LE(relative_gap(direct_gain_at(d, R->W, b, x, rest, basis, 1.0, rules, score.knot), spline.gain,
                                   1e-6 * rss),
                      1e-8)
                << "share " << share << " predictor " << v << " knot " << score.knot << " direct " << spline.knot;
            if (share == MethodConstants{}.collinearity_share)
                knots_of_the_method.push_back(score.knot);
            else
                moved += score.knot != knots_of_the_method[static_cast<std::size_t>(v - 1)] ? 1 : 0;
        }
        if (share > MethodConstants{}.collinearity_share) {
            EXPECT_GT(moved, 0) << "share " << share;
        }
    }
}

TEST(SearchPassRules, Eligibility) {
    const BasisTerm intercept = make_basis_term({});
    const BasisTerm one = make_basis_term({{2, FactorKind::linear}});
    const BasisTerm two = make_basis_term({{2, FactorKind::linear}, {4, FactorKind::truncated, 0.5}});
    struct Case {
        const BasisTerm* parent;
        int v, max_interactions;
        bool eligible;
    };
    const Case cases[] = {
        {&intercept, 1, 0, false}, {&intercept, 1, 1, true},  {&one, 1, 1, false}, {&one, 1, 2, true},
        {&one, 2, 2, false},       {&two, 3, 2, false},       {&two, 3, 3, true},  {&two, 4, 3, false},
        {&intercept, 3, -2, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_eligible(c.v, *c.parent, c.max_interactions), c.eligible)
            << factor_count(*c.parent) << " " << c.v << " " << c.max_interactions;
}

TEST(SpreadToSubjects, FollowsTheRowMap) {
    DataSet d = make_dataset({2, 1, 3}, 1);
    double column[7] = {0, 10, 11, 12, 13, 14, 15};
    SubjectVectors values = alloc_subject_vectors(3, d.subjects.obs_count);
    spread_to_subjects(column, values);
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= d.subjects.obs_count[i]; ++j) EXPECT_EQ(values[i][j], column[d.subjects.row_map[i][j]]);
}

}  // namespace
