// Bad input at the console and on the command line: every such run ends with one clear line on
// the right stream and exit status 255, never a crash, a hang or a huge allocation; settings
// that are merely extreme (negative or enormous maxima) still give a complete run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_process.h"

using namespace driver_test;

namespace {

void lay_out_data(const ScratchDir& dir) {
    fs::copy_file(fixture("longitudinal.txt"), dir / "data.txt");
    fs::copy_file(fixture("negative_time.txt"), dir / "negative.txt");
}

enum class Stream { out, err };

struct BadInputCase {
    const char* label;
    std::vector<std::string> args;
    std::string answers;
    Stream stream;          // where the message must appear
    std::string message;    // the last line of that stream, '*' matching any text
    std::string not_shown;  // a text that must not have been written (work that must not start)
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.label; }

class DriverBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(DriverBadInput, OneLineAndStatus255) {
    const BadInputCase& c = GetParam();
    ScratchDir dir;
    lay_out_data(dir);
    const RunResult run = run_program(c.args, c.answers, dir.path);
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    const std::string& stream = c.stream == Stream::out ? run.out : run.err;
    const std::vector<std::string> lines = split_lines(stream);
    ASSERT_FALSE(lines.empty()) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
    // With piped answers nothing echoes the answer, so a message may follow prompts on its line.
    std::string last = lines.back();
    const std::vector<std::string> prompts = {prompt_data,   prompt_output, prompt_terms,  prompt_interactions,
                                              prompt_columns, prompt_const1, prompt_const2, prompt_const3,
                                              prompt_forcing};
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string& prompt : prompts)
            if (last.rfind(prompt, 0) == 0) {
                last = last.substr(prompt.size());
                stripped = true;
            }
    }
    EXPECT_TRUE(matches(last, c.message)) << lines.back();
    EXPECT_EQ(stream.back(), '\n');
    if (c.stream == Stream::out) {
        EXPECT_EQ(run.err, "");
    }
    if (!c.not_shown.empty()) {
        EXPECT_EQ(run.out.find(c.not_shown), std::string::npos) << run.out;
    }
}

const std::vector<std::string> both_names = {"data.txt", "out.txt"};
const std::string long_name = std::string(150, 'n') + ".txt";

