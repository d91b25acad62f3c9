// Stage timing over the library: reads one data file and runs the library's fit call as the
// console program does (the same options, the same reports from the fit's observer hooks),
// timing every stage on its own (wall clock, std::chrono) and recording the peak resident
// memory at its end. The stages are told apart by the fit's progress lines and observer hooks;
// the progress text is kept, not shown, and counts the forward step's search passes
// ("largest h " lines). A stage ends where the next begins: the whitening stage runs from the
// iteration's first line to "forward step started" (so it holds the forward step's packing of
// the covariances and sorting of the predictors), the forward stage to the grown model, the
// listing is the basis listing's writing, the backward stage runs to the chosen model's reports
// written, the likelihood stage from "estimating the sigmas" to its "ends with" line and the
// moments stage from there to the moment estimates' lines.
//
//   orven_stage_timing DATA [--max-terms M] [--max-interactions I] [--flags ABC]
//                           [--columns C] [--output NAME] [--iterations K] [--search-memory MB]
//
// Output: one tab-separated line per stage,
//   stage <iteration> <name> <seconds> <peak resident MB> <note>
// (iteration 0 for start-up and the final output), then summary lines "passes", "per_pass" and
// "likelihood_eval" for each iteration. The lines are written once the fit has returned (the
// likelihood note's cost of one evaluation at the start is measured from the fit's results).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "covariance/estimation.h"
#include "data/reader.h"
#include "driver/driver.h"
#include "model/fit.h"
#include "numeric/minimiser.h"
#include "reports/reports.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/progress.h"

