// The answers on the command line: each option answers its question, which is then not shown,
// and the run is the same as with the answer piped in (the same files, the same console less the
// answered prompts); a bad option is one line on standard error with status 255 before anything
// is shown, read or written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver_process.h"

using namespace driver_test;

namespace {

// The files a run writes; the model file records the answers, so it must match as well.
const char* const result_files[] = {"out.txt", "out.res", "out.uve", "out.s", "out.model"};

// Both files are copied whichever one a test reads, and BadOption later expects exactly these two
// names to be left. copy_file without options throws when the target exists, so this is called
// once per fresh directory.
void lay_out_data(const ScratchDir& dir) {
    fs::copy_file(fixture("longitudinal.txt"), dir / "data.txt");
    fs::copy_file(fixture("single.txt"), dir / "single.txt");
}

// text with the first occurrence of each piece removed, in order; a piece that is missing fails.
std::string without(std::string text, const std::vector<std::string>& pieces) {
    // Where the next search starts. It only moves forward, so the pieces must be given in console
    // order: a prompt that stands before the last one removed counts as missing.
    std::size_t from = 0;
    for (const std::string& piece : pieces) {
        const std::size_t at = text.find(piece, from);
        EXPECT_NE(at, std::string::npos) << "not on the console: " << piece;
        // The EXPECT above records the failure but does not leave the function, since an ASSERT
        // cannot be used where a value is returned. Without this line erase would get npos as its
        // position and throw std::out_of_range.
        if (at == std::string::npos) continue;
        text.erase(at, piece.size());
        // After the erase, at is the index of the text that followed the piece, so a prompt
        // standing directly behind it is still found. Adding the length of the piece here would
        // skip that much text.
        from = at;
    }
    return text;
}

// Every answer of the full dialogue (names on the command line): 6 terms, 2 factors, 5 columns,
// const1 and const3, predictors 3 and 1 forced.
const std::string all_answers = "6\n2\n5\n1\n0\n1\n1\n2\n3 1\n";
// The framed explanation is joined to the first prompt, so the two must stand together on the
// console. The other prompts are pieces of their own and may have other text before them.
const std::vector<std::string> covariance_prompts = {covariance_block + prompt_const1, prompt_const2, prompt_const3};
const std::vector<std::string> forcing_prompts = {prompt_forcing, forcing_count_line, forcing_numbers_line};

// One option, or set of options, compared with a run that has every answer piped. The answers
// field is the piped dialogue less what the options supply: for --covariance 101, taking 1, 0, 1
// out of 6 2 5 1 0 1 1 2 3 1 leaves 6 2 5 1 2 3 1. If the two do not add up to the same dialogue,
// later questions receive the wrong answers.
struct OptionCase {
    const char* label;
    std::vector<std::string> options;      // before the two names
    std::string answers;                   // what is still piped
    std::vector<std::string> not_shown;    // the prompts the options answer, in console order
    std::string data = "data.txt";
    // Must be set whenever an option's value differs from the one in all_answers. For --force 2
    // the reference ends in 1, 1, 2: yes, one term, predictor 2.
    std::string piped_answers = all_answers;  // the answers of the run compared with
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it the
// struct would be printed as raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.label; }

// The parameterized tests run under the instantiation's prefix,
// EachAloneAndAllTogether/CommandLineAnswers, and so stay apart from the plain TESTs further down
// that use the same suite name.
class CommandLineAnswers : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CommandLineAnswers, SameFilesAndConsoleLessTheAnsweredPrompts) {
    const OptionCase& c = GetParam();
    // Two directories, because both runs write files of the same names and these are compared
    // afterwards.
    ScratchDir piped, optioned;
    lay_out_data(piped);
    lay_out_data(optioned);
    // The names are on the command line here as well, so the file name prompts are absent from
    // both consoles and need no place in not_shown.
    const RunResult reference = run_program({c.data, "out.txt"}, c.piped_answers, piped.path);
    std::vector<std::string> args = c.options;
    args.push_back(c.data);
    args.push_back("out.txt");
    const RunResult run = run_program(args, c.answers, optioned.path);

