// The model file against what a fit writes: the files the four regression studies wrote before
// the codec moved to the JSON library read back to the same bytes, every written file validates
// against the published schema, and a table of damaged files (what no fit writes) gives one
// line each, in well under a second, while what JSON allows and a fit may write is taken.
// Predictions that would not be finite are refused with the subject and time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/assemble.h"
#include "model/model.h"
#include "model/model_file.h"
#include "model_file_support.h"
#include "support/errors.h"
#include "support/json_schema.h"
#include "support/scratch.h"

using namespace model_file_test;

namespace {

namespace fs = std::filesystem;

// The order matters to the schema test, which damages texts.front() and so relies on "example"
// coming first. Each name is also a directory under fixtures/regression that holds an out.model.
const char* const studies[] = {"example", "longitudinal", "grid", "single"};

// Returns the stored text as it stands, without parsing it, so that a test can compare it byte for
// byte or damage it before it is read.
std::string study_model(const char* study) {
    return test_support::read_file(fs::path(ORVEN_TEST_DIR) / "fixtures" / "regression" / study / "out.model");
}

// The object that starts at the first occurrence of key in text, replaced by value.
std::string object_replaced(std::string text, const std::string& key, const std::string& value) {
    // Works on the characters, not on parsed JSON, so the text may already be damaged elsewhere.
    // Only the first occurrence of key is touched; in a model file that is the one in the first
    // iteration.
    const std::size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << key;
    // EXPECT_NE records the failure but does not leave the function. Without this return the
    // searches below would start at npos, find nothing, and text.replace would throw
    // std::out_of_range.
    if (at == std::string::npos) return text;
    const std::size_t open = text.find('{', at);
    // The first '}' after the opening brace ends the object, so the object must hold no other
    // object and no brace inside a string. With {"a": {"b": 1}, "c": 2} the cut would end after
    // the inner brace and leave the rest behind.
    const std::size_t close = text.find('}', open);
    // Both braces are part of what is replaced, so value must bring its own. For {"a": 1} with
    // open at 10, close is 17 and 8 characters go.
    text.replace(open, close + 1 - open, value);
    return text;
}

// Byte equality is stricter than equal values: the order of fields, the spacing and the digits of
// each number must all come out as they are in the stored files.
TEST(ModelFileCodec, FilesWrittenBeforeReadBackToTheSameBytes) {
    for (const char* study : studies) {
        SCOPED_TRACE(study);
        const std::string text = study_model(study);
        // A fatal check, so an empty fixture ends the whole test here instead of going on to the
        // reader.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(model_file_text(model_from_text(text, "out.model")), text);
    }
}

TEST(ModelFileCodec, EveryWrittenFileValidatesAgainstTheSchema) {
    using Json = nlohmann::ordered_json;
    // The schema is taken from the source tree, not from a copy beside the tests, so a change to
    // the published document is tested at once.
    const Json schema = Json::parse(test_support::read_file(fs::path(ORVEN_SOURCE_DIR) / "docs" / "model.schema.json"));
    test_support::SchemaValidator validator(schema);
    std::vector<std::string> texts;
    // The texts validated are what the writer gives now, not the stored fixtures: each fixture is
    // read to a model and written again.
    for (const char* study : studies) texts.push_back(model_file_text(model_from_text(study_model(study), "out.model")));
    // The rare fields and the non-finite words too.
    Model model = model_from_text(study_model("example"), "out.model");
    // The non-finite values go into the last iteration, and the two standard errors need two
    // different terms: with a single term, NaN would overwrite the infinity.
    ModelIteration& last = model.iterations.back();
    last.standard_errors.back() = std::numeric_limits<double>::infinity();
    last.standard_errors.front() = std::numeric_limits<double>::quiet_NaN();
    last.best_gcv = std::numeric_limits<double>::infinity();
    last.moment_estimates.const2 = -std::numeric_limits<double>::infinity();
    // The identifier is -(2^53 + 1), which a double cannot hold: a codec that passed it through
    // one would give -9007199254740992 and the text comparison below would fail. The four last
    // numbers are the row ranges 1..4 and 9..12, where the second must begin after the first ends.
    model.data.returning = ReturningIdentifiers{3, -9007199254740993LL, 1, 4, 9, 12};
    // Deliberately not in ascending order, so a reader or writer that sorted the list would change
    // the text.
    model.options.forced_predictors = {3, 1};
    model.options.knot_bins = 256;  // a binned knot search
    model.data.data_file = "data \xe2\x82\xac.txt";  // a euro sign
    texts.push_back(model_file_text(model));
    for (const std::string& text : texts) {
        const std::vector<std::string> errors = validator.errors(Json::parse(text));
        // The message is built only when the check fails, that is when errors holds at least one
        // entry; front() is therefore not called on an empty vector.
        EXPECT_TRUE(errors.empty()) << errors.front();
        EXPECT_EQ(model_file_text(model_from_text(text, "x.model")), text);
    }
    // The validator sees a fault: a field no writer writes, a negative variance, a missing field.
    Json bad = Json::parse(texts.front());
    // operator[] on a JSON object adds the key when it is absent, which is how the unknown field
    // gets in. The two lines below change and remove fields that exist.
    bad["data"]["colour"] = "blue";
    bad["iterations"][0]["likelihood_estimates"]["sigma2"] = -1.0;
    bad["settings"].erase("max_terms");
    // Exactly three means that the validator goes on after its first finding and that none of the
    // three changes causes a second message.
    EXPECT_EQ(validator.errors(bad).size(), 3u);
}

// Each row makes one change to a good file, or a few that belong together, and states the line
// expected. The messages quote the fixture's own numbers (334 observations, 60 subjects, 3
// predictors, 12 grown terms in the first iteration), so a new "example" fixture needs new rows.
TEST(ModelFileCodec, WhatNoFitWritesIsRefusedWithOneLine) {
    const std::string good = study_model("example");
    // In this study every subject has one observation, which brings rules of its own: no
    // covariance term may be on and there is exactly one iteration.
    const std::string single = study_model("single");
    // The name in this prefix must be the default name that error_of passes to the reader.
    const std::string e = "model file fit.model: ";
    // Replacing the first occurrence of this key changes the first iteration, and messages count
    // from 1, hence iterations[1] in the rows that use it.
    const std::string iteration1_likelihood = "\"likelihood_estimates\"";
    // what is only printed when a row fails. The rows are initialised by position, so the order of
    // the three members must stay.
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // the whole line, or (ending in "...") its start
    };
    // With the loop this makes 41 opening brackets, past the limit of 32 levels. None is closed,
    // yet the expected message is about depth: the reader must stop at the limit before the
    // missing brackets count.
    std::string deep = "[";
    for (int k = 0; k < 40; ++k) deep += "[";
    // Some rows insert a new value followed by an extra field "x", which takes over the old value;
    // the text stays valid JSON, and unknown fields are ignored, so only the new value is at
    // fault. Where several rules are broken, the expected line also fixes which is tested first:
    // 2147483647 predictors must fail the range before the columns are compared with predictors +
    // 2, a sum beyond 32 bits. The 15 forced predictors include repeats, but the limit of 15 - 1 =
    // 14 is reported instead.
    const std::vector<Case> cases = {
        {"a field named twice", replaced(good, "\"version\": 1,", "\"version\": 1, \"version\": 1,"),
         e + "field version appears twice"},
        {"a field named twice, deeper", replaced(good, "\"columns\": 5,", "\"columns\": 5, \"columns\": 5,"),
         e + "field data.columns appears twice"},
        {"a lone high surrogate", replaced(good, "\"file\": \"data.txt\"", "\"file\": \"data\\ud800.txt\""),
         e + "line 5: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF..."},
        {"a lone low surrogate", replaced(good, "\"file\": \"data.txt\"", "\"file\": \"data\\udc00.txt\""),
         e + "line 5: invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF..."},
        {"\\u0000 in a string", replaced(good, "\"file\": \"data.txt\"", "\"file\": \"data\\u0000.txt\""),
         e + "data.file holds the character \\u0000"},
        {"a form feed", replaced(good, "\"version\": 1,", "\"version\": 1,\f"), e + "line 3: unexpected '\\f', not JSON"},
        {"a control character", replaced(good, "\"version\": 1,", "\x01\"version\": 1,"),
         e + "line 3: unexpected '\\u0001', not JSON"},
        {"a control character in a string", replaced(good, "\"data.txt\"", "\"da\fta.txt\""),
         e + "line 5: invalid string: control character U+000C (FF) must be escaped to \\u000C or \\f..."},
        {"nested too deeply", replaced(good, "\"meanings\":", "\"deep\": " + deep + ", \"meanings\":"),
         e + "deep[1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1] is nested more than 32 levels deep"},
        {"predictors at the top of int", replaced(good, "\"predictors\": 3", "\"predictors\": 2147483647"),
         e + "data.predictors is 2147483647, outside 1..1000000"},
        {"10^8 predictors", replaced(replaced(good, "\"predictors\": 3", "\"predictors\": 100000000"), "\"columns\": 5",
                                     "\"columns\": 100000002"),
         e + "data.predictors is 100000000, outside 1..1000000"},
        {"columns that are not predictors + 2", replaced(good, "\"columns\": 5", "\"columns\": 6"),
         e + "data.columns is not data.predictors + 2"},
        {"more subjects than observations", replaced(good, "\"subjects\": 60", "\"subjects\": 335"),
         e + "data.subjects is 335, outside 1..334"},
        {"a count beyond 64 bits", replaced(good, "\"observations\": 334", "\"observations\": 99999999999999999999"),
         e + "data.observations is not a whole number"},
        {"a count with a fraction", replaced(good, "\"max_terms\": 15", "\"max_terms\": 15.5"),
         e + "settings.max_terms is not a whole number"},
        {"time_min above time_max", replaced(good, "\"time_min\": 0.0099999997764825821", "\"time_min\": 20"),
         e + "data.time_min is above data.time_max"},
        {"a predictor forced twice", replaced(good, "\"forced_predictors\": []", "\"forced_predictors\": [1, 1]"),
         e + "settings.forced_predictors[2] names predictor 1 a second time"},
        {"more forced predictors than terms", replaced(good, "\"forced_predictors\": []", "\"forced_predictors\": [1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3]"),
         e + "settings.forced_predictors names more predictors than settings.max_terms - 1"},
        {"outer_iterations that the iterations do not match", replaced(good, "\"outer_iterations\": 2", "\"outer_iterations\": 3"),
         e + "iterations holds 2 iterations, not 3 (settings.constants.outer_iterations)"},
        {"iterations out of order", replaced(good, "\"iteration\": 2,", "\"iteration\": 3,"),
         e + "iterations[2].iteration is 3, not 2"},
        {"a covariance term with single observations", replaced(single, "\"const1\": false", "\"const1\": true"),
         e + "settings.covariance_terms switches a term on, but every subject has one observation"},
        {"two iterations with single observations",
         replaced(single, "\"iterations\": [", "\"iterations\": [" + single.substr(single.find("{", single.find("\"iterations\": [")), single.rfind("}", single.rfind("]")) - single.find("{", single.find("\"iterations\": [")) + 1) + ","),
         e + "iterations holds 2 iterations, not 1 (every subject has one observation)"},
        {"a linear factor with a knot", replaced(good, "\"type\": \"linear\", \"knot\": 0}", "\"type\": \"linear\", \"knot\": 0.5}"),
         e + "iterations[1].model[3].factors[1].knot is not 0 for a linear factor"},
        {"a term above grown_terms", replaced(good, "\"term\": 3,", "\"term\": 99,"), e + "iterations[1].model[2].term is 99, outside 1..12"},
        {"a term number twice", replaced(good, "\"term\": 3,", "\"term\": 1,"), e + "iterations[1].model[2].term is 1 a second time"},
        {"a backward step above grown_terms", replaced(good, "\"size\": 12,", "\"size\": 13,"),
         e + "iterations[1].backward_path[1].size is 13, outside 1..12"},
        {"a negative standard error", replaced(good, "\"standard_error\": 0.17937399604728627", "\"standard_error\": -0.1"),
         e + "iterations[1].model[1].standard_error is negative"},
        {"a negative sigma2", replaced(good, iteration1_likelihood + ": {\"sigma2\": ", iteration1_likelihood + ": {\"sigma2\": -1, \"x\": "),
         e + "iterations[1].likelihood_estimates.sigma2 is negative: a variance is never below 0"},
        {"a negative const1", replaced(good, "\"covariance_used\": {\"sigma2\": 1, \"const1\": 0,", "\"covariance_used\": {\"sigma2\": 1, \"const1\": -1,"),
         e + "iterations[1].covariance_used.const1 is negative: a variance is never below 0"},
        {"a negative const3", replaced(good, "\"const3\": 0.0091544812246239209", "\"const3\": -0.0091544812246239209"),
         e + "iterations[1].likelihood_estimates.const3 is negative: a variance is never below 0"},
        {"variances all 0", object_replaced(good, iteration1_likelihood, "{\"sigma2\": 0, \"const1\": 0, \"const2\": 0, \"const3\": 0}"),
         e + "iterations[1].likelihood_estimates are all 0: no covariance, no prediction"},
        {"sigma2 of 1e308", object_replaced(good, iteration1_likelihood, "{\"sigma2\": 1e308, \"const1\": 0, \"const2\": 0, \"const3\": 0}"),
         e + "iterations[1].likelihood_estimates are too large: a variance of 1e+308 over the model's times cannot be inverted"},
        {"const1 of 1e200", object_replaced(good, iteration1_likelihood, "{\"sigma2\": 1, \"const1\": 1e200, \"const2\": 0, \"const3\": 0}"),
         e + "iterations[1].likelihood_estimates are too large: a variance of 1e+200 over the model's times cannot be inverted"},
        {"returning identifiers beyond the rows", replaced(good, "\"time_max\": 9.9799995422363281}",
                                                           "\"time_max\": 9.9799995422363281, \"returning_identifiers\": {\"count\": 1, \"first_identifier\": 4, \"first_block_rows\": [1, 4], \"second_block_rows\": [9, 400]}}"),
         e + "data.returning_identifiers.second_block_rows[2] is 400, outside 9..334"},
        {"returning identifiers' blocks overlapping", replaced(good, "\"time_max\": 9.9799995422363281}",
                                                             "\"time_max\": 9.9799995422363281, \"returning_identifiers\": {\"count\": 1, \"first_identifier\": 4, \"first_block_rows\": [1, 4], \"second_block_rows\": [3, 6]}}"),
         e + "data.returning_identifiers.second_block_rows[1] is 3, outside 5..334"},
        {"version 1.0", replaced(good, "\"version\": 1,", "\"version\": 1.0,"),
         e + "version 1.0 is not supported: this program reads version 1"},
        {"-1e999 in a field that may be infinite", replaced(good, "\"best_gcv\": ", "\"best_gcv\": -1e999, \"x\": "),
         e + "iterations[1].best_gcv is not a number in double range"},
    };
    for (const Case& c : cases) {
        // A steady clock cannot jump when the system time is set, so the difference is a true
        // duration. Only the reading is timed, since the damaged texts were built with the table.
        const auto start = std::chrono::steady_clock::now();
        const std::string error = error_of(c.text);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A trailing "..." asks for a match of the start only, for messages that continue with
        // further detail. An expected "abc..." has size 6, so the first 3 characters of both are
        // compared. The size test keeps the unsigned size() - 3 from wrapping, and an error
        // shorter than the prefix simply compares unequal.
        if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0)
            EXPECT_EQ(error.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << c.what << ": " << error;
        else
            EXPECT_EQ(error, c.error) << c.what;
        // A count claimed by the file must not cost work in proportion before it is refused, as
        // 10^8 predictors could. The limit is elapsed time for one row, not for the table.
        EXPECT_LT(seconds, 0.5) << c.what;
    }
}

