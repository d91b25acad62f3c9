// The data reader's test machinery: a scratch directory for the files, removed once all tests
// have run; a data file written and read back with whatever reached the console; the subjects'
// observation counts; and every structural invariant of a data set checked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "data/reader.h"
#include "support/console.h"
#include "support/error_lines.h"

namespace data_reader_test {

inline std::filesystem::path scratch_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("orven_data_reader_" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// Removes the scratch directory once all tests have run.
class ScratchCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(scratch_dir(), ec);
    }
};
inline const auto* const scratch_cleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

inline std::string write_file(const std::string& name, const std::string& contents) {
    const std::string path = (scratch_dir() / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return path;
}

// Reads `contents` as a data file of ncol columns; whatever reaches the console meanwhile (the
// reader writes nothing) lands in `console` when given.
inline DataSet read_text(const std::string& contents, int ncol, std::string* console = nullptr) {
    const std::string path = write_file("data.txt", contents);
    std::ostringstream out, err;
    std::istringstream in("");
    set_console_streams(&out, &err, &in);
    std::optional<DataSet> data;
    const auto error = test_support::error_from([&] { data = read_data_file(path, ncol); });
    set_console_streams(&std::cout, &std::cerr, &std::cin);
    if (error) ADD_FAILURE() << "read_data_file raised: " << error->message();
    if (console) *console = out.str() + err.str();
    return data ? std::move(*data) : DataSet{};
}

inline std::vector<int> obs_counts(const DataSet& d) {
    std::vector<int> counts;
    for (int i = 1; i <= d.subjects.subject_count; ++i) counts.push_back(d.subjects.obs_count[i]);
    return counts;
}

// Every structural invariant of a DataSet: blocks in global row order, row_map(i, j) = s_i + j,
// row_table its inverse, times ascending within each subject, the summary counts.
inline void expect_consistent(const DataSet& d) {
    const SubjectIndex& s = d.subjects;
    int offset = 0, largest = 0;
    for (int i = 1; i <= s.subject_count; ++i) {
        ASSERT_GE(s.obs_count[i], 1);
        for (int j = 1; j <= s.obs_count[i]; ++j) {
            const int row = s.row_map[i][j];
            EXPECT_EQ(row, offset + j);
            EXPECT_EQ(d.row_table[static_cast<std::size_t>(row)].subject, i);
            EXPECT_EQ(d.row_table[static_cast<std::size_t>(row)].position, j);
            if (j > 1) {
                EXPECT_LE(d.time_column()[row - 1], d.time_column()[row]);
            }
        }
        offset += s.obs_count[i];
        largest = std::max(largest, s.obs_count[i]);
    }
    EXPECT_EQ(offset, d.total_obs);
    EXPECT_EQ(largest, d.max_obs);
    EXPECT_EQ(d.every_subject_single, largest == 1 ? 1 : 0);
    EXPECT_EQ(d.columns.rows(), d.predictor_count + 1);
    EXPECT_GE(d.columns.cols(), d.total_obs);
    EXPECT_EQ(d.row_table.size(), static_cast<std::size_t>(d.total_obs) + 1);
}

}  // namespace data_reader_test
