// The studies and the evaluations of the tests of the covariance work shared among worker
// threads: random and single-observation studies large enough for the shared passes, the
// likelihood at a point for a given worker count with the text its sink received, the
// likelihood summed directly, and the check that every worker count gives the one-worker value.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "covariance/estimation.h"
#include "covariance_test_support.h"
#include "support/progress.h"
#include "support/worker_counts.h"

namespace covariance_test {

inline const double inf = std::numeric_limits<double>::infinity();
inline const double nan_value = std::numeric_limits<double>::quiet_NaN();

struct Study {
    std::vector<std::vector<double>> times;
    std::vector<std::vector<double>> residuals;
};

// subjects of 1 to 10 observations. irregular: times drawn in (0, 10), increasing, so that hardly
// any two subjects share their times; otherwise the first n points of a grid of 10 (most
// subjects then share their Sigma_i with an earlier one). Residuals drawn around the model.
inline Study random_study(std::uint64_t seed, int subjects, bool irregular) {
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

// subjects observed once each, at times drawn in (0.01, 10) (hardly two alike), with normal
// residuals multiplied by scales[i % scales.size()] in turn.
inline Study single_observation_study(std::uint64_t seed, int subjects, const std::vector<double>& scales = {1.0}) {
    Generator random(seed);
    Study study;
    for (int i = 0; i < subjects; ++i) {
        study.times.push_back({random.uniform(0.01, 10.0)});
        study.residuals.push_back({random.normal() * scales[static_cast<std::size_t>(i) % scales.size()]});
    }
    return study;
}

// Subject i (zero-based) observed at the given times instead, with residuals 0.1, 0.2, ...
inline void replace_subject(Study& study, std::size_t i, std::vector<double> times) {
    study.residuals[i].clear();
    for (std::size_t j = 0; j < times.size(); ++j) study.residuals[i].push_back(0.1 * static_cast<double>(j + 1));
    study.times[i] = std::move(times);
}

inline int observations(const Study& study) {
    int N = 0;
    for (const auto& t : study.times) N += static_cast<int>(t.size());
    return N;
}

struct Evaluation {
    double value;
    std::string console;  // what reached the progress sink
};

// neg_likelihood_for_sigma at x with the given worker count, and the text of its progress sink.
// lean: the fit's work space (alloc_estimation_work: no matrices for single subjects) instead of
// a matrix for every subject.
inline Evaluation evaluate(const Study& study, CovarianceTermFlags flags, const OneBasedVector& x, int workers,
                    bool lean = false) {
    auto data = make_dataset(study.times);
    EstimationWork work = lean ? alloc_estimation_work(data->subjects) : work_for(*data);
    const SubjectVectors r = vectors_from(*data, study.residuals);
    CovarianceParams record = params_of(0, 0, 0, 0);
    TextSink capture;
    const double value = neg_likelihood_for_sigma(x, record, flags, data->max_obs, *data, r, work, workers, capture);
    return {value, capture.text()};
}

inline OneBasedVector point(std::vector<double> entries) {
    OneBasedVector x(static_cast<int>(entries.size()));
    for (std::size_t k = 0; k < entries.size(); ++k) x[static_cast<int>(k) + 1] = entries[k];
    return x;
}

// The likelihood summed directly (Cholesky factors), for a check that does not rest on the
// decomposition at all.
inline double direct_likelihood(const Study& study, const CovarianceParams& p, CovarianceTermFlags flags) {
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

inline void expect_same_for_every_worker_count(const Study& study, const std::vector<PointCase>& cases) {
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
        for (const int workers : test_support::worker_counts) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const Evaluation shared = evaluate(study, c.flags, x, workers);
            EXPECT_EQ(shared.value, one.value);
            EXPECT_EQ(shared.console, one.console);
        }
    }
}

}  // namespace covariance_test
