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

// The bins of a data set held in parts: every part's cut values, counts, lowest, highest and
// largest are the bit patterns of the bins built from the whole data at once, and its codes
// are the whole data's codes of its own rows; for 1 to 4 parts (one of them possibly empty),
// 1 and 3 workers per part, and columns that take each road of the merge: fewer distinct values
// than bins in the union, fewer in every part but not in the union, more in a part than bins,
// ties heavy enough to repeat a quantile, signed zeros, negative values.
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "support/thread_parts.h"

namespace {

// A data set of the given predictor columns (values by row; the last is the time) and a zero
// response; only what the bins read is set.
DataSet columns_dataset(const std::vector<std::vector<double>>& columns, std::size_t first, std::size_t end) {
    DataSet data;
    data.predictor_count = static_cast<int>(columns.size());
    data.total_obs = static_cast<int>(end - first);
    data.columns = OneBasedMatrix(data.predictor_count + 1, data.total_obs);
    for (int k = 1; k <= data.predictor_count; ++k)
        for (std::size_t r = first; r < end; ++r)
            data.columns[k][static_cast<int>(r - first) + 1] = columns[static_cast<std::size_t>(k - 1)][r];
    return data;
}

std::vector<std::uint64_t> bit_patterns(const std::vector<double>& values) {
    std::vector<std::uint64_t> bits;
    for (const double v : values) bits.push_back(std::bit_cast<std::uint64_t>(v));
    return bits;
}

int code_of(const PredictorBins& bins, int g) {
    return bins.narrow.empty() ? bins.wide[static_cast<std::size_t>(g - 1)] : bins.narrow[static_cast<std::size_t>(g - 1)];
}

// Columns of n rows drawn for the cases below.
std::vector<std::vector<double>> mixed_columns(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::uniform_int_distribution<int> grid(-40, 40);
    std::uniform_int_distribution<int> coin(0, 9);
    std::vector<std::vector<double>> columns(6, std::vector<double>(static_cast<std::size_t>(n)));
    for (int r = 0; r < n; ++r) {
        const auto a = static_cast<std::size_t>(r);
        columns[0][a] = static_cast<double>(normal(rng));                        // nearly every value distinct
        columns[1][a] = grid(rng) / 4.0;                                         // 81 values, many ties
        columns[2][a] = coin(rng) < 7 ? 2.5 : grid(rng) / 8.0;                   // one value holds 70%
        columns[3][a] = coin(rng) < 5 ? (coin(rng) < 5 ? -0.0 : 0.0) : grid(rng);  // both zeros (both_zeros)
        columns[4][a] = coin(rng) < 5 ? -0.0 : -1.0 - (r % 3);                     // -0 only, and three negatives
        columns[5][a] = 1000.0 + r;                                               // each part its own values (the time)
    }
    return columns;
}

constexpr std::size_t both_zeros = 4;  // the predictor of mixed_columns holding -0 and +0

struct PartsCase {
    const char* name;
    int rows;
    std::vector<std::size_t> ends;  // the parts' last rows + 1, ascending, the last = rows
    int bins;
};

class KnotBinsParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(KnotBinsParts, EveryPartHoldsTheBinsOfTheUnion) {
    const PartsCase& c = GetParam();
    const std::vector<std::vector<double>> columns = mixed_columns(c.rows, 11);
    const DataSet whole = columns_dataset(columns, 0, static_cast<std::size_t>(c.rows));
    std::vector<PredictorBins> reference;
    build_knot_bins(whole, c.bins, reference, 1);
    const int k = static_cast<int>(c.ends.size());
    for (const int workers : {1, 3}) {
        std::vector<std::vector<PredictorBins>> got(static_cast<std::size_t>(k));
        run_parts(k, [&](Collective& parts) {
            const std::size_t me = static_cast<std::size_t>(parts.part_index());
            const std::size_t first = me == 0 ? 0 : c.ends[me - 1];
            const DataSet data = columns_dataset(columns, first, c.ends[me]);
            build_knot_bins(data, c.bins, got[me], workers, parts);
        });
        for (int part = 0; part < k; ++part) {
            const std::size_t first = part == 0 ? 0 : c.ends[static_cast<std::size_t>(part) - 1];
            const std::vector<PredictorBins>& mine = got[static_cast<std::size_t>(part)];
            ASSERT_EQ(mine.size(), reference.size());
            for (std::size_t v = 1; v < reference.size(); ++v) {
                const PredictorBins& a = reference[v];
                const PredictorBins& b = mine[v];
                SCOPED_TRACE("part " + std::to_string(part) + " of " + std::to_string(k) + ", predictor " +
                             std::to_string(v) + ", workers " + std::to_string(workers));
                if (v == both_zeros) {
                    // The whole data's sort leaves either zero last; the parts take +0.
                    EXPECT_EQ(b.cuts, a.cuts);
                    const std::vector<double>& x = columns[both_zeros - 1];
                    const bool plus_zero = std::any_of(x.begin(), x.end(), [](double v) { return v == 0.0 && !std::signbit(v); });
                    for (const double cut : b.cuts)
                        EXPECT_FALSE(k > 1 && cut == 0.0 && std::signbit(cut) == plus_zero);
                } else {
                    EXPECT_EQ(bit_patterns(b.cuts), bit_patterns(a.cuts));
                }
                EXPECT_EQ(b.counts, a.counts);
                EXPECT_EQ(bit_patterns(b.lowest), bit_patterns(a.lowest));
                EXPECT_EQ(bit_patterns(b.highest), bit_patterns(a.highest));
                EXPECT_EQ(std::bit_cast<std::uint64_t>(b.largest), std::bit_cast<std::uint64_t>(a.largest));
                ASSERT_EQ(b.bin_count(), a.bin_count());
                ASSERT_EQ(b.wide.empty(), b.bin_count() <= 256);
                const int rows = static_cast<int>(c.ends[static_cast<std::size_t>(part)] - first);
                ASSERT_EQ(b.narrow.size() + b.wide.size(), static_cast<std::size_t>(rows));
                for (int g = 1; g <= rows; ++g)
                    ASSERT_EQ(code_of(b, g), code_of(a, static_cast<int>(first) + g)) << "row " << g;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KnotBinsParts,
    ::testing::Values(PartsCase{"one_part", 3000, {3000}, 16},
                      PartsCase{"two_parts", 3000, {1400, 3000}, 16},
                      PartsCase{"three_uneven", 3000, {100, 2500, 3000}, 256},
                      PartsCase{"four_one_empty", 3000, {700, 700, 2000, 3000}, 64},
                      // Two-byte codes; in every part fewer values of the time than bins, not in the union.
                      PartsCase{"four_wide", 2000, {500, 1000, 1500, 2000}, 600},
                      PartsCase{"three_two_bins", 999, {333, 666, 999}, 2},
                      // More bins than rows: every distinct value a cut.
                      PartsCase{"more_bins_than_rows", 50, {10, 25, 50}, 100},
                      PartsCase{"rows_fewer_than_parts", 2, {1, 1, 2, 2}, 4}),
    [](const ::testing::TestParamInfo<PartsCase>& info) { return std::string(info.param.name); });

// Values spread over many binades (the quantile's interval narrowed over the whole range of
// the doubles) and a column of one value, held in parts, against the whole.
TEST(KnotBinsParts, WideRangesAndOneValue) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> exponent(-30.0, 30.0);
    const int n = 4000;
    std::vector<std::vector<double>> columns(2, std::vector<double>(n));
    for (int r = 0; r < n; ++r) {
        const double magnitude = static_cast<double>(static_cast<float>(std::pow(10.0, exponent(rng))));
        columns[0][static_cast<std::size_t>(r)] = r % 2 == 0 ? magnitude : -magnitude;
        columns[1][static_cast<std::size_t>(r)] = 7.0;
    }
    const DataSet whole = columns_dataset(columns, 0, n);
    for (const int bins : {3, 255, 4001}) {
        std::vector<PredictorBins> reference;
        build_knot_bins(whole, bins, reference);
        for (const int k : {2, 3, 4}) {
            run_parts(k, [&](Collective& parts) {
                const int me = parts.part_index();
                const std::size_t first = static_cast<std::size_t>(n) * me / k, end = static_cast<std::size_t>(n) * (me + 1) / k;
                std::vector<PredictorBins> mine;
                build_knot_bins(columns_dataset(columns, first, end), bins, mine, 2, parts);
                for (std::size_t v = 1; v <= 2; ++v) {
                    EXPECT_EQ(bit_patterns(mine[v].cuts), bit_patterns(reference[v].cuts)) << bins << " " << k;
                    EXPECT_EQ(mine[v].counts, reference[v].counts);
                }
            });
        }
    }
}

// A part's collective operations passed on, with the bytes it hands to them counted (those
// of gather_all apart).
class CountingPart final : public Collective {
public:
    explicit CountingPart(Collective& inner) : inner_(inner) {}
    int part_count() const override { return inner_.part_count(); }
    int part_index() const override { return inner_.part_index(); }
    void sum(double* v, std::size_t n) override { reduced += n * sizeof(double), inner_.sum(v, n); }
    void sum(long long* v, std::size_t n) override { reduced += n * sizeof(long long), inner_.sum(v, n); }
    void min(double* v, std::size_t n) override { reduced += n * sizeof(double), inner_.min(v, n); }
    void max(double* v, std::size_t n) override { reduced += n * sizeof(double), inner_.max(v, n); }
    void broadcast(void* b, std::size_t n, int from) override { reduced += n, inner_.broadcast(b, n, from); }
    std::vector<std::string> gather_all(const std::string& text) override {
        gathered += text.size();
        return inner_.gather_all(text);
    }
    std::size_t reduced = 0, gathered = 0;

private:
    Collective& inner_;
};

// The merge exchanges summaries, not the values: with every part holding more distinct values
// than bins, nothing is gathered (but the agreements' empty texts), and what is reduced is a small
// fraction of the part's own values and independent of their number.
TEST(KnotBinsParts, PartsExchangeSummariesNotTheirValues) {
    std::mt19937 rng(9);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const int n : {20000, 80000}) {
        std::vector<std::vector<double>> columns(2, std::vector<double>(static_cast<std::size_t>(n)));
        for (auto& column : columns)
            for (double& v : column) v = normal(rng);
        const DataSet whole = columns_dataset(columns, 0, static_cast<std::size_t>(n));
        std::vector<PredictorBins> reference;
        build_knot_bins(whole, 64, reference);
        std::vector<std::size_t> reduced(4), gathered(4);
        run_parts(4, [&](Collective& parts) {
            CountingPart counting(parts);
            const int me = parts.part_index();
            const std::size_t first = static_cast<std::size_t>(n) * me / 4, end = static_cast<std::size_t>(n) * (me + 1) / 4;
            std::vector<PredictorBins> mine;
            build_knot_bins(columns_dataset(columns, first, end), 64, mine, 1, counting);
            EXPECT_EQ(mine[1].cuts, reference[1].cuts);
            EXPECT_EQ(mine[2].cuts, reference[2].cuts);
            reduced[static_cast<std::size_t>(me)] = counting.reduced;
            gathered[static_cast<std::size_t>(me)] = counting.gathered;
        });
        for (int me = 0; me < 4; ++me) {
            EXPECT_EQ(gathered[static_cast<std::size_t>(me)], 0u);
            // 2 predictors, 63 quantiles, at most 16 rounds of 47 numbers each, and the bins' sums.
            EXPECT_LE(reduced[static_cast<std::size_t>(me)], 2 * (63 * 16 * 47 + 64 * 3 + 8) * sizeof(double));
        }
    }
}

}  // namespace
