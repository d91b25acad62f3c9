// The catalogue of bad and degenerate input, end to end: every case runs the built program in a
// fresh directory with piped answers and checks the exit status, the message and its stream,
// and what the files hold afterwards.
//
// - A refused input ends with status 255 and one clear line: the expected text must stand in
//   the last line of its stream, and the stream must end with a line end.
// - The output file is only ever appended to: every case starts with a marker text in it, and
//   the marker must survive as the file's prefix, whatever happened.
// - A run that ends early keeps exactly what was appended before the failure: the cases list
//   texts that must and must not follow the marker. A file that cannot be read or written is
//   refused before the questions that follow its name: the cases list console texts that must
//   not appear and files that must not have been created.
// - Degenerate but valid data end with status 0 and finite numbers in the output file, the
//   residual file and the decomposed residuals, except where the mathematics gives none (listed
//   per case by the line prefix where it may appear). Standard error holds nothing but the
//   case's warning line, if any.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "driver_process.h"

using namespace driver_test;

namespace {

fs::path robustness_fixture(const std::string& name) {
    return fs::path(ORVEN_TEST_DIR) / "fixtures" / "robustness" / name;
}

const std::string marker = "MARKER: text written before this run\n";

enum class Stream { out, err, none };

// What the scratch directory holds besides data.txt (a copy of the case's fixture) and out.txt
// (the marker).
enum class Setup {
    plain,
    data_unreadable,     // data.txt with no permissions (root reads it anyway: skipped as root)
    data_is_directory,   // data.txt is a directory
    no_data_file,        // nothing named data.txt
    residual_is_directory,
    decomposed_is_directory,
    script_is_directory,
    file_named_like_directory,  // a regular file "notadir", for output names "notadir/..."
    read_only_directory,        // a directory "ro" without write permission (skipped as root)
    data_named_out_res,         // a copy of data.txt named out.res
    subdirectory,               // an empty directory "sub"
    model_is_directory,         // out.model is a directory
    residual_read_only,         // an out.res without write permission (skipped as root)
    output_read_only,           // out.txt without write permission (skipped as root)
};

struct CatalogueCase {
    std::string label = "";
    std::string fixture = "";            // copied to data.txt; "" copies nothing
    std::vector<std::string> args = {};  // the command line after the program name
    std::string answers = "";            // piped to standard input
    int status = 255;
    Stream stream = Stream::out;         // where the message stands
    std::string message = "";            // must stand in the last line of that stream (status 255),
                                         // or anywhere on standard output (status 0)
    std::string other_stream = "";       // must stand on the other stream; when empty, a message on
                                         // standard output leaves standard error empty
    Setup setup = Setup::plain;
    std::vector<std::string> output_has = {};    // texts that must follow the marker in the output file
    std::vector<std::string> output_lacks = {};  // texts that must not
    std::vector<std::string> nonfinite_ok = {};  // line prefixes where nan or inf may appear
    std::string output_name = "out.txt";         // the output file to inspect, pre-filled with the marker
                                                 // (a run that cannot open its own leaves out.txt as it was)
    std::string warning = "";                    // all of standard error of a complete run (status 0)
    std::vector<std::string> console_lacks = {};  // texts that must not stand on standard output
    std::vector<std::string> files_absent = {};   // files that must not exist afterwards
    int rows = 0;  // the data's rows, where the fixture's lines are not its rows (0: one per line)
};

void PrintTo(const CatalogueCase& c, std::ostream* os) { *os << c.label; }

const std::vector<std::string> named = {"data.txt", "out.txt"};

// Answers for the five-column fixtures: maxima 8 and 2, five columns, const1 on, no forcing.
const std::string usual = "8\n2\n5\n1 0 0\n0\n";

std::string last_line(const std::string& text) {
    std::vector<std::string> lines = split_lines(text);
    return lines.empty() ? std::string() : lines.back();
}

bool has_nonfinite(const std::string& line) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("nan") != std::string::npos || lower.find("inf") != std::string::npos;
}

// Lines of a file with a number that is not finite, except those starting with an allowed prefix.
std::vector<std::string> nonfinite_lines(const fs::path& path, const std::vector<std::string>& allowed) {
    std::vector<std::string> found;
    for (const std::string& line : split_lines(read_file(path))) {
        if (!has_nonfinite(line)) continue;
        bool ok = false;
        for (const std::string& prefix : allowed) ok = ok || line.rfind(prefix, 0) == 0;
        if (!ok) found.push_back(line);
    }
    return found;
}

int data_rows(const fs::path& path) {
    int lines = 0;
    for (const std::string& line : split_lines(read_file(path)))
        if (line.find_first_not_of(" \t\r") != std::string::npos) ++lines;
    return lines;
}

// A case that needs a permission check root bypasses.
bool skipped_as_root(Setup setup) {
    return geteuid() == 0 && (setup == Setup::data_unreadable || setup == Setup::read_only_directory ||
                              setup == Setup::residual_read_only || setup == Setup::output_read_only);
}

