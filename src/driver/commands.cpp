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
#include "model/summary.h"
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
    std::error_code ec;
    return std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec) && std::filesystem::equivalent(a, b, ec) &&
           !ec;
}

// The number of words on the first line of the file that holds one (0 when there is none or
// the file cannot be read; the reader then says why). At most the first megabyte is looked at.
int first_row_width(const std::string& file_name) {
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
    const int columns = model.data.predictor_count + 2;
    const int width = first_row_width(data_name);
    if (width != 0 && width != columns)
        raise_stderr("data file " + data_name + " has " + fmt_int(width) + " columns in its first row (" +
                     fmt_int(width - 2) + " predictors); the model was fitted to " + fmt_int(columns) + " (" +
                     fmt_int(model.data.predictor_count) + " predictors)");
    return read_data_file(data_name, columns, reading_threads(worker_thread_count_if_valid()), true);
}

// svdcmp's warnings during a prediction go to standard error, so that the table on standard
// output stays a table.
class StderrSink : public ProgressSink {
public:
    void write(std::string_view text) override { console_err(text); }
};

std::string prediction_table(const DataSet& data, const Prediction& prediction, bool subject_level,
                             const PredictionInterval* interval) {
    std::string text = subject_level ? "identifier,time,response,population,subject"
                                     : "identifier,time,response,population";
    text += interval != nullptr ? ",lower,upper\n" : "\n";
    const double* time = data.time_column();
    const double* response = data.response_column();
    for (int g = 1; g <= data.total_obs; ++g) {
        const auto at = static_cast<std::size_t>(g);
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

int run_predict(const std::vector<std::string>& args) {
    bool population_only = false;
    std::optional<double> level;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        if (a == "--interval" || a.rfind("--interval=", 0) == 0) {
            std::string value = a == "--interval" ? (k + 1 < args.size() ? args[++k] : std::string()) : a.substr(11);
            if (level) raise_stderr("orven predict: --interval is given twice");
            double x = 0.0;
            const char* end = value.data() + value.size();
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
    std::ofstream file(output, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) raise_stderr("cannot open file: " + output);
    file.write(table.data(), static_cast<std::streamsize>(table.size()));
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

}  // namespace

bool is_model_command(int argc, char** argv) {
    if (argc < 2) return false;
    const std::string_view first = argv[1];
    return first == "predict" || first == "summary";
}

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
    const std::string name = model_file_name(output_name);
    if (same_existing_file(name, output_name))
        raise_stderr("the model file " + name + " would replace the output file " + output_name +
                     ": not written (choose an output name whose stem differs)");
    if (same_existing_file(name, data_name))
        raise_stderr("the model file " + name + " would replace the data file " + data_name + ": not written");
    write_model_file(name, model_from_resampled_fit(data, data_name, options, result));
}
