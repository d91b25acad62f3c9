// The console: every line the console program writes and every answer it reads pass through
// here. Output is flushed at each line end; a prompt is written without one. Only clients use
// it; the core writes to a ProgressSink. Tests redirect the three streams with
// set_console_streams.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "support/errors.h"
#include "support/format.h"
#include "support/progress.h"

// Standard output and standard error. Text containing a line end is flushed at once.
void console_out(std::string_view text);
void console_err(std::string_view text);

// The console as a progress sink (standard output).
class ConsoleSink : public ProgressSink {
public:
    void write(std::string_view text) override { console_out(text); }
};

// Writes an error's lines to their streams, each with its line end; a line on standard output
// that follows a prompt starts a line of its own. Everything is flushed.
void write_error(const OrvenError& error);

// Answers typed or piped on standard input: one whitespace-delimited word. `what` names the
// answer in the error line, for example "the maximal number of terms". End of input, or a word
// that is not a whole number within int range, raises an error naming it.
std::string read_word(std::string_view what);
int read_int(std::string_view what);
// The whole-number check of read_int, for a word from elsewhere (the command line).
int parse_int(const std::string& word, std::string_view what);

// Redirect the streams (tests); null keeps the current one.
void set_console_streams(std::ostream* out, std::ostream* err, std::istream* in);
