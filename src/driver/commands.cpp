/*
 * Runs the two commands that work on a saved model file, predict and summary, and writes the model
 * file of a finished fit. A prediction reads the model, then the data in the model's column
 * layout, computes the predictions and the optional interval, builds the whole table in memory and
 * only then writes it. The summary is likewise built as one string, from small helpers that each
 * return their part. Errors of the commands leave as OrvenError, and run_model_command turns their
 * lines to standard error on the way out.
 */
#include "driver/commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "data/reader.h"
#include "driver/driver.h"
#include "model/model_file.h"
#include "reports/reports.h"
#include "support/console.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/progress.h"

namespace {

const char* const predict_usage = "usage: orven predict [--population] [--interval LEVEL] MODEL DATA [OUTPUT]";
const char* const summary_usage = "usage: orven summary MODEL";
// A response that is not known (a row to forecast), in the data and in the table.
const char* const missing_response_token = "NA";

// Two names of one existing file.
bool same_existing_file(const std::string& a, const std::string& b) {
    // equivalent compares the files themselves, so two spellings of a path or a link to the same
    // file count as one. Both must exist first: an output file not yet made is no clash. The
    // error_code forms report a file system error in ec instead of throwing, and the answer is
    // then false.
    std::error_code ec;
    return std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec) && std::filesystem::equivalent(a, b, ec) &&
           !ec;
}

// The number of words on the first line of the file that holds one (0 when there is none or
// the file cannot be read; the reader then says why). At most the first megabyte is looked at.
int first_row_width(const std::string& file_name) {
    // Binary mode leaves the '\r' of a Windows line end in the line, where it counts as a blank
    // below.
    std::ifstream file(file_name, std::ios::in | std::ios::binary);
    if (!file.is_open()) return 0;
    std::string line;
    std::size_t seen = 0;
    while (seen < (std::size_t{1} << 20) && std::getline(file, line)) {
        seen += line.size() + 1;
        int words = 0;
        bool in_word = false;
        for (const char c : line) {
            const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
            // A word is counted at its first character, so extra blanks between words or at the
            // ends add nothing: 7 0.5 2 gives 3 however it is spaced.
            if (!blank && !in_word) ++words;
            in_word = !blank;
        }
        if (words > 0) return words;
    }
    return 0;
}

// The data of a prediction: read in the training layout of model, after its first row is
// checked to have the model's number of columns.
DataSet read_prediction_data(const Model& model, const std::string& data_name) {
    check_data_file(data_name);
    // The two more are the identifier in front and the response at the end; time is itself the
    // last predictor. A model with 3 predictors needs 5 columns.
    const int columns = model.data.predictor_count + 2;
    const int width = first_row_width(data_name);
    // Checked here because the reader takes the numbers in sequence without regard to line ends: a
    // file of another width could be cut into wrong rows with no error. A width of 0 is let
    // through so that the reader says what is wrong.
    if (width != 0 && width != columns)
        raise_stderr("data file " + data_name + " has " + fmt_int(width) + " columns in its first row (" +
                     fmt_int(width - 2) + " predictors); the model was fitted to " + fmt_int(columns) + " (" +
                     fmt_int(model.data.predictor_count) + " predictors)");
    // The last argument lets NA in the response column be read as NaN, which the table turns back
    // into NA.
    return read_data_file(data_name, columns, reading_threads(worker_thread_count_if_valid()), true);
}

// svdcmp's warnings during a prediction go to standard error, so that the table on standard
// output stays a table.
class StderrSink : public ProgressSink {
public:
    void write(std::string_view text) override { console_err(text); }
};

