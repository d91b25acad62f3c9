#include "reports/reports.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "reports/model_text.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/workers.h"

namespace {

// The longest suffix a derived name gets.
constexpr std::size_t longest_suffix = 4;  // ".res", ".uve"

void refuse_long_name(const std::string& name) {
    raise_stderr("file name too long (at most " + fmt_int(max_file_name_length) + " characters): " + name);
}

std::string stem_of(const std::string& output_name) {
    const std::size_t separator = output_name.find_last_of("/\\");
    const std::string last_part = separator == std::string::npos ? output_name : output_name.substr(separator + 1);
    return last_part.substr(0, last_part.find('.'));
}

// Writes text and, when it ends a line, flushes the file at once.
void put(std::ofstream& file, const std::string& text) {
    file << text;
    if (!text.empty() && text.back() == '\n') file.flush();
}

// The output file is only ever appended to: an existing file keeps its contents.
void open_for_append(std::ofstream& file, const std::string& output_name) {
    check_output_name(output_name);
    file.open(output_name, std::ios::out | std::ios::app);
    if (!file.is_open()) raise_stderr("cannot open " + output_name);
}

// Derived files are created or replaced.
void open_derived(std::ofstream& file, const std::string& name) {
    file.open(name, std::ios::out | std::ios::trunc);
    if (!file.is_open()) raise_stderr("cannot open file: " + name);
}

// Text for a file that is written whole and read only once it is complete (the residuals and
// the decomposed residuals): gathered in pieces of about a megabyte, each handed to the file in
// one write.
class ChunkedText {
public:
    explicit ChunkedText(std::ofstream& file) : file_(file) { text_.reserve(chunk_size + 256); }
    ~ChunkedText() { hand_over(); }
    void append(const std::string& piece) {
        text_ += piece;
        if (text_.size() >= chunk_size) hand_over();
    }
    void append(char c) { text_ += c; }

private:
    static constexpr std::size_t chunk_size = std::size_t{1} << 20;
    void hand_over() {
        file_ << text_;
        text_.clear();
    }
    std::ofstream& file_;
    std::string text_;
};

// Subjects per piece of text formatted on one worker, and pieces held at once per worker.
constexpr int subjects_per_piece = 2048;
constexpr int pieces_per_worker_round = 4;

// The text of subjects 1..subject_count, formed piece by piece (subjects first..last by
// piece(first, last, out), which appends their text to out) and handed to text in subject
// order. With several workers the pieces are claimed in order and formed side by side; the
// worker that completes the lowest piece not yet handed over hands over it and every completed
// one after it, while the others go on forming, and a piece is begun only within a round
// (pieces_per_worker_round per worker) of the lowest not handed over, so that at most a round's
// text is held at once. The same bytes for any number of workers.
void append_subject_pieces(ChunkedText& text, int subject_count, int workers,
                           const std::function<void(int first, int last, std::string& out)>& piece) {
    const int pieces = (subject_count + subjects_per_piece - 1) / subjects_per_piece;
    if (workers <= 1 || pieces <= 1) {
        std::string out;
        for (int k = 0; k < pieces; ++k) {
            const int first = k * subjects_per_piece + 1;
            piece(first, std::min(subject_count, first + subjects_per_piece - 1), out);
            text.append(out);
            out.clear();
        }
        return;
    }
    const int round = workers * pieces_per_worker_round;
    std::vector<std::string> outs(static_cast<std::size_t>(round));
    std::vector<char> completed(static_cast<std::size_t>(round), 0);
    std::mutex lock;  // the fields below, outs' hand-over and text
    std::condition_variable room;
    int handed_over = 0;  // pieces 0..handed_over - 1 are in text
    bool failed = false;  // a piece could not be formed: nothing more is handed over
    run_tasks(workers, pieces, [&](int k) {
        const std::size_t slot = static_cast<std::size_t>(k % round);
        {
            std::unique_lock<std::mutex> hold(lock);
            room.wait(hold, [&] { return failed || k < handed_over + round; });
            if (failed) return;
        }
        std::string& out = outs[slot];
        try {
            out.clear();
            const int first = k * subjects_per_piece + 1;
            piece(first, std::min(subject_count, first + subjects_per_piece - 1), out);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(lock);
            failed = true;
            room.notify_all();
            throw;
        }
        std::unique_lock<std::mutex> hold(lock);
        completed[slot] = 1;
        if (k != handed_over || failed) return;
        try {
            while (handed_over < pieces && completed[static_cast<std::size_t>(handed_over % round)]) {
                const std::size_t next = static_cast<std::size_t>(handed_over % round);
                text.append(outs[next]);
                completed[next] = 0;
                ++handed_over;
            }
        } catch (...) {
            failed = true;
            room.notify_all();
            throw;
        }
        room.notify_all();
    });
}

// One block of per-subject values: a blank after each, a line end after every fifth and at the end.
void put_subject_block(ChunkedText& text, const double* values, int subject_count, int workers) {
    append_subject_pieces(text, subject_count, workers, [values](int first, int last, std::string& out) {
        append_subject_values(values, first, last, 0, out);
    });
    text.append('\n');
}

}  // namespace

