#include "support/console.h"
#include "support/format.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <vector>

namespace {
std::ostream* out_stream = &std::cout;
std::ostream* err_stream = &std::cerr;
std::istream* in_stream = &std::cin;
bool out_at_line_start = true;  // false after a prompt, so an error line starts its own line

void write_to(std::ostream& stream, std::string_view text) {
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (text.find('\n') != std::string_view::npos) stream.flush();
}
}  // namespace

void console_out(std::string_view text) {
    if (text.empty()) return;
    write_to(*out_stream, text);
    out_at_line_start = text.back() == '\n';
}

void console_err(std::string_view text) { write_to(*err_stream, text); }

namespace {

// A line of an error with its control characters shown as escapes (\n, \t, \r, \f, \v, other
// bytes below 0x20 and 0x7f as \xNN), so that every error stays one line however its echoed
// input was made.
std::string escaped_line(const std::string& text) { return escape_control_characters(text, EscapeStyle::c); }

}  // namespace

void write_error(const OrvenError& error) {
    // The lines before the last continue whatever stands on the console (a progress line that
    // the failure interrupts); the last one starts a line of its own.
    const std::vector<ErrorLine>& lines = error.lines();
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const ErrorLine& line = lines[k];
        if (k + 1 == lines.size() && !out_at_line_start) console_out("\n");
        if (line.stream == Stream::out)
            console_out(escaped_line(line.text) + "\n");
        else
            write_to(*err_stream, escaped_line(line.text) + "\n");
    }
    out_stream->flush();
    err_stream->flush();
    std::fflush(nullptr);
}

std::string read_word(std::string_view what) {
    // A prompt has no line end, so write_to has not flushed it; it must show before the read
    // blocks.
    out_stream->flush();
    std::string word;
    if (!(*in_stream >> word)) raise_error("standard input ended before " + std::string(what) + " was given");
    return word;
}

int parse_int(const std::string& word, std::string_view what) {
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(word.c_str(), &end, 10);
    // No digits leaves end at the start; "12x" leaves it at the x.
    if (end == word.c_str() || *end != '\0') raise_error("not a whole number for " + std::string(what) + ": " + word);
    // 3000000000 fits a long long without ERANGE, so the int bounds must catch it before the cast.
    if (errno == ERANGE || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        raise_error("number out of range for " + std::string(what) + ": " + word);
    return static_cast<int>(value);
}

int read_int(std::string_view what) { return parse_int(read_word(what), what); }

void set_console_streams(std::ostream* out, std::ostream* err, std::istream* in) {
    if (out) out_stream = out;
    if (err) err_stream = err;
    if (in) in_stream = in;
}
