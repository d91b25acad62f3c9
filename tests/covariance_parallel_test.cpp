// Work on the subjects shared among worker threads: for any number of workers the likelihood is
// the same double, an infeasible point is infeasible, a fatal start writes the same progress and
// raises the same error, and svdcmp's warnings from the workers appear in subject order, as the
// plain loop on one thread writes them, in the caller's sink and nowhere else. The same holds for
// the whitening matrices and the moment estimates (bit for bit, with the same warnings and the
// same first error), and the subjects' shared times are checked against a direct search. The
// studies are large enough for the shared passes to be used.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "covariance/estimation.h"
#include "covariance/whitening.h"
#include "covariance_parallel_support.h"
#include "covariance_test_support.h"
#include "support/bits.h"
#include "support/console_capture.h"
#include "support/error_lines.h"
#include "support/errors.h"
#include "support/progress.h"
#include "support/worker_counts.h"

namespace {

using namespace covariance_test;
using test_support::bits_of;
using test_support::same_bits;

TEST(SharedLikelihood, IrregularTimesGiveTheSameDoubleForEveryWorkerCount) {
    const Study study = random_study(11, 1000, true);
    expect_same_for_every_worker_count(
        study, {
                   {"intercept and sqrt-time terms", flags_of(1, 1, 0), {0.9, 0.8, 0.35}, true},
                   {"all three terms", flags_of(1, 1, 1), {1.1, 0.6, 0.2, 0.05}, true},
                   {"no terms", flags_of(0, 0, 0), {1.3}, true},
                   {"time term only, tiny sigma", flags_of(0, 0, 1), {1e-3, 0.4}, true},
                   // sigma2 = 0: every Sigma_i of two or more observations is J (rank 1).
                   {"zero sigma2", flags_of(1, 0, 0), {0.0, 1.0}, false},
               });
}

TEST(SharedLikelihood, SharedGridTimesGiveTheSameDoubleForEveryWorkerCount) {
    const Study study = random_study(12, 900, false);
    expect_same_for_every_worker_count(study, {
                                                  {"intercept and sqrt-time terms", flags_of(1, 1, 0), {0.9, 0.8, 0.35}, true},
                                                  {"all three terms", flags_of(1, 1, 1), {1.1, 0.6, 0.2, 0.05}, true},
                                                  {"zero sigma2", flags_of(1, 0, 0), {0.0, 1.0}, false},
                                              });
}

// Every subject observed once, at times that differ: without the sqrt-time and time terms all
// of them have one variance and reuse the first subject's; with either term each has its own.
TEST(SharedLikelihood, SingleObservationsGiveTheDirectValueForEveryWorkerCount) {
    const Study study = single_observation_study(14, 5000);
    expect_same_for_every_worker_count(study, {
                                                  {"no terms", flags_of(0, 0, 0), {1.3}, true},
                                                  {"intercept term", flags_of(1, 0, 0), {0.7, 0.9}, true},
                                                  {"sqrt-time term", flags_of(0, 1, 0), {0.7, 0.5}, true},
                                                  {"time term", flags_of(0, 0, 1), {0.7, 0.2}, true},
                                                  {"zero variance", flags_of(0, 0, 0), {0.0}, false},
                                              });
}

// Subjects in the middle whose covariance cannot be used: negative times with the sqrt-time term
// (an indefinite Sigma_i, failing the U V' test), a residual that is not a number (the total is
// not a number), and, later in the study, the first kind again. Every worker count finds the
// point infeasible.
TEST(SharedLikelihood, ImproperSubjectsInTheMiddleAreInfeasibleForEveryWorkerCount) {
    Study indefinite = random_study(13, 1000, true);
    replace_subject(indefinite, 517, {-5, -4, -3});
    replace_subject(indefinite, 800, {-2});
    Study not_a_number = random_study(14, 1000, true);
    not_a_number.residuals[611][0] = nan_value;
    for (const Study* study : {&indefinite, &not_a_number}) {
        expect_same_for_every_worker_count(
            *study, {
                        {"intercept and sqrt-time terms", flags_of(1, 1, 0), {0.9, 0.8, 1.5}, false},
                        {"all three terms", flags_of(1, 1, 1), {1.1, 0.6, 1.2, 0.05}, false},
                    });
    }
}

// A time that is not a number makes svdcmp of that subject run out of sweeps ("Warning: reached
// 30 iterations in svdcmp") before its U V' test fails. Only the first such subject is reached
// by the plain loop: its warnings, and no others, are written, whatever the worker count.
TEST(SharedLikelihood, WarningsOfWorkersAreWrittenOnlyAsThePlainLoopWritesThem) {
    Study study = random_study(15, 1000, true);
    replace_subject(study, 400, {1, 2, nan_value, 4});
    replace_subject(study, 700, {nan_value, 3, 5, 6, 7});
    const OneBasedVector x = point({0.9, 0.8, 0.35});
    const Evaluation one = evaluate(study, flags_of(1, 1, 0), x, 1);
    EXPECT_EQ(one.value, inf);
    const std::string warning = "Warning: reached 30 iterations in svdcmp\n";
    ASSERT_FALSE(one.console.empty());
    ASSERT_EQ(one.console.size() % warning.size(), 0u);
    for (std::size_t at = 0; at < one.console.size(); at += warning.size())
        EXPECT_EQ(one.console.substr(at, warning.size()), warning);
    // The first subject alone: the same text.
    Study first_only = study;
    replace_subject(first_only, 700, {3, 4, 5, 6, 7});
    EXPECT_EQ(evaluate(first_only, flags_of(1, 1, 0), x, 1).console, one.console);
    for (const int workers : test_support::shared_worker_counts) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const Evaluation shared = evaluate(study, flags_of(1, 1, 0), x, workers);
        EXPECT_EQ(shared.value, inf);
        EXPECT_EQ(shared.console, one.console);
    }
}

