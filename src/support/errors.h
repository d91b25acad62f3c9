// Error values: a condition that ends a fit leaves the core as an OrvenError carrying the exact
// lines the user is to see, each with the stream it belongs to. The core never ends the process;
// only a client decides what to print and how to end.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

enum class Stream { out, err };

struct ErrorLine {
    Stream stream = Stream::out;
    std::string text;  // without its line end
};

class OrvenError : public std::exception {
public:
    OrvenError(Stream stream, std::string line) { lines_.push_back(ErrorLine{stream, std::move(line)}); }
    explicit OrvenError(std::vector<ErrorLine> lines) : lines_(std::move(lines)) {
        if (lines_.empty()) lines_.push_back(ErrorLine{Stream::out, "error"});
    }

    // Every line in the order written; the last one says what went wrong.
    const std::vector<ErrorLine>& lines() const { return lines_; }
    const char* what() const noexcept override { return lines_.back().text.c_str(); }
    // All lines joined by line ends (for clients that show one message).
    std::string message() const {
        std::string text;
        for (const ErrorLine& line : lines_) {
            if (!text.empty()) text += '\n';
            text += line.text;
        }
        return text;
    }

private:
    std::vector<ErrorLine> lines_;
};

// Shorthands for the common one-line errors.
[[noreturn]] inline void raise_error(std::string line) { throw OrvenError(Stream::out, std::move(line)); }
[[noreturn]] inline void raise_stderr(std::string line) { throw OrvenError(Stream::err, std::move(line)); }

// The error of a run the machine could not give the memory it asked for.
inline OrvenError memory_shortage_error() {
    return OrvenError(Stream::out,
                      "not enough memory for this run (the data file, the maximal number of terms and the number of "
                      "threads, from --threads or ORVEN_THREADS, decide how much is needed)");
}
