// The model file of a console run and the commands that read it, end to end: the bundled
// example's stem.model is the model of the same fit in process, byte for byte; orven predict
// gives the fit's fitted values and decomposed residuals back; orven summary shows the model;
// every error is one line on standard error with status 255.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "data/reader.h"
#include "driver_process.h"
#include "model/fit.h"
#include "model/model.h"
#include "model/model_file.h"
#include "support/format.h"
#include "support/progress.h"

namespace {

using namespace driver_test;

// Runs the console program on real files and compares its files, streams and exit status with what
// the library calls give in this process. One fit of the bundled example is shared: the first test
// that asks for it starts the run, and later tests read its out.model and longitudinal.txt. Some
// of them also write their own files, such as pred.csv or forecast.txt, into the same scratch
// directory, so a new file there needs a name that no other test or the run itself uses. Tests
// that need another fit, or damaged inputs, make a scratch directory of their own.
const fs::path example_dir = fs::path(ORVEN_SOURCE_DIR) / "examples";

// The example run once for all tests here: longitudinal.txt and out.txt in a scratch directory.
struct ExampleRun {
    ScratchDir dir;
    RunResult run;
    // Nothing is asserted here, because the ASSERT macros return from the function they stand in
    // and do not compile in a constructor. The outcome is kept in run instead, and each test that
    // uses the shared run asserts status 0 before it reads any of the files.
    ExampleRun() {
        fs::copy_file(example_dir / "longitudinal.txt", dir / "longitudinal.txt");
        run = run_program({"longitudinal.txt", "out.txt"}, read_file(example_dir / "answers.txt"), dir.path);
    }
};
const ExampleRun& example_run() {
    // Built on the first call, so the tests work in any order and under a filter, and the fit is
    // paid for once. If the constructor throws, for instance because the data file cannot be
    // copied, the next call tries again.
    static const ExampleRun run;
    return run;
}

// The content of answers.txt as fit options: at most 15 terms, at most 2 factors per term, const1
// and const3 on and the term between them off. The two must change together, since the model files
// of both fits are compared byte for byte.
FitOptions example_options() {
    FitOptions o;
    o.max_terms = 15;
    o.max_interactions = 2;
    o.covariance = CovarianceTermFlags{1, 0, 1};
    return o;
}

// Reading stops without an error at the first word that is not a number, so callers must check the
// count they get back.
std::vector<double> numbers_in(const std::string& text) {
    std::istringstream in(text);
    std::vector<double> values;
    double x = 0.0;
    while (in >> x) values.push_back(x);
    return values;
}

// Splits at each comma and knows no quoting, which is enough for numbers and plain column names.
// An empty cell at the end of a line is dropped by getline ("a,b," gives two cells), so it shows
// up as a row that is too short.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : split_lines(text)) {
        std::vector<std::string> cells;
        std::string cell;
        std::istringstream in(line);
        while (std::getline(in, cell, ',')) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

TEST(ModelCommands, TheConsoleRunsModelFileIsTheFitsModel) {
    const ExampleRun& e = example_run();
    ASSERT_EQ(e.run.status, 0) << e.run.err;
    ASSERT_TRUE(fs::exists(e.dir / "out.model"));
    const std::string written = read_file(e.dir / "out.model");
    const DataSet data = read_data_file((e.dir / "longitudinal.txt").string(), 5);
    DiscardSink progress;
    const FitResult result = fit(data, example_options(), progress);
    // The data file goes in by the name the console run was given, not by its full path: the name
    // is stored in the model file, and another spelling would make the texts differ.
    EXPECT_EQ(written, model_file_text(model_from_fit(data, "longitudinal.txt", example_options(), result)));
    const Model back = read_model_file((e.dir / "out.model").string());
    // Reading and writing again must lose nothing: a number written with too few digits, or a
    // field the reader skips, would show as a difference here.
    EXPECT_EQ(model_file_text(back), written);
    EXPECT_EQ(back.data.data_file, "longitudinal.txt");
    EXPECT_EQ(back.iterations.size(), 2u);
}

// The CSV rows are the data's rows in order; the population column is the fit's fitted value
// y - r and the subject column y - e, both as the decomposed-residual file shows them (six
// digits), and exactly what predict gives in process.
TEST(ModelCommands, PredictGivesTheFitsValuesBack) {
    const ExampleRun& e = example_run();
    ASSERT_EQ(e.run.status, 0);
    // With a fourth argument the table goes to that file and standard output stays empty; without
    // it, in the next run, the same bytes come on standard output.
    const RunResult to_file = run_program({"predict", "out.model", "longitudinal.txt", "pred.csv"}, "", e.dir.path);
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(to_file.err, "");
    const std::string table = read_file(e.dir / "pred.csv");
    const RunResult to_stdout = run_program({"predict", "out.model", "longitudinal.txt"}, "", e.dir.path);
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, table);

