// Assembling a data set from values in memory: the same data set as the file reader makes from
// the same values (grouping, time order with its tie order, row tables, identifiers, returning
// identifiers), whatever the layout of the values.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "data/assemble.h"
#include "data/reader.h"
#include "support/dataset_compare.h"

namespace {

// Subjects of 1..7 rows with tied and shuffled times, an identifier that comes back, values with
// more digits than single precision holds.
TEST(AssembleDataset, MatchesTheReaderInBothLayouts) {
    const int p = 3;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<long long> ids;
    std::vector<std::vector<double>> rows;
    const std::vector<long long> subject_order = {5, 2, 9, 5, 14, 3};
    for (std::size_t s = 0; s < subject_order.size(); ++s) {
        const int n = 1 + static_cast<int>((s * 3) % 7);
        for (int j = 0; j < n; ++j) {
            ids.push_back(subject_order[s]);
            std::vector<double> row;
            for (int k = 1; k <= p + 1; ++k) row.push_back(u(rng) * 1.000000123);
            row[p - 1] = static_cast<double>((j * 5) % 3);  // ties in time
            rows.push_back(row);
        }
    }
    const auto dir = std::filesystem::temp_directory_path() / ("orven_assemble_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "data.txt").string();
    {
        std::ofstream out(file);
        out.precision(17);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            out << ids[r];
            for (double v : rows[r]) out << ' ' << v;
            out << '\n';
        }
    }
    const DataSet read = read_data_file(file, p + 2);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(read.returning.count, 1);

    const std::size_t N = rows.size();
    std::vector<float> row_major;
    for (const auto& row : rows)
        for (double v : row) row_major.push_back(static_cast<float>(v));
    test_support::expect_same_dataset(assemble_dataset(ids, row_major.data(), ValueLayout{static_cast<std::size_t>(p + 1), 1}, p), read);

    std::vector<double> column_major(N * (p + 1));
    for (std::size_t r = 0; r < N; ++r)
        for (int k = 0; k <= p; ++k)
            column_major[static_cast<std::size_t>(k) * N + r] = static_cast<double>(static_cast<float>(rows[r][static_cast<std::size_t>(k)]));
    test_support::expect_same_dataset(assemble_dataset(ids, column_major.data(), ValueLayout{1, N}, p), read);
}

TEST(AssembleDataset, RefusesNoRowsAndNoPredictor) {
    const std::vector<double> values = {1.0, 2.0};
    EXPECT_THROW(assemble_dataset({}, values.data(), ValueLayout{2, 1}, 1), std::exception);
    EXPECT_THROW(assemble_dataset({1}, values.data(), ValueLayout{1, 1}, 0), std::exception);
}

}  // namespace