    // These stop the test at once: after a failed run the comparisons of console and files below
    // would only bury the cause. The output of the failed run is attached to the message.
    ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Standard error is compared with the reference rather than with an empty text, so whatever
    // the program reports there must be the same both ways.
    EXPECT_EQ(run.err, reference.err);
    EXPECT_EQ(run.out, without(reference.out, c.not_shown));
    for (const char* name : result_files) {
        ASSERT_TRUE(fs::exists(piped / name)) << name;
        ASSERT_TRUE(fs::exists(optioned / name)) << name;
        EXPECT_EQ(read_file(optioned / name), read_file(piped / name)) << name;
    }
}

// The cases cover both spellings, "--max-terms 6" and "--max-terms=6". The last combined case
// gives the options in the reverse of the order of the questions, which shows that an option is
// matched to its question by name and not by position. An empty not_shown, as for --threads,
// demands an unchanged console. The labels become test names, so they must be unique within the
// instantiation and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EachAloneAndAllTogether, CommandLineAnswers,
    ::testing::Values(
        OptionCase{"max_terms", {"--max-terms", "6"}, "2\n5\n1\n0\n1\n1\n2\n3 1\n", {prompt_terms}},
        OptionCase{"max_terms_after_equals", {"--max-terms=6"}, "2\n5\n1\n0\n1\n1\n2\n3 1\n", {prompt_terms}},
        OptionCase{"max_interactions", {"--max-interactions", "2"}, "6\n5\n1\n0\n1\n1\n2\n3 1\n", {prompt_interactions}},
        OptionCase{"columns", {"--columns", "5"}, "6\n2\n1\n0\n1\n1\n2\n3 1\n", {prompt_columns}},
        OptionCase{"covariance", {"--covariance", "101"}, "6\n2\n5\n1\n2\n3 1\n", covariance_prompts},
        OptionCase{"covariance_all_off", {"--covariance", "000"}, "6\n2\n5\n1\n2\n3 1\n", covariance_prompts, "data.txt",
                   "6\n2\n5\n0 0 0\n1\n2\n3 1\n"},
        OptionCase{"force", {"--force", "3,1"}, "6\n2\n5\n1\n0\n1\n", forcing_prompts},
        OptionCase{"force_one", {"--force", "2"}, "6\n2\n5\n1\n0\n1\n", forcing_prompts, "data.txt",
                   "6\n2\n5\n1\n0\n1\n1\n1\n2\n"},
        // --force none answers the forcing question with no: its follow-ups are never shown.
        OptionCase{"force_none", {"--force", "none"}, "6\n2\n5\n1\n0\n1\n", {prompt_forcing}, "data.txt",
                   "6\n2\n5\n1\n0\n1\n0\n"},
        OptionCase{"threads", {"--threads", "3"}, all_answers, {}},
        // The search's memory changes the time only: nothing kept, or room for every candidate.
        OptionCase{"search_memory_none", {"--search-memory", "0"}, all_answers, {}},
        OptionCase{"search_memory_ample", {"--search-memory=4096"}, all_answers, {}},
        // Nothing is left to ask: standard input is not read at all.
        OptionCase{"all_together",
                   {"--max-terms", "6", "--max-interactions", "2", "--columns", "5", "--covariance", "101", "--force",
                    "3,1", "--threads", "1"},
                   "",
                   {prompt_terms, prompt_interactions, prompt_columns, covariance_block + prompt_const1, prompt_const2,
                    prompt_const3, prompt_forcing, forcing_count_line, forcing_numbers_line}},
        OptionCase{"all_together_after_equals",
                   {"--force=3,1", "--covariance=101", "--columns=5", "--max-interactions=2", "--max-terms=6"},
                   "",
                   {prompt_terms, prompt_interactions, prompt_columns, covariance_block + prompt_const1, prompt_const2,
                    prompt_const3, prompt_forcing, forcing_count_line, forcing_numbers_line}},
        // Every subject observed once: no covariance question, and --covariance changes nothing.
        OptionCase{"covariance_ignored_for_single_observations", {"--covariance", "111"}, "4\n1\n5\n0\n", {},
                   "single.txt", "4\n1\n5\n0\n"}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.label); });

