// The likelihood shared among worker threads: for any number of workers the value is the same
// double, an infeasible point is infeasible, a fatal start writes the same lines and exits with
// 255, and svdcmp's warnings from the workers appear in subject order, as the plain loop on one
// thread writes them. The studies are large enough (a few thousand observations) for the shared
// evaluation to be used.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "covariance/estimation.h"
#include "covariance_test_support.h"
#include "driver/console.h"
#include "support/console_capture.h"
#include "support/dataset_builder.h"
#include "support/scratch.h"

namespace {

using namespace covariance_test;
using test_support::ConsoleCapture;

const double inf = std::numeric_limits<double>::infinity();
const double nan_value = std::numeric_limits<double>::quiet_NaN();
const int worker_counts[] = {1, 2, 3, 7};

struct Study {
    std::vector<std::vector<double>> times;
    std::vector<std::vector<double>> residuals;
};

// subjects of 1 to 10 observations. irregular: times drawn in (0, 10), increasing, so that hardly
// any two subjects share their times; otherwise the first n points of a grid of 10 (most
// subjects then share their Sigma_i with an earlier one). Residuals drawn around the model.
Study random_study(std::uint64_t seed, int subjects, bool irregular) {
    Generator random(seed);
    Study study;
    for (int i = 0; i < subjects; ++i) {
        const int n = 1 + static_cast<int>(random.uniform() * 10.0);
        std::vector<double> t, r;
        double time = 0.0;
        const double effect = random.normal();
        for (int j = 0; j < n; ++j) {
            time = irregular ? time + random.uniform(0.01, 10.0 / n) : static_cast<double>(j);
            t.push_back(time);
            r.push_back(effect + 0.3 * std::sqrt(time) * random.normal() + random.normal());
        }
        study.times.push_back(t);
        study.residuals.push_back(r);
    }
    return study;
}

// Subject i (zero-based) observed at the given times instead, with residuals 0.1, 0.2, ...
void replace_subject(Study& study, std::size_t i, std::vector<double> times) {
    study.residuals[i].clear();
    for (std::size_t j = 0; j < times.size(); ++j) study.residuals[i].push_back(0.1 * static_cast<double>(j + 1));
    study.times[i] = std::move(times);
}

int observations(const Study& study) {
    int N = 0;
    for (const auto& t : study.times) N += static_cast<int>(t.size());
    return N;
}

struct Evaluation {
    double value;
    std::string console;
};

// neg_likelihood_for_sigma at x with the given worker count, and its console text.
Evaluation evaluate(const Study& study, CovarianceTermFlags flags, const OneBasedVector& x, int workers) {
    auto data = make_dataset(study.times);
    test_support::SettingsChoice choice;
    choice.flags = flags;
    choice.worker_threads = workers;
    test_support::install_settings(*data, choice);
    EstimationWork work = work_for(*data);
    const SubjectVectors r = vectors_from(*data, study.residuals);
    CovarianceParams record = params_of(0, 0, 0, 0);
    ConsoleCapture capture;
    const double value = neg_likelihood_for_sigma(x, record, data->max_obs, *data, r, work);
    return {value, capture.text()};
}

OneBasedVector point(std::vector<double> entries) {
    OneBasedVector x(static_cast<int>(entries.size()));
    for (std::size_t k = 0; k < entries.size(); ++k) x[static_cast<int>(k) + 1] = entries[k];
    return x;
}

// The likelihood summed directly (Cholesky factors), for a check that does not rest on the
// decomposition at all.
double direct_likelihood(const Study& study, const CovarianceParams& p, CovarianceTermFlags flags) {
    double total = 0.0;
    for (std::size_t i = 0; i < study.times.size(); ++i) {
        const Matrix l = cholesky(direct_covariance(study.times[i], p, flags));
        total += log_determinant(l);
        for (double z : forward_solve(l, study.residuals[i])) total += z * z;
    }
    return total;
}

struct PointCase {
    const char* name;
    CovarianceTermFlags flags;
    std::vector<double> x;
    bool feasible;
};

void expect_same_for_every_worker_count(const Study& study, const std::vector<PointCase>& cases) {
    ASSERT_GE(observations(study), 4000);
    for (const PointCase& c : cases) {
        SCOPED_TRACE(c.name);
        const OneBasedVector x = point(c.x);
        const Evaluation one = evaluate(study, c.flags, x, 1);
        if (c.feasible) {
            ASSERT_TRUE(std::isfinite(one.value));
            CovarianceParams p = params_of(0, 0, 0, 0);
            int k = 1;
            p.sigma2 = x[k] * x[k];
            double* consts[3] = {&p.const1, &p.const2, &p.const3};
            const int use[3] = {c.flags.use_const1, c.flags.use_const2, c.flags.use_const3};
            for (int term = 0; term < 3; ++term)
                if (use[term]) {
                    ++k;
                    *consts[term] = x[k] * x[k];
                }
            const double direct = direct_likelihood(study, p, c.flags);
            EXPECT_NEAR(one.value, direct, 1e-9 * std::fabs(direct));
        } else {
            EXPECT_EQ(one.value, inf);
        }
        for (int workers : worker_counts) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const Evaluation shared = evaluate(study, c.flags, x, workers);
            EXPECT_EQ(shared.value, one.value);
            EXPECT_EQ(shared.console, one.console);
        }
    }
}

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
    for (int workers : {2, 3, 7}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const Evaluation shared = evaluate(study, flags_of(1, 1, 0), x, workers);
        EXPECT_EQ(shared.value, inf);
        EXPECT_EQ(shared.console, one.console);
    }
}

