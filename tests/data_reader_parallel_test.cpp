// The data file read by blocks on several threads against the reading one word after another:
// the same DataSet to the last bit for any number of workers and any block size (words reaching
// over blocks, rows over lines), and, for every file the blocks give up on, the same data or the
// same error line as the reading in sequence.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/reader.h"
#include "support/error_lines.h"
#include "support/errors.h"
#include "support/dataset_compare.h"
#include "support/scratch.h"
#include "support/worker_counts.h"

namespace {

// A file of `rows` rows of ncol words in the styles a user's files come in: subjects of one to
// five rows (some identifiers coming back, some negative), times with ties, reals written in
// every plain form (exponents, no leading digit, many digits, negative zero), separated by
// spaces, tabs, CR LF or LF, now and then a row broken over lines or two rows on one line, and
// no line end after the last row.
std::string varied_file(int rows, int ncol, unsigned seed) {
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const char* const separators[] = {" ", "  ", "\t", " \t ", "\v", "\f"};
    const char* const line_ends[] = {"\n", "\r\n", " \n", "\n\n", "\r\n\t"};
    std::string text = pick(2) == 0 ? "" : "\n \r\n";
    int id = 1 - rows / 4;
    int left = 0;  // rows of the current subject still to come
    for (int r = 0; r < rows; ++r) {
        if (left == 0) {
            id += 1 + pick(3);
            left = 1 + pick(5);
            if (pick(10) == 0) id = 7;  // comes back
        }
        --left;
        text += std::to_string(id);
        for (int c = 2; c <= ncol; ++c) {
            text += pick(12) == 0 ? line_ends[pick(5)] : separators[pick(6)];
            if (c == ncol - 1) {
                text += std::to_string(pick(4)) + (pick(2) == 0 ? ".5" : "");  // the time, with ties
                continue;
            }
            switch (pick(8)) {
                case 0: text += std::to_string(pick(1000) - 500); break;
                case 1: text += "." + std::to_string(pick(100000)); break;
                case 2: text += std::to_string(pick(9)) + "." + std::to_string(pick(1000)) + "e-" + std::to_string(pick(30)); break;
                case 3: text += "-" + std::to_string(pick(9)) + "E+" + std::to_string(pick(20)); break;
                case 4: text += "-0"; break;
                case 5: text += "0.1" + std::string(static_cast<std::size_t>(pick(60)), '3') + "7"; break;
                case 6: text += std::to_string(pick(10)) + "."; break;
                default: text += std::to_string(static_cast<double>(random()) / 4294967296.0 - 0.5); break;
            }
        }
        if (r + 1 < rows) text += pick(15) == 0 ? separators[pick(6)] : line_ends[pick(5)];
    }
    return text;
}

struct Sample {
    const char* label;
    std::string contents;
    int ncol;
};

// Files the fast readings take whole.
std::vector<Sample> plain_files() {
    return {
        {"ordinary", "1 0.5 1 10\n1 0.25 2 12.5\n2 1.5 0 9\n2 1.5 0 8\n3 -2 7 1e-3\n", 4},
        {"tabs, CR LF and LF mixed", "1\t0.5\t1\t10\r\n1 0.25\t2 12.5\n\r\n2\t\t1.5 0\r9\n3 -2 7 1e-3\r\n", 4},
        {"no final line end", "5 1 2 3\n6 4 5 6", 4},
        {"a row over three lines, two rows on one", "1 0.5\n1\n10 1 0.5 2 12\n2 1.5 0 9\n", 4},
        {"identifiers that come back", "4 1 2\n4 0 3\n5 1 1\n4 2 7\n5 3 3\n6 1 1\n5 0 0\n", 3},
        {"extreme identifiers, signs and forms", "-2147483648 -0 .5 5. 1\n2147483647 1e-45 3.4e38 0 -1\n0 1 2 3 4\n", 5},
        {"blank lines and spaces before and after", "\n\n   \t\n1 2 3\n  \n2 3 4   \n\n\t\n", 3},
        {"a real of many digits", "1 0." + std::string(600, '1') + " 2 3\n2 1 2 3\n", 4},
        {"one row", "9 0 0", 3},
        {"varied, 30 rows of 6", varied_file(30, 6, 1), 6},
        {"varied, 50 rows of 3", varied_file(50, 3, 2), 3},
        {"varied, 15 rows of 12", varied_file(15, 12, 3), 12},
    };
}

// Files with a word the fast readings do not take, which the reading in sequence reads.
std::vector<Sample> files_read_in_sequence() {
    return {
        {"a '+'-signed value", "1 +0.5 1 10\n2 0.5 2 12\n", 4},
        {"a '+'-signed identifier", "1 0.5 1 10\n+2 0.5 2 12\n", 4},
        {"a hexadecimal real", "1 0x1.8p1 1 10\n2 0.5 2 12\n", 4},
        {"a hexadecimal real in capitals, last in the file", "1 0.5 1 10\n2 0.5 2 0X1P-3", 4},
        {"varied with a '+' near the end", varied_file(30, 5, 4) + "\n3 +1 2 3 4\n", 5},
    };
}

// Files whose reading raises an error.
std::vector<Sample> faulty_files() {
    return {
        {"a word that is no number", "1 0.5 1 10\n2 0.5 abc 12\n", 4},
        {"a header line", "id x time y\n1 0.5 1 10\n", 4},
        {"commas", "1,0.5,1,10\n1,0.5,2,12\n", 4},
        {"identifier out of range", "1 0.5 1 10\n2147483648 0.5 2 12\n", 4},
        {"negative identifier out of range", "-2147483649 0.5 2 12\n", 4},
        {"identifier far out of range", "1 0.5 1 10\n99999999999999999999999 0.5 2 12\n", 4},
        {"identifier that is no whole number", "1 0.5 1 10\n1.5 0.5 2 12\n", 4},
        {"the file ends inside a row", "1 0.5 1 10\n2 0.5 2\n", 4},
        {"one column too many answered", "1 0.5 10\n1 1.5 250.8\n2 0.5 9\n", 4},
        {"an empty file", "", 4},
        {"blanks only", " \n\t\r\n  ", 4},
        {"not a finite number", "1 nan 1 10\n", 4},
        {"out of range for single precision", "1 0.5 1 10\n2 1e39 2 12\n", 4},
        {"a byte that is not printable", std::string("1 0.5 1 10\n2 0.5 \x01\x02 12\n"), 4},
        {"a NUL inside a word", std::string("1 0.5 1 1\0" "0\n", 12), 4},
        {"a fault after many good rows", varied_file(50, 4, 5) + "\n1 2 x 4\n", 4},
        {"a column count below 3", "1 2\n", 2},
        // A plain number, but longer than the reading in sequence holds.
        {"a word too long to be a number", "1 1." + std::string(std::size_t{1} << 20, '0') + " 3 4\n", 4},
    };
}

const std::size_t block_sizes[] = {1, 3, 16, 333, std::size_t{4} << 20};

std::optional<DataSet> read_or_error(const std::function<DataSet()>& read, std::optional<OrvenError>& error) {
    std::optional<DataSet> data;
    error = test_support::error_from([&] { data = read(); });
    return data;
}

}  // namespace

