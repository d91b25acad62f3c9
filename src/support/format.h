// Number formatting: the one place where a number becomes text. Reals in the %.6g conversion
// (six significant digits, trailing zeros dropped), reals at full precision for files that are
// read back, integers in plain decimal. Also the escaping of control characters in text that a
// one-line message shows.
#pragma once

#include <string>
#include <string_view>

std::string fmt_g(double x);
// %.17g: reading the text back gives the same double.
std::string fmt_full(double x);
std::string fmt_int(long long n);
// A value that is not finite as the files spell it: "inf", "-inf" or "nan" (for a finite x,
// fmt_full).
std::string fmt_word(double x);

// How a control character (below 0x20, or 0x7f) is shown: as in JSON (\b, \u00XX) for text taken
// from a JSON file, as in C (\v, \xNN) elsewhere; \n, \t, \r and \f alike in both.
enum class EscapeStyle { json, c };
// text with every control character escaped, so that it stands on one line.
std::string escape_control_characters(std::string_view text, EscapeStyle style);