// The header's columns and the order of the appends below must stay in step, with subject, lower
// and upper present under the same two conditions in both places. A null interval means no bounds.
// The prediction and the interval are indexed by row number, 1 to total_obs, as the data are.
std::string prediction_table(const DataSet& data, const Prediction& prediction, bool subject_level,
                             const PredictionInterval* interval) {
    std::string text = subject_level ? "identifier,time,response,population,subject"
                                     : "identifier,time,response,population";
    text += interval != nullptr ? ",lower,upper\n" : "\n";
    const double* time = data.time_column();
    const double* response = data.response_column();
    for (int g = 1; g <= data.total_obs; ++g) {
        const auto at = static_cast<std::size_t>(g);
        // The row holds the subject's running number, and the identifier of the data file is
        // looked up through it. Blocks of an identifier that comes back share the identifier but
        // not the number.
        const int subject = data.row_table[at].subject;
        text += fmt_int(data.subject_ids[static_cast<std::size_t>(subject)]);
        text += ',';
        // A value that is not finite is spelled as in the model file (the predictions never are); a
        // missing response as the data file spells it.
        text += fmt_word(time[g]);
        text += ',';
        text += std::isnan(response[g]) ? std::string(missing_response_token) : fmt_word(response[g]);
        text += ',';
        text += fmt_word(prediction.population[at]);
        if (subject_level) {
            text += ',';
            text += fmt_word(prediction.subject[at]);
        }
        if (interval != nullptr) {
            text += ',';
            text += fmt_full(interval->lower[at]);
            text += ',';
            text += fmt_full(interval->upper[at]);
        }
        text += '\n';
    }
    return text;
}

// Arguments are checked before a file is read, and the output file is opened only when the table
// is complete, so a bad argument, model or data row leaves an existing output file as it was.
int run_predict(const std::vector<std::string>& args) {
    bool population_only = false;
    std::optional<double> level;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        if (a == "--interval" || a.rfind("--interval=", 0) == 0) {
            // The level may be the next argument or follow '='; 11 is the length of "--interval=".
            // The next argument is used whatever it looks like, so --interval --population fails
            // as a value, and a missing one gives an empty string that is refused below.
            std::string value = a == "--interval" ? (k + 1 < args.size() ? args[++k] : std::string()) : a.substr(11);
            if (level) raise_stderr("orven predict: --interval is given twice");
            double x = 0.0;
            const char* end = value.data() + value.size();
            // from_chars stops at the first character that does not belong to the number, so stop
            // must equal end: 0.95x is refused. The range is tested in negated form because NaN
            // fails both comparisons and is then refused too, as are 0 and 1 themselves.
            const auto [stop, ec] = std::from_chars(value.data(), end, x);
            if (value.empty() || ec != std::errc() || stop != end || !(x > 0.0 && x < 1.0))
                raise_stderr("orven predict: --interval must be a level between 0 and 1 (such as 0.95), not " + value);
            level = x;
        } else if (a == "--population")
            population_only = true;
        else if (a.size() > 1 && a[0] == '-' && a[1] == '-')
            raise_stderr("orven predict: unknown option " + a + "; " + predict_usage);
        else
            names.push_back(a);
    }
    if (names.size() < 2 || names.size() > 3) raise_stderr(predict_usage);
    const std::string& model_name = names[0];
    const std::string& data_name = names[1];
    if (names.size() == 3) {
        const std::string& output = names[2];
        // Opening the output truncates it, which would destroy the model or the data if it were
        // the same file.
        if (same_existing_file(output, model_name))
            raise_stderr("the output file " + output + " is the model file: choose another name");
        if (same_existing_file(output, data_name))
            raise_stderr("the output file " + output + " is the data file: choose another name");
    }
    const Model model = read_model_file(model_name);
    const DataSet data = read_prediction_data(model, data_name);
    StderrSink warnings;
    const Prediction prediction = predict(model, data, !population_only, &warnings);
    std::optional<PredictionInterval> interval;
    if (level) {
        // The list is empty when the model was fitted without a bootstrap, and also when none of
        // its replicates could be fitted.
        if (model.resampling.bootstrap.fitted.empty())
            raise_stderr("orven predict: --interval needs a model fitted with --bootstrap B; " + model_name + " holds no replicates");
        interval = bootstrap_interval(model, data, *level);
    }
    const std::string table = prediction_table(data, prediction, !population_only, interval ? &*interval : nullptr);
    if (names.size() == 2) {
        console_out(table);
        return 0;
    }
    const std::string& output = names[2];
    // Binary mode keeps each line end a single '\n' on every platform.
    std::ofstream file(output, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) raise_stderr("cannot open file: " + output);
    file.write(table.data(), static_cast<std::streamsize>(table.size()));
    // Closing flushes the buffer, so a full disk may show only now; testing the stream before the
    // close could miss it.
    file.close();
    if (!file) raise_stderr("cannot write file: " + output);
    return 0;
}