// estimate_sigmas at a start where one subject (not the first) is improper: the opening lines and
// that subject's warnings, if any, in the sink, then an error reporting the failing entry.
struct FatalStart {
    std::string progress;
    std::optional<OrvenError> error;
};

FatalStart start_estimation(const Study& study, CovarianceTermFlags flags, CovarianceParams params, int workers) {
    auto data = make_dataset(study.times);
    EstimationWork work = work_for(*data);
    const SubjectVectors r = vectors_from(*data, study.residuals);
    TextSink progress;
    auto error = test_support::error_from(
        [&] { estimate_sigmas(params, flags, data->max_obs, *data, r, work, workers, progress); });
    return {progress.text(), std::move(error)};
}

struct FatalCase {
    const char* name;
    Study study;
    const char* delta;  // the error's second line, or nullptr: any "delta: <number>"
    bool warnings;      // svdcmp's warnings come before the error
};

TEST(SharedLikelihood, FatalStartWritesAndRaisesTheSameForOneAndThreeWorkers) {
    Study indefinite = random_study(16, 1000, true);
    replace_subject(indefinite, 517, {-5, -4, -3});
    replace_subject(indefinite, 800, {-2});
    Study single = random_study(17, 1000, true);
    replace_subject(single, 333, {-2});  // a one-observation subject: U V' = -1, delta exactly 2
    replace_subject(single, 900, {-5, -4, -3});
    Study not_a_number = random_study(18, 1000, true);
    replace_subject(not_a_number, 250, {1, nan_value, 3});
    replace_subject(not_a_number, 600, {nan_value, 2});
    const std::string report = "Inverse nearly singular matrix: neg_likelihood_for_sigma";
    const std::vector<FatalCase> cases = {
        {"indefinite subject", indefinite, nullptr, false},
        {"one-observation subject", single, "delta: 2", false},
        {"time not a number", not_a_number, nullptr, true},
    };
    const CovarianceTermFlags flags = flags_of(1, 1, 0);
    const CovarianceParams start = params_of(0.8, 0.6, 2.0, 0);
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.name);
        FatalStart runs[2];
        const int counts[2] = {1, 3};
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE("workers " + std::to_string(counts[k]));
            runs[k] = start_estimation(c.study, flags, start, counts[k]);
            const FatalStart& run = runs[k];
            EXPECT_TRUE(is_opening_then_warnings(run.progress)) << run.progress;
            if (c.warnings) {
                EXPECT_NE(run.progress.find("Warning: reached 30 iterations in svdcmp\n"), std::string::npos);
            }
            // One report only, in the error: nothing of the later improper subject.
            EXPECT_EQ(run.progress.find(report), std::string::npos);
            ASSERT_TRUE(run.error.has_value());
            const std::vector<ErrorLine>& lines = run.error->lines();
            ASSERT_EQ(lines.size(), 2u) << run.error->message();
            EXPECT_EQ(lines[0].text, report);
            if (c.delta != nullptr) {
                EXPECT_EQ(lines[1].text, c.delta);
            } else {
                EXPECT_TRUE(is_delta_line(lines[1].text, c.warnings)) << lines[1].text;
            }
            for (const ErrorLine& line : lines) EXPECT_TRUE(line.stream == Stream::out);
        }
        EXPECT_FALSE(runs[0].progress.empty());
        EXPECT_EQ(runs[1].progress, runs[0].progress);
        ASSERT_TRUE(runs[0].error && runs[1].error);
        EXPECT_EQ(runs[1].error->message(), runs[0].error->message());
    }
}