// The counterpart of the refusals above: a stricter reader that turned these inputs away would
// fail here.
TEST(ModelFileCodec, WhatJsonAllowsAndAFitMayWriteIsTaken) {
    const std::string good = study_model("example");
    // A number below double range is 0; an escaped '/' is '/'; a field no fit writes is ignored;
    // a byte-order mark is skipped; -0 stays -0.
    const std::string text = replaced(
        replaced(replaced(good, "\"coefficient\": -0.15497251444126281", "\"coefficient\": 1e-400"), "\"file\": \"data.txt\"",
                 "\"file\": \"d\\/ata.txt\", \"note\": [1, {\"x\": null}]"),
        "\"knot\": 0.50999999046325684", "\"knot\": -0");
    // The three bytes are the UTF-8 byte-order mark. They go before the whole text, as a mark
    // elsewhere would be part of the content.
    const Model model = model_from_text("\xef\xbb\xbf" + text, "fit.model");
    EXPECT_EQ(model.iterations[0].coefficients[0], 0.0);
    EXPECT_EQ(model.data.data_file, "d/ata.txt");
    // -0.0 == 0.0 is true, so only the sign bit shows that the minus survived. The first knot in
    // the file belongs to the second term, hence terms[1].
    EXPECT_TRUE(std::signbit(model.iterations[0].terms[1].factors[0].knot));
    // The closing brace in the pattern makes sure that the number ends there: a knot of -0.5 would
    // not match.
    EXPECT_NE(model_file_text(model).find("\"knot\": -0}"), std::string::npos);
    // A file name that is not UTF-8 is written as JSON and read back as the characters of its bytes.
    Model other = model_from_text(good, "fit.model");
    // The byte E4 followed by 't' is not valid UTF-8. In the literal the escape ends at 't'
    // because that is no hexadecimal digit; a letter from a to f there would be taken into it.
    other.data.data_file = "d\xe4ta.txt";
    const std::string written = model_file_text(other);
    EXPECT_NE(written.find("\"file\": \"d\\u00e4ta.txt\""), std::string::npos);
    // The name does not come back with the same bytes: E4 is written as the character U+00E4,
    // whose UTF-8 form is the two bytes C3 A4, so 8 bytes become 9.
    EXPECT_EQ(model_from_text(written, "fit.model").data.data_file, "d\xc3\xa4ta.txt");
}

