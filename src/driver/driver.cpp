#include "driver/driver.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "covariance/whitening.h"
#include "data/dataset.h"
#include "data/reader.h"
#include "driver/command_line.h"
#include "driver/commands.h"
#include "forward/basis_term.h"
#include "model/fit.h"
#include "model/resampling.h"
#include "reports/reports.h"
#include "support/console.h"

#ifndef ORVEN_VERSION
#define ORVEN_VERSION "1.0.0"
#endif

namespace {

constexpr int banner_width = 73;
constexpr int frame_content_width = banner_width - 4;  // between the two "||"

// "||", the content padded with blanks to 69 characters, "||".
std::string framed(std::string_view content) {
    std::string line = "||";
    line += content.substr(0, std::min<std::size_t>(content.size(), frame_content_width));
    line.append(static_cast<std::size_t>(frame_content_width) - (line.size() - 2), ' ');
    line += "||";
    return line;
}

void write_line(const std::string& text) { console_out(text + "\n"); }

void write_usage() {
    console_out(
        "Usage: orven [OPTIONS] [DATA_FILE [OUTPUT_FILE]]\n"
        "       orven predict [--population] [--interval LEVEL] MODEL DATA [OUTPUT]\n"
        "       orven summary MODEL\n"
        "       orven --help | -h | --version\n"
        "\n"
        "Grows an adaptive spline regression model for longitudinal data, fits it by generalised\n"
        "least squares under a per-subject covariance, prunes it by generalised cross-validation\n"
        "and estimates the covariance by maximum likelihood and by moments.\n"
        "\n"
        "A file name not given on the command line is asked for. The settings are asked on the\n"
        "console in this order, unless an option answers them: maximal number of terms, maximal\n"
        "number of interactions, number of columns of the data file, the covariance terms (only\n"
        "when some subject has several observations), forced terms. Answers may be typed or piped\n"
        "from a file, one whitespace-separated answer each; an answered question is not shown.\n"
        "\n"
        "Options (anywhere on the line; '--' ends them, so that a later name may begin with '-'):\n"
        "  --max-terms N          maximal number of terms, the constant included (1 or more)\n"
        "  --max-interactions N   maximal number of factors in one term (1 or more)\n"
        "  --columns N            number of columns of the data file (3 or more)\n"
        "  --covariance DDD       three digits 0 or 1 switching const1, const2, const3 (e.g. 101);\n"
        "                         ignored when every subject has one observation\n"
        "  --force LIST           predictors forced into the model, e.g. 3,5, or none\n"
        "  --threads N            worker threads, 1 to 64 (instead of ORVEN_THREADS)\n"
        "  --search-memory MB     memory (MiB) the forward search may keep from pass to pass to go\n"
        "                         faster; 0 keeps nothing (the results are the same); by default\n"
        "                         512 where that holds a third of what it could keep, else 0\n"
        "  --knot-bins B          try at most B - 1 knots per predictor, cut values at quantiles\n"
        "                         of its values, from per-bin sums (2 to 65536); 0, the default,\n"
        "                         tries every distinct value\n"
        "  --cv-folds K           choose the final model's size by K-fold cross-validation by\n"
        "                         subject instead of GCV (K from 2 to the number of subjects)\n"
        "  --cv-rule min|1se      the size with the least CV error (min, the default) or the\n"
        "                         smallest within one standard error of it (1se)\n"
        "  --bootstrap B          refit B subject-bootstrap replicates for percentile intervals\n"
        "                         (orven predict --interval, orven summary)\n"
        "  --seed S               the seed of the folds and the replicates (default 1)\n"
        "A value may also follow '=' (--max-terms=8). An unknown option, a missing value, an option\n"
        "given twice or a value of the wrong form ends the run with one line on standard error and\n"
        "status 255 before anything is shown, read or written. Forced predictor numbers are checked\n"
        "against the data once they are read, as typed answers are.\n"
        "\n"
        "Checks: the data file is opened as soon as its name is known; the output file and the\n"
        "derived files are checked for writing before the data are read (nothing is created).\n"
        "An identifier that comes back after another identifier gives one warning line on\n"
        "standard error: each block of rows is read as a subject of its own.\n"
        "\n"
        "Data file: whitespace-separated numbers, one observation per row: subject identifier,\n"
        "predictors, time, response; the rows of one subject consecutive.\n"
        "\n"
        "Results: the output file (appended to: basis listings, backward-step reports and the\n"
        "chosen models in TeX), and in the current directory STEM.res (residuals), STEM.uve\n"
        "(decomposed residuals), STEM.s (plotting script) and STEM.model (the model, for\n"
        "orven predict and orven summary), where STEM is the output file name without its\n"
        "directory and cut at its first '.'.\n"
        "\n"
        "Environment: ORVEN_THREADS (1 to 64) sets the number of threads that score the\n"
        "candidate terms of the forward step and share the likelihood evaluations. Default,\n"
        "chosen once the data are read: the processor count (at most 64), fewer when the\n"
        "run's estimated memory with that many would exceed half of the physical memory.\n"
        "The results do not depend on it.\n");
}

// Dialogue step 7: the explanation and the three covariance prompts. Any nonzero answer
// switches its term on; the flags are stored as 0 or 1 because the estimation counts them.
CovarianceTermFlags ask_covariance_terms() {
    const std::string stars(69, '*');
    write_line(stars);
    write_line("[The covariance is allowed to be a function of time as follows:");
    write_line("           \tconst1 + const2*time + const3*time^2.");
    write_line("You can choose to use one to three terms in the following selection.]");
    write_line(stars);

    CovarianceTermFlags flags;
    console_out("Include constant term for covariance [const1]? (0 for no, 1 for yes) ");
    flags.use_const1 = read_int("the choice of the covariance term const1") != 0 ? 1 : 0;
    console_out("Include linear time term for covariance [const2]? (0 for no, 1 for yes) ");
    flags.use_const2 = read_int("the choice of the covariance term const2") != 0 ? 1 : 0;
    console_out("Include square term for covariance [const3]? (0 for no, 1 for yes) ");
    flags.use_const3 = read_int("the choice of the covariance term const3") != 0 ? 1 : 0;
    return flags;
}

// Dialogue steps 8 and 9: the forced predictor numbers in the order typed. They are collected
// as they are read, so a huge typed count costs no memory beyond what is actually typed.
std::vector<int> ask_forced_terms() {
    console_out("Do you want to enforce certain terms into the model? ");
    console_out("(0 for no, 1 for yes) ");
    const int forcing_answer = read_int("the answer whether to enforce terms");
    std::vector<int> typed;
    if (forcing_answer != 0) {
        write_line("How many terms?");
        const int count = read_int("the number of terms to enforce");
        write_line("Please enter the corresponding covariate numbers");
        for (int k = 1; k <= count; ++k)
            typed.push_back(read_int("the covariate number of forced term " + fmt_int(k)));
    }
    return typed;
}

// The console program's reports, written from the fit as its parts become known: per iteration
// the basis listing, the backward-step report, the residual file, the standard errors and the
// TeX model, in that order.
class ConsoleReports : public FitObserver {
public:
    ConsoleReports(std::string output_name, bool named_on_command_line, const DataSet& data, int workers)
        : output_name_(std::move(output_name)), named_on_command_line_(named_on_command_line), data_(data),
          workers_(workers) {}