namespace {

struct TimingOptions {
    std::string data_file;
    std::string output_name = "bench_out.txt";
    int max_terms = 21;
    int max_interactions = 2;
    CovarianceTermFlags flags{1, 1, 0};
    int columns = 12;
    int iterations = 2;  // at most; one when every subject has one observation
    int search_memory_mb = -1;  // -1: the library's default
    int knot_bins = 0;          // 0: the exact knot search
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << problem
              << "; usage: orven_stage_timing DATA [--max-terms M] [--max-interactions I] [--flags ABC]"
                 " [--columns C] [--output NAME] [--iterations K] [--search-memory MB] [--knot-bins B]\n";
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
        } else if (arg == "--search-memory" && has_value) {
            options.search_memory_mb = parse_int(argv[++a], "--search-memory");
        } else if (arg == "--knot-bins" && has_value) {
            options.knot_bins = parse_int(argv[++a], "--knot-bins");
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
                               const ObjectiveFunction& objective, ProgressSink& progress)
    __asm__("__real__Z18minimize_by_powellR13OneBasedTableIdER13OneBasedArrayIdEiRKSt8functionIFdRKS3_EER12ProgressSink");
double counting_minimize_by_powell(OneBasedMatrix& directions, OneBasedVector& point, int n,
                                   const ObjectiveFunction& objective, ProgressSink& progress)
    __asm__("__wrap__Z18minimize_by_powellR13OneBasedTableIdER13OneBasedArrayIdEiRKSt8functionIFdRKS3_EER12ProgressSink");

double counting_minimize_by_powell(OneBasedMatrix& directions, OneBasedVector& point, int n,
                                   const ObjectiveFunction& objective, ProgressSink& progress) {
    const ObjectiveFunction counted = [&objective](const OneBasedVector& x) {
        ++objective_evaluations;
        return objective(x);
    };
    return real_minimize_by_powell(directions, point, n, counted, progress);
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// One finished stage, written after the fit.
struct Stage {
    int iteration = 0;
    std::string name;
    double seconds = 0.0;
    double peak_mb = 0.0;
    std::string note;
};

// What one iteration measured besides its stages.
struct IterationCounts {
    int passes = 0;
    double forward_seconds = 0.0;
    double likelihood_seconds = 0.0;
    long long evaluations = 0;
    std::size_t likelihood_stage = 0;  // its entry in the stage list, for the note
};

void write_stage(const Stage& stage) {
    char line[512];
    std::snprintf(line, sizeof line, "stage\t%d\t%s\t%.4f\t%.1f\t%s\n", stage.iteration, stage.name.c_str(),
                  stage.seconds, stage.peak_mb, stage.note.c_str());
    std::cout << line << std::flush;
}

// The clock of the fit: a progress sink that keeps the text and marks the stage boundaries its
// lines show, and an observer that marks those its hooks show and writes the console program's
// reports there (the basis listing, the backward report, the residual file, the standard errors
// and the TeX model), so that their cost is in the stages as in a run of the program.
class StageClock : public ProgressSink, public FitObserver {
public:
    explicit StageClock(std::string output_name) : output_name_(std::move(output_name)) {}

    void write(std::string_view text) override {
        const Clock::time_point now = Clock::now();
        if (at_line_start_) {
            if (text.starts_with("*********** Iteration ")) {
                // The fit's start-up (its long-lived arrays and the orderings) ends at its first line.
                if (iteration_ == 0) finish("setup+orderings", now);
                ++iteration_;
                counts_.emplace_back();
                stage_start_ = now;
            } else if (text.starts_with("..............forward step started")) {
                finish("whitening", now);
                in_forward_ = true;
            } else if (text.starts_with("...........estimating the sigmas")) {
                stage_start_ = now;
                evaluations_before_ = objective_evaluations;
            } else if (text.starts_with("    ends with ")) {
                counts_.back().evaluations = objective_evaluations - evaluations_before_;
                counts_.back().likelihood_seconds = seconds_between(stage_start_, now);
                counts_.back().likelihood_stage = stages_.size();
                finish("likelihood", now);
            } else if (text.starts_with("moment estimates of the variances")) {
                finish("moments", now);
            }
        }
        if (in_forward_)
            for (std::size_t at = text.find("largest h "); at != std::string_view::npos; at = text.find("largest h ", at + 1))
                ++counts_.back().passes;
        at_line_start_ = !text.empty() && text.back() == '\n';
        text_.append(text);
    }

    void forward_step_completed(int, const std::vector<BasisTerm>& terms, int term_count) override {
        Clock::time_point now = Clock::now();
        in_forward_ = false;
        counts_.back().forward_seconds = seconds_between(stage_start_, now);
        finish("forward", now,
               "terms=" + std::to_string(term_count) + " passes=" + std::to_string(counts_.back().passes));
        write_basis_listing(term_count, output_name_, terms);
        finish("listing", Clock::now());
    }
    void model_chosen(int, const BackwardResult& result) override { write_backward_report(output_name_, result); }
    void backward_step_completed(int, const std::vector<BasisTerm>& terms, const BackwardResult& result,
                                 const SubjectVectors& residuals) override {
        write_residual_file(output_name_, data_time_, *data_subjects_, residuals, workers_);
        write_standard_errors(output_name_, result);
        write_tex_model(result.best_size, output_name_, result.best_terms, result.coefficients, terms);
        finish("backward", Clock::now());
    }

    // The fit starts now.
    void start_fit() { stage_start_ = Clock::now(); }
    void set_data(const DataSet& data, int workers) {
        data_time_ = data.time_column();
        data_subjects_ = &data.subjects;
        workers_ = workers;
    }
    void add_stage(int iteration, const std::string& name, double seconds, const std::string& note = "") {
        stages_.push_back(Stage{iteration, name, seconds, peak_resident_mb(), note});
    }
    std::vector<Stage>& stages() { return stages_; }
    const std::vector<IterationCounts>& counts() const { return counts_; }
    const std::string& text() const { return text_; }

private:
    void finish(const std::string& name, Clock::time_point now, const std::string& note = "") {
        add_stage(iteration_, name, seconds_between(stage_start_, now), note);
        stage_start_ = Clock::now();
    }

    std::string output_name_;
    const double* data_time_ = nullptr;
    const SubjectIndex* data_subjects_ = nullptr;
    int workers_ = 1;
    std::string text_;
    bool at_line_start_ = true;
    bool in_forward_ = false;
    int iteration_ = 0;
    long long evaluations_before_ = 0;
    Clock::time_point stage_start_ = Clock::now();
    std::vector<Stage> stages_;
    std::vector<IterationCounts> counts_;
};

}  // namespace

int main(int argc, char** argv) {
    const TimingOptions timing = parse_options(argc, argv);
    StageClock clock(timing.output_name);
    try {
        Clock::time_point start = Clock::now();
        const DataSet data = read_data_file(timing.data_file, timing.columns, reading_threads(worker_thread_count()));
        clock.add_stage(0, "read", seconds_between(start, Clock::now()),
                        "N=" + std::to_string(data.total_obs) + " subjects=" + std::to_string(data.subjects.subject_count));
        FitOptions options;
        options.max_terms = timing.max_terms;
        options.max_interactions = timing.max_interactions;
        options.covariance = timing.flags;
        if (timing.search_memory_mb >= 0)
            options.search_memory_bytes = static_cast<double>(timing.search_memory_mb) * 1024.0 * 1024.0;
        options.knot_bins = timing.knot_bins;
        options.worker_threads = worker_thread_count();
        if (options.worker_threads == 0)
            options.worker_threads = default_worker_threads(data, options.max_terms, options.search_memory_bytes, options.knot_bins);
        options.constants.outer_iterations = timing.iterations < 2 ? 1 : 2;
        check_output_name(timing.output_name);
        clock.set_data(data, options.worker_threads);

        clock.start_fit();
        const FitResult result = fit(data, options, clock, &clock);

        // The cost of one likelihood evaluation at each iteration's starting point, from the
        // residuals the estimation started from.
        EstimationWork estimation = alloc_estimation_work(data.subjects, options.structured_min_obs);
        std::vector<double> per_evaluation_at_start;
        for (const IterationResult& step : result.iterations) {
            const CovarianceTermFlags& flags = result.covariance;
            const CovarianceParams& params = step.covariance_used;
            OneBasedVector x = alloc_vector(1 + flags.use_const1 + flags.use_const2 + flags.use_const3);
            int n = 1;
            x[1] = std::sqrt(params.sigma2);
            if (flags.use_const1) x[++n] = std::sqrt(params.const1);
            if (flags.use_const2) x[++n] = std::sqrt(params.const2);
            if (flags.use_const3) x[++n] = std::sqrt(params.const3);
            CovarianceParams trial = params;
            DiscardSink quiet;
            const int repeats = 3;
            const Clock::time_point at = Clock::now();
            for (int r = 0; r < repeats; ++r)
                neg_likelihood_for_sigma(x, trial, flags, data.max_obs, data, step.residuals, estimation,
                                         options.worker_threads, quiet);
            per_evaluation_at_start.push_back(seconds_between(at, Clock::now()) / repeats);
        }

        start = Clock::now();
        const IterationResult& last = result.iterations.back();
        DiscardSink output_lines;
        write_decomposed_residuals(timing.output_name, data.subjects, result.covariance,
                                   last.random_intercept_predictions, last.random_slope_predictions,
                                   last.error_residuals, result.response, last.residuals, output_lines,
                                   options.worker_threads);
        clock.add_stage(0, "output", seconds_between(start, Clock::now()));

        // The stages in their order (start-up, each iteration's, the output), each iteration's
        // summary after its last stage.
        std::vector<Stage>& stages = clock.stages();
        const std::vector<IterationCounts>& counts = clock.counts();
        for (std::size_t k = 0; k < counts.size(); ++k) {
            const IterationCounts& c = counts[k];
            const CovarianceParams& estimate = result.iterations[k].likelihood_estimates;
            char note[240];
            std::snprintf(note, sizeof note, "evals=%lld per_eval=%.5f (at start %.5f) sigma2=%s c1=%s c2=%s c3=%s",
                          c.evaluations, c.evaluations > 0 ? c.likelihood_seconds / static_cast<double>(c.evaluations) : 0.0,
                          per_evaluation_at_start[k], fmt_g(estimate.sigma2).c_str(), fmt_g(estimate.const1).c_str(),
                          fmt_g(estimate.const2).c_str(), fmt_g(estimate.const3).c_str());
            stages[c.likelihood_stage].note = note;
        }
        for (const Stage& stage : stages) {
            write_stage(stage);
            if (stage.name != "moments") continue;
            const int iteration = stage.iteration;
            const IterationCounts& c = counts[static_cast<std::size_t>(iteration - 1)];
            std::printf("passes\t%d\t%d\nper_pass\t%d\t%.5f\nlikelihood_eval\t%d\t%.6f\n", iteration, c.passes, iteration,
                        c.passes > 0 ? c.forward_seconds / c.passes : 0.0, iteration,
                        c.evaluations > 0 ? c.likelihood_seconds / static_cast<double>(c.evaluations)
                                          : per_evaluation_at_start[static_cast<std::size_t>(iteration - 1)]);
            std::fflush(stdout);
        }
        return 0;
    } catch (const OrvenError& error) {
        std::cerr << clock.text();
        for (const ErrorLine& line : error.lines()) std::cerr << line.text << '\n';
        std::cerr << std::flush;
        return 255;
    }
}
