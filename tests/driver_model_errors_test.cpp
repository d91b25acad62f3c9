// A fit whose data end the console program with an error raises, in process, an OrvenError
// with the very lines (and streams) the console program writes, after the same progress text;
// and the process goes on: the next fit is the one a fresh start gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/reader.h"
#include "driver_process.h"
#include "model/fit.h"
#include "model_test_support.h"
#include "support/errors.h"
#include "support/progress.h"

namespace {

using namespace driver_test;

struct ErrorCase {
    const char* label;
    const char* fixture;  // in tests/fixtures/robustness
    const char* answers;  // to the console program (after the two names on the command line)
    FitOptions options;   // the same answers as fit options
};

FitOptions options_of(int max_terms, int max_interactions, CovarianceTermFlags flags, std::vector<int> forced) {
    FitOptions o;
    o.max_terms = max_terms;
    o.max_interactions = max_interactions;
    o.covariance = flags;
    o.forced_predictors = std::move(forced);
    return o;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(FitErrors, RaiseTheConsoleLinesAndTheNextFitWorks) {
    const model_test::FitCase example = model_test::example_case();
    const DataSet example_data = model_test::read_case(example);
    TextSink first_progress;
    const std::string before =
        model_test::dump_fit(fit(example_data, example.options, first_progress), first_progress.text());

    const ErrorCase cases[] = {
        {"negative time under the sqrt(time) term", "negative_time.txt", "8\n2\n5\n0 1 0\n0\n",
         options_of(8, 2, {0, 1, 0}, {})},
        {"a forced predictor with no part outside the basis", "constant_predictor.txt", "8\n2\n5\n1 0 0\n1\n1\n1\n",
         options_of(8, 2, {1, 0, 0}, {1})},
        {"a forced predictor equal to another", "duplicate_predictors.txt", "8\n2\n5\n1 0 0\n1\n2\n1 2\n",
         options_of(8, 2, {1, 0, 0}, {1, 2})},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path source = fs::path(ORVEN_TEST_DIR) / "fixtures" / "robustness" / c.fixture;
        ScratchDir dir;
        fs::copy_file(source, dir / "data.txt");
        const RunResult run = run_program({"data.txt", "out.txt"}, c.answers, dir.path);
        ASSERT_EQ(run.status, 255) << run.out << run.err;

        const DataSet data = read_data_file(source.string(), 5);
        TextSink progress;
        std::vector<ErrorLine> lines;
        try {
            fit(data, c.options, progress);
        } catch (const OrvenError& error) {
            lines = error.lines();
        }
        ASSERT_FALSE(lines.empty()) << "the fit raised no error";
        std::string out, err;
        for (const ErrorLine& line : lines) (line.stream == Stream::out ? out : err) += line.text + "\n";
        EXPECT_EQ(err, run.err);
        EXPECT_TRUE(ends_with(run.out, progress.text() + out))
            << "console ends:\n" << run.out.substr(run.out.size() > 600 ? run.out.size() - 600 : 0)
            << "\nin process:\n" << progress.text() << out;

        // The process goes on, and the next fit is the first one again.
        TextSink again;
        EXPECT_EQ(model_test::dump_fit(fit(example_data, example.options, again), again.text()), before);
    }
}

}  // namespace