void lay_out(const CatalogueCase& c, const ScratchDir& dir) {
    if (!c.fixture.empty()) fs::copy_file(robustness_fixture(c.fixture), dir / "data.txt");
    write_file(dir / "out.txt", marker);
    switch (c.setup) {
        case Setup::plain: break;
        case Setup::data_unreadable: chmod((dir / "data.txt").c_str(), 0); break;
        case Setup::data_is_directory: fs::create_directory(dir / "data.txt"); break;
        case Setup::no_data_file: break;
        case Setup::residual_is_directory: fs::create_directory(dir / "out.res"); break;
        case Setup::decomposed_is_directory: fs::create_directory(dir / "out.uve"); break;
        case Setup::script_is_directory: fs::create_directory(dir / "out.s"); break;
        case Setup::file_named_like_directory: write_file(dir / "notadir", "a plain file\n"); break;
        case Setup::data_named_out_res: fs::copy_file(dir / "data.txt", dir / "out.res"); break;
        case Setup::subdirectory: fs::create_directory(dir / "sub"); break;
        case Setup::read_only_directory:
            fs::create_directory(dir / "ro");
            chmod((dir / "ro").c_str(), 0555);
            break;
        case Setup::model_is_directory: fs::create_directory(dir / "out.model"); break;
        case Setup::residual_read_only:
            write_file(dir / "out.res", "kept\n");
            chmod((dir / "out.res").c_str(), 0444);
            break;
        case Setup::output_read_only: break;
    }
    write_file(dir / c.output_name, marker);
    if (c.setup == Setup::output_read_only) chmod((dir / c.output_name).c_str(), 0444);
}

class Catalogue : public ::testing::TestWithParam<CatalogueCase> {};

TEST_P(Catalogue, MessageStatusAndFiles) {
    const CatalogueCase& c = GetParam();
    if (skipped_as_root(c.setup)) GTEST_SKIP() << "root bypasses file permissions";
    ScratchDir dir;
    lay_out(c, dir);
    const RunResult run = run_program(c.args, c.answers, dir.path);
    const std::string context = "stdout:\n" + run.out + "\nstderr:\n" + run.err;

    ASSERT_EQ(run.status, c.status) << context;
    if (c.status == 255) {
        const std::string& stream = c.stream == Stream::out ? run.out : run.err;
        const std::string& other = c.stream == Stream::out ? run.err : run.out;
        ASSERT_FALSE(stream.empty()) << context;
        EXPECT_EQ(stream.back(), '\n') << context;
        EXPECT_NE(last_line(stream).find(c.message), std::string::npos) << context;
        if (!c.other_stream.empty()) {
            EXPECT_NE(other.find(c.other_stream), std::string::npos) << context;
        } else if (c.stream == Stream::out) {
            EXPECT_EQ(run.err, "") << context;
        }
    } else {
        EXPECT_EQ(run.err, c.warning.empty() ? "" : c.warning + "\n") << context;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << context;
    }
    for (const std::string& text : c.console_lacks) EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << context;
    for (const std::string& name : c.files_absent) EXPECT_FALSE(fs::exists(dir / name)) << name;

    // The output file was only appended to; out.txt keeps its marker when the run writes elsewhere.
    const std::string& output_file = c.output_name;
    const std::string output = read_file(dir / output_file);
    ASSERT_EQ(output.substr(0, marker.size()), marker) << output;
    if (output_file != "out.txt") {
        EXPECT_EQ(read_file(dir / "out.txt"), marker);
    }
    const std::string appended = output.substr(marker.size());
    for (const std::string& text : c.output_has) EXPECT_NE(appended.find(text), std::string::npos) << text << "\n" << output;
    for (const std::string& text : c.output_lacks) EXPECT_EQ(appended.find(text), std::string::npos) << text << "\n" << output;

    if (c.status == 0) {
        // A complete run: two listings and reports (one with single observations), finite
        // numbers, a residual file of 1 + N lines and the decomposed residuals.
        const std::string last_part = output_file.substr(output_file.find_last_of('/') + 1);
        const std::string stem = last_part.substr(0, last_part.find('.'));
        for (const std::string& name : {output_file, stem + ".res", stem + ".uve"}) {
            const std::vector<std::string> bad = nonfinite_lines(dir / name, c.nonfinite_ok);
            EXPECT_TRUE(bad.empty()) << name << ": " << (bad.empty() ? "" : bad.front());
        }
        EXPECT_EQ(static_cast<int>(split_lines(read_file(dir / (stem + ".res"))).size()),
                  1 + (c.rows > 0 ? c.rows : data_rows(robustness_fixture(c.fixture))));
        EXPECT_TRUE(fs::exists(dir / (stem + ".s")));
        EXPECT_NE(appended.find("Final model in TeX format:\n"), std::string::npos);
    }
    // Leave the directory removable.
    chmod((dir / "data.txt").c_str(), 0644);
    chmod((dir / "ro").c_str(), 0755);
}

std::string case_label(const ::testing::TestParamInfo<CatalogueCase>& info) { return info.param.label; }

