/*
 * Turns numbers and control characters into text, keeping no state between calls; fmt_word hands
 * finite values on to fmt_full.
 */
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
    // Tested before printf sees it, because printf may print a NaN with a sign, as "-nan".
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    return fmt_full(x);
}

std::string escape_control_characters(std::string_view text, EscapeStyle style) {
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up (UTF-8 sequences) are negative and would fall
        // below 0x20; as unsigned they pass through unchanged.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            shown += c;
            continue;
        }
        switch (c) {
        case '\n': shown += "\\n"; continue;
        case '\t': shown += "\\t"; continue;
        case '\r': shown += "\\r"; continue;
        case '\f': shown += "\\f"; continue;
        default: break;
        }
        if (style == EscapeStyle::json) {
            if (c == '\b') {
                shown += "\\b";
                continue;
            }
            shown += "\\u00";
        } else {
            if (c == '\v') {
                shown += "\\v";
                continue;
            }
            shown += "\\x";
        }
        shown += digits[byte >> 4];
        shown += digits[byte & 15];
    }
    return shown;
}