INSTANTIATE_TEST_SUITE_P(
    Console, DriverBadInput,
    ::testing::Values(
        BadInputCase{"terms_not_a_number", both_names, "abc\n", Stream::out,
                     "not a whole number for the maximal number of terms: abc", prompt_interactions},
        BadInputCase{"interactions_not_whole", both_names, "5\n2.5\n", Stream::out,
                     "not a whole number for the maximal number of interactions: 2.5", prompt_columns},
        BadInputCase{"terms_beyond_int", both_names, "99999999999\n", Stream::out,
                     "number out of range for the maximal number of terms: 99999999999", prompt_interactions},
        BadInputCase{"columns_not_a_number", both_names, "5\n2\nfive\n", Stream::out,
                     "*the number of columns*five*", "[The covariance"},
        BadInputCase{"columns_below_three", both_names, "5\n2\n2\n", Stream::out,
                     "*number of columns*at least 3*", "[The covariance"},
        BadInputCase{"covariance_answer_not_a_number", both_names, "5\n2\n5\nyes\n", Stream::out,
                     "not a whole number for the choice of the covariance term const1: yes", prompt_const2},
        BadInputCase{"forcing_answer_not_a_number", both_names, "5\n2\n5\n1 0 1\nno\n", Stream::out,
                     "not a whole number for the answer whether to enforce terms: no", "How many terms?"},
        BadInputCase{"forced_count_not_a_number", both_names, "5\n2\n5\n1 0 1\n1\ntwo\n", Stream::out,
                     "not a whole number for the number of terms to enforce: two", "Please enter"},
        BadInputCase{"forced_number_not_a_number", both_names, "5\n2\n5\n1 0 1\n1\n2\n1 x3\n", Stream::out,
                     "not a whole number for the covariate number of forced term 2: x3", "Iteration"},
        BadInputCase{"forced_predictor_out_of_range", both_names, "5\n2\n5\n1 0 1\n1\n1\n9\n", Stream::out,
                     "*forced predictor 9*", "Iteration"},
        BadInputCase{"huge_forced_count_reads_only_what_is_typed", both_names,
                     "5\n2\n5\n1 0 1\n1\n2000000000\n1 2\n", Stream::out,
                     "standard input ended before the covariate number of forced term 3 was given", "Iteration"},
        BadInputCase{"negative_time_with_sqrt_term", {"negative.txt", "out.txt"}, "5\n2\n5\n0 1 0\n", Stream::out,
                     "*negative time*", prompt_forcing}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    Files, DriverBadInput,
    ::testing::Values(
        // The data file is opened as soon as its name is known: no further question is shown.
        BadInputCase{"data_file_missing", {"nosuch.txt", "out.txt"}, "5\n2\n5\n", Stream::err,
                     "cannot open data file nosuch.txt*", prompt_terms},
        BadInputCase{"typed_data_file_missing", {}, "nosuch.txt\nout.txt\n5\n2\n5\n", Stream::err,
                     "cannot open data file nosuch.txt*", prompt_output},
        BadInputCase{"data_file_is_a_directory", {".", "out.txt"}, "5\n2\n5\n", Stream::err,
                     "cannot open data file .*", prompt_terms},
        BadInputCase{"data_file_name_too_long", {std::string(5000, 'd'), "out.txt"}, "5\n2\n5\n", Stream::err,
                     "cannot open data file ddd*", prompt_terms},
        // The output file and the derived files are checked before the first question.
        BadInputCase{"output_folder_missing", {"data.txt", "nosuch/out.txt"}, "5\n2\n5\n", Stream::err,
                     "cannot open nosuch/out.txt", prompt_terms},
        BadInputCase{"typed_output_folder_missing", {"data.txt"}, "nosuch/out.txt\n5\n2\n5\n", Stream::err,
                     "cannot open nosuch/out.txt", prompt_terms},
        BadInputCase{"output_name_too_long", {"data.txt", long_name}, "5\n2\n5\n", Stream::err,
                     "file name too long*", prompt_terms},
        BadInputCase{"typed_output_name_too_long", {"data.txt"}, long_name + "\n5\n2\n5\n", Stream::err,
                     "file name too long*", prompt_terms}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return std::string(info.param.label); });

// Standard input ending before each answer in turn (all prompts shown: no names given, forced
// terms asked for). The pending prompt is closed by a line end, then the message names the
// answer; no iteration starts, and the output file, opened once its name is known, is only ever
// appended to: what it held before stays its beginning, and no listing follows.
class InputEnding : public ::testing::TestWithParam<std::size_t> {};

TEST_P(InputEnding, ClosesThePromptAndNamesTheMissingAnswer) {
    const std::vector<std::string> answers = {"data.txt", "out.txt", "5", "2", "5", "1", "0", "1", "1", "2", "3", "1"};
    const std::vector<std::string> prompts = {prompt_data,   prompt_output, prompt_terms,   prompt_interactions,
                                              prompt_columns, prompt_const1, prompt_const2, prompt_const3,
                                              prompt_forcing, forcing_count_line, "", ""};
    const std::string marker = "MARKER: text written before this run\n";
    const std::size_t given = GetParam();
    ScratchDir dir;
    lay_out_data(dir);
    write_file(dir / "out.txt", marker);
    std::string input;
    for (std::size_t k = 0; k < given; ++k) input += answers[k] + "\n";
    const RunResult run = run_program({}, input, dir.path);
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    const std::string message = "standard input ended before " + answer_names[given] + " was given\n";
    ASSERT_GE(run.out.size(), message.size()) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - message.size()), message) << run.out;
    // The pending prompt is closed by a line end before the message.
    const std::string before = run.out.substr(0, run.out.size() - message.size());
    if (!prompts[given].empty() && prompts[given].back() != '\n') {
        EXPECT_EQ(before.substr(before.size() - prompts[given].size() - 1), prompts[given] + "\n");
    }
    EXPECT_EQ(run.out.find("Iteration"), std::string::npos);
    EXPECT_EQ(run.err, "");
    const std::string output = read_file(dir / "out.txt");
    ASSERT_EQ(output.substr(0, marker.size()), marker) << output;
    EXPECT_EQ(output.find("1: ", marker.size()), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(DriverBadInput, InputEnding, ::testing::Range(std::size_t{0}, std::size_t{12}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "before_answer_" + std::to_string(info.param + 1);
                         });

// The number of workers comes from ORVEN_THREADS when it is set: anything but a whole number
// from 1 to 64 ends the run with one line before anything is shown or read.
TEST(DriverBadInput, WorkerCountOutsideOneToSixtyFour) {
    for (const char* value : {"0", "65", "-1", "1.5", "two", "4 ", "0004", "99999999999999999999"}) {
        SCOPED_TRACE(std::string("ORVEN_THREADS=") + value);
        ScratchDir dir;
        lay_out_data(dir);
        const RunResult run =
            run_program(both_names, "5\n2\n5\n1 0 1\n0\n", dir.path, 0, {std::string("ORVEN_THREADS=") + value});
        EXPECT_EQ(run.status, 255) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string("ORVEN_THREADS must be a whole number from 1 to 64, not ") + value + "\n");
        EXPECT_FALSE(fs::exists(dir / "out.txt"));
    }
    for (const char* value : {"1", "64", ""}) {
        SCOPED_TRACE(std::string("ORVEN_THREADS=") + value);
        ScratchDir dir;
        lay_out_data(dir);
        const RunResult run =
            run_program(both_names, "5\n2\n5\n1 0 1\n0\n", dir.path, 0, {std::string("ORVEN_THREADS=") + value});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(count_of(run.out, iteration_2), 1);
    }
}

