// The text reports character by character: the basis listing, the TeX model, the file stem and
// its length limit, the residual file, the decomposed residuals and the plotting script.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "reports/reports.h"
#include "support/dataset_builder.h"
#include "support/error_lines.h"
#include "support/errors.h"
#include "support/progress.h"
#include "support/scratch.h"
#include "support/worker_counts.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScratchDirectory;
using test_support::write_file;
using test_support::error_from;
using test_support::expect_error_line;

// The error is one line on standard error that starts "file name too long".
void expect_name_too_long(const std::optional<OrvenError>& error) {
    // The ASSERT lines return from this helper only, before lines()[0] could be read from an
    // absent error or an empty list; the calling test goes on.
    ASSERT_TRUE(error.has_value());
    ASSERT_EQ(error->lines().size(), 1u) << error->message();
    // rfind from position 0 can match only at the very start, so this compares the prefix and
    // leaves the refused name after the colon unchecked.
    EXPECT_EQ(error->lines()[0].text.rfind("file name too long (at most 99 characters): ", 0), 0u) << error->message();
    EXPECT_TRUE(error->lines()[0].stream == Stream::err);
}

// Subjects with the given observation counts (one predictor, the time, whose values stay zero).
struct Subjects {
    // The counts live in data.subjects, and both vectors() and the writers under test read them
    // there, so the vectors have the shape the reports expect.
    DataSet data;
    CovarianceTermFlags flags;
    explicit Subjects(const std::vector<int>& counts, CovarianceTermFlags term_flags = {})
        : data(test_support::dataset_of_sizes(counts, 1)), flags(term_flags) {}
    // Each call allocates a separate set. An entry is reached as [i][j] or, counting rows through
    // all subjects in order, as global(g): with counts {2, 1, 3}, global(4) is [3][1].
    SubjectVectors vectors() const { return alloc_subject_vectors(data.subjects.subject_count, data.subjects.obs_count); }
};

// The records used by the listing and TeX cases; entry 0 unused.
std::vector<BasisTerm> sample_terms() {
    constexpr FactorKind linear = FactorKind::linear;
    constexpr FactorKind truncated = FactorKind::truncated;
    // The position in this list is the term's number, which the listing prints and
    // TexCase::best_terms refers to. Add new records at the end: one put in between renumbers
    // those after it and breaks the expected texts.
    return {
        {},
        make_basis_term({}),                                          // 1: intercept
        make_basis_term({{3, truncated, -2}}),                        // 2: (x3 + 2)+, a negative knot
        make_basis_term({{5, truncated, 0}}),                         // 3: (x5 - 0)+, a zero knot
        make_basis_term({{2, linear}, {5, truncated, 3.5}}),          // 4: x2 (x5 - 3.5)+, linear factor first
        make_basis_term({{4, linear}}),                               // 5: x4
        make_basis_term({{1, truncated, 0.25}, {3, truncated, 12}}),  // 6: (x1 - 0.25)+ (x3 - 12)+
        make_basis_term({{1, linear}, {2, linear}}),                  // 7: x1 x2
    };
}

}  // namespace

// A truncated factor is written as predictor, knot and "; ", a linear one as the predictor and a
// space, so term 4 gives "2 " and then "5 3.5; ". The intercept has no factors, which leaves "1:
// ".
TEST(BasisListing, EveryFactorFormAppendedAfterEarlierContent) {
    ScratchDirectory scratch;
    write_file("out.txt", "earlier run\n");
    // The first argument is the number of terms to list, counted from entry 1; the empty entry 0
    // never appears in the expected text.
    write_basis_listing(7, "out.txt", sample_terms());
    EXPECT_EQ(read_file("out.txt"),
              "earlier run\n"
              "1: \n"
              "2: 3 -2; \n"
              "3: 5 0; \n"
              "4: 2 5 3.5; \n"
              "5: 4 \n"
              "6: 1 0.25; 3 12; \n"
              "7: 1 2 \n");
    // A second listing follows the first.
    write_basis_listing(1, "out.txt", sample_terms());
    // The five characters are the newline that ends the earlier listing and the four of "1: \n",
    // so this also shows that the new line starts on its own.
    EXPECT_EQ(read_file("out.txt").substr(read_file("out.txt").size() - 5), "\n1: \n");
}

