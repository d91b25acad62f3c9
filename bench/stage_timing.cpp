// Stage timing over the library: reads one data file and runs the outer iterations the way the
// program's driver sequences them, timing every stage on its own (wall clock, std::chrono) and
// recording the peak resident memory after each. The console text of the library is captured,
// not shown; it is used to count the forward step's search passes ("largest h " lines).
//
//   orven_stage_timing DATA [--max-terms M] [--max-interactions I] [--flags ABC]
//                           [--columns C] [--output NAME] [--iterations K]
//
// Output: one tab-separated line per stage,
//   stage <iteration> <name> <seconds> <peak resident MB> <note>
// (iteration 0 for start-up and the final output), then summary lines "passes", "per_pass" and
// "likelihood_eval" for each iteration.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "covariance/estimation.h"
#include "covariance/whitening.h"
#include "backward/backward.h"
#include "data/orderings.h"
#include "data/reader.h"
#include "driver/console.h"
#include "driver/driver.h"
#include "driver/settings.h"
#include "forward/forward_step.h"
#include "numeric/minimiser.h"
#include "reports/reports.h"

namespace {

struct TimingOptions {
    std::string data_file;
    std::string output_name = "bench_out.txt";
    int max_terms = 21;
    int max_interactions = 2;
    CovarianceTermFlags flags{1, 1, 0};
    int columns = 12;
    int iterations = 2;  // at most; one when every subject has one observation
};

// The captured console text of the stage being run; shown on standard error if a stage ends
// the program, so that its message is not lost.
std::ostringstream captured;

[[noreturn]] void show_captured_and_exit() {
    std::cerr << captured.str() << std::flush;
    std::exit(255);
}

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << problem
              << "; usage: orven_stage_timing DATA [--max-terms M] [--max-interactions I] [--flags ABC]"
                 " [--columns C] [--output NAME] [--iterations K]\n";
    std::exit(255);
}

int parse_int(const char* text, const char* option) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < -1000000 || value > 1000000)
        usage(std::string("not a whole number for ") + option + ": " + text);
    return static_cast<int>(value);
}

TimingOptions parse_options(int argc, char** argv) {
    TimingOptions options;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool has_value = a + 1 < argc;
        if (arg == "--max-terms" && has_value) {
            options.max_terms = parse_int(argv[++a], "--max-terms");
        } else if (arg == "--max-interactions" && has_value) {
            options.max_interactions = parse_int(argv[++a], "--max-interactions");
        } else if (arg == "--columns" && has_value) {
            options.columns = parse_int(argv[++a], "--columns");
        } else if (arg == "--iterations" && has_value) {
            options.iterations = parse_int(argv[++a], "--iterations");
        } else if (arg == "--output" && has_value) {
            options.output_name = argv[++a];
        } else if (arg == "--flags" && has_value) {
            const std::string flags = argv[++a];
            if (flags.size() != 3 || flags.find_first_not_of("01") != std::string::npos)
                usage("--flags needs three digits 0 or 1, for example 110");
            options.flags = {flags[0] - '0', flags[1] - '0', flags[2] - '0'};
        } else if (!arg.empty() && arg[0] != '-' && options.data_file.empty()) {
            options.data_file = arg;
        } else {
            usage("unknown or incomplete option " + arg);
        }
    }
    if (options.data_file.empty()) usage("no data file given");
    return options;
}

// Peak resident set in MB: VmHWM from /proc when present, else getrusage (kilobytes on Linux).
double peak_resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    struct rusage usage_record {};
    getrusage(RUSAGE_SELF, &usage_record);
    return static_cast<double>(usage_record.ru_maxrss) / 1024.0;
}

// Every likelihood evaluation is counted: the link wraps minimize_by_powell (ld --wrap on its
// mangled name), and the wrapper hands the real minimiser a counting copy of the objective.
long long objective_evaluations = 0;

}  // namespace