int run_summary(const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-' && args[0][1] == '-')) raise_stderr(summary_usage);
    const Model model = read_model_file(args[0]);
    console_out(model_summary(model, args[0]));
    return 0;
}

// ---- the summary

// x1 .. x(p-1), and "time" for predictor p.
std::string predictor_name(int v, int p) {
    // The time is the last predictor, so with p = 3 the names are x1, x2 and time.
    if (v == p) return "time";
    // Appended to "x" rather than "x" + the number (a false -Wrestrict at -O3).
    std::string name = "x";
    name += fmt_int(v);
    return name;
}

std::string term_text(const ModelTerm& term, int p) {
    if (term.factors.empty()) return "1";
    std::string text;
    for (const ModelFactor& f : term.factors) {
        if (!text.empty()) text += " * ";
        const std::string name = predictor_name(f.predictor, p);
        // A knot below zero is written with a plus: -0.4 gives h(x1 + 0.4) instead of h(x1 -
        // -0.4).
        if (!f.hinge)
            text += name;
        else if (f.knot < 0.0)
            text += "h(" + name + " + " + fmt_g(-f.knot) + ")";
        else
            text += "h(" + name + " - " + fmt_g(f.knot) + ")";
    }
    return text;
}

// "y = b1 + b2 * x1 - b3 * h(x2 - 0.4) ...", the constant term without "* 1".
std::string formula(const ModelIteration& it, int p) {
    // The sign is written by the joining text and the number as its absolute value: coefficients 2
    // and -3 for the constant and x1 give y = 2 - 3 * x1, and a first coefficient of -2 gives y =
    // -2. The coefficients must number at least as many as the terms and stand in the same order.
    std::string text = "y =";
    for (std::size_t k = 0; k < it.terms.size(); ++k) {
        const double c = it.coefficients[k];
        const bool negative = c < 0.0;
        if (k == 0)
            text += negative ? " -" : " ";
        else
            text += negative ? " - " : " + ";
        text += fmt_g(negative ? -c : c);
        if (!it.terms[k].factors.empty()) text += " * " + term_text(it.terms[k], p);
    }
    return text;
}