// With a count of 0 the file is still created, so a caller finds an empty listing and not a
// missing file.
TEST(BasisListing, NoTermsCreatesAnEmptyFile) {
    ScratchDirectory scratch;
    write_basis_listing(0, "empty.txt", sample_terms());
    ASSERT_TRUE(fs::exists("empty.txt"));
    EXPECT_EQ(read_file("empty.txt"), "");
}

// The parent directories do not exist, and the listing must report that, not create them. The
// stream is passed explicitly because expect_error_line otherwise expects standard output.
TEST(BasisListing, UnopenableFileRaisesAnError) {
    ScratchDirectory scratch;
    expect_error_line(error_from([] { write_basis_listing(1, "missing/dir/out.txt", sample_terms()); }),
                      "cannot open missing/dir/out.txt", Stream::err);
}

// best_terms holds numbers of entries in sample_terms(), and coefficients runs parallel to it.
// Both need the same length: the loop takes its bound from best_terms and indexes both lists with
// it.
struct TexCase {
    const char* what;
    std::vector<int> best_terms;
    std::vector<double> coefficients;
    const char* expected;
};

TEST(TexModel, CharacterByCharacter) {
    // The constant and the second term share the first line, and each later term starts a line of
    // its own. A zero coefficient takes a space in place of a sign: {-2, 0, ...} with term 3
    // begins "-2 0(x_{5}+0)^+".
    const std::vector<TexCase> cases = {
        {"example: linear then truncated factor, negative coefficient, negative knot",
         {1, 4, 2}, {1.5, 0.25, -1.2},
         "Final model in TeX format:\n1.5 + 0.25x_{2}(x_{5}-3.5)^+\n -1.2(x_{3}+2)^+\n"},
        {"zero coefficient, zero knot, two truncated factors, linear interaction",
         {1, 3, 6, 7}, {-2, 0, 1e-7, 123456789},
         "Final model in TeX format:\n-2 0(x_{5}+0)^+\n + 1e-07(x_{1}-0.25)^+(x_{3}-12)^+\n"
         " + 1.23457e+08x_{1}x_{2}\n"},
        {"intercept alone", {1}, {3.25}, "Final model in TeX format:\n3.25\n"},
        {"one linear term", {1, 5}, {0, 2}, "Final model in TeX format:\n0 + 2x_{4}\n"},
    };
    for (const TexCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Made inside the loop so that each case starts from its own model.txt and the appended
        // text of one case cannot reach the next.
        ScratchDirectory scratch;
        write_file("model.txt", "report\n");
        const int m = static_cast<int>(c.best_terms.size());
        OneBasedIntVector terms = alloc_int_vector(m);
        OneBasedVector beta = alloc_vector(m);
        // The case lists count from 0 and the library's arrays from 1, hence the shift by one.
        for (int j = 1; j <= m; ++j) {
            terms[j] = c.best_terms[static_cast<std::size_t>(j - 1)];
            beta[j] = c.coefficients[static_cast<std::size_t>(j - 1)];
        }
        write_tex_model(m, "model.txt", terms, beta, sample_terms());
        // The "report\n" written beforehand has to survive: the model is appended to the report,
        // not written over it.
        EXPECT_EQ(read_file("model.txt"), std::string("report\n") + c.expected);
    }
}

