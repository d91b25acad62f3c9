// The data file read in parts: each part's subjects are those whose first row begins in its
// range of bytes (found here by a direct scan of the text), the parts' data sets one after the
// other are the whole file's data set field for field, and every fault of the file stops every
// part with the whole file's reader's error line, whichever part's bytes hold it; the data in
// several files (shards), whole files per part, joined as the files in order, and a subject
// split between two files refused on every part; for 1 to 4 parts.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "data/reader.h"
#include "data_reader_support.h"
#include "support/dataset_compare.h"
#include "support/errors.h"
#include "support/thread_parts.h"

namespace {

using data_reader_test::scratch_dir;
using data_reader_test::write_file;

// The parts' data sets one after the other, as one data set (the record of identifiers that
// come back left empty).
DataSet joined(const std::vector<DataSet>& parts) {
    DataSet all;
    all.predictor_count = parts.front().predictor_count;
    const int p = all.predictor_count;
    std::vector<int> counts;
    for (const DataSet& d : parts) {
        all.total_obs += d.total_obs;
        for (int i = 1; i <= d.subjects.subject_count; ++i) {
            counts.push_back(d.subjects.obs_count[i]);
            all.subject_ids.push_back(d.subject_ids[static_cast<std::size_t>(i)]);
        }
        all.max_obs = std::max(all.max_obs, d.max_obs);
    }
    all.subject_ids.insert(all.subject_ids.begin(), 0);
    const int nsubj = static_cast<int>(counts.size());
    all.subjects.subject_count = nsubj;
    all.subjects.obs_count = OneBasedIntVector(nsubj);
    for (int i = 1; i <= nsubj; ++i) all.subjects.obs_count[i] = counts[static_cast<std::size_t>(i - 1)];
    all.every_subject_single = all.max_obs == 1 ? 1 : 0;
    all.subjects.row_map = SubjectIntVectors(nsubj, all.subjects.obs_count);
    all.columns = OneBasedMatrix(p + 1, all.total_obs);
    all.row_table.assign(static_cast<std::size_t>(all.total_obs) + 1, RowPosition{});
    int rows = 0, subjects = 0;
    for (const DataSet& d : parts) {
        for (int g = 1; g <= d.total_obs; ++g) {
            for (int k = 1; k <= p + 1; ++k) all.columns[k][rows + g] = d.columns[k][g];
            const RowPosition at = d.row_table[static_cast<std::size_t>(g)];
            all.row_table[static_cast<std::size_t>(rows + g)] = RowPosition{subjects + at.subject, at.position};
        }
        for (int i = 1; i <= d.subjects.subject_count; ++i)
            for (int j = 1; j <= d.subjects.obs_count[i]; ++j) all.subjects.row_map[subjects + i][j] = rows + d.subjects.row_map[i][j];
        rows += d.total_obs;
        subjects += d.subjects.subject_count;
    }
    return all;
}

// The byte where each subject's first row begins, by a direct scan: words split at white space,
// ncol of them per row, a subject begun by an identifier other than the row before's.
std::vector<std::size_t> subject_starts(const std::string& text, int ncol) {
    std::vector<std::size_t> starts;
    long long word = 0;
    std::string previous_id;
    for (std::size_t a = 0; a < text.size();) {
        if (std::isspace(static_cast<unsigned char>(text[a]))) {
            ++a;
            continue;
        }
        std::size_t b = a;
        while (b < text.size() && !std::isspace(static_cast<unsigned char>(text[b]))) ++b;
        if (word % ncol == 0) {
            const std::string id = text.substr(a, b - a);
            if (word == 0 || id != previous_id) starts.push_back(a);
            previous_id = id;
        }
        ++word;
        a = b;
    }
    return starts;
}

struct ReadParts {
    std::vector<DataSet> data;
    std::vector<DataPartPlace> places;
    std::vector<std::string> errors;  // each part's error line ("" when none)
    std::vector<char> on_standard_error;  // not vector<bool>: each part writes its own entry from its own thread
};

// Each of k parts (threads) reads with read(parts, place), its data set or its error line kept.
template <typename Read>
ReadParts read_each_part(int k, Read&& read) {
    ReadParts got;
    got.data.resize(static_cast<std::size_t>(k));
    got.places.resize(static_cast<std::size_t>(k));
    got.errors.resize(static_cast<std::size_t>(k));
    got.on_standard_error.resize(static_cast<std::size_t>(k));
    run_parts(k, [&](Collective& parts) {
        const auto me = static_cast<std::size_t>(parts.part_index());
        try {
            got.data[me] = read(parts, &got.places[me]);
        } catch (const OrvenError& error) {
            got.errors[me] = error.what();
            got.on_standard_error[me] = error.lines().back().stream == Stream::err;
        }
    });
    return got;
}

// Reads the file in k parts; part r reads names[r] when given (a part with its own copy).
ReadParts read_in_parts(const std::string& path, int ncol, int k, const std::vector<std::string>& names = {}) {
    return read_each_part(k, [&](Collective& parts, DataPartPlace* place) {
        return read_data_file_part(names.empty() ? path : names[static_cast<std::size_t>(parts.part_index())], ncol,
                                   parts, 1, place);
    });
}

std::string whole_file_error(const std::string& path, int ncol) {
    try {
        read_data_file(path, ncol);
    } catch (const OrvenError& error) {
        return error.what();
    }
    return "";
}

// A file of subjects of random sizes (some long enough to reach over several parts' ranges),
// values of a few digits, laid out by `layout`: 0 one row per line, 1 two rows on some lines
// and a row broken over two lines, 2 blank lines, tabs, carriage returns and leading blanks.
// The identifiers of the subjects, in file order.
enum class Identifiers { ascending, returning, shuffled, descending };

std::string longitudinal_text(unsigned seed, int subjects, int ncol, int layout,
                              Identifiers identifiers = Identifiers::ascending) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size(1, 6), long_one(0, 14), digit(0, 999), pick(0, 5);
    std::vector<int> ids;
    for (int i = 0; i < subjects; ++i) {
        if (identifiers == Identifiers::returning && i % 7 == 6)
            ids.push_back(1000 + i - 3 - (i % 3) * 20);  // back after 3 subjects, or after many
        else
            ids.push_back(identifiers == Identifiers::descending ? 5000 - i : 1000 + i);
    }
    if (identifiers == Identifiers::shuffled) std::shuffle(ids.begin(), ids.end(), rng);
    std::string text;
    if (layout == 2) text += "\n\n   ";
    for (int i = 0; i < subjects; ++i) {
        const int n = long_one(rng) == 0 ? 60 : size(rng);
        const int id = ids[static_cast<std::size_t>(i)];
        for (int j = 0; j < n; ++j) {
            text += std::to_string(id);
            for (int c = 2; c <= ncol; ++c) {
                text += layout == 2 && pick(rng) == 0 ? "\t" : " ";
                if (layout == 1 && c == ncol / 2 + 1 && pick(rng) == 0) text += "\n";
                text += c == ncol - 1 ? std::to_string(n - j) : std::to_string(digit(rng) / 10.0 - 20.0);
            }
            if (layout == 1 && pick(rng) == 0)
                text += "  ";
            else
                text += layout == 2 && pick(rng) == 0 ? "\r\n\n  " : "\n";
        }
    }
    return text;
}

