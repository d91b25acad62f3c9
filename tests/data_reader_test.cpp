// The data file reader: subject grouping, time order within subjects, the single-precision
// reading, the row tables, and the one-line errors for every kind of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/reader.h"
#include "data_reader_support.h"
#include "support/bits.h"
#include "support/console.h"
#include "support/dataset_compare.h"
#include "support/error_lines.h"
#include "support/errors.h"
#include "support/worker_counts.h"

using namespace data_reader_test;

TEST(DataReader, TwoSubjectsOfFourColumns) {
    std::string console;
    const DataSet d = read_text("7 0.5 1 10\n7 0.5 2 12\n3 1.5 0 9\n", 4, &console);
    EXPECT_EQ(console, "");  // the column count is the caller's to ask for
    EXPECT_EQ(d.predictor_count, 2);
    EXPECT_EQ(d.total_obs, 3);
    EXPECT_EQ(d.subjects.subject_count, 2);
    EXPECT_EQ(obs_counts(d), (std::vector<int>{2, 1}));
    EXPECT_EQ(d.max_obs, 2);
    EXPECT_EQ(d.every_subject_single, 0);
    const double expected[4][4] = {{0, 0, 0, 0}, {0, 0.5, 0.5, 1.5}, {0, 1, 2, 0}, {0, 10, 12, 9}};
    for (int k = 1; k <= 3; ++k)
        for (int a = 1; a <= 3; ++a) EXPECT_EQ(d.columns[k][a], expected[k][a]) << "k=" << k << " a=" << a;
    EXPECT_EQ(d.time_column()[2], 2.0);
    EXPECT_EQ(d.response_column()[3], 9.0);
    expect_consistent(d);
}

// For a prediction, NA in the response column is a missing response (NaN), with one worker
// or several; NA anywhere else, or without missing responses allowed, is no number.
TEST(DataReader, NaInTheResponseIsAMissingResponseWhereAllowed) {
    const std::string path = write_file("forecast.txt", "7 0.5 1 10\n7 0.5 2 NA\n3 1.5 0 NA\n");
    for (const int workers : test_support::worker_counts) {
        const DataSet d = read_data_file(path, 4, workers, true);
        ASSERT_EQ(d.total_obs, 3);
        EXPECT_EQ(d.response_column()[1], 10.0);
        EXPECT_TRUE(std::isnan(d.response_column()[2]));
        EXPECT_TRUE(std::isnan(d.response_column()[3]));
        EXPECT_EQ(d.time_column()[2], 2.0);
    }
    const auto refused = test_support::error_from([&] { read_data_file(path, 4); });
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message().find("column 4 is not a number: NA"), std::string::npos) << refused->message();
    const std::string predictor = write_file("predictor.txt", "7 NA 1 10\n");
    const auto in_predictor = test_support::error_from([&] { read_data_file(predictor, 4, 1, true); });
    ASSERT_TRUE(in_predictor);
    EXPECT_NE(in_predictor->message().find("column 2 is not a number: NA"), std::string::npos) << in_predictor->message();
}

TEST(DataReader, SubjectsChangeWithTheIdentifier) {
    struct Case {
        std::vector<long long> ids;
        std::vector<int> counts;
    };
    const std::vector<Case> cases = {
        {{1, 1, 2, 1}, {2, 1, 1}},
        {{5, 6, 7}, {1, 1, 1}},
        {{-3, -3, -3}, {3}},
        {{9}, {1}},
        {{2, 1, 2, 2, 0, 0}, {1, 1, 2, 2}},
        {{2147483647, 2147483647, -2147483648LL}, {2, 1}},
        {{0, 0}, {2}},  // the first identifier may be 0: it still opens subject 1
    };
    for (const Case& c : cases) {
        std::string text;
        for (std::size_t r = 0; r < c.ids.size(); ++r)
            text += std::to_string(c.ids[r]) + " " + std::to_string(r) + " " + std::to_string(r) + "\n";
        const DataSet d = read_text(text, 3);
        EXPECT_EQ(obs_counts(d), c.counts) << text;
        EXPECT_EQ(d.total_obs, static_cast<int>(c.ids.size()));
        EXPECT_EQ(d.predictor_count, 1);
        expect_consistent(d);
    }
}