// ---------------------------------------------------------------------------------------------
// The likely cause that a row error names: the layout of the file, or the column count.
// The warning of a fit to one subject (identifier 1) of n observations with a covariance term.
std::string single_subject_warning(int n) {
    return "warning: the data hold a single subject (identifier 1, " + std::to_string(n) +
           " observations): one subject cannot tell the variances of the covariance terms apart, so their estimates "
           "mean little and svdcmp may warn that it reached its iteration limit; fit several subjects, or switch the "
           "covariance terms off (--covariance 000)";
}

const std::string missing_value_hint =
    "; missing values cannot be fitted: drop the rows that hold them before writing the file (in R, for example, "
    "d <- na.omit(d))";
const std::string layout_hint =
    "; the file must hold numbers only, separated by white space (no header line, no commas or quotes)";
std::string columns_hint(int values, int columns) {
    return "; the first line holds " + std::to_string(values) + " values; was the number of columns " +
           std::to_string(columns) + " right?";
}
const std::string blocks_warning_end =
    ", and each block is read as a subject of its own: rows of one subject must be consecutive";

// The data file. It is opened as soon as its name is known, before the next question.
const std::vector<CatalogueCase> data_file_cases = {
    {.label = "data_missing", .fixture = "", .args = named, .answers = usual, .stream = Stream::err,
     .message = "cannot open data file data.txt", .setup = Setup::no_data_file, .output_lacks = {"1: "},
     .console_lacks = {prompt_terms}},
    {.label = "typed_data_name_missing", .fixture = "", .args = {}, .answers = "data.txt\nout.txt\n" + usual,
     .stream = Stream::err, .message = "cannot open data file data.txt", .setup = Setup::no_data_file,
     .console_lacks = {prompt_output, prompt_terms}},
    {.label = "data_unreadable", .fixture = "good.txt", .args = named, .answers = usual, .stream = Stream::err,
     .message = "cannot open data file data.txt", .setup = Setup::data_unreadable},
    // Opens, but reading fails (the unmapped first page of the process's own memory), even as root.
    {.label = "data_read_error", .fixture = "", .args = {"/proc/self/mem", "out.txt"}, .answers = usual,
     .stream = Stream::err, .message = "cannot read data file /proc/self/mem"},
    {.label = "data_is_directory", .fixture = "", .args = named, .answers = usual, .stream = Stream::err,
     .message = "cannot open data file data.txt: it is a directory", .setup = Setup::data_is_directory,
     .console_lacks = {prompt_terms}},
    {.label = "data_empty", .fixture = "empty.txt", .args = named, .answers = usual,
     .message = "data file data.txt holds no data"},
    {.label = "data_only_blanks", .fixture = "blank.txt", .args = named, .answers = usual,
     .message = "data file data.txt holds no data"},
    {.label = "header_line", .fixture = "header.txt", .args = named, .answers = usual,
     .message = "data file data.txt, row 1: the subject identifier (column 1) is not a whole number: id" + layout_hint},
    {.label = "commas_between_values", .fixture = "commas.txt", .args = named, .answers = usual,
     .message = "data file data.txt, row 1: the subject identifier (column 1) is not a whole number: "
                "1,0.072,0.651,0.48,1.7153" + layout_hint},
    // As R's write.table leaves it: a quoted header, then quoted row names before the values.
    {.label = "quoted_header_and_row_names", .fixture = "quoted.txt", .args = named, .answers = usual,
     .message = "data file data.txt, row 1: the subject identifier (column 1) is not a whole number: \"id\"" +
                layout_hint},
    {.label = "row_cut_short", .fixture = "short_row.txt", .args = named, .answers = usual,
     .message = "data file data.txt, row 13: the file ends inside the row, after column 3 of 5"},
    {.label = "text_inside_a_row", .fixture = "nonnumber.txt", .args = named, .answers = usual,
     .message = "data file data.txt, row 7: column 3 is not a number: abc"},
    {.label = "identifier_with_decimal_point", .fixture = "decimal_id.txt", .args = named, .answers = usual,
     .message = "data file data.txt, row 5: the subject identifier (column 1) is not a whole number: 1.5"},
    {.label = "not_a_number_value", .fixture = "nan.txt", .args = named, .answers = usual,
     .message = "data file data.txt, row 10: column 5 is not a finite number: nan"},
    {.label = "infinite_value", .fixture = "inf.txt", .args = named, .answers = usual,
     .message = "data file data.txt, row 10: column 5 is not a finite number: inf"},
    {.label = "value_beyond_single_precision", .fixture = "huge_value.txt", .args = named, .answers = usual,
     .message = "data file data.txt, row 10: column 5 is out of range for single precision: 1e40"},
    // Missing values as statistics packages write them: the message says they cannot be fitted.
    {.label = "missing_value_NA", .fixture = "missing_na.txt", .args = named, .answers = usual,
     .message = "data file data.txt, row 5: column 5 is not a number: NA" + missing_value_hint},
    {.label = "missing_value_dot", .fixture = "missing_dot.txt", .args = named, .answers = usual,
     .message = "data file data.txt, row 5: column 2 is not a number: ." + missing_value_hint},
    // An empty field (two tabs): the error names the line that holds fewer values.
    {.label = "empty_field_between_tabs", .fixture = "empty_field.txt", .args = named, .answers = usual,
     .message = "data file data.txt, row 8: the subject identifier (column 1) is not a whole number: 0.308; line 7 "
                "holds 4 values where the other lines hold 5"},
    {.label = "binary_data", .fixture = "binary.dat", .args = {"data.txt", "out.txt"}, .answers = usual,
     .message = "row 1: the subject identifier (column 1) is not a whole number: "},
    {.label = "data_without_any_blank", .fixture = "", .args = {"/dev/zero", "out.txt"}, .answers = usual,
     .message = "data file /dev/zero, row 1: the subject identifier (column 1) is too long to be a number"},
    // Identifiers that come back: one warning line on standard error, the run otherwise as
    // before (each block a subject; ReturningIdentifiersRunAsBefore compares the files).
    {.label = "identifier_comes_back_warns", .fixture = "returning_identifier.txt", .args = named, .answers = usual,
     .status = 0, .message = "output decomposited residuals",
     .warning = "warning: identifier 2 comes back after another identifier (rows 6 to 10, then rows 16 to 20)" +
                blocks_warning_end},
    // Sorted by time: every block one row, so the covariance questions are not asked.
    {.label = "file_sorted_by_time_warns", .fixture = "sorted_by_time.txt", .args = named, .answers = "8\n2\n5\n0\n",
     .status = 0, .message = "output decomposited residuals",
     .warning = "warning: 8 identifiers come back after another identifier, the first 1 (row 1, then row 9)" +
                blocks_warning_end,
     .console_lacks = {"[The covariance", "*********** Iteration 2"}},
};

