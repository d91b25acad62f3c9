// The plotting script run by a real client: R reads the decomposed-residual file with the
// generated statements on a PDF device. The wrapper counts the plots drawn and reports what the
// script built, which is checked against the values written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "reports/reports.h"
#include "support/dataset_builder.h"
#include "support/progress.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::ScratchDirectory;
using test_support::split_lines;

// The shell's command -v exits with zero only when it finds Rscript on the search path, and that
// status decides the answer. Both output streams are discarded so the probe leaves nothing in the
// test log.
bool have_rscript() { return std::system("command -v Rscript > /dev/null 2>&1") == 0; }

// Sources the script on a PDF device with plot and hist wrapped to count their calls, then
// writes: length(all1), the calls in order, nrow(ye), ye's two columns, and each block present.
const char* wrapper_script = R"(calls <- character(0)
plot <- function(x, ...) { calls <<- c(calls, "plot"); graphics::plot(x, ...) }
hist <- function(x, ...) { calls <<- c(calls, "hist"); graphics::hist(x, ...) }
pdf("plots.pdf")
source("fit.s")
invisible(dev.off())
blocks <- Filter(exists, c("ui1", "vi1", "vi2"))
out <- c(length(all1), paste(calls, collapse = ","), nrow(ye), ncol(ye),
         paste(format(ye[, 1], digits = 15), collapse = " "),
         paste(format(ye[, 2], digits = 15), collapse = " "),
         paste(blocks, collapse = ","))
for (b in blocks) out <- c(out, paste(format(get(b), digits = 15), collapse = " "))
writeLines(out, "summary.txt")
)";

// The length of counts gives S and its sum gives N. The flags are listed in the order const1,
// const2, const3, each 0 or 1.
struct ScriptCase {
    const char* what;
    std::vector<int> counts;
    CovarianceTermFlags flags;
};

// Reading stops at the first token that is not a number, so a line holding NA gives a shorter
// vector and the comparison with the expected values fails.
std::vector<double> numbers_of(const std::string& line) {
    std::vector<double> values;
    std::istringstream in(line);
    for (double x; in >> x;) values.push_back(x);
    return values;
}

}  // namespace

TEST(PlottingScript, RunsInRAndDrawsEveryPlot) {
    // GTEST_SKIP returns from the test, so a machine without R reports a skip instead of a
    // failure.
    if (!have_rscript()) GTEST_SKIP() << "Rscript is not installed; the plotting script cannot be run";
    const std::vector<ScriptCase> cases = {
        {"all three terms, S = 4", {1, 3, 2, 4}, {1, 1, 1}},
        {"const2 only, S = 7", {2, 1, 1, 3, 1, 2, 2}, {0, 1, 0}},
        {"const1 and const3, S = 6", {3, 3, 3, 3, 3, 3}, {1, 0, 1}},
        {"no term", {2, 2, 2}, {0, 0, 0}},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory scratch;
        const DataSet data = test_support::dataset_of_sizes(c.counts, 1);
        const int S = data.subjects.subject_count, N = data.total_obs;

        OneBasedVector intercepts = alloc_vector(S);
        OneBasedMatrix slopes = alloc_matrix(2, S);
        for (int i = 1; i <= S; ++i) {
            intercepts[i] = 0.5 * i - 1.0;
            slopes[1][i] = 0.125 * i;  // dyadic values survive the six-digit text exactly
            slopes[2][i] = -2.5 * i;
        }
        SubjectVectors errors = alloc_subject_vectors(S, data.subjects.obs_count);
        // The copies only supply the same subject layout. The three sets get different values
        // below, so they must not share storage.
        SubjectVectors response = errors, residuals = errors;
        std::vector<double> fitted, error_values;
        for (int i = 1; i <= S; ++i)
            for (int j = 1; j <= data.subjects.obs_count[i]; ++j) {
                residuals[i][j] = 0.5 * j;
                // Built as fitted value plus residual, so that response minus residual gives back
                // the fitted value: for i = 2, j = 3 it is 9 + 1.5 = 10.5.
                response[i][j] = 3.0 * i + j + residuals[i][j];
                errors[i][j] = 0.25 * i - 0.125 * j;
                // Collected subject by subject, then by position, which is the row order expected
                // of ye.
                fitted.push_back(3.0 * i + j);
                error_values.push_back(errors[i][j]);
            }
        DiscardSink progress;
        write_decomposed_residuals("fit.txt", data.subjects, c.flags, intercepts, slopes, errors, response, residuals,
                                   progress);

        {
            // The enclosing block closes the stream, so the script is fully on disk before Rscript
            // opens it.
            std::ofstream wrapper("wrapper.R");
            wrapper << wrapper_script;
        }
        // R's messages go to r.log, which the next assertion prints when the run fails.
        const int status = std::system("Rscript wrapper.R > r.log 2>&1");
        ASSERT_EQ(status, 0) << read_file("r.log");

        const std::vector<std::string> summary = split_lines(read_file("summary.txt"));
        const int blocks = c.flags.use_const1 + c.flags.use_const2 + c.flags.use_const3;
        // Seven fixed lines come first, then one per block. With no term the seventh is an empty
        // line and still counts. The assertion is fatal because the lines are indexed below.
        ASSERT_EQ(summary.size(), static_cast<std::size_t>(7 + blocks));
        // Each block holds S values and each observation a pair: the first case gives 3 * 4 + 2 *
        // 10 = 32.
        EXPECT_EQ(std::stoi(summary[0]), blocks * S + 2 * N);
        std::string expected_calls;
        // One pass more than there are blocks, because the matrix ye is drawn after them. One
        // block gives "plot,hist,plot,hist".
        for (int b = 0; b <= blocks; ++b) expected_calls += std::string(b ? "," : "") + "plot,hist";
        EXPECT_EQ(summary[1], expected_calls);
        EXPECT_EQ(std::stoi(summary[2]), N);
        EXPECT_EQ(std::stoi(summary[3]), 2);
        EXPECT_EQ(numbers_of(summary[4]), fitted);
        EXPECT_EQ(numbers_of(summary[5]), error_values);

        std::string expected_blocks;
        std::vector<std::vector<double>> expected_values;
        // Names and values grow together and skip the unused terms, so the calls must follow the
        // wrapper's order: ui1, vi1, vi2.
        const auto add = [&](const char* name, int use, auto value) {
            if (!use) return;
            expected_blocks += std::string(expected_blocks.empty() ? "" : ",") + name;
            std::vector<double> v;
            for (int i = 1; i <= S; ++i) v.push_back(value(i));
            expected_values.push_back(v);
        };
        add("ui1", c.flags.use_const1, [&](int i) { return intercepts[i]; });
        add("vi1", c.flags.use_const2, [&](int i) { return slopes[1][i]; });
        add("vi2", c.flags.use_const3, [&](int i) { return slopes[2][i]; });
        EXPECT_EQ(summary[6], expected_blocks);
        for (int b = 0; b < blocks; ++b)
            EXPECT_EQ(numbers_of(summary[static_cast<std::size_t>(7 + b)]), expected_values[static_cast<std::size_t>(b)]);
        EXPECT_GT(fs::file_size("plots.pdf"), 0u);
    }
}