// The workers' warnings reach the caller's sink only: nothing is written to the console, from
// the calling thread or any worker.
TEST(SharedLikelihood, WorkersWriteNothingToTheConsole) {
    Study study = random_study(15, 1000, true);
    replace_subject(study, 400, {1, 2, nan_value, 4});
    const OneBasedVector x = point({0.9, 0.8, 0.35});
    for (const int workers : test_support::worker_counts) {
        test_support::ConsoleCapture console;
        const Evaluation shared = evaluate(study, flags_of(1, 1, 0), x, workers);
        EXPECT_FALSE(shared.console.empty()) << workers;
        EXPECT_EQ(console.text(), "") << workers;
    }
}

// ---- the whitening matrices, the moment estimates and the shared times on large data

// Every entry 1..n_i x 1..n_i of every subject's matrix, subject after subject.
std::vector<double> entries_of(const SubjectMatrices& matrices, const DataSet& data) {
    std::vector<double> entries;
    for (int i = 1; i <= data.subjects.subject_count; ++i)
        for (int a = 1; a <= data.subjects.obs_count[i]; ++a)
            for (int b = 1; b <= data.subjects.obs_count[i]; ++b) entries.push_back(matrices[i][a][b]);
    return entries;
}

// The effects D Z_i' Sigma_i^-1 r_i of the direct algebra, three per subject (intercept,
// sqrt-time, time; 0 for a switched-off term), with Sigma_i^-1 r_i = W (W r_i) for the symmetric
// W = Sigma_i^(-1/2). A subject whose first and last times are equal gets r_i1 and no slopes.
std::vector<double> direct_effects(const Study& study, const CovarianceParams& p, CovarianceTermFlags flags) {
    std::vector<double> effects;
    for (std::size_t i = 0; i < study.times.size(); ++i) {
        const std::vector<double>& t = study.times[i];
        const std::vector<double>& r = study.residuals[i];
        if (t.front() == t.back()) {
            effects.insert(effects.end(), {r[0], 0.0, 0.0});
            continue;
        }
        const Matrix root = test_support::inverse_square_root(direct_covariance(t, p, flags));
        std::vector<double> wr(t.size(), 0.0), h(t.size(), 0.0);
        for (std::size_t a = 0; a < t.size(); ++a)
            for (std::size_t b = 0; b < t.size(); ++b) wr[a] += root[a][b] * r[b];
        for (std::size_t a = 0; a < t.size(); ++a)
            for (std::size_t b = 0; b < t.size(); ++b) h[a] += root[a][b] * wr[b];
        double u = 0.0, v1 = 0.0, v2 = 0.0;
        for (std::size_t j = 0; j < t.size(); ++j) {
            u += p.const1 * h[j];
            v1 += p.const2 * std::sqrt(t[j]) * h[j];
            v2 += p.const3 * t[j] * h[j];
        }
        effects.insert(effects.end(), {flags.use_const1 ? u : 0.0, flags.use_const2 ? v1 : 0.0, flags.use_const3 ? v2 : 0.0});
    }
    return effects;
}