// The column count.
const std::vector<CatalogueCase> column_cases = {
    {.label = "columns_zero", .fixture = "good.txt", .args = named, .answers = "8\n2\n0\n",
     .message = "the number of columns must be at least 3, not 0"},
    {.label = "columns_two", .fixture = "good.txt", .args = named, .answers = "8\n2\n2\n",
     .message = "the number of columns must be at least 3, not 2"},
    {.label = "columns_negative", .fixture = "good.txt", .args = named, .answers = "8\n2\n-4\n",
     .message = "the number of columns must be at least 3, not -4"},
    {.label = "columns_huge", .fixture = "good.txt", .args = named, .answers = "8\n2\n2147483647\n",
     .message = "data file data.txt, row 1: the file ends inside the row, after column 200 of 2147483647" +
                columns_hint(5, 2147483647)},
    {.label = "columns_beyond_int", .fixture = "good.txt", .args = named, .answers = "8\n2\n99999999999\n",
     .message = "number out of range for the number of columns: 99999999999"},
    {.label = "columns_text", .fixture = "good.txt", .args = named, .answers = "8\n2\nfive\n",
     .message = "not a whole number for the number of columns: five"},
    {.label = "columns_too_few_for_the_file", .fixture = "good.txt", .args = named, .answers = "8\n2\n3\n",
     .message = "data file data.txt, row 2: the subject identifier (column 1) is not a whole number: 0.48" +
                columns_hint(5, 3)},
    {.label = "columns_one_too_few", .fixture = "good.txt", .args = named, .answers = "8\n2\n4\n",
     .message = "data file data.txt, row 2: the subject identifier (column 1) is not a whole number: 1.7153" +
                columns_hint(5, 4)},
    // Whole numbers of five columns read as four: the values divide evenly, the run goes on,
    // with the row errors' hint as a warning first.
    {.label = "columns_dividing_evenly_warns", .fixture = "whole_numbers.txt", .args = named,
     .answers = "8\n2\n4\n1 0 0\n0\n", .status = 0, .message = "output decomposited residuals",
     .warning = "warning: data file data.txt: the first line holds 5 values; was the number of columns 4 right?\n"
                "warning: 3 identifiers come back after another identifier, the first 2 (row 3, then row 6)" +
                blocks_warning_end,
     .rows = 30},
    {.label = "columns_one_too_many", .fixture = "good.txt", .args = named, .answers = "8\n2\n6\n",
     .message = "data file data.txt, row 2: the subject identifier (column 1) is not a whole number: 0.366" +
                columns_hint(5, 6)},
};