    void forward_step_completed(int, const std::vector<BasisTerm>& terms, int term_count) override {
        write_basis_listing(term_count, output_name_, terms);
        write_line(named_on_command_line_ ? "..............backward step began ..............." : "backward deletion");
    }
    void model_chosen(int, const BackwardResult& result) override { write_backward_report(output_name_, result); }
    void backward_step_completed(int, const std::vector<BasisTerm>& terms, const BackwardResult& result,
                                 const SubjectVectors& residuals) override {
        write_residual_file(output_name_, data_.time_column(), data_.subjects, residuals, workers_);
        write_standard_errors(output_name_, result);
        write_tex_model(result.best_size, output_name_, result.best_terms, result.coefficients, terms);
    }

private:
    std::string output_name_;
    bool named_on_command_line_;
    const DataSet& data_;
    int workers_ = 1;
};

// Two names of one file: the same file when both exist, else the same absolute path after
// resolving what exists of it.
bool same_file(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec) && !ec;
    const fs::path pa = fs::weakly_canonical(fs::absolute(a, ec), ec);
    if (ec) return false;
    const fs::path pb = fs::weakly_canonical(fs::absolute(b, ec), ec);
    return !ec && pa == pb;
}

constexpr int max_worker_threads = 64;

// ORVEN_THREADS as a count: 0 when unset or empty, -1 when it is no whole number from 1 to 64.
int environment_thread_count() {
    const char* text = std::getenv("ORVEN_THREADS");
    if (text == nullptr || *text == '\0') return 0;
    const std::string value = text;
    bool digits = value.size() <= 2;
    for (const char c : value) digits = digits && c >= '0' && c <= '9';
    const int count = digits ? std::stoi(value) : 0;
    return count < 1 || count > max_worker_threads ? -1 : count;
}