void check_output_name(const std::string& output_name) {
    const std::size_t limit = static_cast<std::size_t>(max_file_name_length);
    if (output_name.size() > limit) refuse_long_name(output_name);
    const std::string stem = stem_of(output_name);
    if (stem.size() + longest_suffix > limit) refuse_long_name(stem + ".res");
}

std::string file_stem(const std::string& output_name) {
    check_output_name(output_name);
    return stem_of(output_name);
}

std::string derived_file_name(const std::string& output_name, const std::string& suffix) {
    const std::string name = file_stem(output_name) + suffix;
    if (name.size() > static_cast<std::size_t>(max_file_name_length)) refuse_long_name(name);
    return name;
}

std::string basis_listing_text(int term_count, const std::vector<BasisTerm>& terms) {
    std::string text;
    for (int i = 1; i <= term_count; ++i) {
        text += fmt_int(i) + ": ";
        for (const TermFactor& factor : term_factors(terms[static_cast<std::size_t>(i)])) {
            // The variable number is a whole real of the record, in the general notation.
            text += fmt_g(factor.variable) + " ";
            if (factor.kind == FactorKind::truncated) text += fmt_g(factor.knot) + "; ";
        }
        text += "\n";
    }
    return text;
}

std::string backward_report_text(const BackwardResult& result) {
    std::string text = "initial RSS " + fmt_g(result.initial_rss) + " best RSS " + fmt_g(result.best_rss) + "\n";
    for (int j = 1; j <= result.best_size; ++j) text += fmt_int(result.best_terms[j]) + " ";
    text += "\nbeta's ";
    for (int j = 1; j <= result.best_size; ++j) text += fmt_g(result.coefficients[j]) + " ";
    return text + "\n";
}

std::string standard_errors_text(const BackwardResult& result) {
    std::string text = "SE: ";
    for (int j = 1; j <= result.best_size; ++j) text += fmt_g(result.standard_errors[j]) + " ";
    return text + "\n";
}

std::string tex_model_text(int m_best, const OneBasedIntVector& best_terms, const OneBasedVector& coefficients,
                           const std::vector<BasisTerm>& terms) {
    std::string text = "Final model in TeX format:\n";
    std::vector<double> betas;
    std::vector<std::vector<TermFactor>> factors;
    int predictor_count = 0;
    for (int j = 1; j <= m_best; ++j) {
        betas.push_back(coefficients[j]);
        // The first term is the constant: its record is not read.
        factors.push_back(j == 1 ? std::vector<TermFactor>{} : term_factors(terms[static_cast<std::size_t>(best_terms[j])]));
        for (const TermFactor& factor : factors.back()) predictor_count = std::max(predictor_count, factor.variable);
    }
    for (const std::string& line : tex_model_lines(betas, factors, tex_variables(predictor_count))) text += line + "\n";
    return text;
}

void append_observation_counts(const SubjectIndex& subjects, int first, int last, std::string& out) {
    for (int i = first; i <= last; ++i) {
        out += fmt_int(subjects.obs_count[i]);
        out += ' ';
    }
}

void append_residual_rows(const double* time_column, const SubjectVectors& subject_residuals, int first, int last,
                          std::string& out) {
    for (int i = first; i <= last; ++i) {
        const int before = subject_residuals.first_row(i) - 1;
        for (int j = 1; j <= subject_residuals.count(i); ++j) {
            out += fmt_g(time_column[before + j]);
            out += ' ';
            out += fmt_g(subject_residuals[i][j]);
            out += '\n';
        }
    }
}

void append_subject_values(const double* values, int first, int last, int number_offset, std::string& out) {
    for (int i = first; i <= last; ++i) {
        out += fmt_g(values[i]);
        out += ' ';
        if ((i + number_offset) % 5 == 0) out += '\n';
    }
}