TEST(DataReader, EachSubjectIsSortedByTimeWithAllColumnsMoving) {
    // The middle subject has the times below (file order); the expected result names, for each
    // time position, the file position of the row that ends there (the heapsort's tie order).
    struct Case {
        std::vector<double> times;
        std::vector<int> file_positions;
    };
    const std::vector<Case> cases = {
        {{3, 1, 2}, {2, 3, 1}}, {{5, 5, 5}, {2, 3, 1}}, {{2, 1, 1}, {2, 3, 1}},
        {{1, 1, 2}, {2, 1, 3}}, {{2, 1}, {2, 1}},       {{1, 2}, {1, 2}},
        {{4, 4}, {2, 1}},
    };
    for (const Case& c : cases) {
        // Columns: id, marker = 100 + file position, second predictor, time, response = 1000 + position.
        std::string text = "1 -1 -2 0.25 -3\n";
        for (std::size_t r = 0; r < c.times.size(); ++r) {
            const int pos = static_cast<int>(r) + 1;
            text += "2 " + std::to_string(100 + pos) + " " + std::to_string(10 * pos) + " " + std::to_string(c.times[r]) +
                    " " + std::to_string(1000 + pos) + "\n";
        }
        text += "3 -4 -5 -1 -6\n";
        const DataSet d = read_text(text, 5);
        ASSERT_EQ(d.subjects.subject_count, 3);
        const int n = static_cast<int>(c.times.size());
        for (int j = 1; j <= n; ++j) {
            const int row = 1 + j;
            const int from = c.file_positions[static_cast<std::size_t>(j) - 1];
            EXPECT_EQ(d.columns[1][row], 100 + from) << text;
            EXPECT_EQ(d.columns[2][row], 10 * from);
            EXPECT_EQ(d.columns[3][row], c.times[static_cast<std::size_t>(from) - 1]);
            EXPECT_EQ(d.columns[4][row], 1000 + from);
        }
        // The neighbouring one-row subjects are untouched.
        EXPECT_EQ(d.columns[1][1], -1.0);
        EXPECT_EQ(d.columns[4][1], -3.0);
        EXPECT_EQ(d.columns[3][n + 2], -1.0);
        EXPECT_EQ(d.columns[4][n + 2], -6.0);
        expect_consistent(d);
    }
}

TEST(DataReader, EveryIdentifierDifferentMeansSingleObservations) {
    const DataSet d = read_text("4 1 2 3\n8 1 2 3\n4 1 2 3\n", 4);
    EXPECT_EQ(d.every_subject_single, 1);
    EXPECT_EQ(d.max_obs, 1);
    EXPECT_EQ(obs_counts(d), (std::vector<int>{1, 1, 1}));
}

TEST(DataReader, ValuesAreReadInSinglePrecision) {
    const DataSet d = read_text("1 0.1 16777217 -2.5e-3\n1 1e-50 3.4e38 0x1p-3\n", 4);
    // Row order after the time sort: times 16777217f = 16777216 and 3.4e38f.
    EXPECT_EQ(d.columns[1][1], static_cast<double>(0.1f));
    EXPECT_NE(d.columns[1][1], 0.1);
    EXPECT_EQ(d.columns[2][1], 16777216.0);
    EXPECT_EQ(d.columns[3][1], static_cast<double>(-2.5e-3f));
    EXPECT_EQ(d.columns[1][2], 0.0);  // underflow to zero is a value, not an error
    EXPECT_EQ(d.columns[2][2], static_cast<double>(3.4e38f));
    EXPECT_EQ(d.columns[3][2], 0.125);
}