    const DataSet data = read_data_file((e.dir / "longitudinal.txt").string(), 5);
    const Model model = read_model_file((e.dir / "out.model").string());
    const Prediction prediction = predict(model, data, true);
    const auto rows = csv_rows(table);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(data.total_obs) + 1);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"identifier", "time", "response", "population", "subject"}));

    // The decomposed residuals: 2 x 60 effects (const1, const3), then (y - r, e) per row.
    const std::vector<double> uve = numbers_in(read_file(e.dir / "out.uve"));
    const std::size_t skip = 2 * static_cast<std::size_t>(data.subjects.subject_count);
    // For 334 rows of 60 subjects this is 120 + 668 = 788 numbers. The check also protects the
    // indexing in the loop below.
    ASSERT_EQ(uve.size(), skip + 2 * static_cast<std::size_t>(data.total_obs));
    // Observations count from 1 and the header takes rows[0], so observation g is rows[g] with no
    // shift.
    for (int g = 1; g <= data.total_obs; ++g) {
        const auto& row = rows[static_cast<std::size_t>(g)];
        ASSERT_EQ(row.size(), 5u) << "row " << g;
        const int subject = data.row_table[static_cast<std::size_t>(g)].subject;
        EXPECT_EQ(row[0], fmt_int(data.subject_ids[static_cast<std::size_t>(subject)]));
        EXPECT_EQ(row[1], fmt_full(data.time_column()[g]));
        EXPECT_EQ(row[2], fmt_full(data.response_column()[g]));
        // Compared as text in the program's own number format, so the console and in-process
        // predictions must agree in each digit shown; the looser comparison below is only for the
        // residual file.
        EXPECT_EQ(row[3], fmt_full(prediction.population[static_cast<std::size_t>(g)]));
        EXPECT_EQ(row[4], fmt_full(prediction.subject[static_cast<std::size_t>(g)]));
        // Row g has its pair at skip + 2(g - 1): row 1 at 120 and 121, row 334 at 786 and 787.
        const double fitted = uve[skip + 2 * static_cast<std::size_t>(g - 1)];
        const double error = uve[skip + 2 * static_cast<std::size_t>(g - 1) + 1];
        // Six significant digits are off by at most 5e-6 of the value, so 1e-5 leaves a factor of
        // two; the 1e-12 keeps the tolerance above zero when the fitted value is 0.
        EXPECT_NEAR(std::stod(row[3]), fitted, 1e-5 * std::fabs(fitted) + 1e-12) << "row " << g;
        // Here the rounded number is e, not the prediction, so the tolerance grows with e; the
        // added 1.0 gives a floor of 1e-5 for small errors.
        EXPECT_NEAR(std::stod(row[4]), data.response_column()[g] - error, 1e-5 * (std::fabs(error) + 1.0)) << "row " << g;
    }

    const RunResult population = run_program({"predict", "--population", "out.model", "longitudinal.txt"}, "", e.dir.path);
    ASSERT_EQ(population.status, 0) << population.err;
    const auto population_rows = csv_rows(population.out);
    ASSERT_EQ(population_rows.size(), rows.size());
    EXPECT_EQ(population_rows[0], (std::vector<std::string>{"identifier", "time", "response", "population"}));
    // Starts at 1 because the headers differ. From there on, leaving out the subject column must
    // not change a character of the other four.
    for (std::size_t k = 1; k < rows.size(); ++k)
        EXPECT_EQ(population_rows[k], (std::vector<std::string>(rows[k].begin(), rows[k].begin() + 4)));
}

