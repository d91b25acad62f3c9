// The predictors' bins: cut values by quantiles of the observations (hand-computed cases, ties
// included), every distinct value when there are fewer than the bins, each observation's code
// the number of cut values below its value (one byte up to 256 bins, two beyond), and the
// bins' counts and extreme values against a direct count.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "data/knot_bins.h"

namespace {

struct CutCase {
    const char* name;
    std::vector<double> values;  // x by row
    int bins;
    std::vector<double> cuts;
};

class KnotBinsCuts : public ::testing::TestWithParam<CutCase> {};

TEST_P(KnotBinsCuts, CutsAreTheQuantileValues) {
    const CutCase& c = GetParam();
    std::vector<double> x(1, 0.0);
    x.insert(x.end(), c.values.begin(), c.values.end());
    PredictorBins bins;
    build_predictor_bins(x.data(), static_cast<int>(c.values.size()), c.bins, bins);
    EXPECT_EQ(bins.cuts, c.cuts);
    EXPECT_EQ(bins.largest, *std::max_element(c.values.begin(), c.values.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KnotBinsCuts,
    ::testing::Values(
        // 10 values, 4 bins: the smallest v with 4 (count <= v) >= t 10, t = 1, 2, 3: 3, 5, 8.
        CutCase{"quartiles", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 4, {3, 5, 8}},
        // Fewer distinct values than bins: every distinct value (the largest too).
        CutCase{"few_values", {2, 1, 2, 3, 1}, 4, {1, 2, 3}},
        CutCase{"one_value", {5, 5, 5}, 2, {5}},
        // Ties: 1 holds 6 of 8 observations, so both quantiles of 3 bins fall on it.
        CutCase{"heavy_tie", {1, 1, 1, 1, 1, 1, 2, 3}, 3, {1}},
        CutCase{"two_bins", {4, 1, 3, 2}, 2, {2}},
        // As many distinct values as bins: quantiles, not every value.
        CutCase{"as_many_as_bins", {1, 2, 3, 4}, 4, {1, 2, 3}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// Codes, counts and the bins' lowest and highest values against a direct count, for one- and
// two-byte codes.
TEST(KnotBins, CodesCountTheCutsBelow) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> grid(0, 999);
    const int N = 3000;
    std::vector<double> x(static_cast<std::size_t>(N) + 1, 0.0);
    for (int g = 1; g <= N; ++g) x[static_cast<std::size_t>(g)] = grid(rng) / 8.0;
    for (const int B : {2, 16, 256, 257, 2000}) {
        PredictorBins bins;
        build_predictor_bins(x.data(), N, B, bins);
        ASSERT_LE(bins.bin_count(), B);
        EXPECT_TRUE(std::is_sorted(bins.cuts.begin(), bins.cuts.end()));
        EXPECT_EQ(std::adjacent_find(bins.cuts.begin(), bins.cuts.end()), bins.cuts.end());
        EXPECT_EQ(bins.narrow.empty(), bins.bin_count() > 256) << B;
        EXPECT_EQ(bins.wide.empty(), bins.bin_count() <= 256) << B;
        std::vector<int> counts(static_cast<std::size_t>(bins.bin_count()), 0);
        for (int g = 1; g <= N; ++g) {
            const double v = x[static_cast<std::size_t>(g)];
            const int below = static_cast<int>(std::count_if(bins.cuts.begin(), bins.cuts.end(), [&](double c) { return c < v; }));
            const int code = bins.narrow.empty() ? bins.wide[static_cast<std::size_t>(g - 1)] : bins.narrow[static_cast<std::size_t>(g - 1)];
            ASSERT_EQ(code, below) << "B " << B << " row " << g;
            ++counts[static_cast<std::size_t>(code)];
            EXPECT_LE(bins.lowest[static_cast<std::size_t>(code)], v);
            EXPECT_GE(bins.highest[static_cast<std::size_t>(code)], v);
        }
        EXPECT_EQ(bins.counts, counts) << B;
        // Quantile bins hold about N / B observations each where the values allow it.
        if (B == 16) {
            for (int t = 0; t < bins.bin_count(); ++t) EXPECT_NEAR(counts[static_cast<std::size_t>(t)], N / 16.0, 0.02 * N);
        }
    }
}

}  // namespace