double real_minimize_by_powell(OneBasedMatrix& directions, OneBasedVector& point, int n,
                               const ObjectiveFunction& objective)
    __asm__("__real__Z18minimize_by_powellR13OneBasedTableIdER13OneBasedArrayIdEiRKSt8functionIFdRKS3_EE");
double counting_minimize_by_powell(OneBasedMatrix& directions, OneBasedVector& point, int n,
                                   const ObjectiveFunction& objective)
    __asm__("__wrap__Z18minimize_by_powellR13OneBasedTableIdER13OneBasedArrayIdEiRKSt8functionIFdRKS3_EE");

double counting_minimize_by_powell(OneBasedMatrix& directions, OneBasedVector& point, int n,
                                   const ObjectiveFunction& objective) {
    const ObjectiveFunction counted = [&objective](const OneBasedVector& x) {
        ++objective_evaluations;
        return objective(x);
    };
    return real_minimize_by_powell(directions, point, n, counted);
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report_stage(int iteration, const std::string& name, double seconds, const std::string& note = "") {
    char line[256];
    std::snprintf(line, sizeof line, "stage\t%d\t%s\t%.4f\t%.1f\t%s\n", iteration, name.c_str(), seconds,
                  peak_resident_mb(), note.c_str());
    std::cout << line << std::flush;
}

int count_occurrences(const std::string& text, const std::string& word) {
    int count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const TimingOptions options = parse_options(argc, argv);
    set_fatal_hook(show_captured_and_exit);
    std::istringstream column_answer(std::to_string(options.columns) + "\n");
    set_console_streams(&captured, &captured, &column_answer);

    // Start-up: the data, the response per subject, the settings, the long-lived arrays and the
    // orderings, in the driver's order.
    Clock::time_point start = Clock::now();
    const DataSet data = read_data_file(options.data_file);
    const int N = data.total_obs;
    const int p = data.predictor_count;
    const int nsubj = data.subjects.subject_count;
    const OneBasedIntVector& counts = data.subjects.obs_count;
    report_stage(0, "read", seconds_since(start), "N=" + std::to_string(N) + " subjects=" + std::to_string(nsubj));

    start = Clock::now();
    SubjectVectors response = alloc_subject_vectors(nsubj, counts);
    for (int i = 1; i <= nsubj; ++i)
        for (int j = 1; j <= counts[i]; ++j) response[i][j] = data.columns[p + 1][data.subjects.row_map[i][j]];

    RunSettings settings;
    settings.data = &data;
    if (!data.every_subject_single) settings.flags = options.flags;
    settings.max_terms = options.max_terms;
    settings.max_interactions = options.max_interactions;
    settings.worker_threads = worker_thread_count();
    install_run_settings(settings);
    const int iteration_count = data.every_subject_single ? 1 : (options.iterations < 2 ? 1 : 2);

    EstimationWork estimation{alloc_subject_matrices(nsubj, counts), alloc_subject_matrices(nsubj, counts)};
    PredictorOrderings orderings{alloc_int_matrix(p, N), alloc_int_matrix(p, N), alloc_int_vector(p)};
    // Storage is sized by the largest possible basis (N + 1 orthonormal columns), as in the driver.
    const int term_capacity = std::max(0, std::min(options.max_terms, N + 1));
    ForwardWorkspace work = alloc_forward_workspace(term_capacity, N);
    SubjectVectors error_residuals = alloc_subject_vectors(nsubj, counts);
    OneBasedVector random_intercept_predictions = alloc_vector(nsubj);
    OneBasedMatrix random_slope_predictions = alloc_matrix(2, nsubj);
    SubjectVectors subject_residuals = alloc_subject_vectors(nsubj, counts);
    SubjectMatrices whitening = alloc_subject_matrices(nsubj, counts);
    SubjectMatrices inverse_covariance = alloc_subject_matrices(nsubj, counts);
    CovarianceParams params;
    build_orderings(data.columns, orderings, p, N);
    report_stage(0, "setup+orderings", seconds_since(start));
    captured.str("");

    for (int iteration = 1; iteration <= iteration_count; ++iteration) {
        if (iteration == 1) params = CovarianceParams{};

        start = Clock::now();
        prepare_whitening(data, whitening, inverse_covariance, params);
        copy_subject_vectors(response, subject_residuals, nsubj, counts);
        TermTables terms = alloc_term_tables(term_capacity);
        double current_rss = 0.0;
        whiten_and_center(response, whitening, current_rss, terms, N);
        report_stage(iteration, "whitening", seconds_since(start), "initial_rss=" + fmt_g(current_rss));
        captured.str("");

        start = Clock::now();
        const int term_count = forward_step(data, response, whitening, inverse_covariance, orderings, work,
                                            error_residuals, current_rss, terms);
        const double forward_seconds = seconds_since(start);
        const int passes = count_occurrences(captured.str(), "largest h ");
        report_stage(iteration, "forward", forward_seconds,
                     "terms=" + std::to_string(term_count) + " passes=" + std::to_string(passes));
        captured.str("");

        start = Clock::now();
        copy_subject_vectors(subject_residuals, response, nsubj, counts);
        write_basis_listing(term_count, options.output_name, terms.term_descriptors);
        report_stage(iteration, "listing", seconds_since(start));

        start = Clock::now();
        backward_step(terms, error_residuals, data, whitening, subject_residuals, term_count, options.output_name,
                      current_rss, N);
        report_stage(iteration, "backward", seconds_since(start));
        captured.str("");

        // The cost of one likelihood evaluation, measured at the starting point on a copy of the
        // parameters (the estimation work space is overwritten by every evaluation anyway).
        OneBasedVector point = alloc_vector(4);
        int n = 1;
        point[1] = std::sqrt(params.sigma2);
        if (settings.flags.use_const1) point[++n] = std::sqrt(params.const1);
        if (settings.flags.use_const2) point[++n] = std::sqrt(params.const2);
        if (settings.flags.use_const3) point[++n] = std::sqrt(params.const3);
        OneBasedVector x = alloc_vector(n);
        copy_vector(point, x, n);
        CovarianceParams trial = params;
        const int repeats = 3;
        start = Clock::now();
        for (int r = 0; r < repeats; ++r)
            neg_likelihood_for_sigma(x, trial, data.max_obs, data, subject_residuals, estimation);
        const double per_evaluation = seconds_since(start) / repeats;

        objective_evaluations = 0;
        start = Clock::now();
        estimate_sigmas(params, data.max_obs, data, subject_residuals, estimation);
        const double likelihood_seconds = seconds_since(start);
        const long long evaluations = objective_evaluations;
        char note[240];
        std::snprintf(note, sizeof note, "evals=%lld per_eval=%.5f (at start %.5f) sigma2=%s c1=%s c2=%s c3=%s",
                      evaluations, evaluations > 0 ? likelihood_seconds / static_cast<double>(evaluations) : 0.0,
                      per_evaluation, fmt_g(params.sigma2).c_str(), fmt_g(params.const1).c_str(),
                      fmt_g(params.const2).c_str(), fmt_g(params.const3).c_str());
        report_stage(iteration, "likelihood", likelihood_seconds, note);
        captured.str("");

        start = Clock::now();
        moment_estimates(subject_residuals, random_intercept_predictions, random_slope_predictions, error_residuals,
                         params, data.max_obs, N, data, estimation);
        report_stage(iteration, "moments", seconds_since(start));
        captured.str("");

        std::printf("passes\t%d\t%d\nper_pass\t%d\t%.5f\nlikelihood_eval\t%d\t%.6f\n", iteration, passes, iteration,
                    passes > 0 ? forward_seconds / passes : 0.0, iteration,
                    evaluations > 0 ? likelihood_seconds / static_cast<double>(evaluations) : per_evaluation);
        std::fflush(stdout);
        terms = TermTables();
    }

    start = Clock::now();
    write_decomposed_residuals(options.output_name, random_intercept_predictions, random_slope_predictions,
                               error_residuals, response, subject_residuals);
    report_stage(0, "output", seconds_since(start));
    return 0;
}