// Rows to forecast: the response NA. Every subject's last row and all rows of the first subject
// are unknown; the table shows NA there, each subject's effects come from its known rows alone
// (the same numbers as the data without the unknown rows), the first subject gets the
// population prediction, and --population needs no response at all.
TEST(ModelCommands, PredictForecastsTheRowsWithoutAResponse) {
    const ExampleRun& e = example_run();
    ASSERT_EQ(e.run.status, 0);
    const std::vector<std::string> lines = split_lines(read_file(e.dir / "longitudinal.txt"));
    std::vector<std::vector<std::string>> words;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::vector<std::string> w;
        std::string word;
        while (in >> word) w.push_back(word);
        if (!w.empty()) words.push_back(w);
    }
    std::string forecast_text, known_text;
    for (std::size_t r = 0; r < words.size(); ++r) {
        // A row is the last of its subject when the next row has another identifier, which relies
        // on a subject's rows standing together. The end of the data is tested first, so words[r +
        // 1] is not read past the last row.
        const bool last_of_subject = r + 1 == words.size() || words[r + 1][0] != words[r][0];
        const bool unknown = last_of_subject || words[r][0] == words[0][0];
        std::string line;
        // Joins the words with single spaces and replaces only the last one, the response, when
        // the row is to be forecast; identifier, predictors and time stay as they were.
        for (std::size_t k = 0; k < words[r].size(); ++k)
            line += (k == 0 ? "" : " ") + (unknown && k + 1 == words[r].size() ? std::string("NA") : words[r][k]);
        forecast_text += line + "\n";
        if (!unknown) known_text += line + "\n";
    }
    write_file(e.dir / "forecast.txt", forecast_text);
    write_file(e.dir / "known.txt", known_text);
    const RunResult run = run_program({"predict", "out.model", "forecast.txt"}, "", e.dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto rows = csv_rows(run.out);
    const Model model = read_model_file((e.dir / "out.model").string());
    const DataSet data = read_data_file((e.dir / "forecast.txt").string(), 5, 1, true);
    const DataSet known = read_data_file((e.dir / "known.txt").string(), 5);
    const Prediction prediction = predict(model, data, true);
    const Prediction from_known = predict(model, known, true);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(data.total_obs) + 1);
    int unknown_rows = 0;
    for (int g = 1; g <= data.total_obs; ++g) {
        const auto& row = rows[static_cast<std::size_t>(g)];
        ASSERT_EQ(row.size(), 5u);
        // An NA response is held as NaN in the data set, and that is how the test finds the rows
        // to forecast.
        const bool unknown = std::isnan(data.response_column()[g]);
        unknown_rows += unknown ? 1 : 0;
        EXPECT_EQ(row[2], unknown ? "NA" : fmt_full(data.response_column()[g])) << "row " << g;
        EXPECT_EQ(row[4], fmt_full(prediction.subject[static_cast<std::size_t>(g)])) << "row " << g;
        // Needed beside the text comparison above, which would also pass if the console and the
        // in-process call both gave the same non-finite value.
        EXPECT_TRUE(std::isfinite(prediction.subject[static_cast<std::size_t>(g)])) << "row " << g;
    }
    // One last row per subject plus the remaining rows of the first, whose own last row is already
    // counted: if the first subject had 5 rows, 60 + 5 - 1 = 64.
    EXPECT_EQ(unknown_rows, data.subjects.subject_count + data.subjects.obs_count[1] - 1);
    // Subject 1 has no response: no effects. Subject i > 1 is subject i - 1 of the known rows.
    EXPECT_EQ(prediction.random_intercepts[1], 0.0);
    EXPECT_EQ(prediction.time_effects[1], 0.0);
    // The shift by one holds only if each later subject keeps at least one known row; with a
    // single row it would vanish from known.txt and move all subjects after it. Equality is exact
    // because both calls see the same known rows of the subject.
    for (int i = 2; i <= data.subjects.subject_count; ++i) {
        EXPECT_EQ(prediction.random_intercepts[static_cast<std::size_t>(i)], from_known.random_intercepts[static_cast<std::size_t>(i - 1)]);
        EXPECT_EQ(prediction.time_effects[static_cast<std::size_t>(i)], from_known.time_effects[static_cast<std::size_t>(i - 1)]);
    }
    const RunResult population = run_program({"predict", "--population", "out.model", "forecast.txt"}, "", e.dir.path);
    ASSERT_EQ(population.status, 0) << population.err;
    const auto population_rows = csv_rows(population.out);
    ASSERT_EQ(population_rows.size(), rows.size());
    for (std::size_t k = 1; k < rows.size(); ++k)
        EXPECT_EQ(population_rows[k], (std::vector<std::string>(rows[k].begin(), rows[k].begin() + 4)));
    // NA stands for a response only: in a predictor it is no number.
    write_file(e.dir / "na_predictor.txt", "1 NA 0.5 1 2\n");
    const RunResult bad = run_program({"predict", "out.model", "na_predictor.txt"}, "", e.dir.path);
    EXPECT_EQ(bad.status, 255);
    // Columns count from 1 with the identifier first, so x1 is column 2.
    EXPECT_NE(bad.err.find("column 2 is not a number: NA"), std::string::npos) << bad.err;
}

