/*
 * Sends text through replaceable stream pointers and ends the process on fatal errors. Ordinary
 * output goes to the calling thread's capture sink if one is set, otherwise to the stream, and
 * only the stream path updates the open-line flag. Both fatal routes drop the capture, close an
 * open line, write their message and leave through fatal_exit.
 */
#include "driver/console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace {
std::ostream* out_stream = &std::cout;
std::ostream* err_stream = &std::cerr;
std::istream* in_stream = &std::cin;
FatalHook fatal_hook = nullptr;
bool out_at_line_start = true;  // false after a prompt, so a fatal message starts its own line
thread_local std::string* capture_sink = nullptr;

void write_to(std::ostream& stream, std::string_view text) {
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (text.find('\n') != std::string_view::npos) stream.flush();
}

void flush_all() {
    out_stream->flush();
    err_stream->flush();
    std::fflush(nullptr);
}
}  // namespace

std::string fmt_g(double x) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6g", x);
    return buffer;
}

std::string fmt_int(long long n) { return std::to_string(n); }

void console_out(std::string_view text) {
    if (text.empty()) return;
    if (capture_sink) {
        capture_sink->append(text);
        return;
    }
    write_to(*out_stream, text);
    out_at_line_start = text.back() == '\n';
}

namespace {
void end_open_line() {
    if (!out_at_line_start) console_out("\n");
}
}  // namespace
void console_err(std::string_view text) { write_to(*err_stream, text); }

void fatal_exit() {
    flush_all();
    if (fatal_hook) fatal_hook();
    std::exit(255);
}

void set_fatal_hook(FatalHook hook) { fatal_hook = hook; }

void fatal(std::string_view line) {
    // Cleared first, because end_open_line writes through console_out and its line end would
    // otherwise land in the sink.
    capture_sink = nullptr;
    end_open_line();
    console_out(std::string(line) + "\n");
    fatal_exit();
}

void fatal_stderr(std::string_view line) {
    capture_sink = nullptr;
    end_open_line();
    write_to(*err_stream, std::string(line) + "\n");
    fatal_exit();
}

std::string read_word(std::string_view what) {
    // A prompt without a line end is left unflushed by write_to, so it is pushed out before the
    // read can block.
    out_stream->flush();
    std::string word;
    if (!(*in_stream >> word)) fatal("standard input ended before " + std::string(what) + " was given");
    return word;
}

int read_int(std::string_view what) {
    const std::string word = read_word(what);
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(word.c_str(), &end, 10);
    // 12x stops at the x and is refused here; 3000000000 passes, fits long long and fails the int
    // limits below.
    if (end == word.c_str() || *end != '\0') fatal("not a whole number for " + std::string(what) + ": " + word);
    if (errno == ERANGE || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        fatal("number out of range for " + std::string(what) + ": " + word);
    return static_cast<int>(value);
}

void set_console_capture(std::string* sink) { capture_sink = sink; }

void set_console_streams(std::ostream* out, std::ostream* err, std::istream* in) {
    if (out) out_stream = out;
    if (err) err_stream = err;
    if (in) in_stream = in;
}