// Every word is read as strtof (a value) and strtol (an identifier) read it, bit for bit: words
// of every form a number can take, values next to the halfway points between floats, values in
// the subnormal range and at the edge of single precision, and many random floats and doubles
// written at several precisions.
TEST(DataReader, EveryNumberIsTheValueStrtofAndStrtolGive) {
    std::vector<std::string> values = {
        "0", "-0", "+0", "1", "+1.5", "-2.25", ".5", "5.", "-.5e1", "1e5", "1E+05", "1e-5", "0x1p-3", "0X1.8P1",
        "16777217", "16777219", "0.1", "0.30000001192092896", "3.4028235e38", "3.40282356e38", "-3.4028234e38",
        "1.17549435e-38", "1.1754942e-38", "1e-40", "1.4e-45", "7.1e-46", "7e-46", "1e-50", "123456789012345678901234567890",
        "0.000000000000000000000000000000000000000000000001", "00012.50", "1." + std::string(60, '3'),
        "2.5000000000000000000000000000001", "9.99999999e-39",
    };
    std::vector<std::string> ids = {"1", "+7", "007", "-3", "0", "-0", "2147483647", "-2147483648", "+2147483647"};
    std::mt19937_64 random(99);
    char text[96];
    for (int k = 0; k < 3000; ++k) {
        std::uint32_t bits = static_cast<std::uint32_t>(random());
        if ((bits & 0x7F800000u) == 0x7F800000u) bits &= 0xBF7FFFFFu;  // finite
        float f = 0.0f;
        std::memcpy(&f, &bits, sizeof f);
        const char* formats[] = {"%.9g", "%.6e", "%.3g", "%.12f"};
        std::snprintf(text, sizeof text, formats[k % 4], static_cast<double>(f));
        values.push_back(text);
        // The point halfway to the next float up, exactly: the tie goes to the even neighbour.
        const float up = std::nextafter(f, std::numeric_limits<float>::infinity());
        if (std::isfinite(up)) {
            std::snprintf(text, sizeof text, "%.60g", (static_cast<double>(f) + static_cast<double>(up)) / 2);
            values.push_back(text);
        }
        const double d = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 200)) *
                         (k % 2 ? 1.0 : -1.0);
        std::snprintf(text, sizeof text, "%.17g", d);
        values.push_back(text);
        ids.push_back(std::to_string(static_cast<int>(random() % 4000000) - 2000000));
    }
    // One row per value, each its own subject (an identifier differing from the row before),
    // the time the row number, so that the rows keep their order.
    std::string file;
    std::vector<std::string> row_ids;
    for (std::size_t row = 0; row < values.size(); ++row) {
        std::string id = ids[row % ids.size()];
        if (!row_ids.empty() && std::strtol(id.c_str(), nullptr, 10) == std::strtol(row_ids.back().c_str(), nullptr, 10))
            id = "12345678";
        row_ids.push_back(id);
        file += id + " " + values[row] + " " + std::to_string(row + 1) + " 0\n";
    }
    const DataSet d = read_text(file, 4);
    ASSERT_EQ(d.total_obs, static_cast<int>(values.size()));
    ASSERT_EQ(d.subjects.subject_count, d.total_obs);
    for (std::size_t row = 0; row < values.size(); ++row) {
        const int g = static_cast<int>(row) + 1;
        const double expected = static_cast<double>(std::strtof(values[row].c_str(), nullptr));
        ASSERT_EQ(test_support::bits_of(d.columns[1][g]), test_support::bits_of(expected)) << values[row];
        ASSERT_EQ(d.subject_ids[row + 1], std::strtol(row_ids[row].c_str(), nullptr, 10)) << row_ids[row];
    }
}

TEST(DataReader, LineEndsAndSpacingCarryNoMeaning) {
    const DataSet d = read_text("\n\t 1 2\r\n3 4\t\t5\n6\n7 8 9 10", 5);
    EXPECT_EQ(d.total_obs, 2);
    EXPECT_EQ(obs_counts(d), (std::vector<int>{1, 1}));
    EXPECT_EQ(d.columns[1][1], 2.0);
    EXPECT_EQ(d.columns[4][1], 5.0);
    EXPECT_EQ(d.columns[1][2], 7.0);
    EXPECT_EQ(d.columns[4][2], 10.0);
}