TEST(ModelCommands, SummaryShowsTheModel) {
    const ExampleRun& e = example_run();
    ASSERT_EQ(e.run.status, 0);
    const RunResult summary = run_program({"summary", "out.model"}, "", e.dir.path);
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(summary.err, "");
    const Model model = read_model_file((e.dir / "out.model").string());
    const ModelIteration& last = model.final_iteration();
    // Lines built from the model file test only the layout and number format. The formula line is
    // literal, so a change in the fit that moves a knot or coefficient within six digits must be
    // followed here.
    const std::vector<std::string> expected = {
        "ORVEN model out.model (model file version 1)",
        "Data: longitudinal.txt",
        "  334 observations of 60 subjects; 5 columns (identifier, x1, x2, time, response)",
        "  at most 15 terms, at most 2 factors per term",
        "  covariance terms: const1 (random intercept), const3 (random coefficient of time)",
        "  forced predictors: none",
        "Iteration 2 (the model that predictions use)",
        "  Forward step: " + fmt_int(last.grown_count) + " terms grown; stopped because the best candidate gained too little",
        "  Model: y = 0.857464 + 3.82666 * h(x1 - 0.387997) + 0.480618 * time * x2",
        "    sigma2  error variance                            " + fmt_g(last.likelihood_estimates.sigma2),
        "    const1  random intercept variance                 " + fmt_g(last.likelihood_estimates.const1),
        "    const3  variance of the time coefficient          " + fmt_g(last.likelihood_estimates.const3),
        "    const3  variance of the time coefficient          " + fmt_g(last.moment_estimates.const3),
        "  -2 log likelihood: " + fmt_g(last.minus_two_log_likelihood),
    };
    const std::vector<std::string> lines = split_lines(summary.out);
    // Lines are matched whole, but neither their order nor a repeat is checked: if both const3
    // estimates printed alike, one line would satisfy both expectations.
    for (const std::string& line : expected)
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line) >= 1, true) << "no line: " << line << "\n" << summary.out;
    // The coefficient table of the final model: term number, coefficient and standard error.
    for (std::size_t k = 0; k < last.terms.size(); ++k) {
        // The numbers are joined by single spaces and compared with the first three words of each
        // line, so the padding of the table's columns does not matter.
        const std::string words = fmt_int(last.term_numbers[k]) + " " + fmt_g(last.coefficients[k]) + " " +
                                  fmt_g(last.standard_errors[k]);
        bool found = false;
        for (const std::string& line : lines) {
            // A line with fewer than three words leaves the missing strings empty and cannot
            // match.
            std::istringstream in(line);
            std::string a, b, c;
            in >> a >> b >> c;
            found = found || a + " " + b + " " + c == words;
        }
        EXPECT_TRUE(found) << words;
    }
}