// Sigma_i^(-1/2) of the direct algebra, every entry of every subject, subject after subject.
std::vector<double> direct_whitening(const Study& study, const CovarianceParams& p, CovarianceTermFlags flags) {
    std::vector<double> entries;
    for (const std::vector<double>& t : study.times) {
        const Matrix sigma = direct_covariance(t, p, flags);
        const Matrix root = test_support::inverse_square_root(sigma);
        for (const std::vector<double>& row : root) entries.insert(entries.end(), row.begin(), row.end());
    }
    return entries;
}

struct Whitened {
    std::vector<double> whitening, inverse;
    std::string console;
    std::optional<OrvenError> error;
};

Whitened whiten(const Study& study, CovarianceTermFlags flags, CovarianceParams params, int workers) {
    auto data = make_dataset(study.times);
    SubjectMatrices whitening(data->subjects.subject_count, data->subjects.obs_count);
    SubjectMatrices inverse(data->subjects.subject_count, data->subjects.obs_count);
    TextSink progress;
    Whitened out;
    out.error = test_support::error_from([&] { prepare_whitening(*data, flags, whitening, inverse, params, progress, workers); });
    out.whitening = entries_of(whitening, *data);
    out.inverse = entries_of(inverse, *data);
    out.console = progress.text();
    return out;
}

// prepare_whitening on large studies: for every worker count the matrices of one thread, bit
// for bit, and on one thread Sigma_i^-1 and Sigma_i^(-1/2) of the direct algebra; a study with
// failing subjects writes the same warnings and raises the same error (that of the first
// failing subject) for every worker count.
TEST(SharedWhitening, EveryWorkerCountGivesTheOneThreadMatricesWarningsAndError) {
    Study not_a_number = random_study(21, 4000, true);
    replace_subject(not_a_number, 1400, {1, 2, nan_value, 4});  // sweep warnings, then invMat's error
    replace_subject(not_a_number, 3100, {nan_value, 3, 5});
    Study negative_variance = random_study(22, 4000, true);
    replace_subject(negative_variance, 2222, {-10});  // sigma2 + t const2 < 0: a line naming subject 2223
    replace_subject(negative_variance, 3500, {1, nan_value});
    struct Case {
        const char* name;
        const Study* study;
        CovarianceTermFlags flags;
        CovarianceParams params;
        bool fails;
        const char* error_part = "";
    };
    const Study irregular = random_study(23, 4000, true);
    const Study grid = random_study(24, 4000, false);
    const std::vector<Case> cases = {
        {"irregular times", &irregular, flags_of(1, 1, 0), params_of(0.8, 0.6, 0.3, 0), false},
        {"grid times (most subjects share their times)", &grid, flags_of(1, 1, 1), params_of(1.1, 0.4, 0.2, 0.05), false},
        {"identity", &grid, flags_of(0, 0, 0), params_of(1.0, 0, 0, 0), false},
        {"a time that is not a number", &not_a_number, flags_of(1, 1, 0), params_of(0.8, 0.6, 0.3, 0), true,
         "Inverse nearly singular matrix: invMat"},
        {"a negative variance", &negative_variance, flags_of(1, 1, 0), params_of(0.8, 0.6, 1.0, 0), true,
         "the covariance of subject 2223 (one observation) is not positive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(observations(*c.study), 20000);
        const Whitened one = whiten(*c.study, c.flags, c.params, 1);
        ASSERT_EQ(one.error.has_value(), c.fails);
        if (!c.fails) {
            const std::vector<double> direct = direct_whitening(*c.study, c.params, c.flags);
            ASSERT_EQ(direct.size(), one.whitening.size());
            for (std::size_t at = 0; at < direct.size(); ++at)
                ASSERT_NEAR(one.whitening[at], direct[at], 1e-8 * (1.0 + std::fabs(direct[at]))) << at;
        } else {
            EXPECT_NE(one.error->message().find(c.error_part), std::string::npos) << one.error->message();
            if (c.study == &not_a_number) {
                EXPECT_NE(one.console.find("Warning: reached 30 iterations in svdcmp\n"), std::string::npos);
            }
        }
        for (const int workers : test_support::shared_worker_counts) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const Whitened shared = whiten(*c.study, c.flags, c.params, workers);
            EXPECT_EQ(shared.console, one.console);
            ASSERT_EQ(shared.error.has_value(), one.error.has_value());
            if (one.error) {
                EXPECT_EQ(shared.error->message(), one.error->message());
            } else {
                EXPECT_TRUE(same_bits(shared.whitening, one.whitening));
                EXPECT_TRUE(same_bits(shared.inverse, one.inverse));
            }
        }
    }
}