// A file of several megabytes, so that numbers straddle the reader's chunk boundaries, with
// random subject sizes and times: every value must arrive in its place.
TEST(DataReader, LargeRandomFileKeepsEveryValue) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> size_draw(1, 7), time_draw(0, 5);
    std::uniform_real_distribution<double> value_draw(-1000.0, 1000.0);
    struct Row {
        int subject;
        std::vector<std::string> text;
    };
    std::vector<Row> rows;
    std::string file;
    int subject = 0;
    while (file.size() < (std::size_t{3} << 20)) {
        ++subject;
        const int n = size_draw(rng);
        for (int j = 0; j < n; ++j) {
            Row row{subject, {}};
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.9g", value_draw(rng));
            row.text.push_back(buffer);
            std::snprintf(buffer, sizeof buffer, "%d", time_draw(rng));
            row.text.push_back(buffer);
            std::snprintf(buffer, sizeof buffer, "%.7e", value_draw(rng));
            row.text.push_back(buffer);
            file += std::to_string(subject % 2) + (j % 3 == 0 ? "\n" : " ") + row.text[0] + "  " + row.text[1] + "\t" +
                    row.text[2] + "\n";
            rows.push_back(row);
        }
    }
    const DataSet d = read_text(file, 4);
    ASSERT_EQ(d.total_obs, static_cast<int>(rows.size()));
    ASSERT_EQ(d.subjects.subject_count, subject);
    expect_consistent(d);
    // Per subject the multiset of (x, t, y) rows must be what the file holds.
    std::size_t next = 0;
    for (int i = 1; i <= subject; ++i) {
        std::vector<std::vector<double>> want, got;
        for (; next < rows.size() && rows[next].subject == i; ++next) {
            std::vector<double> r;
            for (const std::string& s : rows[next].text) r.push_back(static_cast<double>(std::strtof(s.c_str(), nullptr)));
            want.push_back(r);
        }
        ASSERT_EQ(static_cast<int>(want.size()), d.subjects.obs_count[i]);
        for (int j = 1; j <= d.subjects.obs_count[i]; ++j) {
            const int row = d.subjects.row_map[i][j];
            got.push_back({d.columns[1][row], d.columns[2][row], d.columns[3][row]});
        }
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << "subject " << i;
    }
}

// sort_by_time against the invariants of a sort: ascending times, a permutation, and every
// time carried with its own index; many ties.
TEST(DataReader, SortByTimeIsAPermutationSort) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 2 + trial % 40;
        std::uniform_int_distribution<int> draw(0, trial % 5 + 1);
        OneBasedVector t(n), original(n);
        OneBasedIntVector perm(n);
        for (int j = 1; j <= n; ++j) {
            t[j] = original[j] = draw(rng);
            perm[j] = j;
        }
        sort_by_time(n, t, perm);
        std::vector<int> seen(static_cast<std::size_t>(n) + 1, 0);
        for (int j = 1; j <= n; ++j) {
            if (j > 1) {
                ASSERT_LE(t[j - 1], t[j]);
            }
            ASSERT_GE(perm[j], 1);
            ASSERT_LE(perm[j], n);
            ASSERT_EQ(seen[static_cast<std::size_t>(perm[j])]++, 0);
            ASSERT_EQ(t[j], original[perm[j]]);
        }
    }
}

// ---- bad input: one line naming the file (and the row and column where they apply)

namespace {
struct BadInput {
    const char* label;
    std::string contents;
    int ncol;
    std::string message;  // how the error's one line begins, "{file}" standing for the file's name
    bool whole = false;   // the message is the whole line
};
}  // namespace