// The reading of the data gains little beyond this many threads.
constexpr int max_reading_threads = 8;

}  // namespace

void write_banner() {
    const std::string rule(banner_width, '=');
    const std::string blank = framed("");
    // The art starts eleven blanks after the opening "||".
    static const char* const art[] = {
        " *****    ******    *       *   *******   *     *",
        "*     *   *     *    *     *    *         **    *",
        "*     *   ******      *   *     *****     *  *  *",
        "*     *   *    \\       * *      *         *    **",
        " *****    *     \\       *       *******   *     *",
    };
    static const char* const citation[] = {
        "  Please cite the ORVEN method and its user guide in your work:",
        "  1. ORVEN: adaptive regression splines for longitudinal data with",
        "     a per-subject covariance, fitted by generalised least squares.",
        "  2. The ORVEN user guide: growing, pruning and reading models of",
        "     repeated measurements, with worked examples.",
        "  3. Covariance estimation in ORVEN: maximum likelihood and moment",
        "     estimates of the random intercept, slope and error variances.",
    };

    write_line(rule);
    write_line("|| WELCOME TO " + std::string(57, '.') + "||");
    write_line(blank);
    for (const char* line : art) write_line(framed(std::string(11, ' ') + line));
    write_line(blank);
    for (const char* line : citation) write_line(framed(line));
    write_line(blank);
    write_line(framed("  Written by the ORVEN developers, version " ORVEN_VERSION ", December 2026"));
    write_line(rule);
    write_line("");
}

namespace {

// The derived files are created in the current directory and replace what is there; refuse a
// run in which one of them would replace the output file (which is only ever appended to) or
// the data file, or in which the reports would be appended to the data file itself, before
// anything is read or written.
void refuse_derived_names_that_overwrite(const std::string& data_name, const std::string& output_name) {
    if (same_file(output_name, data_name))
        raise_stderr("the output file " + output_name + " is the data file: choose another output name");
    const struct {
        const char* suffix;
        const char* what;
    } derived[] = {{".res", "residual file"}, {".uve", "decomposed-residual file"}, {".s", "plotting script"}};
    for (const auto& d : derived) {
        const std::string name = derived_file_name(output_name, d.suffix);
        if (same_file(name, output_name))
            raise_stderr("the " + std::string(d.what) + " " + name + " would replace the output file " + output_name +
                         ": choose an output name whose stem differs");
        if (same_file(name, data_name))
            raise_stderr("the " + std::string(d.what) + " " + name + " would replace the data file " + data_name +
                         ": choose another output name");
    }
    const std::string model_name = model_file_name(output_name);
    if (same_file(model_name, output_name))
        raise_stderr("the model file " + model_name + " would replace the output file " + output_name +
                     ": choose an output name whose stem differs");
    if (same_file(model_name, data_name))
        raise_stderr("the model file " + model_name + " would replace the data file " + data_name +
                     ": choose another output name");
}

// Whether a file could be opened for writing (appended to or replaced), judged without opening
// or creating anything: an existing file must not be a directory and must be writable; a new one
// needs an existing, writable folder.
bool could_write(const std::string& name) {
    if (name.empty() || name.back() == '/') return false;
    struct stat info;
    if (stat(name.c_str(), &info) == 0) return !S_ISDIR(info.st_mode) && access(name.c_str(), W_OK) == 0;
    if (errno != ENOENT) return false;  // for example a plain file where a folder should be
    const std::size_t separator = name.find_last_of('/');
    const std::string folder =
        separator == std::string::npos ? std::string(".") : separator == 0 ? std::string("/") : name.substr(0, separator);
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && access(folder.c_str(), W_OK | X_OK) == 0;
}

// Before the data are read: the output file can be opened for appending, and the derived files
// (in the current folder) can be created or replaced; each refusal in the words the writer would
// use. Nothing is created or changed.
void check_result_files_writable(const std::string& output_name) {
    if (!could_write(output_name)) raise_stderr("cannot open " + output_name);
    for (const char* suffix : {".res", ".uve", ".s"}) {
        const std::string name = derived_file_name(output_name, suffix);
        if (!could_write(name)) raise_stderr("cannot open file: " + name);
    }
    const std::string model_name = model_file_name(output_name);
    if (!could_write(model_name)) raise_stderr("cannot write model file " + model_name);
}

}  // namespace

