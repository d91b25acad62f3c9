// The predictor orderings: the heapsort's exact tie order, the runs of equal values, and a
// randomized check against a direct count of the distinct values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data/orderings.h"
#include "support/worker_counts.h"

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

// The heapsort over row numbers, each comparison reading a row's value through its number: the
// sort whose order, ties included, the orderings keep.
std::vector<int> row_number_heapsort(const std::vector<double>& values) {
    const int n = static_cast<int>(values.size());
    std::vector<int> idx(static_cast<std::size_t>(n) + 1, 0);
    const auto value = [&](int row) { return values[static_cast<std::size_t>(row) - 1]; };
    for (int m = 1; m <= n; ++m) idx[static_cast<std::size_t>(m)] = m;
    int l = n / 2 + 1, r = n;
    while (n >= 1) {
        int x;
        if (l > 1) {
            x = idx[static_cast<std::size_t>(--l)];
        } else {
            x = idx[static_cast<std::size_t>(r)];
            idx[static_cast<std::size_t>(r)] = idx[1];
            if (--r == 0) {
                idx[1] = x;
                break;
            }
        }
        int i = l, c = 2 * l;
        while (c <= r) {
            if (c < r && value(idx[static_cast<std::size_t>(c)]) < value(idx[static_cast<std::size_t>(c) + 1])) ++c;
            if (!(value(x) < value(idx[static_cast<std::size_t>(c)]))) break;
            idx[static_cast<std::size_t>(i)] = idx[static_cast<std::size_t>(c)];
            i = c;
            c *= 2;
        }
        idx[static_cast<std::size_t>(i)] = x;
    }
    return std::vector<int>(idx.begin() + 1, idx.end());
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
    for (const int workers : test_support::shared_worker_counts) {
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

// index_heapsort gives the row-number heapsort's order exactly, ties and values that compare
// unordered (NaN) included, whatever the share of ties and the length.
TEST(PredictorOrderings, HeapsortOrderIsTheRowNumberHeapsorts) {
    struct Case {
        const char* name;
        int n;
        int distinct;       // values drawn from this many (0: continuous)
        double nan_share;   // share of NaN values
        bool signed_zeros;  // some values -0 and +0
    };
    const Case cases[] = {
        {"one row", 1, 1, 0.0, false},          {"two tied", 2, 1, 0.0, false},
        {"all tied", 1000, 1, 0.0, false},      {"two values", 1001, 2, 0.0, false},
        {"many ties", 5000, 37, 0.0, false},    {"few ties", 4097, 3000, 0.0, false},
        {"continuous", 20000, 0, 0.0, false},   {"signed zeros", 999, 5, 0.0, true},
        {"with NaN", 3000, 50, 0.02, false},    {"mostly NaN", 300, 4, 0.7, false},
    };
    std::mt19937 rng(23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<double> values(static_cast<std::size_t>(c.n));
        for (double& v : values) {
            v = c.distinct > 0 ? std::floor(unit(rng) * c.distinct) - 2.0 : unit(rng);
            if (c.signed_zeros && v == 0.0 && unit(rng) < 0.5) v = -0.0;
            if (unit(rng) < c.nan_share) v = std::nan("");
        }
        std::vector<double> one_based(values.size() + 1, 0.0);
        std::copy(values.begin(), values.end(), one_based.begin() + 1);
        std::vector<int> idx(values.size() + 1, -7);
        index_heapsort(one_based.data(), idx.data(), c.n);
        EXPECT_EQ(idx[0], -7);
        EXPECT_EQ(std::vector<int>(idx.begin() + 1, idx.end()), row_number_heapsort(values));
    }
}

// The ordering with its arrays made while the rows are sorted: the arrays are empty until
// ready() (called once, after the sort) makes them, and then the ordering is build_ordering's;
// when ready() says no, nothing of the orderings is written.
TEST(PredictorOrderings, WhenReadyWritesOnlyAfterReadyAndGivesBuildOrdering) {
    struct Case {
        const char* name;
        int n;
        int distinct;
        bool ready;
    };
    const Case cases[] = {
        {"one row", 1, 1, true}, {"ties", 5000, 40, true}, {"continuous", 3001, 0, true}, {"not ready", 2000, 9, false},
    };
    std::mt19937 rng(31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int p = 2;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        OneBasedMatrix columns(p + 1, c.n);
        for (int k = 1; k <= p + 1; ++k)
            for (int a = 1; a <= c.n; ++a) columns[k][a] = c.distinct > 0 ? std::floor(unit(rng) * c.distinct) : unit(rng);
        PredictorOrderings direct{OneBasedIntMatrix(p, c.n), OneBasedIntMatrix(p, c.n), OneBasedIntVector(p)};
        build_ordering(columns, direct, 2, c.n);

        PredictorOrderings late;
        late.distinct_count = OneBasedIntVector(p);
        late.distinct_count[2] = -7;
        int calls = 0;
        build_ordering_when_ready(columns, late, 2, c.n, [&] {
            ++calls;
            EXPECT_EQ(late.order.rows(), 0);
            EXPECT_EQ(late.distinct_count[2], -7);
            if (!c.ready) return false;
            late.order = OneBasedIntMatrix(p, c.n);
            late.run_ends = OneBasedIntMatrix(p, c.n);
            return true;
        });
        EXPECT_EQ(calls, 1);
        if (!c.ready) {
            EXPECT_EQ(late.order.rows(), 0);
            EXPECT_EQ(late.distinct_count[2], -7);
            continue;
        }
        EXPECT_EQ(late.distinct_count[2], direct.distinct_count[2]);
        EXPECT_EQ(row_of(late.order, 2, c.n), row_of(direct.order, 2, c.n));
        EXPECT_EQ(row_of(late.run_ends, 2, direct.distinct_count[2]), row_of(direct.run_ends, 2, direct.distinct_count[2]));
    }
}