TEST(DataReader, BadInputRaisesOneLine) {
    const std::string big_id = "3000000000";
    const std::vector<BadInput> cases = {
        {"column count below 3", "1 2 3\n", 2, "the number of columns must be at least 3, not 2"},
        {"column count negative", "1 2 3\n", -7, "the number of columns must be at least 3, not -7"},
        {"absurd column count", "1 2 3 4\n", 2000000000,
         "data file {file}, row 1: the file ends inside the row, after column 4 of 2000000000"},
        {"empty file", "", 4, "data file {file} holds no data"},
        {"blank file", " \n\t\n", 4, "data file {file} holds no data"},
        {"first row incomplete", "1 2", 4, "data file {file}, row 1: the file ends inside the row, after column 2 of 4"},
        {"last row cut short", "1 2 3 4\n1 2 3 4\n1 2 3\n", 4,
         "data file {file}, row 3: the file ends inside the row, after column 3 of 4"},
        {"text inside a row", "1 2 3 4\n1 2 abc 4\n", 4, "data file {file}, row 2: column 3 is not a number: abc"},
        {"trailing junk on a value", "1 2 3 4x\n", 4, "data file {file}, row 1: column 4 is not a number: 4x"},
        {"comma decimal", "1 2,5 3 4\n", 4, "data file {file}, row 1: column 2 is not a number: 2,5"},
        {"NUL byte in a value", std::string("1 2\0 3 4\n", 9), 4, "data file {file}, row 1: column 2 is not a number: 2?"},
        {"header line", "id x t y\n1 2 3 4\n", 4,
         "data file {file}, row 1: the subject identifier (column 1) is not a whole number: id"},
        {"fractional identifier", "1 2 3 4\n1.5 2 3 4\n", 4,
         "data file {file}, row 2: the subject identifier (column 1) is not a whole number: 1.5"},
        {"NA identifier", "1 2 3 4\n1 2 3 4\nNA 2 3 4\n", 4,
         "data file {file}, row 3: the subject identifier (column 1) is not a whole number: NA"},
        {"identifier overflows int", "1 2 3 4\n" + big_id + " 2 3 4\n", 4,
         "data file {file}, row 2: the subject identifier (column 1) is out of range: 3000000000"},
        {"identifier overflows long", "99999999999999999999999 2 3 4\n", 4,
         "data file {file}, row 1: the subject identifier (column 1) is out of range: 99999999999999999999999"},
        {"NaN value", "1 nan 3 4\n", 4, "data file {file}, row 1: column 2 is not a finite number: nan"},
        {"infinite value", "1 2 -inf 4\n", 4, "data file {file}, row 1: column 3 is not a finite number: -inf"},
        {"single-precision overflow", "1 2 3 4\n2 2 3 1e39\n", 4,
         "data file {file}, row 2: column 4 is out of range for single precision: 1e39"},
        // A word is shown by its first 40 characters and "..." (a byte that is not printable as "?").
        {"word longer than any number", "1 0." + std::string(std::size_t{3} << 20, '0') + "1 3 4\n", 4,
         "data file {file}, row 1: column 2 is too long to be a number: 0." + std::string(38, '0') + "...", true},
        {"binary identifier", std::string(std::size_t{2} << 20, '\0'), 4,
         "data file {file}, row 1: the subject identifier (column 1) is too long to be a number: " +
             std::string(40, '?') + "...", true},
        {"long word is shortened", "1 " + std::string(100, 'z') + " 3 4\n", 4,
         "data file {file}, row 1: column 2 is not a number: " + std::string(40, 'z') + "...", true},
    };
    for (const BadInput& c : cases) {
        const std::string path = write_file("data.txt", c.contents);
        std::string message = c.message;
        const std::size_t at = message.find("{file}");
        if (at != std::string::npos) message.replace(at, 6, path);
        SCOPED_TRACE(c.label);
        const auto error = test_support::error_from([&] { read_data_file(path, c.ncol); });
        ASSERT_TRUE(error.has_value());
        ASSERT_EQ(error->lines().size(), 1u) << error->message();
        const ErrorLine& line = error->lines()[0];
        if (c.whole) {
            EXPECT_EQ(line.text, message);
        } else {
            EXPECT_EQ(line.text.substr(0, message.size()), message);
        }
        EXPECT_TRUE(line.stream == Stream::out);
    }
}

// The column count is the client's question; the answer is read by read_int, whose two
// refusals name it.
TEST(DataReader, ColumnCountAnswerThatIsNoNumberIsRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "not a whole number for the number of columns: abc"},
        {"", "standard input ended before the number of columns was given"},
    };
    for (const auto& [answer, message] : cases) {
        std::ostringstream out, err;
        std::istringstream in(answer);
        set_console_streams(&out, &err, &in);
        const auto error = test_support::error_from([] { read_int("the number of columns"); });
        set_console_streams(&std::cout, &std::cerr, &std::cin);
        test_support::expect_error_line(error, message);
    }
}

TEST(DataReader, FilesThatCannotBeReadAreReportedOnStandardError) {
    const std::string missing = (scratch_dir() / "no_such_file.txt").string();
    const std::string directory = scratch_dir().string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {missing, "cannot open data file " + missing},
        {directory, "cannot open data file " + directory + ": it is a directory"},
    };
    for (const auto& [path, message] : cases) {
        // Both the check a client makes before asking for the column count and the reader refuse.
        test_support::expect_error_line(test_support::error_from([&] { check_data_file(path); }), message, Stream::err);
        test_support::expect_error_line(test_support::error_from([&] { read_data_file(path, 4); }), message, Stream::err);
    }
}