void check_run_files(const std::string& data_name, const std::string& output_name) {
    refuse_derived_names_that_overwrite(data_name, output_name);
    check_result_files_writable(output_name);
}

int worker_thread_count() {
    const int count = environment_thread_count();
    if (count < 0)
        raise_stderr("ORVEN_THREADS must be a whole number from 1 to " + fmt_int(max_worker_threads) + ", not " +
                     std::getenv("ORVEN_THREADS"));
    return count;
}

int worker_thread_count_if_valid() { return std::max(0, environment_thread_count()); }

int reading_threads(int asked) {
    if (asked > 0) return asked;
    const unsigned processors = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(processors, 1, max_reading_threads));
}

int default_worker_threads(const DataSet& data, int max_terms, double search_memory_bytes, int knot_bins) {
    const unsigned processors = std::thread::hardware_concurrency();
    const int most = static_cast<int>(std::clamp<unsigned>(processors, 1, max_worker_threads));
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return most;
    // Half of the physical memory: room for the system and whatever else runs beside.
    const double budget = 0.5 * static_cast<double>(pages) * static_cast<double>(page_size);
    int threads = most;
    while (threads > 1 && estimate_fit_bytes(data, max_terms, threads, search_memory_bytes, knot_bins) > budget) --threads;
    return threads;
}

double memory_available_bytes() {
    double bytes = std::numeric_limits<double>::infinity();
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0) bytes = static_cast<double>(pages) * static_cast<double>(page_size);
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            bytes = std::min(bytes, static_cast<double>(limit.rlim_cur));
    }
    // The control group's limit, where one is set ("max" when none).
    std::ifstream group_limit("/sys/fs/cgroup/memory.max");
    unsigned long long group_bytes = 0;
    if (group_limit >> group_bytes && group_bytes > 0) bytes = std::min(bytes, static_cast<double>(group_bytes));
    return bytes;
}

int default_resampling_workers(const DataSet& data, int max_terms, double search_memory_bytes, int workers) {
    workers = std::max(1, workers);
    const double available = memory_available_bytes();
    if (!std::isfinite(available)) return workers;
    const double budget = 0.5 * available;
    const double one_fit = estimate_fit_bytes(data, max_terms, 1, search_memory_bytes);
    if (!(one_fit > 0.0)) return workers;
    return static_cast<int>(std::clamp(std::floor(budget / one_fit), 1.0, static_cast<double>(workers)));
}

