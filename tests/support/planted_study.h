// A study with a planted truth, shared by the resampling's tests and the coverage benchmark: S
// subjects of 4 to 7 visits at times 0..6; x1 uniform per visit (to three decimals), z a 0/1
// trait of the subject, x3 noise; y = 1 + 3 (x1 - 0.5)+ + 1.5 z + b0 + b1 t + e with
// b0 ~ N(0, 0.5^2), b1 ~ N(0, 0.2^2), e ~ N(0, 0.3^2). Predictors: x1, z, x3, time. The fit
// options that find it: 15 terms, 2 interactions, const1 and const3.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "covariance/covariance_params.h"
#include "data/dataset.h"
#include "model/fit_options.h"
#include "support/dataset_builder.h"

namespace test_support {

// The population mean at x1 and z (the random slope has mean 0, so time does not enter it).
inline double planted_mean(double x1, double z) { return 1.0 + 3.0 * std::max(0.0, x1 - 0.5) + 1.5 * z; }

// The study of S subjects drawn from seed, identifiers 1..S.
inline DataSet planted_study(int S, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> visits(4, 7);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<int> sizes;
    for (int i = 0; i < S; ++i) sizes.push_back(visits(rng));
    DataSet data = dataset_of_subjects(sizes, 4);
    int g = 0;
    for (int i = 1; i <= S; ++i) {
        const double z = unit(rng) < 0.5 ? 1.0 : 0.0;
        const double b0 = 0.5 * normal(rng), b1 = 0.2 * normal(rng);
        for (int j = 1; j <= sizes[static_cast<std::size_t>(i) - 1]; ++j) {
            ++g;
            const double x1 = std::round(unit(rng) * 1000.0) / 1000.0;
            const double x3 = std::round(unit(rng) * 1000.0) / 1000.0;
            const double t = j - 1;
            data.columns[1][g] = x1;
            data.columns[2][g] = z;
            data.columns[3][g] = x3;
            data.columns[4][g] = t;
            data.columns[5][g] = planted_mean(x1, z) + b0 + b1 * t + 0.3 * normal(rng);
        }
    }
    return data;
}

inline FitOptions planted_options() {
    FitOptions options;
    options.max_terms = 15;
    options.max_interactions = 2;
    options.covariance = CovarianceTermFlags{1, 0, 1};
    return options;
}

}  // namespace test_support
