// Assembling a data set from values in memory: the same data set as the file reader makes from
// the same values (grouping, time order with its tie order, row tables, identifiers, returning
// identifiers), whatever the layout of the values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "data/assemble.h"
#include "data/reader.h"
#include "support/errors.h"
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

// Above the rows from which the assembly is shared among workers, in blocks of whole subjects:
// every worker count gives the data set the calling thread alone makes, byte for byte. The
// subjects (1 to 9 rows, times shuffled and tied, an identifier that comes back, the last subject
// of the first claim of 8,192 a long one) and both layouts are a table of cases.
TEST(AssembleDataset, SharedAmongWorkersIsTheOneThreadDataSet) {
    const int p = 4;
    struct Case {
        const char* name;
        int rows;
        int most_per_subject;
        bool column_major;
    };
    const Case cases[] = {
        {"one row per subject, row-major", 30000, 1, false},
        {"1 to 9 rows per subject, row-major", 60000, 9, false},
        {"1 to 9 rows per subject, one column after another", 60000, 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.rows, shared_assembly_min_rows);
        std::mt19937 rng(23);
        std::uniform_real_distribution<double> u(-3.0, 3.0);
        std::uniform_int_distribution<int> size(1, c.most_per_subject), coarse(0, 5);
        std::vector<long long> ids;
        std::vector<double> row_major;
        for (long long subject = 1; static_cast<int>(ids.size()) < c.rows; ++subject) {
            int n = std::min(size(rng), c.rows - static_cast<int>(ids.size()));
            if (subject == 8192 && c.most_per_subject > 1) n = std::min(3000, c.rows - static_cast<int>(ids.size()));
            const long long id = subject == 3000 ? 7 : subject;  // identifier 7 comes back
            for (int j = 0; j < n; ++j) {
                ids.push_back(id);
                for (int k = 1; k <= p + 1; ++k)
                    row_major.push_back(k == p ? 0.5 * coarse(rng) : u(rng) * 1.000000123);
            }
        }
        const std::size_t N = ids.size();
        std::vector<double> values = row_major;
        ValueLayout layout{static_cast<std::size_t>(p + 1), 1};
        if (c.column_major) {
            for (std::size_t r = 0; r < N; ++r)
                for (int k = 0; k <= p; ++k) values[static_cast<std::size_t>(k) * N + r] = row_major[r * (p + 1) + k];
            layout = ValueLayout{1, N};
        }
        const DataSet alone = assemble_dataset(ids, values.data(), layout, p, 1);
        if (c.most_per_subject > 1) {
            ASSERT_GT(alone.subjects.subject_count, 8192);
            EXPECT_EQ(alone.subjects.obs_count[8192], 3000);
        }
        EXPECT_EQ(alone.returning.count, 1);
        int unordered = 0;
        for (int i = 1; i <= alone.subjects.subject_count; ++i)
            for (int j = 2; j <= alone.subjects.obs_count[i]; ++j)
                if (alone.time_column()[alone.subjects.row_map[i][j]] < alone.time_column()[alone.subjects.row_map[i][j - 1]])
                    ++unordered;
        EXPECT_EQ(unordered, 0);
        for (const int workers : {2, 3, 8}) {
            SCOPED_TRACE(workers);
            test_support::expect_same_dataset(assemble_dataset(ids, values.data(), layout, p, workers), alone);
        }
    }
}

TEST(AssembleDataset, RefusesNoRowsAndNoPredictor) {
    const std::vector<double> values = {1.0, 2.0};
    EXPECT_THROW(assemble_dataset({}, values.data(), ValueLayout{2, 1}, 1), std::exception);
    EXPECT_THROW(assemble_dataset({1}, values.data(), ValueLayout{1, 1}, 0), std::exception);
}

// Values in double precision beyond the data file's single precision (data scaled by 1e300,
// say) or not finite are refused up front, naming the row and the variable, before the fit's
// sums overflow; the largest value single precision holds is taken, and so is a missing (NaN)
// response.
TEST(AssembleDataset, RefusesValuesBeyondSinglePrecisionNamingRowAndVariable) {
    const double largest = static_cast<double>(std::numeric_limits<float>::max());
    const std::string range = " (the values must be finite and at most 3.40282e+38 in magnitude: rescale the variable)";
    struct Case {
        const char* label;
        int row, variable;  // 0-based row, 1-based variable (p = 2: predictor 1, the time, the response)
        double value;
        std::string message;  // "" when taken
    };
    const std::vector<Case> cases = {
        {"response scaled by 1e300", 2, 3, 1e300, "row 3 of the data: the response is 1e+300, too large for the fit" + range},
        {"negative predictor", 0, 1, -1e39, "row 1 of the data: predictor 1 is -1e+39, too large for the fit" + range},
        {"infinite time", 1, 2, std::numeric_limits<double>::infinity(),
         "row 2 of the data: the time is inf, not a finite number" + range},
        {"predictor not a number", 3, 1, std::numeric_limits<double>::quiet_NaN(),
         "row 4 of the data: predictor 1 is nan, not a finite number" + range},
        {"infinite response", 3, 3, -std::numeric_limits<double>::infinity(),
         "row 4 of the data: the response is -inf, not a finite number" + range},
        // A missing response (the rows of a forecast) is NaN.
        {"missing response", 3, 3, std::numeric_limits<double>::quiet_NaN(), ""},
        {"the largest single value", 3, 3, -largest, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Four rows of (x1, time, y), row-major.
        std::vector<double> values = {0.5, 1.0, 2.0, 0.25, 2.0, 3.0, 0.75, 1.0, 4.0, 1.5, 2.0, 5.0};
        values[static_cast<std::size_t>(c.row) * 3 + static_cast<std::size_t>(c.variable) - 1] = c.value;
        std::string message;
        try {
            assemble_dataset({1, 1, 2, 2}, values.data(), ValueLayout{3, 1}, 2);
        } catch (const OrvenError& error) {
            message = error.message();
        }
        EXPECT_EQ(message, c.message);
    }
}

}  // namespace
