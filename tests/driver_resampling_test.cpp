// Resampling from the console: --cv-folds, --cv-rule, --bootstrap and --seed reach the fit and
// its model file; orven summary shows the tables; orven predict --interval adds the bootstrap's
// percentile interval, the same as the one computed in process from the replicates read back;
// a run without them writes the model file it always wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/reader.h"
#include "driver_process.h"
#include "model/model_file.h"
#include "model/resampling.h"
#include "support/format.h"
#include "support/json_schema.h"

namespace {

using namespace driver_test;

const fs::path example_dir = fs::path(ORVEN_SOURCE_DIR) / "examples";
// Options that take the place of the typed answers, so run_example can pipe empty standard input.
// The in-process fit further down repeats them by hand as FitOptions; a change here must be made
// there too, or the two model files stop matching.
const std::vector<std::string> answers = {"--max-terms", "15", "--max-interactions", "2", "--columns", "5",
                                          "--covariance", "101", "--force", "none"};

// Runs the fit inside the scratch directory with relative file names, extra options placed between
// the common ones and the two names. The tests then find the model beside out.txt as out.model.
RunResult run_example(const ScratchDir& dir, std::vector<std::string> extra) {
    // copy_file throws when the target exists, so the check lets a test call this more than once
    // in one directory.
    if (!fs::exists(dir / "longitudinal.txt")) fs::copy_file(example_dir / "longitudinal.txt", dir / "longitudinal.txt");
    std::vector<std::string> args = answers;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("longitudinal.txt");
    args.push_back("out.txt");
    return run_program(args, "", dir.path);
}

TEST(ConsoleResampling, DefaultRunWritesNoResamplingRecord) {
    ScratchDir dir;
    // A seed alone, with neither folds nor replicates requested, must leave no trace of resampling
    // in the model file, the console or the summary.
    const RunResult run = run_example(dir, {"--seed", "5"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "out.model").find("resampling"), std::string::npos);
    EXPECT_EQ(run.out.find("cross-validation"), std::string::npos);
    EXPECT_EQ(run.out.find("bootstrap"), std::string::npos);
    const RunResult summary = run_program({"summary", "out.model"}, "", dir.path);
    EXPECT_EQ(summary.out.find("Resampling"), std::string::npos);
    const RunResult predict = run_program({"predict", "--interval", "0.95", "out.model", "longitudinal.txt"}, "", dir.path);
    EXPECT_EQ(predict.status, 255);
    EXPECT_EQ(predict.err, "orven predict: --interval needs a model fitted with --bootstrap B; out.model holds no replicates\n");
}

TEST(ConsoleResampling, CrossValidationAndBootstrapReachTheModelFileSummaryAndIntervals) {
    ScratchDir dir;
    // Three threads here against one in the in-process fit below: the byte comparison of the two
    // model files thus also shows that the thread count does not change the result.
    const RunResult run = run_example(dir, {"--cv-folds", "4", "--cv-rule", "1se", "--bootstrap", "15", "--seed", "9", "--threads", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("cross-validation by subject: 4 folds fitted\n"), std::string::npos);
    EXPECT_NE(run.out.find("bootstrap by subject: 15 of 15 replicates fitted\n"), std::string::npos);
    EXPECT_NE(run.out.find("cross-validation (1se rule) chose "), std::string::npos);

    const Model model = read_model_file((dir / "out.model").string());
    EXPECT_EQ(model.resampling.seed, 9u);
    EXPECT_EQ(model.resampling.cv.folds, 4);
    EXPECT_EQ(model.resampling.cv.rule, CvRule::one_se);
    EXPECT_EQ(model.options.bootstrap, 15);
    ASSERT_EQ(model.resampling.bootstrap.fitted.size(), 15u);
    // The final model must have the size that cross-validation chose, not merely record that size.
    EXPECT_EQ(static_cast<int>(model.final_iteration().terms.size()), model.resampling.cv.chosen_size);
    // Written again, the model read back gives the same bytes, and the file is of the published
    // format.
    EXPECT_EQ(model_file_text(model), read_file(dir / "out.model"));
    using Json = nlohmann::ordered_json;
    const Json schema = Json::parse(read_file(fs::path(ORVEN_SOURCE_DIR) / "docs" / "model.schema.json"));
    test_support::SchemaValidator validator(schema);
    const std::vector<std::string> errors = validator.errors(Json::parse(read_file(dir / "out.model")));
    // front() on an empty vector is undefined, hence the conditional in the failure message.
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? std::string() : errors.front());
    // A replicate's record refused when it is cut.
    std::string cut = read_file(dir / "out.model");
    const std::size_t at = cut.find("\"factor_counts\": [");
    ASSERT_NE(at, std::string::npos);
    // Puts an extra 7 at the head of the first factor_counts array, so the record holds one count
    // more than was written.
    cut.replace(at, std::string("\"factor_counts\": [").size(), "\"factor_counts\": [7, ");
    EXPECT_THROW(model_from_text(cut, "cut.model"), OrvenError);

    // The same fit in process, with one thread, gives the same resampling.
    const DataSet data = read_data_file((dir / "longitudinal.txt").string(), 5);
    FitOptions options;
    options.max_terms = 15;
    options.max_interactions = 2;
    // The flags spell out the console's --covariance 101: first and third terms on, second off.
    options.covariance = CovarianceTermFlags{1, 0, 1};
    options.cv_folds = 4;
    options.cv_rule = CvRule::one_se;
    options.bootstrap = 15;
    options.seed = 9;
    DiscardSink discard;
    // The bare file name goes in, as on the command line, although the data were read through the
    // full path; both sides of the byte comparison then get the same name.
    const Model in_process = model_from_resampled_fit(data, "longitudinal.txt", options, fit_resampled(data, options, discard));
    EXPECT_EQ(model_file_text(in_process), read_file(dir / "out.model"));

    const RunResult summary = run_program({"summary", "out.model"}, "", dir.path);
    ASSERT_EQ(summary.status, 0) << summary.err;
    // The first two texts stop before the chosen size, so the test does not depend on which size
    // wins.
    for (const std::string line :
         {"Resampling by subject (seed 9)", "  Cross-validation: 4 folds; the 1se rule (smallest size within one standard error) chose ",
          "  Bootstrap: 15 of 15 replicates fitted", "  Variance components by maximum likelihood, 95% percentile intervals:",
          "    predictor  subsets       GCV       RSS  bootstrap inclusion",
          "terms chosen by 4-fold cross-validation by subject (1se rule)"})
        EXPECT_NE(summary.out.find(line), std::string::npos) << line << "\n" << summary.out;

    const RunResult predict = run_program({"predict", "--interval=0.8", "--population", "out.model", "longitudinal.txt"}, "", dir.path);
    ASSERT_EQ(predict.status, 0) << predict.err;
    const std::vector<std::string> lines = split_lines(predict.out);
    // One header line plus one line per observation. This has to be an assertion that stops the
    // test, because the loop below indexes lines up to total_obs.
    ASSERT_EQ(static_cast<int>(lines.size()), data.total_obs + 1);
    EXPECT_EQ(lines[0], "identifier,time,response,population,lower,upper");
    // Computed from the model read back from disk, so the replicates must survive the file exactly
    // for the printed digits to agree.
    const PredictionInterval interval = bootstrap_interval(model, data, 0.8);
    // Observations count from 1: lines[0] is the header, so observation g stands in lines[g], and
    // element g of the interval vectors belongs to it.
    for (int g = 1; g <= data.total_obs; ++g) {
        const std::string& line = lines[static_cast<std::size_t>(g)];
        // Only the last two fields are compared, as text. The leading comma makes the lower bound
        // match as a whole field, not as the end of a longer number.
        const std::string tail = "," + fmt_full(interval.lower[static_cast<std::size_t>(g)]) + "," +
                                 fmt_full(interval.upper[static_cast<std::size_t>(g)]);
        // Without this check a short line would make the unsigned subtraction below wrap around,
        // and substr would throw.
        ASSERT_GE(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << g;
        EXPECT_LE(interval.lower[static_cast<std::size_t>(g)], interval.upper[static_cast<std::size_t>(g)]);
    }
    // Both ends of the range are excluded, and 0.5.1 shows that a valid number followed by
    // leftover text is refused as well.
    for (const std::string bad : {"1", "0", "x", "0.5.1"}) {
        const RunResult refused = run_program({"predict", "--interval", bad, "out.model", "longitudinal.txt"}, "", dir.path);
        EXPECT_EQ(refused.status, 255);
        EXPECT_EQ(refused.err, "orven predict: --interval must be a level between 0 and 1 (such as 0.95), not " + bad + "\n");
    }
}

// The example has 60 subjects, so 61 is the smallest fold count above the limit. The fit reports
// this on standard output, whereas the predict refusals above go to standard error.
TEST(ConsoleResampling, TooManyFoldsForTheSubjectsIsOneLine) {
    ScratchDir dir;
    const RunResult run = run_example(dir, {"--cv-folds", "61"});
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.out.find("cross-validation needs from 2 to 60 folds (one subject each at most), not 61\n"), std::string::npos);
}

}  // namespace