// Text already as wide as the column is returned whole: a long value pushes its line out and is
// not cut.
std::string padded(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}
std::string right(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string covariance_terms_text(const CovarianceTermFlags& flags) {
    std::vector<std::string> on;
    if (flags.use_const1) on.push_back("const1 (random intercept)");
    if (flags.use_const2) on.push_back("const2 (random coefficient of sqrt(time))");
    if (flags.use_const3) on.push_back("const3 (random coefficient of time)");
    if (on.empty()) return "none (independent errors only)";
    std::string text;
    for (std::size_t k = 0; k < on.size(); ++k) text += (k == 0 ? "" : ", ") + on[k];
    return text;
}

// The labelled estimates: sigma2 and each switched-on constant, one per line.
std::string estimates_text(double sigma2, double const1, double const2, double const3, const CovarianceTermFlags& flags) {
    struct Row {
        const char* name;
        const char* meaning;
        double value;
        bool on;
    };
    // sigma2 has no switch and is always listed; a constant that is switched off is left out
    // rather than shown as a number.
    const Row rows[] = {{"sigma2", "error variance", sigma2, true},
                        {"const1", "random intercept variance", const1, flags.use_const1 != 0},
                        {"const2", "variance of the sqrt(time) coefficient", const2, flags.use_const2 != 0},
                        {"const3", "variance of the time coefficient", const3, flags.use_const3 != 0}};
    std::string text;
    for (const Row& r : rows)
        if (r.on) text += "    " + padded(r.name, 8) + padded(r.meaning, 42) + fmt_g(r.value) + "\n";
    return text;
}

// covariance_used is what this iteration's fit took as given; the estimates by likelihood and by
// moments further down are its results.
std::string iteration_text(const Model& model, const ModelIteration& it, bool final_one) {
    const int p = model.data.predictor_count;
    const CovarianceTermFlags& flags = model.options.covariance;
    std::string text = "Iteration " + fmt_int(it.iteration);
    text += final_one ? " (the model that predictions use)\n" : "\n";
    const CovarianceParams& used = it.covariance_used;
    text += "  Fitted under: sigma2 " + fmt_g(used.sigma2);
    if (flags.use_const1) text += ", const1 " + fmt_g(used.const1);
    if (flags.use_const2) text += ", const2 " + fmt_g(used.const2);
    if (flags.use_const3) text += ", const3 " + fmt_g(used.const3);
    text += "\n";
    text += "  Forward step: " + fmt_int(it.grown_count) + " terms grown; stopped because " +
            forward_stop_text(it.forward_stop) + "\n";
    const CrossValidation& cv = model.resampling.cv;
    // Cross-validation is named only for the last iteration; the earlier ones are reported as
    // chosen by GCV even when the model has folds.
    const std::string chooser = final_one && cv.folds > 0
                                    ? fmt_int(cv.folds) + "-fold cross-validation by subject (" +
                                          (cv.rule == CvRule::min ? "min" : "1se") + " rule)"
                                    : std::string("GCV");
    text += "  Backward step: " + fmt_int(static_cast<long long>(it.terms.size())) + " terms chosen by " + chooser + "; RSS " +
            fmt_g(it.best_rss) + ", GCV " + fmt_g(it.best_gcv) + " (" + fmt_int(static_cast<long long>(it.path.size())) +
            " models met)\n";
    text += "  Model: " + formula(it, p) + "\n";
    text += "  Coefficients:\n";
    std::vector<std::string> numbers, coefficients, errors;
    // The starting widths are the lengths of the headings term, coefficient and standard error.
    // The numbers are formatted and measured first, so that a second loop can pad the lines to the
    // widest entry.
    std::size_t wn = 4, wc = 11, we = 14;
    for (std::size_t k = 0; k < it.terms.size(); ++k) {
        numbers.push_back(fmt_int(it.term_numbers[k]));
        coefficients.push_back(fmt_g(it.coefficients[k]));
        errors.push_back(fmt_g(it.standard_errors[k]));
        wn = std::max(wn, numbers.back().size());
        wc = std::max(wc, coefficients.back().size());
        we = std::max(we, errors.back().size());
    }
    text += "    " + right("term", wn) + "  " + right("coefficient", wc) + "  " + right("standard error", we) +
            "  basis function\n";
    for (std::size_t k = 0; k < it.terms.size(); ++k)
        text += "    " + right(numbers[k], wn) + "  " + right(coefficients[k], wc) + "  " + right(errors[k], we) + "  " +
                term_text(it.terms[k], p) + "\n";
    const CovarianceParams& ml = it.likelihood_estimates;
    text += "  Covariance estimates by maximum likelihood:\n";
    text += estimates_text(ml.sigma2, ml.const1, ml.const2, ml.const3, flags);
    const MomentEstimates& m = it.moment_estimates;
    text += "  Covariance estimates by moments:\n";
    text += estimates_text(m.sigma2, m.const1, m.const2, m.const3, flags);
    text += "  -2 log likelihood: " + fmt_g(it.minus_two_log_likelihood) + "\n";
    return text;
}

// The resampling's tables: the CV table, the bootstrap's variance intervals and the predictors'
// importance (written only for a model fitted with cross-validation or a bootstrap).
std::string resampling_text(const Model& model) {
    // The parts are switched on separately, by folds above 0, replicates above 0 and an importance
    // list that is not empty, so a model with only a bootstrap gets no CV table.
    const Resampling& r = model.resampling;
    const int p = model.data.predictor_count;
    std::string text = "\nResampling by subject (seed " + std::to_string(r.seed) + ")\n";
    if (r.cv.folds > 0) {
        text += "  Cross-validation: " + fmt_int(r.cv.folds) + " folds; the " +
                (r.cv.rule == CvRule::min ? "min rule (least CV error)" : "1se rule (smallest size within one standard error)") +
                " chose " + fmt_int(r.cv.chosen_size) + " terms\n";
        text += "    " + right("size", 5) + "  " + right("CV error", 12) + "  " + right("standard error", 14) + "  " +
                right("GCV", 12) + "\n";
        for (const CvSize& row : r.cv.table)
            text += "    " + right(fmt_int(row.size), 5) + "  " + right(fmt_g(row.error), 12) + "  " +
                    right(fmt_g(row.standard_error), 14) + "  " + right(fmt_g(row.gcv), 12) +
                    (row.size == r.cv.chosen_size ? "  <" : "") + "\n";
    }
    const Bootstrap& b = r.bootstrap;
    if (b.replicates > 0) {
        text += "  Bootstrap: " + fmt_int(static_cast<long long>(b.fitted.size())) + " of " + fmt_int(b.replicates) +
                " replicates fitted";
        if (b.failed > 0) text += "; " + fmt_int(b.failed) + " failed, the first with: " + b.first_failure;
        text += "\n";
        // Percentiles need at least one fitted replicate, so when all of them failed only the line
        // of counts is written.
        if (!b.fitted.empty()) {
            text += "  Variance components by maximum likelihood, 95% percentile intervals:\n";
            text += "    " + padded("", 8) + right("estimate", 12) + "  " + right("lower", 12) + "  " + right("upper", 12) + "\n";
            for (const VarianceInterval& v : variance_intervals(model, 0.95))
                text += "    " + padded(v.name, 8) + right(fmt_g(v.estimate), 12) + "  " + right(fmt_g(v.lower), 12) + "  " +
                        right(fmt_g(v.upper), 12) + "\n";
        }
    }
    if (!r.importance.empty()) {
        // One flag rules both the heading and the rows, so the inclusion column is either in both
        // or in neither.
        const bool inclusion = b.replicates > 0 && !b.fitted.empty();
        text += "  Variable importance (last backward path; GCV and RSS scaled to 100 for the largest):\n";
        text += "    " + padded("predictor", 10) + right("subsets", 8) + "  " + right("GCV", 8) + "  " + right("RSS", 8) +
                (inclusion ? "  " + right("bootstrap inclusion", 19) : std::string()) + "\n";
        std::vector<PredictorImportance> rows = r.importance;
        // More subsets come first and equal counts go by the larger GCV: the pairs (5, 40), (5,
        // 100), (7, 10) of subsets and GCV become (7, 10), (5, 100), (5, 40). Full ties keep the
        // order they had in the model.
        std::stable_sort(rows.begin(), rows.end(), [](const PredictorImportance& a, const PredictorImportance& c) {
            return a.subsets > c.subsets || (a.subsets == c.subsets && a.gcv > c.gcv);
        });
        for (const PredictorImportance& row : rows)
            text += "    " + padded(predictor_name(row.predictor, p), 10) + right(fmt_int(row.subsets), 8) + "  " +
                    right(fmt_g(row.gcv), 8) + "  " + right(fmt_g(row.rss), 8) +
                    (inclusion ? "  " + right(fmt_g(row.inclusion), 19) : std::string()) + "\n";
    }
    return text;
}

}  // namespace

