// The model file: write, read, write gives the same bytes and the same doubles (non-finite
// values included), and every kind of damaged file gives its one line naming the file and what
// is wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/model_file.h"
#include "model_file_support.h"
#include "model_test_support.h"
#include "support/bits.h"
#include "support/errors.h"
#include "support/scratch.h"

using namespace model_file_test;

namespace {

using test_support::ScratchDir;

// The only test here that takes a whole model through files on disk in both directions; the others
// mostly work on text in memory.
TEST(ModelFile, WriteReadWriteGivesTheSameBytesAndDoubles) {
    // The model is fitted once and shared by the tests as a const reference, so a test that needs
    // other values must change a copy.
    const Model& model = example_model();
    ScratchDir dir;
    const std::string first = (dir / "first.model").string();
    const std::string second = (dir / "second.model").string();
    write_model_file(first, model);
    const Model back = read_model_file(first);
    write_model_file(second, back);
    EXPECT_EQ(test_support::read_file(first), test_support::read_file(second));
    // Ties the file to model_file_text, so what the tests below show for the text holds for the
    // file too.
    EXPECT_EQ(test_support::read_file(first), model_file_text(model));
    // Equal bytes alone do not prove that the values survived: a writer that cut 0.1234 to 0.12
    // would write 0.12 both times. The comparison with the model in memory would catch it.
    expect_same_model(model, back);
}

// Values a fit can leave non-finite, an identifier that comes back, forced predictors, a
// negative zero, the extremes of double and a file name that needs escapes: all come back.
TEST(ModelFile, NonFiniteValuesAndRareFieldsComeBack) {
    Model model = example_model();
    const double inf = std::numeric_limits<double>::infinity();
    ModelIteration& last = model.iterations.back();
    // The infinity and the NaN sit in the last and the first term, which must be different terms
    // for both words to appear in the text.
    last.standard_errors.back() = inf;
    last.standard_errors.front() = std::numeric_limits<double>::quiet_NaN();
    last.path.front().gcv = inf;
    last.best_gcv = inf;
    last.moment_estimates.const1 = std::numeric_limits<double>::quiet_NaN();
    last.moment_estimates.const2 = -inf;
    last.minus_two_log_likelihood = -inf;
    last.coefficients.front() = -0.0;
    // The smallest positive double, about 4.9e-324. It must come back as itself and not be rounded
    // to 0 as a number below double range is.
    last.coefficients.back() = std::numeric_limits<double>::denorm_min();
    // The added factor still has to pass the reader's checks: predictor 2 lies within the
    // example's 1..3, and the knot is the largest finite double, so one step up in rounding would
    // put it out of range.
    last.terms.back().factors.push_back(ModelFactor{2, true, std::numeric_limits<double>::max()});
    // A quote, a backslash, a tab and the control character 1, none of which JSON allows unescaped
    // in a string.
    model.data.data_file = "dir with \"quotes\"\\and\ttab\x01.txt";
    model.data.returning = ReturningIdentifiers{3, -9007199254740993LL, 1, 4, 9, 12};
    model.options.forced_predictors = {3, 1};
    const std::string text = model_file_text(model);
    // JSON has no number for infinity or NaN, so these values are written as words in quotes.
    EXPECT_NE(text.find("\"standard_error\": \"inf\""), std::string::npos);
    EXPECT_NE(text.find("\"standard_error\": \"nan\""), std::string::npos);
    EXPECT_NE(text.find("\"minus_two_log_likelihood\": \"-inf\""), std::string::npos);
    const Model back = model_from_text(text, "x.model");
    // The text comparison also covers fields that expect_same_model leaves out, such as the rows
    // of the first block.
    EXPECT_EQ(model_file_text(back), text);
    expect_same_model(model, back);
    EXPECT_TRUE(std::signbit(back.iterations.back().coefficients.front()));
}

// The damage is done to text written just now from the fitted model, so the pieces to replace are
// cut out of that text instead of being spelled out as digits.
TEST(ModelFile, DamagedFilesGiveOneLineNamingTheFileAndTheFault) {
    const std::string good = model_file_text(example_model());
    const std::string coefficient = "\"coefficient\": ";
    // Position just after the first key, its colon and the space. The number runs from there to
    // the next comma: from "coefficient": 1.5, the piece taken is 1.5.
    const std::size_t at = good.find(coefficient) + coefficient.size();
    const std::string first_coefficient = good.substr(at, good.find(',', at) - at);
    const std::size_t best_rss = good.find("\"best_rss\"");
    // Runs from the key to the line end inclusive, so the comma goes with the field and what
    // remains is still valid JSON that lacks only best_rss.
    const std::string best_rss_line = good.substr(best_rss, good.find('\n', best_rss) + 1 - best_rss);
    // Counted in the undamaged text. The replacements add no line end before or on this line, so
    // the number holds for the damaged texts too.
    const int coefficient_line = line_of(good, coefficient);
    // An empty error marks a text whose cut falls at a place that depends on the fit; only the
    // form of its message is checked.
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", "", "model file fit.model: empty, not JSON"},
        {"not JSON", "hello\n", "model file fit.model: line 1: unexpected 'hello', not JSON"},
        {"cut short", good.substr(0, good.size() / 2), ""},
        {"cut inside a word", "{\"format\": tru", "model file fit.model: ends at line 1 inside a value (truncated?)"},
        {"another format", "{\"format\": \"other\", \"version\": 1}",
         "model file fit.model: the text is not an ORVEN model file (no \"format\": \"orven-model\")"},
        {"another version", replaced(good, "\"version\": 1", "\"version\": 2"),
         "model file fit.model: version 2 is not supported: this program reads version 1"},
        {"missing field", replaced(good, best_rss_line, ""), "model file fit.model: missing field iterations[1].best_rss"},
        {"NaN for a number", replaced(good, coefficient + first_coefficient, coefficient + "NaN"),
         "model file fit.model: line " + std::to_string(coefficient_line) + ": NaN is not a number (not JSON)"},
        {"-Infinity for a number", replaced(good, coefficient + first_coefficient, coefficient + "-Infinity"),
         "model file fit.model: line " + std::to_string(coefficient_line) + ": -Infinity is not a number (not JSON)"},
        {"\"nan\" where only a number may stand", replaced(good, coefficient + first_coefficient, coefficient + "\"nan\""),
         "model file fit.model: iterations[1].model[1].coefficient is not a number"},
        {"a word for a number", replaced(good, "\"observations\": ", "\"observations\": \"many\", \"x\": "),
         "model file fit.model: data.observations is not a number"},
        {"a number out of double range", replaced(good, coefficient + first_coefficient, coefficient + "1e999"),
         "model file fit.model: iterations[1].model[1].coefficient is not a number in double range"},
        {"a predictor the data do not have", replaced(good, "\"predictor\": ", "\"predictor\": 9, \"x\": "),
         "model file fit.model: iterations[1].model[2].factors[1].predictor is 9, outside 1..3"},
        {"text after the end", good + "{}", "model file fit.model: line " +
                                                std::to_string(line_of(good + "{}", "\n{}") + 1) +
                                                ": text after the end of the JSON value"},
    };
    for (const Case& c : cases) {
        const std::string error = error_of(c.text);
        // rfind with position 0 can match only at the start, so it tests for a prefix.
        if (c.error.empty())
            EXPECT_TRUE(error.rfind("model file fit.model: ends at line ", 0) == 0 &&
                        error.find("(truncated?)") != std::string::npos)
                << c.what << ": " << error;
        else
            EXPECT_EQ(error, c.error) << c.what;
    }
}