struct Moments {
    std::vector<double> values;  // the estimates, then every subject's effects, then the errors
    std::string console;
};

// lean: as for evaluate, and the shared times found by the caller and passed in.
Moments moments_of(const Study& study, CovarianceTermFlags flags, CovarianceParams params, int workers,
                   bool lean = false) {
    auto data = make_dataset(study.times);
    const int S = data->subjects.subject_count;
    EstimationWork work = lean ? alloc_estimation_work(data->subjects) : work_for(*data);
    std::vector<int> shared_times;
    if (lean) find_shared_times(data->time_column(), data->subjects, shared_times);
    const SubjectVectors r = vectors_from(*data, study.residuals);
    OneBasedVector intercepts(S);
    OneBasedMatrix slopes(2, S);
    SubjectVectors errors(S, data->subjects.obs_count);
    TextSink progress;
    const MomentEstimates estimates = moment_estimates(r, intercepts, slopes, errors, params, flags, data->max_obs,
                                                       data->total_obs, *data, work, progress, workers,
                                                       lean ? &shared_times : nullptr);
    Moments out;
    out.values = {estimates.sigma2, estimates.const1, estimates.const2, estimates.const3};
    for (int i = 1; i <= S; ++i) {
        out.values.push_back(intercepts[i]);
        out.values.push_back(slopes[1][i]);
        out.values.push_back(slopes[2][i]);
    }
    for (int g = 1; g <= data->total_obs; ++g) out.values.push_back(errors.global(g));
    out.console = progress.text();
    return out;
}