// estimate_sigmas at a start where subject `bad` (not the first) is improper: its warnings, if
// any, then the report of the failing entry, after the opening lines; exit status 255. The child
// writes its standard output to `file` as well as to standard error for the regex.
struct TeeBuffer : std::streambuf {
    std::streambuf* a;
    std::streambuf* b;
    TeeBuffer(std::streambuf* first, std::streambuf* second) : a(first), b(second) {}
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        a->sputc(static_cast<char>(c));
        b->sputc(static_cast<char>(c));
        return c;
    }
    int sync() override { return (a->pubsync() == 0 && b->pubsync() == 0) ? 0 : -1; }
};

void start_estimation(const Study& study, CovarianceTermFlags flags, CovarianceParams params, int workers,
                      const std::string& file) {
    auto data = make_dataset(study.times);
    test_support::SettingsChoice choice;
    choice.flags = flags;
    choice.worker_threads = workers;
    test_support::install_settings(*data, choice);
    EstimationWork work = work_for(*data);
    const SubjectVectors r = vectors_from(*data, study.residuals);
    static std::ofstream copy;
    copy.open(file);
    static TeeBuffer tee(copy.rdbuf(), std::cerr.rdbuf());
    static std::ostream out(&tee);
    set_console_streams(&out, nullptr, nullptr);
    estimate_sigmas(params, data->max_obs, *data, r, work);
}

struct FatalCase {
    const char* name;
    Study study;
    const char* regex;
};

TEST(SharedLikelihoodDeathTest, FatalStartWritesTheSameLinesForOneAndThreeWorkers) {
    Study indefinite = random_study(16, 1000, true);
    replace_subject(indefinite, 517, {-5, -4, -3});
    replace_subject(indefinite, 800, {-2});
    Study single = random_study(17, 1000, true);
    replace_subject(single, 333, {-2});  // a one-observation subject: U V' = -1, delta exactly 2
    replace_subject(single, 900, {-5, -4, -3});
    Study not_a_number = random_study(18, 1000, true);
    replace_subject(not_a_number, 250, {1, nan_value, 3});
    replace_subject(not_a_number, 600, {nan_value, 2});
    const std::string opening = "^\\.+estimating the sigmas \\.+\n    begins with [0-9.e+ -]+\n";
    const std::string report = "Inverse nearly singular matrix: neg_likelihood_for_sigma\ndelta: ";
    const std::vector<FatalCase> cases = {
        {"indefinite subject", indefinite, "delta: [-0-9.e+]+\n$"},
        {"one-observation subject", single, "delta: 2\n$"},
        {"time not a number", not_a_number, "(Warning: reached 30 iterations in svdcmp\n)+Inverse"},
    };
    const CovarianceTermFlags flags = flags_of(1, 1, 0);
    const CovarianceParams start = params_of(0.8, 0.6, 2.0, 0);
    test_support::ScratchDir dir("orven-shared-likelihood");
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string texts[2];
        const int counts[2] = {1, 3};
        for (int k = 0; k < 2; ++k) {
            const std::string file = (dir / ("out" + std::to_string(k) + ".txt")).string();
            EXPECT_EXIT(start_estimation(c.study, flags, start, counts[k], file), ::testing::ExitedWithCode(255),
                        opening + "(Warning: reached 30 iterations in svdcmp\n)*" + report + "[-0-9.a-z+]+\n$");
            EXPECT_EXIT(start_estimation(c.study, flags, start, counts[k], file), ::testing::ExitedWithCode(255),
                        c.regex);
            texts[k] = test_support::read_file(file);
        }
        EXPECT_FALSE(texts[0].empty());
        EXPECT_EQ(texts[1], texts[0]);
        // One report only: nothing of the later improper subject.
        EXPECT_EQ(texts[0].find(report), texts[0].rfind(report));
    }
}

// The capture itself: text written on a capturing thread lands in its sink, not on the console,
// and other threads write as usual.
TEST(ConsoleCapture, CapturesOnlyTheCallingThread) {
    ConsoleCapture console;
    std::string sink;
    set_console_capture(&sink);
    console_out("captured ");
    console_out("line\n");
    std::thread other([] { console_out("written\n"); });
    other.join();
    set_console_capture(nullptr);
    console_out("after\n");
    EXPECT_EQ(sink, "captured line\n");
    EXPECT_EQ(console.text(), "written\nafter\n");
}

}  // namespace