// A file cut anywhere is refused with one line (never read as a model, never a crash).
TEST(ModelFile, EveryCutIsRefused) {
    const std::string good = model_file_text(example_model());
    // The last line end is dropped because a file without it is still complete JSON and would be
    // taken, as the check after the loop shows.
    const std::string trimmed = good.substr(0, good.size() - 1);  // without the last line end
    // Every seventh length is tried, from the empty text on, to keep the number of reads down. The
    // loop stays below the full length.
    for (std::size_t cut = 0; cut < trimmed.size(); cut += 7) {
        const std::string error = error_of(trimmed.substr(0, cut));
        EXPECT_EQ(error.rfind("model file fit.model: ", 0), 0u) << "cut at " << cut << ": " << error;
    }
    EXPECT_EQ(error_of(trimmed), "no error");
}

TEST(ModelFile, AMissingFileIsOneLine) {
    ScratchDir dir;
    const std::string name = (dir / "absent.model").string();
    try {
        read_model_file(name);
        FAIL() << "no error";
    } catch (const OrvenError& error) {
        // Fatal, so that lines()[0] is not reached when the list is empty.
        ASSERT_EQ(error.lines().size(), 1u);
        EXPECT_EQ(error.lines()[0].text, "cannot open model file " + name);
        EXPECT_EQ(error.lines()[0].stream, Stream::err);
    }
}

// The model read back predicts what the fitted one does, bit for bit.
TEST(ModelFile, TheModelReadBackPredictsTheSame) {
    const model_test::FitCase c = model_test::example_case();
    const DataSet data = model_test::read_case(c);
    const Model& model = example_model();
    // The model goes through its text only; any digit lost there could show in the predictions.
    const Model back = model_from_text(model_file_text(model), "fit.model");
    const Prediction a = predict(model, data, true);
    const Prediction b = predict(back, data, true);
    // Exact comparison with no tolerance, at population and subject level and for the effects
    // behind them.
    EXPECT_EQ(a.population, b.population);
    EXPECT_EQ(a.subject, b.subject);
    EXPECT_EQ(a.random_intercepts, b.random_intercepts);
    EXPECT_EQ(a.time_effects, b.time_effects);
}

}  // namespace

// A binned knot search is recorded by its number of bins and read back; the exact search
// writes no such field (its files keep their bytes), and a count outside 2..65536 is refused.
TEST(ModelFile, KnotBinsComeBackAndOnlyWhenUsed) {
    Model model = example_model();
    // 0 stands for the exact search. The checks that follow mean nothing if the example used bins,
    // so the test stops here.
    ASSERT_EQ(model.options.knot_bins, 0);
    EXPECT_EQ(model_file_text(model).find("knot_bins"), std::string::npos);
    model.options.knot_bins = 256;
    const std::string text = model_file_text(model);
    EXPECT_NE(text.find("\"knot_bins\": 256"), std::string::npos);
    const Model back = model_from_text(text, "x.model");
    EXPECT_EQ(back.options.knot_bins, 256);
    EXPECT_EQ(model_file_text(back), text);
    // Without the field the reader must give 0, not some default number of bins.
    EXPECT_EQ(model_from_text(model_file_text(example_model()), "x.model").options.knot_bins, 0);
    // 1 and 65537 lie just outside the two ends of the range and 2.5 is not whole. 0 is refused in
    // a file although it is the value in memory for the exact search, which is recorded by leaving
    // the field out.
    for (const char* bad : {"1", "0", "65537", "2.5"})
        EXPECT_NE(error_of(replaced(text, "\"knot_bins\": 256", std::string("\"knot_bins\": ") + bad)), "no error") << bad;
}