struct LayoutCase {
    const char* name;
    int layout;
    int subjects;
    int ncol;
    Identifiers identifiers;
};

class ReaderParts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ReaderParts, PartsJoinedAreTheWholeFile) {
    const LayoutCase& c = GetParam();
    const std::string text = longitudinal_text(17, c.subjects, c.ncol, c.layout, c.identifiers);
    const std::string path = write_file(std::string(c.name) + ".txt", text);
    const DataSet whole = read_data_file(path, c.ncol);
    const std::vector<std::size_t> starts = subject_starts(text, c.ncol);
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(std::to_string(k) + " parts");
        const ReadParts got = read_in_parts(path, c.ncol, k);
        for (const std::string& error : got.errors) ASSERT_EQ(error, "");
        DataSet all = joined(got.data);
        all.returning = got.data.front().returning;
        all.first_line_values = got.data.front().first_line_values;
        test_support::expect_same_dataset(all, whole);
        if (c.identifiers == Identifiers::returning) {
            EXPECT_GT(whole.returning.count, 1);
        }
        long long rows = 0, subjects = 0;
        std::size_t subject = 0;
        for (int r = 0; r < k; ++r) {
            const DataSet& d = got.data[static_cast<std::size_t>(r)];
            const DataPartPlace& place = got.places[static_cast<std::size_t>(r)];
            EXPECT_EQ(d.first_line_values, whole.first_line_values);
            EXPECT_EQ(place.rows_before, rows);
            EXPECT_EQ(place.subjects_before, subjects);
            EXPECT_EQ(place.total_rows, whole.total_obs);
            EXPECT_EQ(place.total_subjects, whole.subjects.subject_count);
            // The part's subjects begin in its bytes [r S / k, (r + 1) S / k).
            const std::size_t begin = text.size() * static_cast<std::size_t>(r) / static_cast<std::size_t>(k);
            const std::size_t end = text.size() * static_cast<std::size_t>(r + 1) / static_cast<std::size_t>(k);
            int owned = 0;
            while (subject < starts.size() && starts[subject] < end) {
                EXPECT_GE(starts[subject], begin);
                ++subject;
                ++owned;
            }
            EXPECT_EQ(d.subjects.subject_count, owned) << "part " << r;
            test_support::expect_same_returning(d.returning, whole.returning);
            rows += d.total_obs;
            subjects += d.subjects.subject_count;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReaderParts,
                         ::testing::Values(LayoutCase{"one_row_per_line", 0, 60, 5, Identifiers::ascending},
                                           LayoutCase{"rows_across_lines", 1, 60, 6, Identifiers::ascending},
                                           LayoutCase{"blank_lines_tabs_returns", 2, 45, 4, Identifiers::descending},
                                           // Fewer subjects than parts: parts without rows.
                                           LayoutCase{"two_subjects", 0, 2, 4, Identifiers::ascending},
                                           // Identifiers that come back within a part and across parts;
                                           // identifiers in no order, none coming back.
                                           LayoutCase{"returning_identifiers", 0, 40, 4, Identifiers::returning},
                                           LayoutCase{"returning_across_lines", 1, 70, 5, Identifiers::returning},
                                           LayoutCase{"shuffled_identifiers", 0, 50, 4, Identifiers::shuffled}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// An identifier that comes back within the second part: every part holds the file's record.
TEST(ReaderParts, ReturningIdentifiersRowsAreTheFiles) {
    const std::string text = "1 0 1 5\n1 0 2 5\n2 0 1 5\n3 0 1 5\n4 0 1 5\n5 0 1 5\n6 0 1 5\n7 0 1 5\n8 0 1 5\n9 0 1 5\n"
                             "10 0 1 5\n11 0 1 5\n12 0 1 5\n13 0 1 5\n14 0 1 5\n15 0 1 5\n16 0 1 5\n17 0 1 5\n14 0 1 5\n18 0 1 5\n";
    const std::string path = write_file("returning.txt", text);
    const DataSet whole = read_data_file(path, 4);
    ASSERT_EQ(whole.returning.count, 1);
    const ReadParts got = read_in_parts(path, 4, 2);
    test_support::expect_same_returning(got.data[0].returning, whole.returning);
    test_support::expect_same_returning(got.data[1].returning, whole.returning);
}

// Faults: every part raises the whole file's reader's error line, on its stream, whichever
// part's bytes hold the fault.
struct FaultCase {
    const char* name;
    std::string text;
    int ncol;
};

class ReaderPartsFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReaderPartsFaults, EveryPartRaisesTheWholeFilesError) {
    const FaultCase& c = GetParam();
    const std::string path = write_file(std::string(c.name) + ".txt", c.text);
    const std::string expected = whole_file_error(path, c.ncol);
    ASSERT_NE(expected, "");
    for (int k = 1; k <= 4; ++k) {
        const ReadParts got = read_in_parts(path, c.ncol, k);
        for (int r = 0; r < k; ++r) EXPECT_EQ(got.errors[static_cast<std::size_t>(r)], expected) << k << " parts, part " << r;
    }
}

std::string on_one_line(std::string text) {
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

std::string whole_numbers(int lines, int values) {
    std::string text;
    for (int a = 1; a <= lines; ++a) {
        text += std::to_string(a);
        for (int v = 2; v <= values; ++v) text += " " + std::to_string(v);
        text += "\n";
    }
    return text;
}

std::string rows_text(int rows, int first_id = 1) {
    std::string text;
    for (int a = 0; a < rows; ++a)
        text += std::to_string(first_id + a / 3) + " " + std::to_string(a % 7) + ".5 " + std::to_string(a % 3) + " 1." +
                std::to_string(a % 10) + "\n";
    return text;
}

// rows_text with row `row` (from 1) replaced.
std::string with_row(int rows, int row, const std::string& replacement) {
    std::string text;
    const std::string all = rows_text(rows);
    std::size_t at = 0;
    for (int a = 1; a <= rows; ++a) {
        const std::size_t end = all.find('\n', at) + 1;
        text += a == row ? replacement + "\n" : all.substr(at, end - at);
        at = end;
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReaderPartsFaults,
    ::testing::Values(
        // Row 35 of 40 lies in the last quarter of the bytes: the last part's.
        FaultCase{"bad_value_in_part_3", with_row(40, 35, "12 1.5 x 2"), 4},
        FaultCase{"missing_value_mark", with_row(40, 31, "11 1.5 NA 2"), 4},
        // A row of a subject begun in an earlier part's bytes.
        FaultCase{"bad_value_continuing_a_subject", with_row(40, 21, "7 1.5 1e99 2"), 4},
        FaultCase{"bad_identifier", with_row(40, 25, "9.5 1 2 3"), 4},
        // A value left out on one line: every row after it shifts, and the hint names the line.
        FaultCase{"value_left_out", with_row(40, 12, "4 1.5 2"), 4},
        FaultCase{"ends_inside_the_last_row", rows_text(40) + "14 1.5", 4},
        FaultCase{"header_line", "id x time y\n" + rows_text(30), 4},
        // The first line holds 4 values, the column count answered is 5.
        FaultCase{"wrong_column_count", rows_text(40), 5},
        FaultCase{"empty", "  \n\n ", 4},
        // The first line's count of values, in the hint of a fault in the last part's bytes:
        // a first line of its own, and a file on one line (the first line reaching over every part).
        FaultCase{"first_line_short_fault_at_the_end", "1 2 3 4\n" + whole_numbers(39, 5), 5},
        FaultCase{"all_on_one_line", on_one_line(with_row(40, 37, "12 1.5 z 2")), 4},
        FaultCase{"too_few_columns", rows_text(4), 2}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A part whose bytes cannot be read (here its copy of the file is shorter than part 0's) or
// whose file cannot be opened stops every part with its one line, on standard error.
TEST(ReaderParts, APartThatCannotReadItsBytesStopsEveryPart) {
    const std::string text = rows_text(60);
    const std::string path = write_file("whole.txt", text);
    const std::string short_copy = write_file("short.txt", text.substr(0, text.size() / 2));
    ReadParts got = read_in_parts(path, 4, 4, {path, path, path, short_copy});
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(got.errors[static_cast<std::size_t>(r)], "cannot read data file " + short_copy);
        EXPECT_TRUE(got.on_standard_error[static_cast<std::size_t>(r)]);
    }
    const std::string missing = (scratch_dir() / "missing.txt").string();
    got = read_in_parts(path, 4, 3, {path, missing, path});
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(got.errors[static_cast<std::size_t>(r)], "cannot open data file " + missing);
        EXPECT_TRUE(got.on_standard_error[static_cast<std::size_t>(r)]);
    }
}

// Shards: the text cut at subject boundaries into files; part r of k reads the files f with
// floor(f k / F) = r, and the parts joined are the whole text read as one file.
std::vector<std::string> shard_files(const std::string& stem, const std::string& text, int ncol, int files) {
    const std::vector<std::size_t> starts = subject_starts(text, ncol);
    std::vector<std::string> names;
    std::size_t from = 0;
    for (int f = 0; f < files; ++f) {
        std::size_t to = text.size();
        if (f + 1 < files) to = starts[starts.size() * static_cast<std::size_t>(f + 1) / static_cast<std::size_t>(files)];
        names.push_back(write_file(stem + "_" + std::to_string(f) + ".txt", text.substr(from, to - from)));
        from = to;
    }
    return names;
}

ReadParts read_shards(const std::vector<std::string>& files, int ncol, int k) {
    return read_each_part(k, [&](Collective& parts, DataPartPlace* place) {
        return read_data_shards(files, ncol, parts, 2, place);
    });
}

TEST(ReaderShards, PartsJoinedAreTheFilesInOrder) {
    const int ncol = 5;
    const std::string text = longitudinal_text(23, 50, ncol, 0, Identifiers::returning);
    const DataSet whole = read_data_file(write_file("shards_whole.txt", text), ncol);
    for (const int files : {1, 2, 3, 5}) {
        const std::vector<std::string> names = shard_files("shards" + std::to_string(files), text, ncol, files);
        for (int k = 1; k <= 4; ++k) {
            SCOPED_TRACE(std::to_string(files) + " files, " + std::to_string(k) + " parts");
            const ReadParts got = read_shards(names, ncol, k);
            for (const std::string& error : got.errors) ASSERT_EQ(error, "");
            DataSet all = joined(got.data);
            all.returning = got.data.front().returning;
            test_support::expect_same_dataset(all, whole);
            long long rows = 0;
            for (int r = 0; r < k; ++r) {
                const DataSet& d = got.data[static_cast<std::size_t>(r)];
                EXPECT_EQ(got.places[static_cast<std::size_t>(r)].rows_before, rows);
                EXPECT_EQ(got.places[static_cast<std::size_t>(r)].total_subjects, whole.subjects.subject_count);
                EXPECT_EQ(d.first_line_values, whole.first_line_values);
                // Whole files: the part's rows are those of its files.
                long long expected_rows = 0;
                for (int f = 0; f < files; ++f)
                    if (f * k / files == r) expected_rows += read_data_file(names[static_cast<std::size_t>(f)], ncol).total_obs;
                EXPECT_EQ(d.total_obs, expected_rows) << "part " << r;
                test_support::expect_same_returning(d.returning, whole.returning);
                rows += d.total_obs;
            }
        }
    }
}

// A subject whose rows are in two files is refused on every part, with its identifier, whether
// the two files are read by one part or by two; a file's fault stops every part with its line.
TEST(ReaderShards, ASubjectSplitBetweenFilesOrAFaultyFileStopsEveryPart) {
    const std::string a = write_file("split_a.txt", "1 0.5 1 3\n1 0.5 2 4\n2 0.5 1 3\n");
    const std::string b = write_file("split_b.txt", "3 0.5 1 3\n3 0.5 2 4\n");
    const std::string c = write_file("split_c.txt", "3 0.5 3 3\n4 0.5 2 4\n");
    const std::string d = write_file("split_d.txt", "5 0.5 3 3\n");
    const std::string split = "subject 3 is split between data files " + b + " and " + c +
                              ": the rows of one subject must all be in one file";
    for (int k = 1; k <= 4; ++k) {
        const ReadParts got = read_shards({a, b, c, d}, 4, k);
        for (int r = 0; r < k; ++r) {
            EXPECT_EQ(got.errors[static_cast<std::size_t>(r)], split) << k << " parts, part " << r;
            EXPECT_FALSE(got.on_standard_error[static_cast<std::size_t>(r)]);
        }
    }
    const std::string bad = write_file("split_bad.txt", "6 0.5 1 3\n6 0.5 x 4\n");
    const std::string bad_error = whole_file_error(bad, 4);
    ASSERT_NE(bad_error, "");
    const std::string missing = (scratch_dir() / "no_such_shard.txt").string();
    for (int k = 1; k <= 4; ++k) {
        ReadParts got = read_shards({a, b, d, bad}, 4, k);
        for (int r = 0; r < k; ++r) EXPECT_EQ(got.errors[static_cast<std::size_t>(r)], bad_error) << k << " parts";
        got = read_shards({a, missing, d, bad}, 4, k);
        for (int r = 0; r < k; ++r) {
            EXPECT_EQ(got.errors[static_cast<std::size_t>(r)], "cannot open data file " + missing) << k << " parts";
            EXPECT_TRUE(got.on_standard_error[static_cast<std::size_t>(r)]);
        }
    }
}

// Random files, most of them with a fault somewhere (a word that is no number, a value left out
// or added, a cut-off end, a word too large, a header): the parts' error line is the whole
// file's reader's, or, without one, the parts joined are its data set.
TEST(ReaderParts, RandomFilesAgreeWithTheWholeFilesReader) {
    std::mt19937 rng(31);
    const std::vector<std::string> junk = {"x", "1,5", "NA", "1e40", "-", "2.5.1", "\"3\"", "id", "0x1p3", "nan", "+4", "1e-50"};
    for (int trial = 0; trial < 120; ++trial) {
        const int ncol = 3 + trial % 4;
        std::string text = longitudinal_text(static_cast<unsigned>(trial), 4 + trial % 9, ncol, trial % 3);
        std::uniform_int_distribution<std::size_t> place(0, text.size() - 1);
        const int fault = trial % 6;
        std::size_t at = place(rng);
        while (at > 0 && !std::isspace(static_cast<unsigned char>(text[at - 1]))) --at;
        if (fault == 1) text.insert(at, junk[static_cast<std::size_t>(trial) % junk.size()] + " ");
        if (fault == 2) text.insert(at, "7 ");
        if (fault == 3) text.erase(at, text.find_first_of(" \n\t", at) - at);
        if (fault == 4) text.resize(at);
        if (fault == 5) text = "subject x time y\n" + text;
        const std::string path = write_file("random_" + std::to_string(trial) + ".txt", text);
        const std::string expected = whole_file_error(path, ncol);
        for (int k = 1; k <= 4; ++k) {
            SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(k) + " parts");
            const ReadParts got = read_in_parts(path, ncol, k);
            for (const std::string& error : got.errors) ASSERT_EQ(error, expected);
            if (!expected.empty()) continue;
            DataSet all = joined(got.data);
            const DataSet whole = read_data_file(path, ncol);
            all.returning = whole.returning;
            all.first_line_values = whole.first_line_values;
            test_support::expect_same_dataset(all, whole);
        }
    }
}

}  // namespace