// Options may stand before, between or after the names; "--" ends them, so that a name may
// begin with '-'.
TEST(CommandLineAnswers, OptionsAnywhereAndDoubleDashEndsThem) {
    ScratchDir piped;
    lay_out_data(piped);
    const RunResult reference = run_program({"data.txt", "out.txt"}, "6\n2\n5\n1\n0\n1\n1\n2\n3 1\n", piped.path);
    ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
    // Only the first and third questions are answered by options. The prompt for the interactions
    // between them stays, and the piped answers below accordingly start with 2 and go on with the
    // covariance terms.
    const std::string expected = without(reference.out, {prompt_terms, prompt_columns});
    const std::vector<std::vector<std::string>> placements = {
        {"data.txt", "--max-terms", "6", "out.txt", "--columns=5"},
        {"data.txt", "out.txt", "--columns", "5", "--max-terms", "6"},
        {"--max-terms", "6", "--columns", "5", "--", "-data.txt", "out.txt"},
    };
    for (const std::vector<std::string>& args : placements) {
        // The first three words are enough to tell the placements apart in a failure message; each
        // placement has at least that many.
        SCOPED_TRACE(args.front() + " " + args[1] + " " + args[2]);
        ScratchDir dir;
        lay_out_data(dir);
        // The same data under a name that begins with a dash, used by the last placement only. As
        // the content is equal, one reference run serves all three placements.
        fs::copy_file(dir / "data.txt", dir / "-data.txt");
        const RunResult run = run_program(args, "2\n1\n0\n1\n1\n2\n3 1\n", dir.path);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out, expected);
        for (const char* name : {"out.txt", "out.res", "out.uve", "out.s"})
            EXPECT_EQ(read_file(dir / name), read_file(piped / name)) << name;
    }
}