// Console answers: not numbers, negative, huge.
const std::vector<CatalogueCase> answer_cases = {
    {.label = "terms_not_a_number", .fixture = "good.txt", .args = named, .answers = "many\n",
     .message = "not a whole number for the maximal number of terms: many"},
    {.label = "terms_beyond_int", .fixture = "good.txt", .args = named, .answers = "99999999999\n",
     .message = "number out of range for the maximal number of terms: 99999999999"},
    {.label = "interactions_real", .fixture = "good.txt", .args = named, .answers = "8\n1.5\n",
     .message = "not a whole number for the maximal number of interactions: 1.5"},
    {.label = "interactions_beyond_int", .fixture = "good.txt", .args = named, .answers = "8\n-99999999999\n",
     .message = "number out of range for the maximal number of interactions: -99999999999"},
    {.label = "covariance_answer_text", .fixture = "good.txt", .args = named, .answers = "8\n2\n5\n1\nno\n",
     .message = "not a whole number for the choice of the covariance term const2: no"},
    {.label = "covariance_answer_beyond_int", .fixture = "good.txt", .args = named,
     .answers = "8\n2\n5\n1\n0\n4294967296\n", .message = "number out of range for the choice of the covariance term const3"},
    {.label = "forcing_answer_text", .fixture = "good.txt", .args = named, .answers = "8\n2\n5\n1 0 0\nyes\n",
     .message = "not a whole number for the answer whether to enforce terms: yes"},
    {.label = "forced_count_text", .fixture = "good.txt", .args = named, .answers = "8\n2\n5\n1 0 0\n1\nall\n",
     .message = "not a whole number for the number of terms to enforce: all"},
    {.label = "forced_count_huge", .fixture = "good.txt", .args = named,
     .answers = "8\n2\n5\n1 0 0\n1\n2147483647\n1 2\n",
     .message = "standard input ended before the covariate number of forced term 3 was given"},
    // Merely extreme settings give complete runs.
    {.label = "terms_negative_runs", .fixture = "good.txt", .args = named, .answers = "-8\n2\n5\n1 0 0\n0\n",
     .status = 0, .message = "output decomposited residuals to out.uve and Splus code to out.s"},
    {.label = "terms_largest_int_runs", .fixture = "good.txt", .args = named,
     .answers = "2147483647\n2147483647\n5\n1 0 0\n0\n", .status = 0, .message = "output decomposited residuals"},
    {.label = "interactions_negative_runs", .fixture = "good.txt", .args = named, .answers = "8\n-2\n5\n1 0 0\n0\n",
     .status = 0, .message = "largest h 0 with 1 1 0"},
    {.label = "covariance_answer_negative_switches_on", .fixture = "good.txt", .args = named,
     .answers = "8\n2\n5\n-1 0 -7\n0\n", .status = 0, .message = "    begins with 1 0 0 \n"},
    {.label = "forced_count_negative_forces_nothing", .fixture = "good.txt", .args = named,
     .answers = "8\n2\n5\n1 0 0\n1\n-3\n", .status = 0, .message = "output decomposited residuals"},
};

// Forced predictors.
const std::vector<CatalogueCase> forcing_cases = {
    {.label = "forced_predictor_zero", .fixture = "good.txt", .args = named, .answers = "8\n2\n5\n1 0 0\n1\n1\n0\n",
     .message = "forced predictor 0 is not a predictor number between 1 and 3", .output_lacks = {"1: "}},
    {.label = "forced_predictor_beyond_p", .fixture = "good.txt", .args = named,
     .answers = "8\n2\n5\n1 0 0\n1\n2\n1 4\n", .message = "forced predictor 4 is not a predictor number between 1 and 3"},
    {.label = "forced_predictor_negative", .fixture = "good.txt", .args = named,
     .answers = "8\n2\n5\n1 0 0\n1\n1\n-2\n", .message = "forced predictor -2 is not a predictor number between 1 and 3"},
    {.label = "forced_predictor_repeated", .fixture = "good.txt", .args = named,
     .answers = "8\n2\n5\n1 0 0\n1\n2\n1 1\n", .message = "forced predictor 1 is given twice",
     .output_lacks = {"1: "}},
    {.label = "forced_constant_predictor", .fixture = "constant_predictor.txt", .args = named,
     .answers = "8\n2\n5\n1 0 0\n1\n1\n1\n", .stream = Stream::err, .message = "must be positive",
     .other_stream = "cannot add linear term 2\nnP "},
    {.label = "forced_duplicate_predictors", .fixture = "duplicate_predictors.txt", .args = named,
     .answers = "8\n2\n5\n1 0 0\n1\n2\n1 2\n", .stream = Stream::err, .message = "must be positive",
     .other_stream = "cannot add linear term 3\nnP "},
    {.label = "forced_too_many", .fixture = "good.txt", .args = named,
     .answers = "4\n2\n5\n1 0 0\n1\n4\n1 2 3 1\n",
     .message = "too many forced terms: 4 with a maximal number of terms of 4 (at most 3)"},
    {.label = "forced_without_interactions", .fixture = "good.txt", .args = named,
     .answers = "8\n0\n5\n1 0 0\n1\n1\n2\n",
     .message = "forced terms need a maximal number of interactions of at least 1, not 0"},
    {.label = "forced_all_three_runs", .fixture = "good.txt", .args = named,
     .answers = "8\n2\n5\n1 0 0\n1\n3\n3 1 2\n", .status = 0, .message = "output decomposited residuals"},
};

// Covariance terms and times.
const std::vector<CatalogueCase> covariance_cases = {
    // A control character in an echoed option is shown escaped: the error stays one line.
    {.label = "covariance_option_with_line_end", .fixture = "good.txt", .args = {"data.txt", "out.txt", "--covariance=1\n5"},
     .stream = Stream::err,
     .message = "--covariance must be three digits 0 or 1, for const1, const2 and const3 (such as 101), not 1\\n5"},
    {.label = "covariance_option_with_tab_and_escape", .fixture = "good.txt",
     .args = {"data.txt", "out.txt", "--covariance=1\t\x1b"}, .stream = Stream::err,
     .message = "(such as 101), not 1\\t\\x1b"},
    {.label = "negative_time_with_sqrt_term", .fixture = "negative_time.txt", .args = named,
     .answers = "8\n2\n5\n0 1 0\n0\n", .message = "negative time -1.5 at row 11 (subject 3, observation 1 in time order)",
     .output_lacks = {"1: "}},
    // The subject by its identifier in the file (303), not by its number (3).
    {.label = "negative_time_names_the_identifier", .fixture = "negative_time_identifiers.txt", .args = named,
     .answers = "8\n2\n5\n0 1 0\n0\n",
     .message = "negative time -1.5 at row 11 (subject 303, observation 1 in time order): the covariance term const2 "
                "uses the square root of time and needs times of 0 or more",
     .output_lacks = {"1: "}},
    {.label = "negative_time_without_sqrt_term_runs", .fixture = "negative_time.txt", .args = named,
     .answers = "8\n2\n5\n1 0 1\n0\n", .status = 0, .message = "output decomposited residuals"},
};