// moment_estimates on large studies: for every worker count the estimates, effects and errors of
// one thread, bit for bit, and the same warnings; on one thread the effects D Z_i' Sigma_i^-1 r_i
// of the direct algebra.
TEST(SharedMoments, EveryWorkerCountGivesTheOneThreadEstimatesAndWarnings) {
    Study not_a_number = random_study(31, 4000, true);
    replace_subject(not_a_number, 1300, {1, 2, nan_value, 4});
    replace_subject(not_a_number, 2900, {nan_value, 3, 5});
    const Study irregular = random_study(32, 4000, true);
    const Study grid = random_study(33, 4000, false);
    struct Case {
        const char* name;
        const Study* study;
        CovarianceTermFlags flags;
        CovarianceParams params;
        bool warnings;
    };
    const std::vector<Case> cases = {
        {"irregular times", &irregular, flags_of(1, 1, 0), params_of(0.8, 0.6, 0.3, 0), false},
        {"grid times", &grid, flags_of(1, 1, 1), params_of(1.1, 0.4, 0.2, 0.05), false},
        {"times that are not numbers", &not_a_number, flags_of(1, 1, 0), params_of(0.8, 0.6, 0.3, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(observations(*c.study), 20000);
        const Moments one = moments_of(*c.study, c.flags, c.params, 1);
        EXPECT_EQ(one.console.find("Warning: reached 30 iterations in svdcmp\n") != std::string::npos, c.warnings);
        if (!c.warnings) {
            const std::vector<double> direct = direct_effects(*c.study, c.params, c.flags);
            ASSERT_EQ(one.values.size(), 4 + direct.size() + static_cast<std::size_t>(observations(*c.study)));
            for (std::size_t k = 0; k < direct.size(); ++k)
                ASSERT_NEAR(one.values[4 + k], direct[k], 1e-9 * (1.0 + std::fabs(direct[k]))) << k;
        }
        for (const int workers : test_support::shared_worker_counts) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const Moments shared = moments_of(*c.study, c.flags, c.params, workers);
            EXPECT_TRUE(same_bits(shared.values, one.values));
            EXPECT_EQ(shared.console, one.console);
        }
    }
}

// Every subject observed once at times that differ, with one variance for all of them: without
// a time-dependent term the evaluation on one thread reads the first subject's inverse and
// logarithm once; with the time term at const3 = 0 (sigma2 + t (0 + 0 t) + const1 is the same
// double) every subject is its own source, and the evaluation is either the per-subject path of
// the workers (results kept by subject, then the sums) or the single-observation loop on one
// thread. All three give the same double, and so does the fit's work space without the
// subjects' matrices; a residual that is not a number makes each of them infeasible.
TEST(SharedLikelihood, OneVarianceForEverySubjectGivesTheDoubleOfThePerSubjectPath) {
    // Residuals of three sizes in turn, so that the order of the additions shows in the total.
    const Study study = single_observation_study(19, 5000, {1.0, 1e3, 1e-3});
    Study not_a_number = study;
    not_a_number.residuals[2718][0] = nan_value;
    struct Case {
        const char* name;
        CovarianceTermFlags flags;  // without a time-dependent term
        std::vector<double> x;
    };
    const std::vector<Case> cases = {
        {"no terms", flags_of(0, 0, 0), {1.3}},
        {"no terms, small variance", flags_of(0, 0, 0), {0.07}},
        {"intercept term", flags_of(1, 0, 0), {0.7, 0.9}},
        {"tiny variance", flags_of(0, 0, 0), {1e-100}},
        {"huge variance", flags_of(1, 0, 0), {1e150, 3e149}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> with_time = c.x;
        with_time.push_back(0.0);
        const CovarianceTermFlags time_flags = flags_of(c.flags.use_const1, 0, 1);
        const Evaluation one_source = evaluate(study, c.flags, point(c.x), 1);
        ASSERT_TRUE(std::isfinite(one_source.value));
        const Evaluation per_subject = evaluate(study, time_flags, point(with_time), 3);
        const Evaluation own_sources = evaluate(study, time_flags, point(with_time), 1);
        EXPECT_EQ(bits_of(per_subject.value), bits_of(one_source.value));
        EXPECT_EQ(bits_of(own_sources.value), bits_of(one_source.value));
        EXPECT_EQ(bits_of(evaluate(study, c.flags, point(c.x), 1, true).value), bits_of(one_source.value));
        EXPECT_EQ(bits_of(evaluate(study, time_flags, point(with_time), 3, true).value), bits_of(one_source.value));
        EXPECT_EQ(one_source.console, "");
        for (const int workers : test_support::worker_counts) {
            EXPECT_EQ(evaluate(not_a_number, c.flags, point(c.x), workers).value, inf) << workers;
            EXPECT_EQ(evaluate(not_a_number, time_flags, point(with_time), workers).value, inf) << workers;
        }
    }
}

// The fit's work space has no matrices for subjects of one observation: on data of single
// observations only, and of single and repeated ones mixed, every point (a variance that
// overflows to infinity or is not a number goes through the general 1 x 1 decomposition) gives
// the value and the text of the full work space, and so do the moment estimates with the shared
// times passed in.
TEST(SharedLikelihood, SingleSubjectsNeedNoMatricesOfTheirOwn) {
    const Study singles = single_observation_study(20, 3000);
    const Study mixed = random_study(21, 1000, true);
    const Study* studies[] = {&singles, &mixed};
    const std::vector<PointCase> points = {
        {"no terms", flags_of(0, 0, 0), {1.3}, true},
        {"intercept and sqrt-time terms", flags_of(1, 1, 0), {0.9, 0.8, 0.35}, true},
        {"infinite variance", flags_of(0, 0, 0), {1e200}, false},
        {"variance not a number", flags_of(1, 0, 1), {nan_value, 1.0, 0.2}, false},
        {"zero variance", flags_of(0, 0, 0), {0.0}, false},
    };
    for (const Study* study : studies) {
        for (const PointCase& c : points) {
            SCOPED_TRACE(c.name);
            for (const int workers : test_support::worker_counts) {
                SCOPED_TRACE("workers " + std::to_string(workers));
                const Evaluation full = evaluate(*study, c.flags, point(c.x), workers);
                const Evaluation lean = evaluate(*study, c.flags, point(c.x), workers, true);
                EXPECT_EQ(std::isfinite(full.value), c.feasible);
                EXPECT_EQ(bits_of(lean.value), bits_of(full.value));
                EXPECT_EQ(lean.console, full.console);
            }
        }
        const CovarianceParams params = params_of(0.8, 0.6, 0.3, 0.1);
        for (const CovarianceTermFlags flags : {flags_of(1, 1, 1), flags_of(1, 0, 0)}) {
            const Moments full = moments_of(*study, flags, params, 3);
            const Moments lean = moments_of(*study, flags, params, 3, true);
            EXPECT_TRUE(same_bits(lean.values, full.values));
            EXPECT_EQ(lean.console, full.console);
        }
    }
}

// find_shared_times against the direct search: source[i] is the first subject whose times equal
// subject i's, entry by entry with == (0 and -0 alike; a time that is not a number equals none).
TEST(SharedTimes, SourceIsTheFirstSubjectWithEqualTimes) {
    Study study = random_study(41, 3000, false);
    replace_subject(study, 10, {0.0, 1.0});
    replace_subject(study, 20, {-0.0, 1.0});
    replace_subject(study, 30, {nan_value, 1.0});
    replace_subject(study, 40, {nan_value, 1.0});
    replace_subject(study, 50, {});
    study.times.resize(2990);
    study.residuals.resize(2990);
    study.times.push_back({});  // two subjects without observations: the second shares the first's (no) times
    study.residuals.push_back({});
    for (int i = 0; i < 40; ++i) {
        study.times.push_back({1.5 + i % 4, 2.5 + i % 4});
        study.residuals.push_back({0.1, 0.2});
    }
    auto data = make_dataset(study.times);
    std::vector<int> source;
    find_shared_times(data->time_column(), data->subjects, source);
    const std::size_t S = study.times.size();
    ASSERT_EQ(source.size(), S + 1);
    for (std::size_t i = 1; i <= S; ++i) {
        std::size_t expected = i;
        for (std::size_t j = 1; j < i && expected == i; ++j) {
            const std::vector<double>& a = study.times[j - 1];
            const std::vector<double>& b = study.times[i - 1];
            bool same = a.size() == b.size();
            for (std::size_t k = 0; same && k < a.size(); ++k) same = a[k] == b[k];
            if (same) expected = j;
        }
        ASSERT_EQ(source[i], static_cast<int>(expected)) << "subject " << i;
    }
}

}  // namespace