// The stem runs from after the last '/' or '\\' to the first dot that follows. "a.b/c\\d.e.f"
// gives "d": the dot in the directory "a.b" does not count, and of the two dots after "d" the
// first one cuts. A name that starts with a dot or ends in a separator has an empty stem.
TEST(FileStem, Table) {
    const struct {
        const char* name;
        const char* stem;
    } cases[] = {
        {"out.txt", "out"},
        {"results/run.1.txt", "run"},
        {"results\\run.1.txt", "run"},
        {"a.b/c\\d.e.f", "d"},
        {"model", "model"},
        {".hidden", ""},
        {"dir/", ""},
        {"/abs/path/fit.out", "fit"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_stem(c.name), c.stem) << c.name;
    // The derived name keeps neither the directory nor the inner ".1", so the files built on it
    // land in the current directory. An empty stem is accepted and leaves the bare extension.
    EXPECT_EQ(derived_file_name("results/run.1.txt", ".res"), "run.res");
    EXPECT_EQ(derived_file_name(".hidden", ".res"), ".res");
}

TEST(FileStem, NamesAtTheLimitAreAccepted) {
    const std::string longest = std::string(95, 'x') + ".txt";  // 99 characters, stem.res 99
    EXPECT_EQ(file_stem(longest), std::string(95, 'x'));
    EXPECT_EQ(derived_file_name(longest, ".res").size(), 99u);
    // No assertion is needed: an error raised here would escape the test body and fail the test.
    // The limit counts the whole name with its directory, here 89 + 10 characters.
    check_output_name(std::string(89, 'd') + "/short.txt");  // 99 characters, a short stem
}

// Two lengths are limited, that of the name as given and that of the name derived from it. The
// second name has only 96 characters, but ".res" would bring it to 100, so it is refused as well.
TEST(FileStem, NamesOverTheLimitAreRefusedBeforeAnyFileIsTouched) {
    ScratchDirectory scratch;
    const std::string too_long = std::string(96, 'x') + ".txt";   // 100 characters
    const std::string stem_too_long = std::string(96, 'y');       // y...y.res would be 100
    expect_name_too_long(error_from([&] { file_stem(too_long); }));
    expect_name_too_long(error_from([&] { check_output_name(stem_too_long); }));
    expect_name_too_long(error_from([&] { write_basis_listing(1, too_long, sample_terms()); }));
    expect_name_too_long(error_from([&] { write_basis_listing(1, stem_too_long, sample_terms()); }));
    // Opening for append would have created the file, so its absence shows that the length is
    // checked before the open.
    EXPECT_FALSE(fs::exists(too_long));
    EXPECT_FALSE(fs::exists(stem_too_long));
}

// The first line holds each subject's count followed by a space; then comes one line per
// observation in global row order, with no mark between subjects.
TEST(ResidualFile, CountsThenTimeAndResidualInTheCurrentDirectory) {
    ScratchDirectory scratch;
    Subjects subjects({2, 1, 3});
    SubjectVectors residuals = subjects.vectors();
    // Entry 0 is a filler, here and in times, because rows are numbered from 1.
    const double values[] = {0, 0.5, -1.25, 1e-7, 3, 1234567, -0.0};
    for (int g = 1; g <= 6; ++g) residuals.global(g) = values[g];
    const double times[] = {0, 1, 2, 0.5, 1, 2.5, 4};
    fs::create_directory("results");
    // Unlike the listing and the TeX model, the residual file replaces what was there; if it
    // appended, this line would show up in the comparison below.
    write_file("run.res", "stale contents that must go\n");
    // The directory results exists, so a file written there by mistake would succeed and be caught
    // by the next check.
    write_residual_file("results/run.1.txt", times, subjects.data.subjects, residuals);
    EXPECT_FALSE(fs::exists("results/run.res"));
    // Numbers carry at most six significant digits, so 1234567 becomes 1.23457e+06, and a negative
    // zero keeps its sign as "-0".
    EXPECT_EQ(read_file("run.res"),
              "2 1 3 \n"
              "1 0.5\n"
              "2 -1.25\n"
              "0.5 1e-07\n"
              "1 3\n"
              "2.5 1.23457e+06\n"
              "4 -0\n");
}

TEST(ResidualFile, UnopenableFileRaisesAnError) {
    ScratchDirectory scratch;
    Subjects subjects({1});
    SubjectVectors residuals = subjects.vectors();
    const double times[] = {0, 1};
    // A directory that already bears the derived name makes it impossible to open as a file for
    // writing.
    fs::create_directory("blocked.res");
    expect_error_line(error_from([&] { write_residual_file("blocked.txt", times, subjects.data.subjects, residuals); }),
                      "cannot open file: blocked.res", Stream::err);
}

namespace {

// counts has one entry per subject. The three flags switch, in this order, the ui1, vi1 and vi2
// sections, both in the values file and in the script.
struct DecompositionCase {
    const char* what;
    std::vector<int> counts;
    CovarianceTermFlags flags;
    const char* expected_values;
    const char* expected_script;
};

// ui1_i = i + 0.5, vi1_i = 10 i, vi2_i = -i; the fitted value of (i, j) is 10 i + j, the error
// residual j / 4. The line naming the files goes to progress.
void run_decomposition(const DecompositionCase& c, const std::string& output_name, ProgressSink& progress) {
    Subjects subjects(c.counts, c.flags);
    const int S = static_cast<int>(c.counts.size());
    OneBasedVector intercepts = alloc_vector(S);
    // Row 1 holds vi1 and row 2 holds vi2, with one column per subject. They are filled whatever
    // the flags say, so a section that is switched off must be left out by the writer.
    OneBasedMatrix slopes = alloc_matrix(2, S);
    for (int i = 1; i <= S; ++i) {
        intercepts[i] = i + 0.5;
        slopes[1][i] = 10.0 * i;
        slopes[2][i] = -i;
    }
    SubjectVectors errors = subjects.vectors(), response = subjects.vectors(), residuals = subjects.vectors();
    for (int i = 1; i <= S; ++i)
        for (int j = 1; j <= c.counts[static_cast<std::size_t>(i - 1)]; ++j) {
            // The residual differs from the error residual, so mixing the two up would show. Both
            // are multiples of 1/8 and exact in binary: for i = 2, j = 2 the response is 22.25,
            // and less the residual 0.25 it gives exactly 22.
            residuals[i][j] = 0.125 * j;
            response[i][j] = 10.0 * i + j + residuals[i][j];
            errors[i][j] = 0.25 * j;
        }
    write_decomposed_residuals(output_name, subjects.data.subjects, subjects.flags, intercepts, slopes, errors, response,
                               residuals, progress);
}

}  // namespace

// In the expected texts a section breaks its line after every fifth value and ends with one more
// newline, hence the blank line at S = 10. The pairs break after each observation of every third
// subject and again at the end: with three subjects of two, both 31 and 32 are followed by a
// newline, and a blank line closes the file. The script's ranges move on by S per section present,
// and with no section it reads all1 without a range to drop.
TEST(DecomposedResiduals, LayoutsOfTheEdgeCases) {
    const std::vector<DecompositionCase> cases = {
        {"S = 4, all three terms", {1, 2, 1, 1}, {1, 1, 1},
         "1.5 2.5 3.5 4.5 \n"
         "10 20 30 40 \n"
         "-1 -2 -3 -4 \n"
         "11 0.25 21 0.25 22 0.5 31 0.25 \n41 0.25 \n",
         "all1 <- scan(\"fit.uve\")\n"
         "ui1 <- all1[1:4]\nplot(ui1)\nhist(ui1)\n"
         "vi1 <- all1[5:8]\nplot(vi1)\nhist(vi1)\n"
         "vi2 <- all1[9:12]\nplot(vi2)\nhist(vi2)\n"
         "ye <- matrix(all1[-c(1:12)], ncol=2, byrow=T)\nplot(ye)\nhist(ye[,2])\n"},
        {"S = 7, const2 only", {1, 1, 1, 1, 1, 1, 1}, {0, 1, 0},
         "10 20 30 40 50 \n60 70 \n"
         "11 0.25 21 0.25 31 0.25 \n41 0.25 51 0.25 61 0.25 \n71 0.25 \n",
         "all1 <- scan(\"fit.uve\")\n"
         "vi1 <- all1[1:7]\nplot(vi1)\nhist(vi1)\n"
         "ye <- matrix(all1[-c(1:7)], ncol=2, byrow=T)\nplot(ye)\nhist(ye[,2])\n"},
        {"S = 10, const1 only", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 0, 0},
         "1.5 2.5 3.5 4.5 5.5 \n6.5 7.5 8.5 9.5 10.5 \n\n"
         "11 0.25 21 0.25 31 0.25 \n41 0.25 51 0.25 61 0.25 \n71 0.25 81 0.25 91 0.25 \n101 0.25 \n",
         "all1 <- scan(\"fit.uve\")\n"
         "ui1 <- all1[1:10]\nplot(ui1)\nhist(ui1)\n"
         "ye <- matrix(all1[-c(1:10)], ncol=2, byrow=T)\nplot(ye)\nhist(ye[,2])\n"},
        {"three subjects of two observations, no term", {2, 2, 2}, {0, 0, 0},
         "11 0.25 12 0.5 21 0.25 22 0.5 31 0.25 \n32 0.5 \n\n",
         "all1 <- scan(\"fit.uve\")\n"
         "ye <- matrix(all1, ncol=2, byrow=T)\nplot(ye)\nhist(ye[,2])\n"},
    };
    for (const DecompositionCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory scratch;
        // The directory is created so that a writer that kept the path of the output name could
        // succeed there; the check for results/fit.uve would then catch it.
        fs::create_directory("results");
        TextSink progress;
        run_decomposition(c, "results/fit.out", progress);
        // The message goes to the sink passed in and names both files without their directory.
        EXPECT_EQ(progress.text(), "output decomposited residuals to fit.uve and Splus code to fit.s\n");
        EXPECT_FALSE(fs::exists("results/fit.uve"));
        EXPECT_EQ(read_file("fit.uve"), c.expected_values);
        EXPECT_EQ(read_file("fit.s"), c.expected_script);
    }
}