// Output names and files.
const std::string name_99 = std::string(95, 'o') + ".txt";
const std::string name_100 = std::string(96, 'o') + ".txt";
const std::string stem_95 = std::string(95, 's');  // its derived names have 99 characters
const std::string stem_96 = std::string(96, 's');
// The output file and the derived files are checked before the first question (the data are not
// read), and the check creates nothing.
const std::vector<std::string> no_results = {"out.res", "out.uve", "out.s", "out.model"};
const std::vector<CatalogueCase> output_cases = {
    {.label = "output_in_missing_directory", .fixture = "good.txt", .args = {"data.txt", "nosuchdir/out.txt"},
     .answers = usual, .stream = Stream::err, .message = "cannot open nosuchdir/out.txt",
     .console_lacks = {prompt_terms}, .files_absent = {"nosuchdir", "out.res", "out.uve", "out.s", "out.model"}},
    {.label = "output_under_a_plain_file", .fixture = "good.txt", .args = {"data.txt", "notadir/out.txt"},
     .answers = usual, .stream = Stream::err, .message = "cannot open notadir/out.txt",
     .setup = Setup::file_named_like_directory, .console_lacks = {prompt_terms}, .files_absent = no_results},
    {.label = "output_in_read_only_directory", .fixture = "good.txt", .args = {"data.txt", "ro/out.txt"},
     .answers = usual, .stream = Stream::err, .message = "cannot open ro/out.txt", .setup = Setup::read_only_directory,
     .console_lacks = {prompt_terms}, .files_absent = {"ro/out.txt", "out.res", "out.uve", "out.s", "out.model"}},
    {.label = "output_file_read_only", .fixture = "good.txt", .args = named, .answers = usual, .stream = Stream::err,
     .message = "cannot open out.txt", .setup = Setup::output_read_only, .console_lacks = {prompt_terms},
     .files_absent = no_results},
    // Where the check cannot foresee the refusal (root may write to /proc, the kernel refuses a
    // new file there), the output file is refused when it is first opened, as before.
    {.label = "output_in_proc", .fixture = "good.txt", .args = {"data.txt", "/proc/orven-out.txt"},
     .answers = usual, .stream = Stream::err, .message = "cannot open /proc/orven-out.txt"},
    {.label = "output_is_a_directory", .fixture = "good.txt", .args = {"data.txt", "."}, .answers = usual,
     .stream = Stream::err, .message = "cannot open .", .console_lacks = {prompt_terms}},
    {.label = "output_name_99_characters_runs", .fixture = "good.txt", .args = {"data.txt", name_99},
     .answers = usual, .status = 0, .message = "output decomposited residuals", .output_name = name_99},
    {.label = "output_name_100_characters", .fixture = "good.txt", .args = {"data.txt", name_100},
     .answers = usual, .stream = Stream::err, .message = "file name too long (at most 99 characters): " + name_100,
     .output_name = name_100},
    {.label = "derived_names_99_characters_run", .fixture = "good.txt", .args = {"data.txt", stem_95},
     .answers = usual, .status = 0, .message = "output decomposited residuals to " + stem_95 + ".uve",
     .output_name = stem_95},
    {.label = "derived_name_100_characters", .fixture = "good.txt", .args = {"data.txt", stem_96},
     .answers = usual, .stream = Stream::err,
     .message = "file name too long (at most 99 characters): " + stem_96 + ".res", .output_name = stem_96},
    {.label = "typed_output_name_100_characters", .fixture = "good.txt", .args = {"data.txt"},
     .answers = name_100 + "\n" + usual, .stream = Stream::err, .message = "file name too long",
     .output_name = name_100},
    // The derived files replace what is there: an output or data file of the same name would be lost.
    {.label = "output_named_like_its_residual_file", .fixture = "good.txt", .args = {"data.txt", "fit.res"},
     .answers = usual, .stream = Stream::err,
     .message = "the residual file fit.res would replace the output file fit.res", .output_name = "fit.res"},
    {.label = "output_named_like_its_script", .fixture = "good.txt", .args = {"data.txt", "./fit.s"},
     .answers = usual, .stream = Stream::err,
     .message = "the plotting script fit.s would replace the output file ./fit.s", .output_name = "fit.s"},
    {.label = "output_named_like_its_model_file", .fixture = "good.txt", .args = {"data.txt", "fit.model"},
     .answers = usual, .stream = Stream::err,
     .message = "the model file fit.model would replace the output file fit.model", .output_name = "fit.model"},
    {.label = "data_named_like_the_residual_file", .fixture = "good.txt", .args = {"out.res", "out.txt"},
     .answers = usual, .stream = Stream::err, .message = "the residual file out.res would replace the data file out.res",
     .setup = Setup::data_named_out_res},
    {.label = "output_is_the_data_file", .fixture = "good.txt", .args = {"data.txt", "./data.txt"},
     .answers = usual, .stream = Stream::err, .message = "the output file ./data.txt is the data file"},
    {.label = "output_in_other_directory_named_like_residual_file_runs", .fixture = "good.txt",
     .args = {"data.txt", "sub/fit.res"}, .answers = usual, .status = 0, .message = "output decomposited residuals",
     .setup = Setup::subdirectory, .output_name = "sub/fit.res"},
    {.label = "residual_file_is_a_directory", .fixture = "good.txt", .args = named, .answers = usual,
     .stream = Stream::err, .message = "cannot open file: out.res", .setup = Setup::residual_is_directory,
     .output_lacks = {"1: "}, .console_lacks = {prompt_terms}, .files_absent = {"out.uve", "out.s", "out.model"}},
    {.label = "residual_file_read_only", .fixture = "good.txt", .args = named, .answers = usual,
     .stream = Stream::err, .message = "cannot open file: out.res", .setup = Setup::residual_read_only,
     .output_lacks = {"1: "}, .console_lacks = {prompt_terms}, .files_absent = {"out.uve", "out.s", "out.model"}},
    {.label = "decomposed_file_is_a_directory", .fixture = "good.txt", .args = named, .answers = usual,
     .stream = Stream::err, .message = "cannot open file: out.uve", .setup = Setup::decomposed_is_directory,
     .output_lacks = {"1: "}, .console_lacks = {prompt_terms}, .files_absent = {"out.res", "out.s", "out.model"}},
    {.label = "script_is_a_directory", .fixture = "good.txt", .args = named, .answers = usual,
     .stream = Stream::err, .message = "cannot open file: out.s", .setup = Setup::script_is_directory,
     .output_lacks = {"1: "}, .console_lacks = {prompt_terms}, .files_absent = {"out.res", "out.uve", "out.model"}},
    {.label = "model_file_is_a_directory", .fixture = "good.txt", .args = named, .answers = usual,
     .stream = Stream::err, .message = "cannot write model file out.model", .setup = Setup::model_is_directory,
     .output_lacks = {"1: "}, .console_lacks = {prompt_terms}, .files_absent = {"out.res", "out.uve", "out.s"}},
};

