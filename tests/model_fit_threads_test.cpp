// A whole fit on data large enough for its set-up to be shared among worker threads (the
// predictors' sorts beside the per-subject arrays, the whitening and the packed matrices by
// blocks of subjects, the sorted records and their whitening scales as separate claims): for
// every worker count the fit's every number and progress line are those of one thread.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "model/fit.h"
#include "model_test_support.h"
#include "support/progress.h"
#include "support/scratch.h"
#include "support/worker_counts.h"

namespace {

using test_support::ScratchDir;

// 24,000 rows (above the rows and observations from which the set-up is shared, and over 4,096
// subjects): identifier, four predictors with many ties, time, response. With several per
// subject, subjects have 1 to 5 observations, most at one of a few time patterns (one Sigma_i
// shared by many) and the others at times of their own.
std::string generated_rows(bool several, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> size(1, 5), coarse(0, 40), pattern(0, 3);
    std::normal_distribution<double> noise(0.0, 0.3);
    const double patterns[4][5] = {{0, 1, 2, 3, 4}, {0.5, 1, 1.5, 2, 2.5}, {0, 2, 4, 6, 8}, {1, 1.25, 3, 3.5, 7}};
    std::string out;
    const int rows = 24000;
    for (int g = 0, subject = 1; g < rows; ++subject) {
        const int n = several ? std::min(size(rng), rows - g) : 1;
        const bool own_times = unit(rng) < 0.2;
        const int kind = pattern(rng);
        const double effect = several ? noise(rng) : 0.0;
        for (int j = 0; j < n; ++j, ++g) {
            const double x1 = std::round(unit(rng) * 1000.0) / 1000.0;
            const double x2 = 0.05 * coarse(rng);
            const double x3 = unit(rng);
            const double x4 = coarse(rng) < 20 ? 0.0 : std::round(unit(rng) * 100.0) / 100.0;
            const double t = own_times ? std::round(unit(rng) * 80.0) / 10.0 : patterns[kind][j];
            const double y = 2.0 * std::max(0.0, x1 - 0.4) + x2 * x4 - 0.5 * std::max(0.0, 0.6 - x3) + 0.1 * t +
                             effect + noise(rng);
            out += std::to_string(subject) + ' ' + fmt_full(x1) + ' ' + fmt_full(x2) + ' ' + fmt_full(x3) + ' ' +
                   fmt_full(x4) + ' ' + fmt_full(t) + ' ' + fmt_full(y) + '\n';
        }
    }
    return out;
}

TEST(FitThreads, EveryWorkerCountGivesTheOneThreadFit) {
    struct Case {
        const char* name;
        bool several;
        CovarianceTermFlags covariance;
    };
    const Case cases[] = {
        {"one observation per subject", false, CovarianceTermFlags{}},
        {"several per subject", true, CovarianceTermFlags{1, 1, 0}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model_test::FitCase fit_case;
        fit_case.data_file = (dir / (std::string(c.several ? "several" : "single") + ".txt")).string();
        test_support::write_file(fit_case.data_file, generated_rows(c.several, c.several ? 17u : 3u));
        fit_case.columns = 7;
        fit_case.options.max_terms = 7;
        fit_case.options.max_interactions = 2;
        fit_case.options.covariance = c.covariance;
        const DataSet data = model_test::read_case(fit_case);
        ASSERT_EQ(data.total_obs, 24000);
        ASSERT_EQ(data.every_subject_single == 1, !c.several);
        const auto dump_with = [&](int workers) {
            FitOptions options = fit_case.options;
            options.worker_threads = workers;
            TextSink progress;
            const FitResult result = fit(data, options, progress);
            return model_test::dump_fit(result, progress.text());
        };
        const std::string one = dump_with(1);
        ASSERT_NE(one.find("forward step started"), std::string::npos);
        for (const int workers : test_support::shared_worker_counts) EXPECT_EQ(dump_with(workers), one) << workers << " workers";
    }
}

}  // namespace