// The blocks read every plain file whole, whatever the workers and the block size, into the
// DataSet the reading in sequence gives.
TEST(DataReaderParallel, BlocksGiveTheDataOfTheReadingInSequence) {
    test_support::ScratchDir dir("orven-reader-blocks");
    for (const Sample& sample : plain_files()) {
        SCOPED_TRACE(sample.label);
        const std::string path = (dir / "data.txt").string();
        test_support::write_file(path, sample.contents);
        const DataSet expected = read_data_file(path, sample.ncol);
        for (const int workers : test_support::shared_worker_counts)
            for (const std::size_t block : block_sizes) {
                SCOPED_TRACE("workers " + std::to_string(workers) + ", block " + std::to_string(block));
                bool by_blocks = false;
                const DataSet data = read_data_file_in_blocks(path, sample.ncol, workers, block, &by_blocks);
                EXPECT_TRUE(by_blocks);
                test_support::expect_same_dataset(data, expected);
            }
    }
}

// A larger file over many rounds of blocks, and the reading's own block size.
TEST(DataReaderParallel, LargeFileOverManyBlocks) {
    test_support::ScratchDir dir("orven-reader-blocks");
    const std::string path = (dir / "data.txt").string();
    test_support::write_file(path, varied_file(20000, 7, 11));
    const DataSet expected = read_data_file(path, 7);
    ASSERT_EQ(expected.total_obs, 20000);
    for (const int workers : test_support::shared_worker_counts) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        bool by_blocks = false;
        test_support::expect_same_dataset(read_data_file_in_blocks(path, 7, workers, 4099, &by_blocks), expected);
        EXPECT_TRUE(by_blocks);
        test_support::expect_same_dataset(read_data_file(path, 7, workers), expected);
    }
}