// Degenerate but valid data: complete runs with finite numbers. With a single observation in
// all (N = 1) the standard error divides 0 by N - M = 0.
const std::vector<CatalogueCase> degenerate_cases = {
    {.label = "constant_predictor", .fixture = "constant_predictor.txt", .args = named, .answers = usual, .status = 0,
     .message = "output decomposited residuals"},
    {.label = "duplicate_predictors", .fixture = "duplicate_predictors.txt", .args = named,
     .answers = "8\n2\n5\n1 1 1\n0\n", .status = 0, .message = "output decomposited residuals"},
    {.label = "constant_response", .fixture = "constant_response.txt", .args = named,
     .answers = "8\n2\n5\n1 1 0\n0\n", .status = 0, .message = "output decomposited residuals"},
    {.label = "perfect_fit", .fixture = "perfect_fit.txt", .args = named, .answers = "8\n2\n5\n1 0 1\n0\n",
     .status = 0, .message = "output decomposited residuals"},
    {.label = "fewer_than_ten_observations", .fixture = "few_obs.txt", .args = named, .answers = usual, .status = 0,
     .message = "output decomposited residuals"},
    {.label = "single_subject", .fixture = "single_subject.txt", .args = named, .answers = "8\n2\n5\n1 1 1\n0\n",
     .status = 0, .message = "output decomposited residuals",
     .warning = single_subject_warning(15)},
    {.label = "single_subject_without_covariance_terms", .fixture = "single_subject.txt", .args = named,
     .answers = "8\n2\n5\n0 0 0\n0\n", .status = 0, .message = "output decomposited residuals"},
    {.label = "every_subject_observed_once", .fixture = "all_single.txt", .args = named, .answers = "8\n2\n5\n0\n",
     .status = 0, .message = "output decomposited residuals", .output_lacks = {"*********** Iteration 2"}},
    {.label = "single_observation", .fixture = "one_row.txt", .args = named, .answers = "8\n2\n5\n0\n", .status = 0,
     .message = "output decomposited residuals", .nonfinite_ok = {"SE: "}},
    {.label = "tiny_magnitudes", .fixture = "tiny_scale.txt", .args = named, .answers = "8\n2\n5\n1 1 1\n0\n",
     .status = 0, .message = "output decomposited residuals"},
    {.label = "large_magnitudes", .fixture = "large_scale.txt", .args = named, .answers = "8\n2\n5\n1 1 1\n0\n",
     .status = 0, .message = "output decomposited residuals"},
    {.label = "carriage_returns", .fixture = "crlf.txt", .args = named, .answers = "8\n2\n4\n1 0 0\n0\n", .status = 0,
     .message = "output decomposited residuals"},
    // Forced, nearly collinear predictors (x3 = x1 + noise of 1e-4) under a response far from
    // zero: the grown model's RSS must come from its residuals, not from y'y - d'Ad.
    {.label = "forced_nearly_collinear_predictors", .fixture = "collinear_forced.txt", .args = named,
     .answers = "15\n2\n6\n1 0 0\n1\n2\n1 3\n", .status = 0, .message = "output decomposited residuals"},
    // Three observations fitted exactly by the intercept and two forced predictors (N = M, so the
    // standard errors divide by zero).
    {.label = "exact_fit_by_forced_terms", .fixture = "exact_fit_three_rows.txt", .args = named,
     .answers = "6\n2\n5\n0 1 1\n1\n2\n1 2\n", .status = 0, .message = "output decomposited residuals",
     .nonfinite_ok = {"SE: "}, .warning = single_subject_warning(3)},
    {.label = "all_covariance_terms", .fixture = "good.txt", .args = named, .answers = "8\n2\n5\n1 1 1\n0\n",
     .status = 0, .message = "output decomposited residuals"},
};

