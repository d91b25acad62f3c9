// Number formatting: the one place where a number becomes text. Reals in the %.6g conversion
// (six significant digits, trailing zeros dropped), reals at full precision for files that are
// read back, integers in plain decimal.
#pragma once

#include <string>

std::string fmt_g(double x);
// %.17g: reading the text back gives the same double.
std::string fmt_full(double x);
std::string fmt_int(long long n);
// A value that is not finite as the files spell it: "inf", "-inf" or "nan" (for a finite x,
// fmt_full).
std::string fmt_word(double x);