void append_decomposed_rows(const SubjectVectors& error_residuals, const SubjectVectors& response,
                            const SubjectVectors& subject_residuals, int first, int last, int number_offset,
                            std::string& out) {
    for (int i = first; i <= last; ++i) {
        for (int j = 1; j <= response.count(i); ++j) {
            out += fmt_g(response[i][j] - subject_residuals[i][j]);
            out += ' ';
            out += fmt_g(error_residuals[i][j]);
            out += ' ';
            if ((i + number_offset) % 3 == 0) out += '\n';
        }
    }
}

std::string plotting_script_text(const std::string& values_name, int subject_count, const CovarianceTermFlags& flags) {
    const int S = subject_count;
    std::string script = "all1 <- scan(\"" + values_name + "\")\n";
    int a = 1;
    const auto block = [&](const char* name, bool on) {
        if (!on) return;
        script += std::string(name) + " <- all1[" + fmt_int(a) + ":" + fmt_int(a + S - 1) + "]\n";
        script += std::string("plot(") + name + ")\n";
        script += std::string("hist(") + name + ")\n";
        a += S;
    };
    block("ui1", flags.use_const1 != 0);
    block("vi1", flags.use_const2 != 0);
    block("vi2", flags.use_const3 != 0);
    const int K = a - 1;
    if (K > 0)
        script += "ye <- matrix(all1[-c(1:" + fmt_int(K) + ")], ncol=2," + " byrow=T)\n";
    else
        script += "ye <- matrix(all1, ncol=2, byrow=T)\n";
    script += "plot(ye)\n";
    script += "hist(ye[,2])\n";
    return script;
}

void write_basis_listing(int term_count, const std::string& output_name, const std::vector<BasisTerm>& terms) {
    std::ofstream file;
    open_for_append(file, output_name);
    put(file, basis_listing_text(term_count, terms));
}

void write_backward_report(const std::string& output_name, const BackwardResult& result) {
    check_output_name(output_name);
    std::ofstream file(output_name, std::ios::out | std::ios::app);
    if (!file.is_open()) raise_stderr("cannot open output file " + output_name);
    put(file, backward_report_text(result));
}

void write_standard_errors(const std::string& output_name, const BackwardResult& result) {
    std::ofstream file;
    open_for_append(file, output_name);
    put(file, standard_errors_text(result));
}

void write_residual_file(const std::string& output_name, const double* time_column, const SubjectIndex& subjects,
                         const SubjectVectors& subject_residuals, int workers) {
    const std::string name = derived_file_name(output_name, ".res");
    std::ofstream file;
    open_derived(file, name);
    ChunkedText text(file);
    const int S = subjects.subject_count;
    append_subject_pieces(text, S, workers, [&subjects](int first, int last, std::string& out) {
        append_observation_counts(subjects, first, last, out);
    });
    text.append('\n');
    append_subject_pieces(text, S, workers, [&](int first, int last, std::string& out) {
        append_residual_rows(time_column, subject_residuals, first, last, out);
    });
}

void write_tex_model(int m_best, const std::string& output_name, const OneBasedIntVector& best_terms,
                     const OneBasedVector& coefficients, const std::vector<BasisTerm>& terms) {
    std::ofstream file;
    open_for_append(file, output_name);
    put(file, tex_model_text(m_best, best_terms, coefficients, terms));
}

void write_decomposed_residuals(const std::string& output_name, const SubjectIndex& subjects,
                                const CovarianceTermFlags& flags, const OneBasedVector& random_intercept_predictions,
                                const OneBasedMatrix& random_slope_predictions, const SubjectVectors& error_residuals,
                                const SubjectVectors& response, const SubjectVectors& subject_residuals,
                                ProgressSink& progress, int workers) {
    // Both names are checked before anything is written.
    const std::string values_name = derived_file_name(output_name, ".uve");
    const std::string script_name = derived_file_name(output_name, ".s");
    progress.write("output decomposited residuals to " + values_name + " and " + "Splus code to " + script_name + "\n");

    const int S = subjects.subject_count;
    {
        std::ofstream file;
        open_derived(file, values_name);
        ChunkedText text(file);
        if (flags.use_const1) put_subject_block(text, random_intercept_predictions.data(), S, workers);
        if (flags.use_const2) put_subject_block(text, random_slope_predictions[1], S, workers);
        if (flags.use_const3) put_subject_block(text, random_slope_predictions[2], S, workers);
        append_subject_pieces(text, S, workers, [&](int first, int last, std::string& out) {
            append_decomposed_rows(error_residuals, response, subject_residuals, first, last, 0, out);
        });
        text.append('\n');
    }

    std::ofstream script;
    open_derived(script, script_name);
    put(script, plotting_script_text(values_name, S, flags));
}
