// The driver's end-to-end tests: the built program run in a scratch directory with piped
// answers (from the common support), the driver's fixtures, and the console texts of the
// dialogue with the names its answers go by.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/scratch.h"

namespace driver_test {

namespace fs = std::filesystem;

using test_support::count_of;
using test_support::matches;
using test_support::read_file;
using test_support::run_program;
using test_support::RunResult;
using test_support::ScratchDir;
using test_support::split_lines;
using test_support::write_file;

inline fs::path fixture(const std::string& name) { return fs::path(ORVEN_TEST_DIR) / "fixtures" / "driver" / name; }

// The console texts of the dialogue.
inline const std::string prompt_data = "Enter data file name: ";
inline const std::string prompt_output = "Enter output file name: ";
inline const std::string prompt_terms = "Choose the maximally allowed number of terms: ";
inline const std::string prompt_interactions = "Choose the maximally allowed number of interactions: ";
inline const std::string prompt_columns = "Enter the number of columns in your data: ";
inline const std::string covariance_block =
    "*********************************************************************\n"
    "[The covariance is allowed to be a function of time as follows:\n"
    "           \tconst1 + const2*time + const3*time^2.\n"
    "You can choose to use one to three terms in the following selection.]\n"
    "*********************************************************************\n";
inline const std::string prompt_const1 = "Include constant term for covariance [const1]? (0 for no, 1 for yes) ";
inline const std::string prompt_const2 = "Include linear time term for covariance [const2]? (0 for no, 1 for yes) ";
inline const std::string prompt_const3 = "Include square term for covariance [const3]? (0 for no, 1 for yes) ";
inline const std::string prompt_forcing = "Do you want to enforce certain terms into the model? (0 for no, 1 for yes) ";
inline const std::string forcing_count_line = "How many terms?\n";
inline const std::string forcing_numbers_line = "Please enter the corresponding covariate numbers\n";
inline const std::string iteration_1 = "*********** Iteration 1 ***********\n";
inline const std::string iteration_2 = "*********** Iteration 2 ***********\n";
inline const std::string forward_done = "!!!!!!forward step completed!!!!!!\n";
inline const std::string backward_named = "..............backward step began ...............\n";
inline const std::string backward_typed = "backward deletion\n";
inline const std::string backward_done = "backward step completed, estimates and residuals saved.\n";

// What each answer of the dialogue is called in the message when standard input ends before it,
// in the order asked when every prompt is shown (no names given, two forced terms).
inline const std::vector<std::string> answer_names = {"the data file name",
                                                      "the output file name",
                                                      "the maximal number of terms",
                                                      "the maximal number of interactions",
                                                      "the number of columns",
                                                      "the choice of the covariance term const1",
                                                      "the choice of the covariance term const2",
                                                      "the choice of the covariance term const3",
                                                      "the answer whether to enforce terms",
                                                      "the number of terms to enforce",
                                                      "the covariate number of forced term 1",
                                                      "the covariate number of forced term 2"};

// Everything after the 20 banner lines.
inline std::string after_banner(const std::string& out) {
    std::size_t at = 0;
    for (int line = 0; line < 20 && at != std::string::npos; ++line) {
        at = out.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    return at == std::string::npos ? std::string() : out.substr(at);
}

}  // namespace driver_test
