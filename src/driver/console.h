// The console layer: every line the program writes, every answer it reads, every number it
// formats and every fatal exit pass through here. Output is flushed at each line end; a prompt
// is written without one. Tests redirect the three streams with set_console_streams.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

// Real numbers in the %.6g conversion: six significant digits, trailing zeros dropped.
std::string fmt_g(double x);
// Integers in plain decimal.
std::string fmt_int(long long n);

// Standard output and standard error. Text containing a line end is flushed at once.
void console_out(std::string_view text);
void console_err(std::string_view text);

// Ends the process with exit status 255 (the -1 of the conventions) after flushing everything.
[[noreturn]] void fatal_exit();
// Writes one line (a line end is appended) to standard output, or standard error, then exits.
[[noreturn]] void fatal(std::string_view line);
[[noreturn]] void fatal_stderr(std::string_view line);

// Answers typed or piped on standard input: one whitespace-delimited word. `what` names the
// answer in the error line, for example "the maximal number of terms". End of input, or a word
// that is not a whole number within int range, is a fatal error naming it.
std::string read_word(std::string_view what);
int read_int(std::string_view what);

// An in-process harness (the fuzz target) may install a hook that fatal_exit calls instead of
// ending the process; the hook must not return (it unwinds back to the harness).
using FatalHook = void (*)();
void set_fatal_hook(FatalHook hook);

// Redirect the streams (tests); null keeps the current one.
void set_console_streams(std::ostream* out, std::ostream* err, std::istream* in);

// Capture for worker threads: while a sink is set on a thread, console_out on that thread
// appends its text to *sink instead of writing it (nothing is flushed and the line state of the
// console is untouched), so that the thread that owns the console can later write the text in
// its proper place. nullptr ends the capture. Only console_out is captured; fatal and
// fatal_stderr end the capture of their thread first, so that their message is written.
void set_console_capture(std::string* sink);
