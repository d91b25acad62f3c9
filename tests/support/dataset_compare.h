// The comparison of two DataSets for the tests: every field, the values by their bits.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "data/dataset.h"
#include "support/bits.h"

namespace test_support {

// The identifiers that come back after another: every field.
inline void expect_same_returning(const ReturningIdentifiers& a, const ReturningIdentifiers& b) {
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.first_id, b.first_id);
    EXPECT_EQ(a.first_block_begin, b.first_block_begin);
    EXPECT_EQ(a.first_block_end, b.first_block_end);
    EXPECT_EQ(a.second_block_begin, b.second_block_begin);
    EXPECT_EQ(a.second_block_end, b.second_block_end);
}

// The sizes are checked with ASSERT because the loops below index both data sets by the sizes of
// a. A mismatch returns from this function only, not from the calling test.
inline void expect_same_dataset(const DataSet& a, const DataSet& b) {
    ASSERT_EQ(a.predictor_count, b.predictor_count);
    ASSERT_EQ(a.total_obs, b.total_obs);
    EXPECT_EQ(a.max_obs, b.max_obs);
    EXPECT_EQ(a.every_subject_single, b.every_subject_single);
    ASSERT_EQ(a.subjects.subject_count, b.subjects.subject_count);
    const int nsubj = a.subjects.subject_count;
    const int N = a.total_obs;
    for (int i = 1; i <= nsubj; ++i) {
        // Checked before the inner loop, which reads as many positions of subject i in b as a has.
        ASSERT_EQ(a.subjects.obs_count[i], b.subjects.obs_count[i]) << "subject " << i;
        for (int j = 1; j <= a.subjects.obs_count[i]; ++j)
            EXPECT_EQ(a.subjects.row_map[i][j], b.subjects.row_map[i][j]) << "subject " << i << " position " << j;
    }
    EXPECT_EQ(a.subject_ids, b.subject_ids);
    ASSERT_EQ(a.row_table.size(), b.row_table.size());
    // Rows are numbered from 1; entry 0 is a filler and is not compared.
    for (std::size_t g = 1; g < a.row_table.size(); ++g) {
        EXPECT_EQ(a.row_table[g].subject, b.row_table[g].subject) << "row " << g;
        EXPECT_EQ(a.row_table[g].position, b.row_table[g].position) << "row " << g;
    }
    ASSERT_EQ(a.columns.rows(), b.columns.rows());
    ASSERT_EQ(a.columns.cols(), b.columns.cols());
    // Every differing value is counted, but only the first five are printed. With 8 differences
    // there are five messages, and the check after the loop reports the 8.
    int differing = 0;
    // The last column, predictor_count + 1, is the response.
    for (int k = 1; k <= a.predictor_count + 1; ++k)
        for (int g = 1; g <= N; ++g)
            if (!same_bits(a.columns[k][g], b.columns[k][g]) &&
                ++differing <= 5)
                ADD_FAILURE() << "variable " << k << " row " << g << ": " << a.columns[k][g] << " against " << b.columns[k][g];
    EXPECT_EQ(differing, 0);
    expect_same_returning(a.returning, b.returning);
}

}  // namespace test_support