bool is_model_command(int argc, char** argv) {
    if (argc < 2) return false;
    const std::string_view first = argv[1];
    return first == "predict" || first == "summary";
}

// To be called only when is_model_command gave true: argv[1] is read without a look at argc, and a
// word other than predict runs the summary.
int run_model_command(int argc, char** argv) {
    const std::string command = argv[1];
    std::vector<std::string> args;
    for (int k = 2; k < argc; ++k) args.push_back(argv[k]);
    try {
        return command == "predict" ? run_predict(args) : run_summary(args);
    } catch (const OrvenError& error) {
        // The commands write their errors to standard error, whatever stream the reader chose,
        // so that standard output holds only the table or the summary.
        std::vector<ErrorLine> lines = error.lines();
        for (ErrorLine& line : lines) line.stream = Stream::err;
        throw OrvenError(std::move(lines));
    }
}

std::string model_file_name(const std::string& output_name) { return file_stem(output_name) + ".model"; }

void write_run_model_file(const std::string& output_name, const std::string& data_name, const DataSet& data,
                          const FitOptions& options, const ResampledFit& result) {
    // Both clashes are looked for before write_model_file runs, so an error leaves the output file
    // and the data file untouched here. A model file left by an earlier run is no clash.
    const std::string name = model_file_name(output_name);
    if (same_existing_file(name, output_name))
        raise_stderr("the model file " + name + " would replace the output file " + output_name +
                     ": not written (choose an output name whose stem differs)");
    if (same_existing_file(name, data_name))
        raise_stderr("the model file " + name + " would replace the data file " + data_name + ": not written");
    write_model_file(name, model_from_resampled_fit(data, data_name, options, result));
}

