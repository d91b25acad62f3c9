/*
 * Carries one distributed fit from the command line to the finished result files, with every part
 * going through the same steps in the same order. run_orven_mpi checks the options, reads its part
 * of the data, settles memory and threads, fits with DistributedReports as observer, and commits
 * the files last. Checks that may fail on one part only run inside checked_on_every_part, so that
 * the parts stop together instead of some waiting in a collective call the others never reach.
 * orven_mpi_main turns the agreed error into a status.
 */
#include "mpi/distributed.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "covariance/whitening.h"
#include "data/knot_bins.h"
#include "data/reader.h"
#include "driver/command_line.h"
#include "driver/commands.h"
#include "driver/driver.h"
#include "model/fit.h"
#include "model/model.h"
#include "model/model_file.h"
#include "model/resampling.h"
#include "mpi/part_data.h"
#include "mpi/part_fit.h"
#include "mpi/result_files.h"
#include "reports/reports.h"
#include "support/console.h"
#include "support/errors.h"
#include "support/format.h"

namespace {

void write_usage() {
    console_out(
        "Usage: mpirun [-np R] orven-mpi [OPTIONS] DATA_FILE OUTPUT_FILE\n"
        "       mpirun [-np R] orven-mpi --shards FILE,FILE,... [OPTIONS] OUTPUT_FILE\n"
        "       orven-mpi --help | -h | --version\n"
        "\n"
        "Fits the binned model of orven --knot-bins B with the data spread over the ranks of an MPI\n"
        "job: each rank reads its part of the data file (whole subjects), or whole shard files of\n"
        "its share, and the ranks combine their sums; rank 0 writes the console and the files. The\n"
        "model is that of orven --knot-bins B on the same data for any number of ranks and threads:\n"
        "one rank writes its files byte for byte, more ranks the same terms and knots with the\n"
        "numbers to rounding (their sums added rank by rank).\n"
        "\n"
        "Every answer comes from the options; there are no questions. Required:\n"
        "  --max-terms N          maximal number of terms, the constant included (1 or more)\n"
        "  --max-interactions N   maximal number of factors in one term (1 or more)\n"
        "  --columns N            number of columns of the data file(s) (3 or more)\n"
        "  --covariance DDD       three digits 0 or 1 switching const1, const2, const3 (e.g. 101);\n"
        "                         ignored when every subject has one observation\n"
        "  --force LIST           predictors forced into the model, e.g. 3,5, or none\n"
        "  --knot-bins B          at most B - 1 knots per predictor, at quantiles (2 to 65536)\n"
        "Optional:\n"
        "  --shards LIST          the data in several files, separated by commas, each subject in\n"
        "                         one file, the files in subject order; rank r of R reads the\n"
        "                         files f of the F with floor(f R / F) = r\n"
        "  --threads N            worker threads per rank, 1 to 64 (instead of ORVEN_THREADS); by\n"
        "                         default the machine's processors shared by its ranks\n"
        "  --search-memory MB     as for orven (the results are the same)\n"
        "A missing or bad option ends every rank with one line on standard error from rank 0 and\n"
        "status 255 before any data are read. Resampling (--cv-folds, --bootstrap) is orven's.\n"
        "\n"
        "Results: as orven writes them (the output file appended to; STEM.res, STEM.uve, STEM.s and\n"
        "STEM.model in the current directory), each written under NAME.orven-mpi.tmp and renamed\n"
        "when the run is complete.\n");
}

// The first answer the command line lacks, in the order of the console program's questions.
void require_every_answer(const CommandLine& line) {
    // The order of this table decides which missing option is reported, as only the first is
    // named. A knot-bins value of 0 counts as missing, because only the binned fit is offered
    // here.
    const struct {
        bool given;
        const char* option;
    } answers[] = {
        {line.max_terms.has_value(), "--max-terms N"},
        {line.max_interactions.has_value(), "--max-interactions N"},
        {line.columns.has_value(), "--columns N"},
        {line.covariance.has_value(), "--covariance DDD"},
        {line.forced_predictors.has_value(), "--force LIST"},
        {line.knot_bins.has_value() && *line.knot_bins > 0, "--knot-bins B (from 2 to 65536)"},
    };
    // Resampling options are refused before missing answers are looked for. The message names one
    // option, in the order tested: --cv-folds together with --seed is reported as --cv-folds.
    if (line.cv_folds || line.cv_rule || line.bootstrap || line.seed)
        raise_stderr(std::string(line.cv_folds ? "--cv-folds" : line.cv_rule ? "--cv-rule" : line.bootstrap ? "--bootstrap" : "--seed") +
                     " is not available in orven-mpi: resampling is orven's");
    for (const auto& answer : answers)
        if (!answer.given)
            raise_stderr(std::string("orven-mpi needs ") + answer.option + ": every answer comes from the options");
    // With --shards the data names come from the option, so the output file is the only name left;
    // otherwise the data file precedes it.
    const std::size_t names = line.shards ? 1 : 2;
    if (line.names.size() < names)
        raise_stderr(line.shards ? "orven-mpi needs the output file name after the options"
                                 : "orven-mpi needs the data file and the output file names");
    if (line.names.size() > names)
        raise_stderr("orven-mpi takes " + std::string(line.shards ? "one name (the output file) with --shards"
                                                                  : "two names (the data file, the output file)") +
                     ", not " + fmt_int(static_cast<long long>(line.names.size())));
}

// The console program's reports, each part's observer: part 0 appends the grown model, the
// backward-step report, the standard errors and the TeX model, and every part sends its rows of
// the residual file.
class DistributedReports : public FitObserver {
public:
    // Holds a reference to files, which must outlive this observer; run_orven_mpi declares the
    // files first for that reason.
    DistributedReports(ResultFiles& files, bool writer) : files_(files), writer_(writer) {}
    // append_output is called on every part without testing writer_, which guards only the console
    // line.
    void forward_step_completed(int, const std::vector<BasisTerm>& terms, int term_count) override {
        files_.append_output(basis_listing_text(term_count, terms));
        if (writer_) console_out("..............backward step began ...............\n");
    }
    void model_chosen(int, const BackwardResult& result) override { files_.append_output(backward_report_text(result)); }
    // The residuals go first and then the two texts, on every part in the same order. The
    // residuals are those of this part's subjects, so a part that skipped the call would leave its
    // rows out.
    void backward_step_completed(int, const std::vector<BasisTerm>& terms, const BackwardResult& result,
                                 const SubjectVectors& residuals) override {
        files_.write_residuals(residuals);
        files_.append_output(standard_errors_text(result));
        files_.append_output(tex_model_text(result.best_size, result.best_terms, result.coefficients, terms));
    }

private:
    ResultFiles& files_;
    bool writer_;
};

// The worker threads of a part: asked (--threads, ORVEN_THREADS), or the machine's processors
// shared among its parts, fewer when the part's estimated memory would exceed its share of
// half of the machine's.
int part_worker_threads(const PartData& part, const FitOptions& options, int asked, int parts_on_machine) {
    // A number that was asked for is taken as it is, without the limits on processors and memory
    // below.
    if (asked > 0) return asked;
    // Guards the divisions below against a count of zero.
    const int sharing = std::max(1, parts_on_machine);
    // hardware_concurrency may return 0 when the number is unknown; the clamp then gives 1 thread.
    // With 16 processors and 4 parts each part gets 4; with 2 processors and 4 parts the division
    // gives 0 and the clamp again 1.
    const unsigned processors = std::thread::hardware_concurrency();
    int threads = std::clamp(static_cast<int>(processors) / sharing, 1, 64);
    // Half of the available memory, split evenly: 64 GB shared by 4 parts leaves each a budget of
    // 8 GB.
    const double budget = 0.5 * memory_available_bytes() / sharing;
    // Drops one thread at a time until the estimate fits. It stops at one thread even if that is
    // over the budget; check_fit_memory later judges the fit against the part's full share, not
    // half of it.
    while (threads > 1 &&
           estimate_fit_bytes(part.data, options.max_terms, threads, options.search_memory_bytes, options.knot_bins) > budget)
        --threads;
    return threads;
}

// Runs check on every part and agrees on its failure.
template <class Check>
void checked_on_every_part(Collective& parts, const Check& check) {
    // The error is kept rather than left to propagate, because this part must still reach
    // agree_on_error, where the others are waiting. Only OrvenError is held back; anything else,
    // such as a shortage of memory, passes straight through to main, which ends the job by
    // parts.fail.
    std::optional<OrvenError> failure;
    try {
        check();
    } catch (const OrvenError& error) {
        failure = error;
    }
    // A null pointer reports that this part had no failure, so the call is made on success as
    // well.
    agree_on_error(parts, failure ? &*failure : nullptr);
}

}  // namespace