// A fit that leaves standard errors non-finite (N = M) writes them as strings that read back.
TEST(ModelCommands, NonFiniteStandardErrorsReadBack) {
    ScratchDir dir;
    fs::copy_file(fs::path(ORVEN_TEST_DIR) / "fixtures" / "robustness" / "exact_fit_three_rows.txt", dir / "data.txt");
    // The answers in order: at most 6 terms, at most 2 factors per term, 5 columns, covariance
    // flags 0 1 1, then forced predictors: yes, two of them, 1 and 2.
    const RunResult run = run_program({"data.txt", "out.txt"}, "6\n2\n5\n0 1 1\n1\n2\n1 2\n", dir.path);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string text = read_file(dir / "out.model");
    // JSON has no literal for infinity or NaN, hence the quoted form; either value is accepted.
    EXPECT_TRUE(text.find("\"standard_error\": \"inf\"") != std::string::npos ||
                text.find("\"standard_error\": \"nan\"") != std::string::npos)
        << text;
    const RunResult summary = run_program({"summary", "out.model"}, "", dir.path);
    EXPECT_EQ(summary.status, 0) << summary.err;
    // The texts are compared rather than the fields, because a NaN is not equal to itself.
    EXPECT_EQ(model_file_text(read_model_file((dir / "out.model").string())), text);
}