// A word the fast readings do not take sends the reading back to the file's start, one word
// after another: the same data, or the same error line on the same stream.
TEST(DataReaderParallel, FilesTheBlocksGiveUpOnAreReadInSequence) {
    test_support::ScratchDir dir("orven-reader-blocks");
    std::vector<Sample> samples = files_read_in_sequence();
    const std::size_t readable = samples.size();
    for (Sample& faulty : faulty_files()) samples.push_back(std::move(faulty));
    for (std::size_t s = 0; s < samples.size(); ++s) {
        const Sample& sample = samples[s];
        SCOPED_TRACE(sample.label);
        const std::string path = (dir / "data.txt").string();
        test_support::write_file(path, sample.contents);
        std::optional<OrvenError> expected_error;
        const std::optional<DataSet> expected = read_or_error([&] { return read_data_file(path, sample.ncol); }, expected_error);
        ASSERT_EQ(expected.has_value(), s < readable) << (expected_error ? expected_error->message() : "");
        for (const int workers : test_support::shared_worker_counts)
            for (const std::size_t block : block_sizes) {
                SCOPED_TRACE("workers " + std::to_string(workers) + ", block " + std::to_string(block));
                bool by_blocks = true;
                std::optional<OrvenError> error;
                const std::optional<DataSet> data = read_or_error(
                    [&] { return read_data_file_in_blocks(path, sample.ncol, workers, block, &by_blocks); }, error);
                if (expected) {
                    ASSERT_TRUE(data.has_value()) << error->message();
                    EXPECT_FALSE(by_blocks);
                    test_support::expect_same_dataset(*data, *expected);
                } else {
                    ASSERT_TRUE(error.has_value());
                    const std::vector<ErrorLine>& want = expected_error->lines();
                    ASSERT_EQ(error->lines().size(), want.size()) << error->message();
                    for (std::size_t k = 0; k < want.size(); ++k) {
                        EXPECT_EQ(error->lines()[k].text, want[k].text);
                        EXPECT_TRUE(error->lines()[k].stream == want[k].stream);
                    }
                }
            }
    }
}

// A file that cannot be read twice (a pipe) is read in sequence from the start: a word the
// blocks would give up on must not leave the reading in the pipe's middle.
TEST(DataReaderParallel, PipeIsReadInSequence) {
    test_support::ScratchDir dir("orven-reader-blocks");
    const std::string contents = varied_file(30, 4, 6) + "\n8 +1 2 3\n9 1 2 3\n";
    const std::string path = (dir / "data.txt").string();
    test_support::write_file(path, contents);
    const DataSet expected = read_data_file(path, 4);
    const std::string pipe = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::thread writer([&] { test_support::write_file(pipe, contents); });
    bool by_blocks = true;
    std::optional<OrvenError> error;
    const std::optional<DataSet> data = read_or_error([&] { return read_data_file_in_blocks(pipe, 4, 3, 16, &by_blocks); }, error);
    writer.join();
    ASSERT_TRUE(data.has_value()) << error->message();
    EXPECT_FALSE(by_blocks);
    test_support::expect_same_dataset(*data, expected);
}