// Builds the text only; the caller writes it. model_name appears in the title as given, while the
// data file's name comes from the model.
std::string model_summary(const Model& model, const std::string& model_name) {
    const ModelData& d = model.data;
    const FitOptions& o = model.options;
    const int p = d.predictor_count;
    std::string text = "ORVEN model " + model_name + " (model file version " + fmt_int(model_file_version) + ")\n\n";
    std::string names;
    // Each name brings its own comma in front, which fits between identifier and response: for p =
    // 3 the line reads identifier, x1, x2, time, response.
    for (int v = 1; v <= p; ++v) names += ", " + predictor_name(v, p);
    text += "Data: " + d.data_file + "\n";
    text += "  " + fmt_int(d.total_obs) + " observations of " + fmt_int(d.subject_count) + " subjects; " +
            fmt_int(d.column_count) + " columns (identifier" + names + ", response)\n";
    text += "  time from " + fmt_g(d.time_min) + " to " + fmt_g(d.time_max) + "\n";
    // Without this line the subject count could surprise: an identifier found in two blocks counts
    // as two subjects.
    if (d.returning.count > 0)
        text += "  " + fmt_int(d.returning.count) + " identifier(s) come back after another identifier, each block a subject of its own; the first, " +
                fmt_int(d.returning.first_id) + ", on rows " + fmt_int(d.returning.first_block_begin) + "-" +
                fmt_int(d.returning.first_block_end) + " and " + fmt_int(d.returning.second_block_begin) + "-" +
                fmt_int(d.returning.second_block_end) + "\n";
    text += "Settings:\n";
    text += "  at most " + fmt_int(o.max_terms) + " terms, at most " + fmt_int(o.max_interactions) + " factors per term\n";
    text += "  covariance terms: " + covariance_terms_text(o.covariance) + "\n";
    std::string forced;
    for (const int v : o.forced_predictors) forced += (forced.empty() ? "" : ", ") + predictor_name(v, p);
    text += "  forced predictors: " + (forced.empty() ? std::string("none") : forced) + "\n";
    text += "  outer iterations: " + fmt_int(static_cast<long long>(model.iterations.size())) + "\n";
    for (std::size_t k = 0; k < model.iterations.size(); ++k) {
        text += '\n';
        text += iteration_text(model, model.iterations[k], k + 1 == model.iterations.size());
    }
    if (model.resampling.any()) text += resampling_text(model);
    return text;
}