// The model file is named by the stem like the other derived files, but its longer suffix may
// take it past their 99-character limit: a run whose other names fit is not refused. A run whose
// model file would replace the output file is refused before anything is written.
TEST(ModelCommands, TheModelFileName) {
    const std::string long_name = std::string(95, 'o') + ".txt";  // stem + ".res": 99 characters
    ScratchDir dir;
    fs::copy_file(example_dir / "longitudinal.txt", dir / "longitudinal.txt");
    const std::string answers = read_file(example_dir / "answers.txt");
    const RunResult run = run_program({"longitudinal.txt", long_name}, answers, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    // 95 + 6 = 101 characters, two past the limit that the other derived names keep to.
    EXPECT_TRUE(fs::exists(dir / (std::string(95, 'o') + ".model")));

    // The stem of fit.model is fit, so the derived model file name is fit.model again.
    const RunResult same = run_program({"longitudinal.txt", "fit.model"}, answers, dir.path);
    EXPECT_EQ(same.status, 255);
    EXPECT_EQ(same.err, "the model file fit.model would replace the output file fit.model: choose an output name "
                        "whose stem differs\n");
    EXPECT_FALSE(fs::exists(dir / "fit.model")) << "refused before anything is written";
}

TEST(ModelCommands, ErrorsAreOneLineWithStatus255) {
    const ExampleRun& e = example_run();
    ASSERT_EQ(e.run.status, 0);
    ScratchDir dir;
    const std::string good = read_file(e.dir / "out.model");
    // A third of the text breaks off inside the document, so the reader meets the end of the file
    // before the JSON is complete.
    write_file(dir / "cut.model", good.substr(0, good.size() / 3));
    std::string v2 = good;
    // 12 is the length of the text being replaced. If the model file stopped containing it,
    // replace would throw and the test would fail instead of running on an unchanged file.
    v2.replace(v2.find("\"version\": 1"), 12, "\"version\": 2");
    write_file(dir / "v2.model", v2);
    std::string nan = good;
    const std::string key = "\"coefficient\": ";
    const std::size_t at = nan.find(key) + key.size();
    // Overwrites the first coefficient, from just after its key up to the next comma, with a bare
    // NaN. Unlike the quoted form that the writer uses, this is not JSON.
    nan.replace(at, nan.find(',', at) - at, "NaN");
    int nan_line = 1;
    for (std::size_t k = 0; k < at; ++k) nan_line += nan[k] == '\n';
    write_file(dir / "nan.model", nan);
    write_file(dir / "out.model", good);
    fs::copy_file(example_dir / "longitudinal.txt", dir / "longitudinal.txt");
    // Identifier and response are not predictors, so 6 columns mean 4 predictors against the
    // model's 3.
    write_file(dir / "wide.txt", "1 0.1 0.2 0.3 0.4 1.5\n1 0.2 0.2 0.3 0.5 1.7\n");
    write_file(dir / "not_json.model", "identifier x1 x2 time response\n");

    struct Case {
        std::vector<std::string> args;
        std::string line;  // the whole of standard error; "prefix*" matches the start
    };
    const std::vector<Case> cases = {
        {{"summary", "absent.model"}, "cannot open model file absent.model"},
        {{"summary", "cut.model"}, "model file cut.model: ends at line *"},
        {{"summary", "v2.model"}, "model file v2.model: version 2 is not supported: this program reads version 1"},
        {{"summary", "nan.model"}, "model file nan.model: line " + fmt_int(nan_line) + ": NaN is not a number (not JSON)"},
        {{"summary", "not_json.model"}, "model file not_json.model: line 1: unexpected 'identifier', not JSON"},
        {{"summary"}, "usage: orven summary MODEL"},
        {{"summary", "out.model", "extra"}, "usage: orven summary MODEL"},
        {{"predict", "out.model"}, "usage: orven predict [--population] [--interval LEVEL] MODEL DATA [OUTPUT]"},
        {{"predict", "--subject", "out.model", "longitudinal.txt"},
         "orven predict: unknown option --subject; usage: orven predict [--population] [--interval LEVEL] MODEL DATA [OUTPUT]"},
        {{"predict", "cut.model", "longitudinal.txt"}, "model file cut.model: ends at line *"},
        {{"predict", "out.model", "absent.txt"}, "cannot open data file absent.txt"},
        {{"predict", "out.model", "wide.txt"},
         "data file wide.txt has 6 columns in its first row (4 predictors); the model was fitted to 5 (3 predictors)"},
        {{"predict", "out.model", "longitudinal.txt", "out.model"},
         "the output file out.model is the model file: choose another name"},
        {{"predict", "out.model", "longitudinal.txt", "longitudinal.txt"},
         "the output file longitudinal.txt is the data file: choose another name"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        const RunResult run = run_program(c.args, "", dir.path);
        EXPECT_EQ(run.status, 255) << shown;
        // A refused run must leave standard output empty as well, so a caller that pipes the table
        // never receives part of one.
        EXPECT_EQ(run.out, "") << shown;
        // For the cases that match only a prefix, this is what still ensures that a single line
        // was written.
        EXPECT_EQ(count_of(run.err, "\n"), 1) << shown << run.err;
        // rfind with position 0 can match only at the start, which makes it a starts-with test.
        // The star is used where the line number depends on the length of the model file.
        if (!c.line.empty() && c.line.back() == '*')
            EXPECT_EQ(run.err.rfind(c.line.substr(0, c.line.size() - 1), 0), 0u) << shown << run.err;
        else
            EXPECT_EQ(run.err, c.line + "\n") << shown;
    }
    // Nothing was replaced by the refused runs.
    EXPECT_EQ(read_file(dir / "out.model"), good);
    // The last two cases name an input as the output file, so a program that opened its output
    // before checking the name would have emptied one of these files.
    EXPECT_EQ(read_file(dir / "longitudinal.txt"), read_file(example_dir / "longitudinal.txt"));
}

}  // namespace
