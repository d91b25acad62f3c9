// The predictor orderings: the heapsort's exact tie order, the runs of equal values, and a
// randomized check against a direct count of the distinct values.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "data/orderings.h"

namespace {

// Orderings of one predictor with the given values over rows 1..N.
PredictorOrderings order_one(const std::vector<double>& values) {
    const int N = static_cast<int>(values.size());
    OneBasedMatrix columns(2, N);  // predictor 1 and a response row that must be ignored
    for (int a = 1; a <= N; ++a) {
        columns[1][a] = values[static_cast<std::size_t>(a) - 1];
        columns[2][a] = -a;
    }
    PredictorOrderings o{OneBasedIntMatrix(1, N), OneBasedIntMatrix(1, N), OneBasedIntVector(1)};
    build_orderings(columns, o, 1, N);
    return o;
}

std::vector<int> row_of(const OneBasedIntMatrix& m, int k, int count) {
    std::vector<int> out;
    for (int m_ = 1; m_ <= count; ++m_) out.push_back(m[k][m_]);
    return out;
}

}  // namespace

TEST(PredictorOrderings, TieOrdersAndRuns) {
    struct Case {
        std::vector<double> values;
        std::vector<int> order;
        std::vector<int> run_ends;
    };
    const std::vector<Case> cases = {
        {{3, 1, 2}, {2, 3, 1}, {1, 2, 3}},
        {{2, 1, 1}, {2, 3, 1}, {2, 3}},
        {{5, 5, 5}, {2, 3, 1}, {3}},
        {{2, 2, 1, 1}, {4, 3, 2, 1}, {2, 4}},
        {{7}, {1}, {1}},
        {{1, 2}, {1, 2}, {1, 2}},
        {{4, 4}, {2, 1}, {2}},
        {{-0.0, 0.0, -1}, {3, 2, 1}, {1, 3}},  // -0 and +0 compare equal: one run
    };
    for (const Case& c : cases) {
        const PredictorOrderings o = order_one(c.values);
        const int N = static_cast<int>(c.values.size());
        EXPECT_EQ(row_of(o.order, 1, N), c.order);
        EXPECT_EQ(o.distinct_count[1], static_cast<int>(c.run_ends.size()));
        EXPECT_EQ(row_of(o.run_ends, 1, o.distinct_count[1]), c.run_ends);
    }
}

TEST(PredictorOrderings, IndexHeapsortLeavesValuesAlone) {
    const double values[] = {0, 3, 1, 2, 1};
    int idx[5] = {0, 0, 0, 0, 0};
    index_heapsort(values, idx, 4);
    EXPECT_EQ(values[1], 3);
    EXPECT_EQ(values[4], 1);
    for (int m = 2; m <= 4; ++m) EXPECT_LE(values[idx[m - 1]], values[idx[m]]);
    EXPECT_EQ(idx[0], 0);  // position 0 is not touched
}

TEST(PredictorOrderings, EveryPredictorHasItsOwnOrdering) {
    const int N = 4;
    OneBasedMatrix columns(3, N);
    const double first[] = {0, 3, 1, 2, 0};
    const double second[] = {0, 1, 1, 1, 1};
    for (int a = 1; a <= N; ++a) {
        columns[1][a] = first[a];
        columns[2][a] = second[a];
        columns[3][a] = 100 - a;
    }
    PredictorOrderings o{OneBasedIntMatrix(2, N), OneBasedIntMatrix(2, N), OneBasedIntVector(2)};
    build_orderings(columns, o, 2, N);
    EXPECT_EQ(o.distinct_count[1], 4);
    EXPECT_EQ(row_of(o.order, 1, N), (std::vector<int>{4, 2, 3, 1}));
    EXPECT_EQ(o.distinct_count[2], 1);
    EXPECT_EQ(o.run_ends[2][1], N);
}

// Random values with many ties: order is a permutation sorting the values, the runs are
// maximal (equal inside, different across), end at N, and their number is the number of
// distinct values counted directly.
TEST(PredictorOrderings, RandomValuesGiveSortedOrderAndMaximalRuns) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 400; ++trial) {
        const int N = 1 + trial % 97;
        std::uniform_int_distribution<int> draw(0, 1 + trial % 9);
        std::vector<double> values;
        for (int a = 0; a < N; ++a) values.push_back(0.5 * draw(rng));
        const PredictorOrderings o = order_one(values);
        const int* order = o.order[1];
        const int* runs = o.run_ends[1];
        auto value_at = [&](int m) { return values[static_cast<std::size_t>(order[m]) - 1]; };

        std::vector<int> seen(static_cast<std::size_t>(N) + 1, 0);
        for (int m = 1; m <= N; ++m) {
            ASSERT_GE(order[m], 1);
            ASSERT_LE(order[m], N);
            ASSERT_EQ(seen[static_cast<std::size_t>(order[m])]++, 0);
            if (m > 1) {
                ASSERT_LE(value_at(m - 1), value_at(m));
            }
        }
        const int count = o.distinct_count[1];
        ASSERT_EQ(count, static_cast<int>(std::set<double>(values.begin(), values.end()).size()));
        ASSERT_EQ(runs[count], N);
        int start = 1;
        for (int r = 1; r <= count; ++r) {
            ASSERT_GE(runs[r], start);
            for (int m = start; m <= runs[r]; ++m) ASSERT_EQ(value_at(m), value_at(start));
            if (r > 1) {
                ASSERT_LT(value_at(start - 1), value_at(start));
            }
            start = runs[r] + 1;
        }
    }
}

// Large data (enough for the orderings to be shared among worker threads): for every worker
// count every predictor's order, runs and distinct count are those of one thread, and the
// order sorts the values.
TEST(PredictorOrderings, EveryWorkerCountGivesTheOneThreadOrderings) {
    const int N = 30000;
    const int p = 7;
    std::mt19937 rng(5);
    OneBasedMatrix columns(p + 1, N);
    for (int k = 1; k <= p + 1; ++k) {
        // Predictor k: from 2 distinct values (most rows tied) to nearly all distinct.
        std::uniform_int_distribution<int> draw(0, k == p ? N : 1 << (2 * k - 1));
        for (int a = 1; a <= N; ++a) columns[k][a] = 0.25 * draw(rng);
    }
    const auto orderings_with = [&](int workers) {
        PredictorOrderings o{OneBasedIntMatrix(p, N), OneBasedIntMatrix(p, N), OneBasedIntVector(p)};
        build_orderings(columns, o, p, N, workers);
        return o;
    };
    const PredictorOrderings one = orderings_with(1);
    for (int k = 1; k <= p; ++k)
        for (int m = 2; m <= N; ++m) ASSERT_LE(columns[k][one.order[k][m - 1]], columns[k][one.order[k][m]]) << k;
    for (int workers : {2, 3, 8, 16}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const PredictorOrderings shared = orderings_with(workers);
        for (int k = 1; k <= p; ++k) {
            SCOPED_TRACE("predictor " + std::to_string(k));
            EXPECT_EQ(shared.distinct_count[k], one.distinct_count[k]);
            EXPECT_EQ(row_of(shared.order, k, N), row_of(one.order, k, N));
            EXPECT_EQ(row_of(shared.run_ends, k, one.distinct_count[k]), row_of(one.run_ends, k, one.distinct_count[k]));
        }
    }
}