// Every part must make the same calls on parts in the same order. Branches on writer therefore
// contain console output and file work but no call on parts; keep it so when adding steps.
int run_orven_mpi(int argc, char** argv, Collective& parts, int parts_on_machine) {
    const bool writer = parts.part_index() == 0;
    // The command line is the same on every part, and so is its verdict.
    const CommandLine line = parse_command_line(argc, argv, CommandLineProgram::distributed);
    // Comes before require_every_answer, so that --help works without the required options.
    if (line.help || line.version) {
        if (writer && line.help) write_usage();
        if (writer && line.version) console_out("orven-mpi " ORVEN_VERSION "\n");
        return 0;
    }
    // The optionals dereferenced further down (max_terms, columns, covariance and the others) rely
    // on this check having passed.
    require_every_answer(line);
    // Zero or less means that nobody asked for a number, which leaves the choice to
    // part_worker_threads.
    const int asked_threads = line.threads ? *line.threads : worker_thread_count();
    if (writer) write_banner();

    // With --shards names[0] is the output file, so it must not be taken as data.
    const std::vector<std::string> data_names = line.shards ? *line.shards : std::vector<std::string>{line.names[0]};
    std::string data_name;  // as the model file records it
    // Shards a.dat and b.dat are recorded as "a.dat,b.dat"; a single file keeps its plain name.
    for (const std::string& name : data_names) data_name += (data_name.empty() ? "" : ",") + name;
    const std::string& output_name = line.names.back();
    // Every part opens its data; part 0 alone checks the files it will write.
    checked_on_every_part(parts, [&] {
        for (const std::string& name : data_names) check_data_file(name);
        if (writer) {
            check_output_name(output_name);
            for (const std::string& name : data_names) check_run_files(name, output_name);
        }
    });

    FitOptions options;
    options.max_terms = *line.max_terms;
    options.max_interactions = *line.max_interactions;
    const int column_count = *line.columns;
    const int reading = reading_threads(asked_threads);
    PartData part = line.shards ? read_part_of_shards(data_names, column_count, parts, reading)
                                : read_part_of_file(data_names[0], column_count, parts, reading);
    if (writer) {
        // column_count_warning takes a DataSet, so the first line's values are wrapped in one that
        // holds nothing else.
        DataSet first_line;
        first_line.first_line_values = part.first_line_values;
        const std::string columns_warning = column_count_warning(data_names[0], first_line, column_count);
        if (!columns_warning.empty()) console_err(columns_warning + "\n");
        const std::string returning_warning = returning_identifiers_warning(part.returning);
        if (!returning_warning.empty()) console_err(returning_warning + "\n");
    }

    // When every subject has a single observation the digits given are ignored and the options
    // keep their default covariance terms.
    if (!part.every_subject_single) options.covariance = *line.covariance;
    // Run on all parts because an unsuitable time may lie in the rows of just one.
    checked_on_every_part(parts, [&] {
        check_times_for_sqrt_term(part.data, options.covariance, static_cast<int>(part.rows_before));
    });
    // A single subject among all the parts is on one part, which words the warning.
    if (part.subject_count == 1) {
        const std::string mine = single_subject_warning(part.data, options.covariance);
        for (const std::string& warning : parts.gather_all(mine))
            if (writer && !warning.empty()) console_err(warning + "\n");
    }
    // The knot bins and the search memory must be set before part_worker_threads is called, since
    // its memory estimate reads both.
    options.knot_bins = *line.knot_bins;
    // Converted to double before multiplying, so large values cannot overflow an int: 512 MB
    // becomes 536870912 bytes.
    if (line.search_memory_mb) options.search_memory_bytes = static_cast<double>(*line.search_memory_mb) * 1024.0 * 1024.0;
    options.worker_threads = part_worker_threads(part, options, asked_threads, parts_on_machine);
    // Records where the thread count came from, for the memory check's use; it stays empty when
    // the number was worked out here.
    std::string threads_asked;
    if (line.threads)
        threads_asked = "--threads " + fmt_int(*line.threads);
    else if (asked_threads > 0)
        threads_asked = "ORVEN_THREADS=" + fmt_int(asked_threads);
    options.forced_predictors = *line.forced_predictors;
    // Each part's memory is its own: a part that cannot have it stops every part.
    checked_on_every_part(parts, [&] {
        check_fit_memory(part.data, options, memory_available_bytes() / std::max(1, parts_on_machine), threads_asked);
        check_fit_options(part.data, options);
    });

    ResultFiles files(output_name, part, parts);
    ConsoleSink console;
    DiscardSink quiet;
    // Both sinks exist on every part and the reference binds to one of them. The cast gives the
    // two branches a common type.
    ProgressSink& progress = writer ? static_cast<ProgressSink&>(console) : quiet;
    DistributedReports reports(files, writer);
    ResampledFit fitted;
    // The observer's reports are made from inside this call. The result is assigned to fitted,
    // which outlives the lambda.
    checked_on_every_part(parts, [&] { fitted = fit_part(part, options, parts, progress, &reports); });
    const FitResult& result = fitted.fit;
    const IterationResult& last = result.iterations.back();
    // Called on every part, outside the writer's branch, because each holds only its own subjects'
    // residuals.
    files.write_decomposed_residuals(result.covariance, last.random_intercept_predictions, last.random_slope_predictions,
                                     last.error_residuals, result.response, last.residuals, progress);
    if (writer) {
        // The model of all the data: the counts and the time range are the parts' together.
        Model model = model_from_resampled_fit(part.data, data_name, options, fitted);
        // part.data covers only part 0's rows, so the counts, the time range and the returning
        // identifiers taken from it are replaced by those of all the data before the file is
        // written.
        model.data.total_obs = static_cast<int>(part.total_obs);
        model.data.subject_count = part.subject_count;
        model.data.time_min = part.time_min;
        model.data.time_max = part.time_max;
        model.data.returning = part.returning;
        files.write_model(model_file_name(output_name), model_file_text(model));
    }
    // Comes last: any error raised above skips it, so results are put in place only after a
    // complete run.
    files.commit();
    return 0;
}

// The error is the same on every part, so one part writes it and all return 255. Other exceptions
// are not caught here and reach main.
int orven_mpi_main(int argc, char** argv, Collective& parts, int parts_on_machine) {
    try {
        return run_orven_mpi(argc, argv, parts, parts_on_machine);
    } catch (const OrvenError& error) {
        if (parts.part_index() == 0) write_error(error);
        return 255;
    }
}
