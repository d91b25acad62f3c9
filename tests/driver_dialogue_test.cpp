// The program as a user meets it: the banner, the console dialogue for every way of naming the
// files, the covariance and forcing dialogues, the outer iterations and their console lines,
// the usage and version texts.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "driver_process.h"

using namespace driver_test;

namespace {

// Copies the small longitudinal fixture (8 subjects, 3 to 8 observations, p = 3) and the
// single-observation one (12 subjects) into the scratch directory under short names.
void lay_out_data(const ScratchDir& dir) {
    fs::copy_file(fixture("longitudinal.txt"), dir / "data.txt");
    fs::copy_file(fixture("single.txt"), dir / "single.txt");
}

TEST(DriverBanner, TwentyLinesFramedToSeventyThreeCharacters) {
    ScratchDir dir;
    lay_out_data(dir);  // the data file is opened before the first question
    const RunResult run = run_program({"data.txt", "out.txt"}, "", dir.path);
    const std::vector<std::string> lines = split_lines(run.out);
    ASSERT_GE(lines.size(), 21u) << run.out;

    EXPECT_EQ(lines[0], std::string(73, '='));
    EXPECT_EQ(lines[1], "|| WELCOME TO " + std::string(57, '.') + "||");
    EXPECT_EQ(lines[18], std::string(73, '='));
    EXPECT_EQ(lines[19], "");
    const std::string blank_frame = "||" + std::string(69, ' ') + "||";
    EXPECT_EQ(lines[2], blank_frame);
    EXPECT_EQ(lines[8], blank_frame);
    EXPECT_EQ(lines[16], blank_frame);
    for (int k = 1; k <= 17; ++k) {
        SCOPED_TRACE("banner line " + std::to_string(k + 1));
        EXPECT_EQ(lines[static_cast<std::size_t>(k)].size(), 73u);
        EXPECT_EQ(lines[static_cast<std::size_t>(k)].substr(0, 2), "||");
        EXPECT_EQ(lines[static_cast<std::size_t>(k)].substr(71), "||");
    }

    // The art: asterisks, blanks and a few slashes, its leftmost mark 11 blanks after "||".
    std::size_t leftmost = 1000;
    int slashes = 0;
    for (int k = 3; k <= 7; ++k) {
        const std::string inner = lines[static_cast<std::size_t>(k)].substr(2, 69);
        EXPECT_EQ(inner.find_first_not_of(" */\\"), std::string::npos) << inner;
        EXPECT_NE(inner.find('*'), std::string::npos) << inner;
        leftmost = std::min(leftmost, inner.find_first_not_of(' '));
        for (char c : inner) slashes += (c == '/' || c == '\\');
    }
    EXPECT_EQ(leftmost, 11u);
    EXPECT_GE(slashes, 1);

    // A heading and three numbered references of two lines each, then the author line.
    EXPECT_NE(lines[9].find("cite"), std::string::npos) << lines[9];
    EXPECT_NE(lines[10].find("1."), std::string::npos);
    EXPECT_NE(lines[12].find("2."), std::string::npos);
    EXPECT_NE(lines[14].find("3."), std::string::npos);
    EXPECT_NE(lines[17].find("the ORVEN developers"), std::string::npos) << lines[17];
    bool has_year = false;
    for (std::size_t k = 0; k + 4 <= lines[17].size(); ++k)
        has_year = has_year || (lines[17].compare(k, 2, "20") == 0 && std::isdigit(static_cast<unsigned char>(lines[17][k + 2])) &&
                                std::isdigit(static_cast<unsigned char>(lines[17][k + 3])));
    EXPECT_TRUE(has_year) << lines[17];
}

// The dialogue up to the first iteration header, for every number of arguments.
struct NamingCase {
    const char* label;
    std::vector<std::string> args;
    std::string names_typed;     // answers to the name prompts
    std::string name_prompts;    // the prompts expected for them
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.label; }

class DriverNaming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(DriverNaming, PromptsInOrder) {
    const NamingCase& c = GetParam();
    ScratchDir dir;
    lay_out_data(dir);
    const std::string answers = c.names_typed + "5\n2\n5\n1\n0\n1\n0\n";
    const RunResult run = run_program(c.args, answers, dir.path);
    const std::string expected = c.name_prompts + prompt_terms + prompt_interactions + prompt_columns +
                                 covariance_block + prompt_const1 + prompt_const2 + prompt_const3 + prompt_forcing +
                                 iteration_1;
    const std::string dialogue = after_banner(run.out);
    EXPECT_EQ(dialogue.substr(0, expected.size()), expected) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    AllArgumentCounts, DriverNaming,
    ::testing::Values(NamingCase{"none", {}, "data.txt\nout.txt\n", prompt_data + prompt_output},
                      NamingCase{"data_only", {"data.txt"}, "out.txt\n", prompt_output},
                      NamingCase{"both", {"data.txt", "out.txt"}, "", ""},
                      NamingCase{"extra_ignored", {"data.txt", "out.txt", "more", "still more"}, "", ""}),
    [](const ::testing::TestParamInfo<NamingCase>& info) { return std::string(info.param.label); });

TEST(DriverDialogue, SingleObservationDataSkipsTheCovarianceQuestions) {
    ScratchDir dir;
    lay_out_data(dir);
    // Only the forcing answer follows the column count; nothing else is read.
    const RunResult run = run_program({"single.txt", "out.txt"}, "5\n2\n5\n0\n", dir.path);
    const std::string expected = prompt_terms + prompt_interactions + prompt_columns + prompt_forcing + iteration_1;
    const std::string dialogue = after_banner(run.out);
    EXPECT_EQ(dialogue.substr(0, expected.size()), expected) << run.out << run.err;
    EXPECT_EQ(run.out.find("[The covariance"), std::string::npos);
}

// The forcing dialogue: what follows the forcing prompt, up to the iteration header. The
// answers end right after the dialogue, so a number read too many would end the run instead.
struct ForcingCase {
    const char* label;
    std::string answers;
    std::string expected;
};

void PrintTo(const ForcingCase& c, std::ostream* os) { *os << c.label; }

class DriverForcing : public ::testing::TestWithParam<ForcingCase> {};

TEST_P(DriverForcing, DialogueVariants) {
    const ForcingCase& c = GetParam();
    ScratchDir dir;
    lay_out_data(dir);
    const RunResult run = run_program({"data.txt", "out.txt"}, "5\n2\n5\n1 0 1\n" + c.answers, dir.path);
    const std::string dialogue = after_banner(run.out);
    const std::size_t at = dialogue.find(prompt_forcing);
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_EQ(dialogue.substr(at + prompt_forcing.size(), c.expected.size()), c.expected) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DriverForcing,
    ::testing::Values(ForcingCase{"no", "0\n", iteration_1},
                      ForcingCase{"yes_then_none", "1\n0\n", forcing_count_line + forcing_numbers_line + iteration_1},
                      ForcingCase{"yes_then_negative", "1\n-4\n",
                                  forcing_count_line + forcing_numbers_line + iteration_1},
                      ForcingCase{"yes_then_two", "1\n2\n1 3\n", forcing_count_line + forcing_numbers_line + iteration_1},
                      ForcingCase{"any_nonzero_is_yes", "-7\n1\n2\n",
                                  forcing_count_line + forcing_numbers_line + iteration_1}),
    [](const ::testing::TestParamInfo<ForcingCase>& info) { return std::string(info.param.label); });

TEST(DriverUsage, HelpAndVersionExitZeroWithoutTheDialogue) {
    ScratchDir dir;
    for (const char* flag : {"--help", "-h"}) {
        const RunResult run = run_program({flag}, "", dir.path);
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_NE(run.out.find("Usage: orven [OPTIONS] [DATA_FILE [OUTPUT_FILE]]"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("WELCOME"), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
    const RunResult version = run_program({"--version"}, "", dir.path);
    EXPECT_EQ(version.status, 0);
    // "orven MAJOR.MINOR.PATCH"
    std::string digits = version.out;
    for (char& c : digits)
        if (std::isdigit(static_cast<unsigned char>(c))) c = '9';
    EXPECT_TRUE(matches(digits, "orven 9*.9*.9*\n")) << version.out;
    EXPECT_EQ(digits.find_first_not_of("orven 9.\n"), std::string::npos) << version.out;
    EXPECT_TRUE(fs::is_empty(dir.path));
}

// ---- whole runs: these need every subsystem in place

// The driver's own lines in the order it writes them. The first iteration header follows the
// forcing prompt on its line, since piped answers are not echoed.
std::vector<std::string> driver_lines(const std::string& out) {
    static const std::vector<std::string> marks = {iteration_1, iteration_2, forward_done, backward_named,
                                                   backward_typed, backward_done};
    std::vector<std::string> found;
    for (const std::string& line : split_lines(out))
        for (const std::string& mark : marks) {
            const std::string text = mark.substr(0, mark.size() - 1);
            const bool at_end = line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
            if (line == text || (mark == iteration_1 && at_end)) found.push_back(text);
        }
    return found;
}

TEST(DriverRun, TwoIterationsForLongitudinalData) {
    ScratchDir dir;
    lay_out_data(dir);
    const RunResult run = run_program({"data.txt", "out.txt"}, "6\n2\n5\n1\n0\n1\n0\n", dir.path);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> expected = {
        "*********** Iteration 1 ***********", "!!!!!!forward step completed!!!!!!",
        "..............backward step began ...............", "backward step completed, estimates and residuals saved.",
        "*********** Iteration 2 ***********", "!!!!!!forward step completed!!!!!!",
        "..............backward step began ...............", "backward step completed, estimates and residuals saved."};
    EXPECT_EQ(driver_lines(run.out), expected) << run.out;
    EXPECT_NE(run.out.find("output decomposited residuals to out.uve and Splus code to out.s\n"), std::string::npos);
    // Between the iterations the covariance estimates are written.
    const std::size_t second = run.out.find(iteration_2);
    EXPECT_NE(run.out.rfind("estimating the sigmas", second), std::string::npos);
    EXPECT_NE(run.out.rfind("moment estimates of the variances", second), std::string::npos);

    for (const char* name : {"out.txt", "out.res", "out.uve", "out.s"}) EXPECT_TRUE(fs::exists(dir / name)) << name;
    const std::string report = read_file(dir / "out.txt");
    EXPECT_EQ(count_of(report, "Final model in TeX format:"), 2) << report;
    EXPECT_EQ(report.rfind("1: \n", 0), 0u) << report;  // the first listing opens the file
}

TEST(DriverRun, OneIterationForSingleObservations) {
    ScratchDir dir;
    lay_out_data(dir);
    const RunResult run = run_program({"single.txt"}, "single.out\n4\n1\n5\n0\n", dir.path);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> expected = {"*********** Iteration 1 ***********", "!!!!!!forward step completed!!!!!!",
                                               "backward deletion",
                                               "backward step completed, estimates and residuals saved."};
    EXPECT_EQ(driver_lines(run.out), expected) << run.out;
    EXPECT_EQ(count_of(read_file(dir / "single.out"), "Final model in TeX format:"), 1);
    // No covariance term: the decomposed-residual file holds the N fitted/error pairs only.
    for (const char* name : {"single.res", "single.uve", "single.s"}) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST(DriverRun, TypedOutputNameGivesBackwardDeletionLines) {
    ScratchDir dir;
    lay_out_data(dir);
    const RunResult run = run_program({}, "data.txt\nmodel.txt\n5\n2\n5\n0\n0\n0\n0\n", dir.path);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(count_of(run.out, backward_typed), 2);
    EXPECT_EQ(count_of(run.out, backward_named), 0);
    EXPECT_TRUE(fs::exists(dir / "model.res"));
}

TEST(DriverRun, ForcedTermsFollowTheInterceptInTypedOrder) {
    ScratchDir dir;
    lay_out_data(dir);
    const RunResult run = run_program({"data.txt", "out.txt"}, "6\n2\n5\n1 0 1\n1\n2\n3 1\n", dir.path);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string report = read_file(dir / "out.txt");
    // Both iterations' listings begin with the intercept, then x3, then x1.
    EXPECT_EQ(count_of(report, "1: \n2: 3 \n3: 1 \n"), 2) << report;
}

TEST(DriverRun, SecondRunAppendsToTheOutputFile) {
    ScratchDir dir;
    lay_out_data(dir);
    const std::string answers = "4\n1\n5\n0\n0\n0\n0\n";
    ASSERT_EQ(run_program({"data.txt", "out.txt"}, answers, dir.path).status, 0);
    const std::string first = read_file(dir / "out.txt");
    ASSERT_EQ(run_program({"data.txt", "out.txt"}, answers, dir.path).status, 0);
    const std::string both = read_file(dir / "out.txt");
    EXPECT_EQ(both, first + first);
}

}  // namespace