// A run the machine cannot hold (here: the address space capped at 160 MiB, 100,000 observations
// and room for 300 terms) ends with one line and status 255, not with an abort.
TEST(DriverBadInput, NotEnoughMemoryIsOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address space cannot be capped under AddressSanitizer";
#else
    ScratchDir dir;
    std::string rows;
    for (int i = 1; i <= 100000; ++i)
        rows += std::to_string(i) + " " + std::to_string(i % 97) + " " + std::to_string(1 + i % 5) + " " +
                std::to_string(i % 13) + "\n";
    write_file(dir / "big.txt", rows);
    const RunResult run = run_program({"big.txt", "out.txt"}, "300\n2\n4\n0\n", dir.path, 160LL << 20);
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    // With the other errors of a run, on standard output: its last line, nothing on standard error.
    const std::vector<std::string> lines = split_lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("not enough memory for this run", 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
#endif
}

// A subject of many observations holds its covariance in structured form, in memory linear in
// its observations: a subject of 3000 runs where its dense 3000 x 3000 matrices (275 MiB) could
// not be had. A run the memory cannot hold (here, one subject of 300,000 observations) is
// refused before the fit allocates it, naming the subject, its observation count, the memory
// needed, what the process can have, and --threads where it was given.
TEST(DriverBadInput, ASubjectTooLargeForTheMemoryIsRefusedBeforeTheFit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address space cannot be capped under AddressSanitizer";
#else
    ScratchDir dir;
    // Subject 16 of five observations, then subject 17 of `long_size`.
    const auto write_study = [&](const std::string& name, int long_size) {
        std::string rows;
        for (int j = 1; j <= 5; ++j) rows += "16 " + std::to_string(j) + " 1 " + std::to_string(j) + " 2\n";
        for (int j = 1; j <= long_size; ++j)
            rows += "17 " + std::to_string(j % 89) + " " + std::to_string(j % 7) + " " + std::to_string(j) + " " +
                    std::to_string(j % 31) + "\n";
        write_file(dir / name, rows);
    };
    write_study("long.txt", 3000);
    write_study("huge.txt", 300000);
    const std::vector<std::string> options = {"out.txt", "--max-terms", "9", "--max-interactions", "2",
                                              "--columns", "5", "--covariance", "101", "--force", "none"};
    {
        std::vector<std::string> args = {"long.txt"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--threads", "2"});
        const RunResult run = run_program(args, "", dir.path, 200LL << 20);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Iteration 2"), std::string::npos) << run.out;
    }
    struct Case {
        const char* label;
        std::vector<std::string> extra;
        std::vector<std::string> environment;
        std::string threads_named;  // "" when the count is chosen for the data
    };
    const std::vector<Case> cases = {
        {"threads chosen", {}, {}, ""},
        {"--threads given", {"--threads", "3"}, {}, "with --threads 3 "},
        {"ORVEN_THREADS given", {}, {"ORVEN_THREADS=2"}, "with ORVEN_THREADS=2 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"huge.txt"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult run = run_program(args, "", dir.path, 200LL << 20, c.environment);
        EXPECT_EQ(run.status, 255) << run.out << run.err;
        const std::vector<std::string> lines = split_lines(run.out);
        ASSERT_FALSE(lines.empty());
        // The structured form of 300,000 observations: 2 (8 (3 300000 + 16) + 56) bytes = 14 MiB.
        EXPECT_TRUE(matches(lines.back(), "not enough memory for this run: " + c.threads_named +
                                              "it needs about * MiB and can have 200 MiB; the largest subject, "
                                              "identifier 17 (subject 2), has 300000 observations, and its "
                                              "covariance, held in structured form, takes 14 MiB of that"))
            << lines.back();
        // Refused before the fit: no iteration begun, nothing on standard error.
        EXPECT_EQ(run.out.find("Iteration 1"), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
#endif
}

// However little memory the process may have, a run ends with status 0 or with one line and
// status 255 -- whether the shortage is met on the calling thread or on a helper thread, in
// the set-up, the forward step or the estimation: never with an abort.
TEST(DriverBadInput, MemoryShortageOnAnyThreadIsOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address space cannot be capped under AddressSanitizer";
#else
    ScratchDir dir;
    std::string rows;
    for (int i = 1; i <= 30000; ++i)
        rows += std::to_string(1 + i / 4) + " " + std::to_string(i % 97) + " " + std::to_string(i % 4) + " " +
                std::to_string(i % 13) + "\n";
    write_file(dir / "many.txt", rows);
    int refused = 0, completed = 0;
    // Eight threads reserve much address space (stacks, allocation arenas): a helper's
    // allocation is refused before the calling thread's.
    for (long long mib = 32; mib <= 1024; mib += 32) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const RunResult run = run_program({"many.txt", "out.txt", "--max-terms", "15", "--max-interactions", "2",
                                           "--columns", "4", "--covariance", "100", "--force", "none", "--threads", "8"},
                                          "", dir.path, mib << 20);
        ASSERT_TRUE(run.status == 0 || run.status == 255) << "status " << run.status << "\n" << run.err;
        if (run.status == 0) {
            ++completed;
            continue;
        }
        ++refused;
        const std::vector<std::string> lines = split_lines(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("not enough memory for this run", 0), 0u) << lines.back();
        EXPECT_EQ(run.err, "");
    }
    // The limits reach from too little to enough.
    EXPECT_GT(refused, 0);
    EXPECT_GT(completed, 0);
#endif
}

// Extreme but valid maxima: storage is sized by what the data allow, the run completes.
// The child's address space is capped at 2 GiB (where the sanitizers allow it), so an
// allocation sized by the typed number fails the test instead of swapping.
struct ExtremeCase {
    const char* label;
    std::string settings;  // max_terms and max_interactions
};

void PrintTo(const ExtremeCase& c, std::ostream* os) { *os << c.label; }

class DriverExtremeSettings : public ::testing::TestWithParam<ExtremeCase> {};

TEST_P(DriverExtremeSettings, RunCompletes) {
    ScratchDir dir;
    lay_out_data(dir);
    const RunResult run = run_program(both_names, GetParam().settings + "\n5\n1 0 1\n0\n", dir.path, 2LL << 30);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(count_of(run.out, iteration_2), 1);
    EXPECT_TRUE(fs::exists(dir / "out.uve"));
}

INSTANTIATE_TEST_SUITE_P(Maxima, DriverExtremeSettings,
                         ::testing::Values(ExtremeCase{"negative_terms", "-5 2"}, ExtremeCase{"zero_terms", "0 2"},
                                           ExtremeCase{"huge_terms", "2000000000 2"},
                                           ExtremeCase{"largest_int_terms", "2147483647 2"},
                                           ExtremeCase{"huge_interactions", "8 2147483647"},
                                           ExtremeCase{"negative_interactions", "8 -3"}),
                         [](const ::testing::TestParamInfo<ExtremeCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