int run_orven(int argc, char** argv) {
    // orven predict ... and orven summary ...: the model commands (driver/commands.h).
    if (is_model_command(argc, argv)) return run_model_command(argc, argv);
    // Every option is checked before anything is shown, read or written.
    const CommandLine command_line = parse_command_line(argc, argv);
    if (command_line.help) {
        write_usage();
        return 0;
    }
    if (command_line.version) {
        write_line("orven " ORVEN_VERSION);
        return 0;
    }

    // 0: chosen for the data once they are read.
    const int worker_threads = command_line.threads ? *command_line.threads : worker_thread_count();
    write_banner();

    // Each file is checked as soon as its name is known, before any question that depends on it.
    const std::vector<std::string>& names = command_line.names;
    std::string data_name;
    if (!names.empty()) {
        data_name = names[0];
    } else {
        console_out("Enter data file name: ");
        data_name = read_word("the data file name");
    }
    check_data_file(data_name);
    std::string output_name;
    const bool output_named_on_command_line = names.size() >= 2;
    if (output_named_on_command_line) {
        output_name = names[1];
    } else {
        console_out("Enter output file name: ");
        output_name = read_word("the output file name");
    }
    check_output_name(output_name);
    check_run_files(data_name, output_name);

    // An answer given on the command line is not asked for.
    FitOptions options;
    if (command_line.max_terms) {
        options.max_terms = *command_line.max_terms;
    } else {
        console_out("Choose the maximally allowed number of terms: ");
        options.max_terms = read_int("the maximal number of terms");
    }
    if (command_line.max_interactions) {
        options.max_interactions = *command_line.max_interactions;
    } else {
        console_out("Choose the maximally allowed number of interactions: ");
        options.max_interactions = read_int("the maximal number of interactions");
    }

    int column_count = 0;
    if (command_line.columns) {
        column_count = *command_line.columns;
    } else {
        console_out("Enter the number of columns in your data: ");
        column_count = read_int("the number of columns");
    }
    const DataSet data = read_data_file(data_name, column_count, reading_threads(worker_threads));
    const std::string columns_warning = column_count_warning(data_name, data, column_count);
    if (!columns_warning.empty()) console_err(columns_warning + "\n");
    const std::string returning_warning = returning_identifiers_warning(data.returning);
    if (!returning_warning.empty()) console_err(returning_warning + "\n");

    // With one observation per subject no covariance term can be estimated: --covariance is
    // then ignored, as the questions are not asked.
    if (data.every_subject_single == 0)
        options.covariance = command_line.covariance ? *command_line.covariance : ask_covariance_terms();
    check_times_for_sqrt_term(data, options.covariance);
    const std::string one_subject_warning = single_subject_warning(data, options.covariance);
    if (!one_subject_warning.empty()) console_err(one_subject_warning + "\n");
    if (command_line.knot_bins) options.knot_bins = *command_line.knot_bins;
    if (command_line.search_memory_mb)
        options.search_memory_bytes = static_cast<double>(*command_line.search_memory_mb) * 1024.0 * 1024.0;
    options.worker_threads =
        worker_threads > 0 ? worker_threads : default_worker_threads(data, options.max_terms, options.search_memory_bytes,
                                                                        options.knot_bins);
    // A run that cannot have the memory it needs is refused before the fit allocates it.
    std::string threads_asked;
    if (command_line.threads)
        threads_asked = "--threads " + fmt_int(*command_line.threads);
    else if (worker_threads > 0)
        threads_asked = "ORVEN_THREADS=" + fmt_int(worker_threads);
    check_fit_memory(data, options, memory_available_bytes(), threads_asked);

    // fit() checks the forced predictors against the data before anything else.
    options.forced_predictors = command_line.forced_predictors ? *command_line.forced_predictors : ask_forced_terms();

    if (command_line.cv_folds) options.cv_folds = *command_line.cv_folds;
    if (command_line.cv_rule) options.cv_rule = *command_line.cv_rule;
    if (command_line.bootstrap) options.bootstrap = *command_line.bootstrap;
    if (command_line.seed) options.seed = *command_line.seed;
    if (options.cv_folds > 0 || options.bootstrap > 0)
        options.resampling_workers =
            default_resampling_workers(data, options.max_terms, options.search_memory_bytes, options.worker_threads);

    ConsoleSink console;
    ConsoleReports reports(output_name, output_named_on_command_line, data, options.worker_threads);
    const ResampledFit resampled = fit_resampled(data, options, console, &reports);
    const FitResult& result = resampled.fit;

    const IterationResult& last = result.iterations.back();
    write_decomposed_residuals(output_name, data.subjects, result.covariance, last.random_intercept_predictions,
                               last.random_slope_predictions, last.error_residuals, result.response, last.residuals,
                               console, options.worker_threads);
    // The model as a value, in stem.model (no console line).
    write_run_model_file(output_name, data_name, data, options, resampled);
    return 0;
}

int orven_main(int argc, char** argv) {
    try {
        return run_orven(argc, argv);
    } catch (const OrvenError& error) {
        write_error(error);
        return 255;
    }
}