// A row error ends with its likely cause: the layout the file must have for a header line,
// commas or quotes; otherwise, when the first line that holds values holds another number of
// them than the column count answered, that question. Line ends decide nothing else.
TEST(DataReader, RowErrorsNameTheLikelyCause) {
    const std::string layout =
        "; the file must hold numbers only, separated by white space (no header line, no commas or quotes)";
    const auto columns = [](int values, int ncol) {
        return "; the first line holds " + std::to_string(values) + (values == 1 ? " value" : " values") +
               "; was the number of columns " + std::to_string(ncol) + " right?";
    };
    const std::string missing =
        "; missing values cannot be fitted: drop the rows that hold them before writing the file "
        "(in R, for example, d <- na.omit(d))";
    const std::string three_columns = "1 0.5 10\n1 1.5 250.8006\n2 0.5 9\n";
    struct Case {
        const char* label;
        std::string contents;
        int ncol;
        std::string tail;  // what follows "data file PATH, "
    };
    const std::vector<Case> cases = {
        // Four columns answered for a file of three: the identifier of row 2 is a predictor.
        {"one column too many", three_columns, 4,
         "row 2: the subject identifier (column 1) is not a whole number: 1.5" + columns(3, 4)},
        {"one column too few", "1 0.5 1 10.5\n1 0.5 2 12.5\n", 3,
         "row 2: the subject identifier (column 1) is not a whole number: 10.5" + columns(4, 3)},
        {"far too many", three_columns, 12, "row 1: the file ends inside the row, after column 9 of 12" + columns(3, 12)},
        // The count is taken on the first line that holds values, read to its end.
        {"blank lines first", "\n  \n" + three_columns, 4,
         "row 2: the subject identifier (column 1) is not a whole number: 1.5" + columns(3, 4)},
        {"error before the first line ends", "1 0.5 1 10 1 0.5 2 12 x 5 6\n1 0 0 0\n", 4,
         "row 3: the subject identifier (column 1) is not a whole number: x" + columns(11, 4)},
        {"one value on the first line", "7\n0.5 1\n", 4,
         "row 1: the file ends inside the row, after column 3 of 4" + columns(1, 4)},
        // A first line of the answered length: no hint on the column count; where a line holds
        // another count of values than most (than the first, of as many), that line.
        {"later row cut short", "1 0.5 1 10\n1 0.5 2\n", 4,
         "row 2: the file ends inside the row, after column 3 of 4; line 2 holds 3 values where the other lines hold 4"},
        {"first line right, later text", "1 0.5 1 10\n1 0.5 2 abc\n", 4, "row 2: column 4 is not a number: abc"},
        // Of the lines holding another count than most, the first in the file, whatever its count.
        {"first other line named", "1 0.5 1 10\n1 0.5 2 11\n1 0.5 3 12 7\n1 0.5 4 13\n2 0.5 1\n2 0.5 2\n", 4,
         "row 6: the file ends inside the row, after column 3 of 4; line 3 holds 5 values where the other lines hold 4"},
        // An empty field between two tabs: the values run out at the end, the line is named.
        {"empty field", "1\t5\t1\t10\n1\t5\t2\t11\n1\t\t3\t12\n2\t5\t1\t13\n2\t5\t2\t14\n", 4,
         "row 5: the file ends inside the row, after column 3 of 4; line 3 holds 3 values where the other lines hold 4"},
        {"empty field shifting a value into the identifiers", "1 0.5 1 10\n1 0.5 2 11\n1 3 12\n2 0.5 1 13.5\n", 4,
         "row 4: the subject identifier (column 1) is not a whole number: 0.5; line 3 holds 3 values where the other "
         "lines hold 4"},
        {"lines of equal counts: no line named", "1 0.5 1 10 1 0.5\n2 11 1 0.5 3\n", 4,
         "row 3: the file ends inside the row, after column 3 of 4" + columns(6, 4)},
        // Another layout: a header, values separated by commas or semicolons, quoted fields.
        {"header line", "id x time y\n1 0.5 1 10\n", 4,
         "row 1: the subject identifier (column 1) is not a whole number: id" + layout},
        {"quoted header", "\"id\" \"x\" \"time\" \"y\"\n\"1\" 0.5 1 10\n", 4,
         "row 1: the subject identifier (column 1) is not a whole number: \"id\"" + layout},
        {"commas", "1,0.5,1,10\n1,0.5,2,12\n", 4,
         "row 1: the subject identifier (column 1) is not a whole number: 1,0.5,1,10" + layout},
        {"semicolons with spaces", "1; 0.5; 1; 10\n", 4,
         "row 1: the subject identifier (column 1) is not a whole number: 1;" + layout},
        {"quoted value", "1 0.5 1 10\n2 \"0.5\" 1 10\n", 4, "row 2: column 2 is not a number: \"0.5\"" + layout},
        // A name later on, or as a value of the first line, is not taken for a header.
        {"name in a later row", "1 0.5 1 10\nNA 0.5 1 10\n", 4,
         "row 2: the subject identifier (column 1) is not a whole number: NA" + missing},
        // The marks of a missing value, as statistics packages write them.
        {"NA as a value", "1 0.5 1 10\n1 NA 2 11\n", 4, "row 2: column 2 is not a number: NA" + missing},
        {"dot as a value", "1 0.5 1 10\n1 0.5 2 .\n", 4, "row 2: column 4 is not a number: ." + missing},
        {"NaN as a value", "1 0.5 1 10\n1 0.5 2 NaN\n", 4, "row 2: column 4 is not a finite number: NaN" + missing},
        {"N/A as a value", "1 0.5 1 10\n1 n/a 2 3\n", 4, "row 2: column 2 is not a number: n/a" + missing},
        {"NULL as a value", "1 0.5 1 10\n1 NULL 2 3\n", 4, "row 2: column 2 is not a number: NULL" + missing},
        {"name as a value", "1 abc 1 10\n", 4, "row 1: column 2 is not a number: abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = write_file("data.txt", c.contents);
        test_support::expect_error_line(test_support::error_from([&] { read_data_file(path, c.ncol); }),
                                        "data file " + path + ", " + c.tail);
    }
}

// The reader records the identifiers that come back (how many, the first one, the rows of its
// first two blocks, counted in the file from 1), and the warning line says so; it groups the rows
// as before, a change of identifier starting a subject.
TEST(DataReader, IdentifiersThatComeBackAreRecordedAndWarnedAbout) {
    struct Case {
        const char* label;
        std::string contents;  // rows of (identifier, time, response)
        std::vector<int> counts;
        ReturningIdentifiers expected;
        std::string warning;
    };
    const std::string tail = ", and each block is read as a subject of its own: rows of one subject must be consecutive";
    const std::vector<Case> cases = {
        {"consecutive", "5 1 1\n5 2 1\n9 1 1\n", {2, 1}, {}, ""},
        {"descending", "9 1 1\n5 1 1\n5 2 1\n2 1 1\n", {1, 2, 1}, {}, ""},
        // Ascending or descending up to the last block only.
        {"ascending but the last", "1 1 1\n2 1 1\n3 1 1\n1 2 1\n", {1, 1, 1, 1}, {1, 1, 1, 1, 4, 4},
         "warning: identifier 1 comes back after another identifier (row 1, then row 4)" + tail},
        {"descending but the last", "3 1 1\n2 1 1\n1 1 1\n2 2 1\n", {1, 1, 1, 1}, {1, 2, 2, 2, 4, 4},
         "warning: identifier 2 comes back after another identifier (row 2, then row 4)" + tail},
        {"one split subject", "308 1 1\n308 2 1\n4 1 1\n308 3 1\n308 4 1\n308 5 1\n", {2, 1, 3},
         {1, 308, 1, 2, 4, 6}, "warning: identifier 308 comes back after another identifier (rows 1 to 2, then rows 4 to 6)" + tail},
        // Sorted by time: every block one row; the first identifier to come back is 1.
        {"sorted by time", "1 0 1\n2 0 1\n3 0 1\n1 1 1\n2 1 1\n3 1 1\n2 2 1\n", {1, 1, 1, 1, 1, 1, 1},
         {3, 1, 1, 1, 4, 4}, "warning: 3 identifiers come back after another identifier, the first 1 (row 1, then row 4)" + tail},
        // The first to come back is the first block that repeats an earlier one (7 at row 6),
        // not the earliest identifier that comes back (3, again at row 7).
        {"first return decides", "3 1 1\n7 1 1\n7 2 1\n7 3 1\n2 1 1\n7 4 1\n3 2 1\n", {1, 3, 1, 1, 1},
         {2, 7, 2, 4, 6, 6},
         "warning: 2 identifiers come back after another identifier, the first 7 (rows 2 to 4, then row 6)" + tail},
        {"three blocks", "4 1 1\n6 1 1\n4 2 1\n6 2 1\n4 3 1\n", {1, 1, 1, 1, 1},
         {2, 4, 1, 1, 3, 3}, "warning: 2 identifiers come back after another identifier, the first 4 (row 1, then row 3)" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const DataSet data = read_text(c.contents, 3);
        EXPECT_EQ(obs_counts(data), c.counts);
        test_support::expect_same_returning(data.returning, c.expected);
        EXPECT_EQ(returning_identifiers_warning(data.returning), c.warning);
    }
}