// --threads replaces ORVEN_THREADS, which is then not looked at.
TEST(CommandLineAnswers, ThreadsOptionReplacesTheEnvironment) {
    ScratchDir dir;
    lay_out_data(dir);
    // The variable holds text that cannot be read as a number of workers, so the expected status 0
    // and empty standard error hold only if the option keeps it from being used.
    const RunResult run = run_program({"--threads", "2", "data.txt", "out.txt"}, all_answers, dir.path, 0,
                                      {"ORVEN_THREADS=not a number"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
}

// Predictor numbers given by --force are checked against the data once they are read, with the
// messages of typed answers.
TEST(CommandLineAnswers, ForcedPredictorsAreCheckedAgainstTheDataAsTypedOnes) {
    // force and typed are the same request in two notations: "1,1" is typed as 1 (yes), 2 (how
    // many), then 1 1. The last case also repeats predictors but expects the message about the
    // count, so the count must be checked before duplicates. With at most 6 terms, 5 may be
    // forced, and 6 are given.
    const struct {
        std::string force;
        std::string typed;
        std::string message;
    } cases[] = {
        {"9", "1\n1\n9\n", "forced predictor 9 is not a predictor number between 1 and 3"},
        {"1,1", "1\n2\n1 1\n", "forced predictor 1 is given twice"},
        {"1,2,3,1,2,3", "1\n6\n1 2 3 1 2 3\n", "too many forced terms: 6 with a maximal number of terms of 6 (at most 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.force);
        ScratchDir typed_dir, option_dir;
        lay_out_data(typed_dir);
        lay_out_data(option_dir);
        const RunResult typed = run_program({"data.txt", "out.txt"}, "6\n2\n5\n1\n0\n1\n" + c.typed, typed_dir.path);
        // The piped answers end after the covariance terms; the option stands for everything that
        // c.typed adds in the run above.
        const RunResult given = run_program({"--force", c.force, "data.txt", "out.txt"}, "6\n2\n5\n1\n0\n1\n", option_dir.path);
        EXPECT_EQ(typed.status, 255);
        EXPECT_EQ(given.status, 255);
        // These values are well formed and fail only against the data, so the message is the last
        // line of standard output. A malformed value is reported on standard error instead, as the
        // BadOption tests check.
        EXPECT_EQ(given.err, "");
        const std::vector<std::string> lines = split_lines(given.out);
        // back() on an empty vector is undefined, so the test stops here if the run printed
        // nothing.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.message) << given.out;
        EXPECT_EQ(split_lines(typed.out).back(), c.message) << typed.out;
        // The refusal must come before the output file is created.
        EXPECT_FALSE(fs::exists(option_dir / "out.txt"));
    }
}

// A bad option: one line on standard error, status 255, nothing on standard output (not even
// the banner), no file written. Standard input holds a complete set of answers, which must not
// matter.
struct BadOptionCase {
    const char* label;
    // The whole command line, names included, so that a case can also leave out a value at the
    // very end or name a data file that does not exist.
    std::vector<std::string> args;
    // Without the line end, which the test adds. The comparison is exact, so a second line on
    // standard error fails too.
    std::string message;
};

void PrintTo(const BadOptionCase& c, std::ostream* os) { *os << c.label; }

// Shared by the three instantiations Values, Form and Resampling, whose prefixes keep their test
// names apart. A new bad option needs only a new case.
class BadOption : public ::testing::TestWithParam<BadOptionCase> {};

TEST_P(BadOption, OneLineBeforeAnythingElse) {
    const BadOptionCase& c = GetParam();
    ScratchDir dir;
    lay_out_data(dir);
    // With a complete set of answers waiting, a run that wrongly accepted the option could go on
    // to the end and write its files, which the checks below would show.
    const RunResult run = run_program(c.args, all_answers, dir.path);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message + "\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path)) left.push_back(entry.path().filename().string());
    // directory_iterator gives the entries in no specified order, so the names are sorted before
    // they are compared. Comparing the full list catches an extra file of any name, not just the
    // usual outputs.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"data.txt", "single.txt"}));
}

// The names go last, so an option whose value is missing would have data.txt as its next word. The
// case with a missing value at the end therefore spells out its own line instead of using this.
std::vector<std::string> with_names(std::vector<std::string> options) {
    options.push_back("data.txt");
    options.push_back("out.txt");
    return options;
}

// The fixed part of a message, ending in "not " so that a case can append the refused text exactly
// as typed: "2.5" or "+5", not a number converted back. The limits are part of the expected text,
// so changing a range in the parser means changing it here too.
const std::string terms_range = "--max-terms must be a whole number from 1 to 2147483647, not ";
const std::string interactions_range = "--max-interactions must be a whole number from 1 to 2147483647, not ";
const std::string columns_range = "--columns must be a whole number from 3 to 2147483647, not ";
const std::string threads_range = "--threads must be a whole number from 1 to 64, not ";
const std::string search_memory_range = "--search-memory must be a whole number from 0 to 1048576, not ";
const std::string covariance_form = "--covariance must be three digits 0 or 1, for const1, const2 and const3 (such as 101), not ";
// For a list the message repeats the whole value, not the item at fault: "3,,5" is quoted in full.
const std::string force_form = "--force must be none or predictor numbers from 1 up separated by commas (such as 3,5), not ";

// The values sit just outside the ranges or would pass a careless conversion. 2147483648 is one
// above the largest 32-bit int, and 99999999999999999999 does not fit in 64 bits either.
// 4294967297 is 2^32 + 1, which cut to 32 bits would become predictor 1. "5x" would pass as 5 if
// reading stopped at the first wrong character. A word such as -5 is taken as the value and
// refused by the range, not mistaken for an option.
INSTANTIATE_TEST_SUITE_P(
    Values, BadOption,
    ::testing::Values(
        BadOptionCase{"terms_text", with_names({"--max-terms", "many"}), terms_range + "many"},
        BadOptionCase{"terms_zero", with_names({"--max-terms", "0"}), terms_range + "0"},
        BadOptionCase{"terms_negative", with_names({"--max-terms", "-5"}), terms_range + "-5"},
        BadOptionCase{"terms_real", with_names({"--max-terms=2.5"}), terms_range + "2.5"},
        BadOptionCase{"terms_plus_sign", with_names({"--max-terms", "+5"}), terms_range + "+5"},
        BadOptionCase{"terms_beyond_int", with_names({"--max-terms", "2147483648"}), terms_range + "2147483648"},
        BadOptionCase{"terms_far_beyond_int", with_names({"--max-terms", "99999999999999999999"}),
                      terms_range + "99999999999999999999"},
        BadOptionCase{"interactions_zero", with_names({"--max-interactions", "0"}), interactions_range + "0"},
        BadOptionCase{"interactions_text", with_names({"--max-interactions", "two"}), interactions_range + "two"},
        BadOptionCase{"columns_two", with_names({"--columns", "2"}), columns_range + "2"},
        BadOptionCase{"columns_text", with_names({"--columns", "5x"}), columns_range + "5x"},
        BadOptionCase{"threads_zero", with_names({"--threads", "0"}), threads_range + "0"},
        BadOptionCase{"threads_65", with_names({"--threads", "65"}), threads_range + "65"},
        BadOptionCase{"search_memory_negative", with_names({"--search-memory", "-1"}), search_memory_range + "-1"},
        BadOptionCase{"search_memory_beyond", with_names({"--search-memory", "1048577"}), search_memory_range + "1048577"},
        BadOptionCase{"search_memory_real", with_names({"--search-memory", "0.5"}), search_memory_range + "0.5"},
        BadOptionCase{"covariance_two_digits", with_names({"--covariance", "10"}), covariance_form + "10"},
        BadOptionCase{"covariance_four_digits", with_names({"--covariance", "1010"}), covariance_form + "1010"},
        BadOptionCase{"covariance_digit_two", with_names({"--covariance", "102"}), covariance_form + "102"},
        BadOptionCase{"covariance_blanks", with_names({"--covariance", "1 0 1"}), covariance_form + "1 0 1"},
        BadOptionCase{"covariance_commas", with_names({"--covariance=1,0,1"}), covariance_form + "1,0,1"},
        BadOptionCase{"force_empty_item", with_names({"--force", "3,,5"}), force_form + "3,,5"},
        BadOptionCase{"force_leading_comma", with_names({"--force", ",3"}), force_form + ",3"},
        BadOptionCase{"force_trailing_comma", with_names({"--force", "3,"}), force_form + "3,"},
        BadOptionCase{"force_zero", with_names({"--force", "0"}), force_form + "0"},
        BadOptionCase{"force_negative", with_names({"--force=-2"}), force_form + "-2"},
        BadOptionCase{"force_text", with_names({"--force", "x1"}), force_form + "x1"},
        BadOptionCase{"force_semicolons", with_names({"--force", "3;5"}), force_form + "3;5"},
        BadOptionCase{"force_blank", with_names({"--force", "3, 5"}), force_form + "3, 5"},
        BadOptionCase{"force_none_and_more", with_names({"--force", "none,3"}), force_form + "none,3"},
        BadOptionCase{"force_beyond_int", with_names({"--force", "1,4294967297"}), force_form + "1,4294967297"}),
    [](const ::testing::TestParamInfo<BadOptionCase>& info) { return std::string(info.param.label); });

// --max-term is a prefix of a real option and is still unknown, so abbreviations are not accepted.
// An unknown word is repeated whole, with its "=6". In "--max-terms --columns 5" the second option
// is not swallowed as the value of the first. Giving an option twice is an error even when both
// values are equal.
INSTANTIATE_TEST_SUITE_P(
    Form, BadOption,
    ::testing::Values(
        BadOptionCase{"unknown_option", with_names({"--max-term", "6"}), "unknown option --max-term (orven --help lists the options)"},
        BadOptionCase{"unknown_short_option", with_names({"-t", "6"}), "unknown option -t (orven --help lists the options)"},
        BadOptionCase{"unknown_with_value", with_names({"--terms=6"}), "unknown option --terms=6 (orven --help lists the options)"},
        BadOptionCase{"value_missing_at_the_end", {"data.txt", "out.txt", "--columns"}, "--columns needs a value"},
        BadOptionCase{"value_missing_before_an_option", with_names({"--max-terms", "--columns", "5"}),
                      "--max-terms needs a value"},
        BadOptionCase{"value_empty_after_equals", with_names({"--force="}), "--force needs a value"},
        BadOptionCase{"given_twice", with_names({"--max-terms", "6", "--max-terms", "6"}), "--max-terms is given twice"},
        BadOptionCase{"force_given_twice", with_names({"--force", "none", "--force", "1"}), "--force is given twice"},
        // Checked before ORVEN_THREADS and before the data file is looked for.
        BadOptionCase{"bad_option_before_missing_data", {"--columns", "1", "nosuch.txt", "out.txt"},
                      columns_range + "1"}),
    [](const ::testing::TestParamInfo<BadOptionCase>& info) { return std::string(info.param.label); });

const std::string folds_range = "--cv-folds must be a whole number from 2 to 2147483647, not ";
const std::string bootstrap_range = "--bootstrap must be a whole number from 1 to 1000000, not ";
// The upper limit is 2^64 - 1, the largest unsigned 64-bit number.
const std::string seed_range = "--seed must be a whole number from 0 to 18446744073709551615, not ";

// The seed cases guard against wrapping: 18446744073709551616 is 2^64 and would become 0 in 64
// bits, while -1 converted to unsigned would become the largest valid seed. Two different values
// for --cv-rule are refused rather than the last one winning.
INSTANTIATE_TEST_SUITE_P(
    Resampling, BadOption,
    ::testing::Values(
        BadOptionCase{"folds_one", with_names({"--cv-folds", "1"}), folds_range + "1"},
        BadOptionCase{"folds_text", with_names({"--cv-folds=five"}), folds_range + "five"},
        BadOptionCase{"bootstrap_zero", with_names({"--bootstrap", "0"}), bootstrap_range + "0"},
        BadOptionCase{"bootstrap_beyond", with_names({"--bootstrap", "1000001"}), bootstrap_range + "1000001"},
        BadOptionCase{"seed_negative", with_names({"--seed=-1"}), seed_range + "-1"},
        BadOptionCase{"seed_beyond_64_bits", with_names({"--seed", "18446744073709551616"}), seed_range + "18446744073709551616"},
        BadOptionCase{"seed_real", with_names({"--seed", "1.5"}), seed_range + "1.5"},
        BadOptionCase{"rule_unknown", with_names({"--cv-rule", "max"}), "--cv-rule must be min or 1se, not max"},
        BadOptionCase{"rule_twice", with_names({"--cv-rule", "min", "--cv-rule", "1se"}), "--cv-rule is given twice"}),
    [](const ::testing::TestParamInfo<BadOptionCase>& info) { return std::string(info.param.label); });

// --help and --version anywhere before "--" win over everything else on the line.
TEST(CommandLineAnswers, HelpAnywhereShowsTheUsage) {
    // No data is laid out, and the three runs share the directory, so the check at the end shows
    // that none of them wrote a file.
    ScratchDir dir;
    // Each list ends in the word that asks for help or the version, and args.back() selects the
    // checks by it. The second list also holds a bad value for --max-terms, which must not turn
    // the status into 255.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"data.txt", "--help"}, {"--max-terms", "bad", "-h"}, {"--columns", "5", "--version"}}) {
        const RunResult run = run_program(args, "", dir.path);
        EXPECT_EQ(run.status, 0) << args.back();
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.find("WELCOME"), std::string::npos);
        if (args.back() == "--version") {
            // rfind with position 0 can match only at the very start, so this tests that the
            // output begins with the program's name and a blank.
            EXPECT_EQ(run.out.rfind("orven ", 0), 0u) << run.out;
        } else {
            for (const char* option : {"--max-terms N", "--max-interactions N", "--columns N", "--covariance DDD",
                                       "--force LIST", "--threads N", "--search-memory MB", "--cv-folds K",
                                       "--cv-rule min|1se", "--bootstrap B", "--seed S"})
                EXPECT_NE(run.out.find(option), std::string::npos) << option;
        }
    }
    EXPECT_TRUE(fs::is_empty(dir.path));
}

// The parsed record itself: each value where it belongs, an option not given left open.
TEST(ParseCommandLine, ValuesLandInTheirFields) {
    // The words are kept in named strings because argv needs writable, zero-terminated char
    // pointers, and those stay valid only while the strings live unchanged. "--b.txt" follows "--"
    // and so is a name, while a.txt is one although options come after it.
    std::vector<std::string> words = {"orven",        "--covariance", "010", "a.txt", "--force=4,2,7",
                                      "--max-terms",  "21",           "--",  "--b.txt", "c.txt"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    const CommandLine line = parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_FALSE(line.help);
    EXPECT_EQ(line.names, (std::vector<std::string>{"a.txt", "--b.txt", "c.txt"}));
    // Stops the test when the value is not set, since the next lines dereference it.
    ASSERT_TRUE(line.covariance);
    EXPECT_EQ(line.covariance->use_const1, 0);
    EXPECT_EQ(line.covariance->use_const2, 1);
    EXPECT_EQ(line.covariance->use_const3, 0);
    ASSERT_TRUE(line.forced_predictors);
    // The predictors keep the order in which they were given: 4, 2, 7 is not sorted.
    EXPECT_EQ(*line.forced_predictors, (std::vector<int>{4, 2, 7}));
    EXPECT_EQ(line.max_terms, 21);
    EXPECT_FALSE(line.max_interactions);
    EXPECT_FALSE(line.columns);
    EXPECT_FALSE(line.threads);

    // "none" must give a list that is present but empty, unlike an option not given: the first
    // answers the forcing question with no, the second leaves it to be asked. 64 and 2147483647
    // are the upper ends of their ranges and must be accepted. A line without names is no error to
    // the parser.
    std::vector<std::string> none = {"orven", "--force", "none", "--threads", "64", "--max-interactions", "2147483647"};
    // The old pointers go first; otherwise the new words would follow those of the previous line.
    argv.clear();
    for (std::string& w : none) argv.push_back(w.data());
    const CommandLine other = parse_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(other.forced_predictors);
    EXPECT_TRUE(other.forced_predictors->empty());
    EXPECT_EQ(other.threads, 64);
    EXPECT_EQ(other.max_interactions, 2147483647);
    EXPECT_TRUE(other.names.empty());
    EXPECT_FALSE(other.cv_folds);
    EXPECT_FALSE(other.seed);
    EXPECT_FALSE(other.cv_rule);
    EXPECT_FALSE(other.bootstrap);

    std::vector<std::string> resampling = {"orven", "--cv-folds", "10", "--seed=18446744073709551615", "--cv-rule",
                                           "1se", "--bootstrap", "200"};
    argv.clear();
    for (std::string& w : resampling) argv.push_back(w.data());
    const CommandLine third = parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(third.cv_folds, 10);
    // The largest seed must come through unchanged, which a signed or floating-point step on the
    // way would spoil. The literal needs its unsigned suffix because it does not fit in a signed
    // 64-bit type.
    EXPECT_EQ(third.seed, 18446744073709551615ULL);
    EXPECT_EQ(third.cv_rule, CvRule::one_se);
    EXPECT_EQ(third.bootstrap, 200);
}

}  // namespace
