#include "support/format.h"

#include <cmath>
#include <cstdio>

std::string fmt_g(double x) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6g", x);
    return buffer;
}

std::string fmt_full(double x) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", x);
    return buffer;
}

std::string fmt_int(long long n) { return std::to_string(n); }

std::string fmt_word(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    return fmt_full(x);
}