// The values file must be written in full before the script is opened, so a failure on the script
// costs none of the results.
TEST(DecomposedResiduals, UnopenableScriptLeavesTheValuesComplete) {
    ScratchDirectory scratch;
    fs::create_directory("fit.s");
    // Only counts and flags are read by run_decomposition, so the description and expected texts
    // may stay empty.
    const DecompositionCase c = {"", {2, 2, 2}, {0, 0, 0}, "", ""};
    TextSink progress;
    expect_error_line(error_from([&] { run_decomposition(c, "fit.txt", progress); }), "cannot open file: fit.s",
                      Stream::err);
    EXPECT_EQ(read_file("fit.uve"), "11 0.25 12 0.5 21 0.25 22 0.5 31 0.25 \n32 0.5 \n\n");
}

// Formed by blocks of subjects on several threads (more subjects than one block, and than one
// round of blocks for two threads), the residual file and the decomposed residuals are the bytes
// one thread writes.
TEST(ReportFiles, SeveralThreadsWriteTheBytesOfOne) {
    std::vector<int> counts;
    // The sizes repeat as 1, 4, 3, 2, ten observations for every four subjects, so 21000 subjects
    // make 52500 rows and the blocks differ in what they hold.
    for (int i = 0; i < 21000; ++i) counts.push_back(1 + (i * 7) % 4);
    const CovarianceTermFlags all{1, 1, 1};
    Subjects subjects(counts, all);
    const int S = static_cast<int>(counts.size());
    const int N = subjects.data.total_obs;
    SubjectVectors residuals = subjects.vectors(), errors = subjects.vectors(), response = subjects.vectors();
    std::vector<double> times(static_cast<std::size_t>(N) + 1, 0.0);
    for (int g = 1; g <= N; ++g) {
        // The values vary in sign, size and number of digits, so their texts differ in length, and
        // a block written out of order or at a wrong place would change the bytes.
        residuals.global(g) = std::sin(0.37 * g) * 1e-3 * g;
        errors.global(g) = std::cos(0.11 * g) / 3.0;
        response.global(g) = 1.0 / (g + 0.5);
        times[static_cast<std::size_t>(g)] = 0.25 * (g % 17);
    }
    OneBasedVector intercepts = alloc_vector(S);
    OneBasedMatrix slopes = alloc_matrix(2, S);
    for (int i = 1; i <= S; ++i) {
        intercepts[i] = i / 7.0;
        slopes[1][i] = -i / 3.0;
        slopes[2][i] = 1e-9 * i;
    }
    std::vector<std::string> res, uve;
    // The files of the first run are the reference for the later ones. Each run has its own
    // scratch directory, so what is read back was written by that run.
    for (const int workers : test_support::worker_counts) {
        ScratchDirectory scratch;
        DiscardSink quiet;
        write_residual_file("run.txt", times.data(), subjects.data.subjects, residuals, workers);
        write_decomposed_residuals("run.txt", subjects.data.subjects, all, intercepts, slopes, errors, response,
                                   residuals, quiet, workers);
        res.push_back(read_file("run.res"));
        uve.push_back(read_file("run.uve"));
    }
    // Empty or nearly empty files would also be equal to each other; this makes sure that the
    // comparison has real content.
    ASSERT_GT(res[0].size(), 100000u);
    for (std::size_t k = 1; k < res.size(); ++k) {
        // The texts are compared inside EXPECT_TRUE because EXPECT_EQ would print both long files
        // on a failure.
        EXPECT_TRUE(res[k] == res[0]) << "residual file, run " << k;
        EXPECT_TRUE(uve[k] == uve[0]) << "decomposed residuals, run " << k;
    }
}
