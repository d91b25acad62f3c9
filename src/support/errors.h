// Diagnostics and error values. Everything the core has to tell beyond its results is a
// Diagnostic: a severity, a code naming its kind, and its exact text. A condition that ends a fit
// leaves the core as an OrvenError carrying its diagnostics. Clients decide by the severity and
// the code, never by the text: the console program chooses the stream, the R package warning(),
// message() or stop(). The core never ends the process.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

enum class Severity { progress, warning, error };

// What a diagnostic is about.
enum class DiagnosticCode {
    progress,               // a progress line
    svd_not_converged,      // svdcmp met its sweep limit
    minimiser_iterations,   // POWELL or BRENT met its iteration limit
    nearly_singular,        // invMat or sqrtMat met a nearly singular matrix (and its delta)
    data_warning,           // the data are read, with a caveat
    failed,                 // the run cannot go on (the method, the data, the answers)
    refused,                // a file that cannot be opened, read or written, a command line or a model
                            // file that cannot be taken, "must be positive", "no such iter"
};

struct Diagnostic {
    Severity severity = Severity::error;
    DiagnosticCode code = DiagnosticCode::failed;
    std::string text;  // without its line end
};

// The console's two streams. The console program writes a refused error's lines to standard
// error and every other line to standard output.
enum class Stream { out, err };

inline Stream console_stream(const Diagnostic& d) { return d.code == DiagnosticCode::refused ? Stream::err : Stream::out; }

// An error line as the console writes it.
struct ErrorLine {
    Stream stream = Stream::out;
    std::string text;  // without its line end
};

class OrvenError : public std::exception {
public:
    explicit OrvenError(Diagnostic d) { add(std::move(d)); }
    explicit OrvenError(std::vector<Diagnostic> ds) {
        for (Diagnostic& d : ds) add(std::move(d));
        if (diagnostics_.empty()) add(Diagnostic{Severity::error, DiagnosticCode::failed, "error"});
    }
    // The console's view: a line on standard error is a refusal, one on standard output a failure.
    OrvenError(Stream stream, std::string line) : OrvenError(error_of(ErrorLine{stream, std::move(line)})) {}
    explicit OrvenError(const std::vector<ErrorLine>& lines) {
        for (const ErrorLine& line : lines) add(error_of(line));
        if (diagnostics_.empty()) add(Diagnostic{Severity::error, DiagnosticCode::failed, "error"});
    }

    // Every diagnostic in the order written; the last one says what went wrong.
    const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
    // The same with the stream the console writes each one to.
    const std::vector<ErrorLine>& lines() const { return lines_; }
    const char* what() const noexcept override { return diagnostics_.back().text.c_str(); }
    // All texts joined by line ends (for clients that show one message).
    std::string message() const {
        std::string text;
        for (const Diagnostic& d : diagnostics_) {
            if (!text.empty()) text += '\n';
            text += d.text;
        }
        return text;
    }

private:
    static Diagnostic error_of(ErrorLine line) {
        return Diagnostic{Severity::error, line.stream == Stream::err ? DiagnosticCode::refused : DiagnosticCode::failed,
                          std::move(line.text)};
    }
    void add(Diagnostic d) {
        lines_.push_back(ErrorLine{console_stream(d), d.text});
        diagnostics_.push_back(std::move(d));
    }
    std::vector<Diagnostic> diagnostics_;
    std::vector<ErrorLine> lines_;
};

// Shorthands for the common one-line errors: a failure of the run, and a refusal (of a file, a
// command line or a model file).
[[noreturn]] inline void raise_error(std::string line) {
    throw OrvenError(Diagnostic{Severity::error, DiagnosticCode::failed, std::move(line)});
}
[[noreturn]] inline void raise_stderr(std::string line) {
    throw OrvenError(Diagnostic{Severity::error, DiagnosticCode::refused, std::move(line)});
}

// The error of a run the machine could not give the memory it asked for (a failure of the run).
inline OrvenError memory_shortage_error() {
    return OrvenError(Diagnostic{Severity::error, DiagnosticCode::failed,
                                 "not enough memory for this run (the data file, the maximal number of terms and the "
                                 "number of threads, from --threads or ORVEN_THREADS, decide how much is needed)"});
}