// Standard input closing at each prompt in turn, with every prompt shown (no names given,
// forced terms asked for).
std::vector<CatalogueCase> input_ending_cases() {
    const std::vector<std::string> answers = {"data.txt", "out.txt", "8", "2", "5", "1", "0", "1", "1", "2", "3", "1"};
    const std::vector<std::string>& what = answer_names;
    std::vector<CatalogueCase> cases;
    for (std::size_t given = 0; given < answers.size(); ++given) {
        CatalogueCase c;
        c.label = "input_ends_before_answer_" + std::to_string(given + 1);
        c.fixture = "good.txt";
        for (std::size_t k = 0; k < given; ++k) c.answers += answers[k] + "\n";
        c.message = "standard input ended before " + what[given] + " was given";
        c.output_lacks = {"1: "};
        cases.push_back(c);
    }
    return cases;
}

// The same rows with a fresh identifier for every block: what the reader makes of a file whose
// identifiers come back, without the warning.
std::string blocks_renumbered(const std::string& text) {
    std::string renumbered, previous;
    int block = 0;
    for (const std::string& line : split_lines(text)) {
        const std::size_t blank = line.find(' ');
        const std::string id = line.substr(0, blank);
        if (block == 0 || id != previous) ++block;
        previous = id;
        renumbered += std::to_string(1000 + block) + line.substr(blank) + "\n";
    }
    return renumbered;
}

// A file whose identifiers come back runs exactly as the same rows with a fresh identifier per
// block: the same console, the same output, residual, decomposed-residual and script files; only
// the warning line on standard error is added.
TEST(ReturningIdentifiers, RunAsBeforeWithOneWarningLine) {
    const struct {
        const char* fixture;
        std::string answers;
    } cases[] = {{"returning_identifier.txt", usual}, {"sorted_by_time.txt", "8\n2\n5\n0\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        ScratchDir returning, renumbered;
        fs::copy_file(robustness_fixture(c.fixture), returning / "data.txt");
        write_file(renumbered / "data.txt", blocks_renumbered(read_file(robustness_fixture(c.fixture))));
        const RunResult warned = run_program(named, c.answers, returning.path);
        const RunResult plain = run_program(named, c.answers, renumbered.path);
        ASSERT_EQ(warned.status, 0) << warned.out << warned.err;
        ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
        EXPECT_EQ(plain.err, "");
        ASSERT_EQ(split_lines(warned.err).size(), 1u) << warned.err;
        EXPECT_EQ(warned.err.rfind("warning: ", 0), 0u) << warned.err;
        EXPECT_EQ(warned.out, plain.out);
        for (const char* name : {"out.txt", "out.res", "out.uve", "out.s"}) {
            ASSERT_TRUE(fs::exists(returning / name)) << name;
            EXPECT_EQ(read_file(returning / name), read_file(renumbered / name)) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DataFile, Catalogue, ::testing::ValuesIn(data_file_cases), case_label);
INSTANTIATE_TEST_SUITE_P(Columns, Catalogue, ::testing::ValuesIn(column_cases), case_label);
INSTANTIATE_TEST_SUITE_P(Answers, Catalogue, ::testing::ValuesIn(answer_cases), case_label);
INSTANTIATE_TEST_SUITE_P(InputEnding, Catalogue, ::testing::ValuesIn(input_ending_cases()), case_label);
INSTANTIATE_TEST_SUITE_P(Forcing, Catalogue, ::testing::ValuesIn(forcing_cases), case_label);
INSTANTIATE_TEST_SUITE_P(Covariance, Catalogue, ::testing::ValuesIn(covariance_cases), case_label);
INSTANTIATE_TEST_SUITE_P(Output, Catalogue, ::testing::ValuesIn(output_cases), case_label);
INSTANTIATE_TEST_SUITE_P(Degenerate, Catalogue, ::testing::ValuesIn(degenerate_cases), case_label);

}  // namespace