// The example model on a data set of one subject: rows (time, response) with x1 = 0.5, x2 = 0.5.
DataSet one_subject(const std::vector<std::pair<float, float>>& rows) {
    // The identifiers and the values travel in separate arrays that must have the same number of
    // rows. The rows {1, 2}, {2, 2.5} give ids 7, 7 and values 0.5, 0.5, 1, 2, 0.5, 0.5, 2, 2.5.
    std::vector<long long> ids;
    std::vector<float> values;
    for (const auto& [time, response] : rows) {
        // The same identifier on each row makes them one subject, and it is the 7 that the refusal
        // message names.
        ids.push_back(7);
        values.insert(values.end(), {0.5f, 0.5f, time, response});
    }
    return assemble_dataset(ids, values.data(), ValueLayout{4, 1}, 3);
}

// Gives the refusal's message, or "no error" when the prediction is made and its checked values
// are finite. A non-finite value that predict lets through gets a text of its own, so it cannot
// pass for either expected result. Exceptions of other types go on to the test framework.
std::string prediction_error(const Model& model, const DataSet& data, bool subject_level) {
    try {
        const Prediction p = predict(model, data, subject_level);
        // Both loops start at 1, so element 0 is not looked at, and an empty vector passes.
        for (std::size_t g = 1; g < p.population.size(); ++g)
            if (!std::isfinite(p.population[g])) return "a population prediction is not finite";
        for (std::size_t g = 1; g < p.subject.size(); ++g)
            if (!std::isfinite(p.subject[g])) return "a subject prediction is not finite";
    } catch (const OrvenError& error) {
        return error.message();
    }
    return "no error";
}

TEST(ModelFileCodec, PredictionsThatAreNotFiniteAreRefused) {
    const Model model = model_from_text(study_model("example"), "out.model");
    // Shows first that ordinary times are predicted, so the refusal below comes from the large
    // times and not from the model or the way the rows are built.
    EXPECT_EQ(prediction_error(model, one_subject({{1.0f, 2.0f}, {2.0f, 2.5f}}), true), "no error");
    // Two times of 1e19 beside one of 3: Sigma_i's entries overflow the effects' arithmetic.
    const DataSet far = one_subject({{1e19f, 2.5f}, {1e19f, 2.5f}, {3.0f, 2.5f}});
    // The same rows pass at population level, which ties the refusal to the subject-level step.
    EXPECT_EQ(prediction_error(model, far, false), "no error");
    // The time named is 3, the ordinary row: the large times of the subject's other rows spoil its
    // prediction too.
    EXPECT_EQ(prediction_error(model, far, true),
              "the subject-level prediction for subject 7 at time 3 is not finite (its times or responses are too "
              "large for the model's covariance estimates); nothing is predicted");
}

}  // namespace
