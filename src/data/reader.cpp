#include "data/reader.h"

#include "data/assemble.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/errors.h"
#include "support/format.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The data file as a stream of white-space separated words, read in large chunks. A word is
// never split: when a chunk ends inside a word, the partial word moves to the front of the
// buffer and the next chunk is appended to it. The byte after the buffered text is always
// '\0', so a word can be handed to strtof / strtol in place. The buffer never grows: a word of
// a megabyte or more is flagged instead of being gathered without bound.
struct WordStream {
    std::FILE* file = nullptr;
    std::string name;
    std::vector<char> buffer = std::vector<char>(std::size_t{1} << 20);
    std::size_t pos = 0;  // first unread byte
    std::size_t len = 0;  // bytes held
    bool at_end = false;
    bool word_too_long = false;  // the last word filled the whole buffer: no number is that long
    // The first line that holds a word, for the hints of a row error (line ends mean nothing to
    // the reading itself): the words seen on it so far, whether its line end has been passed,
    // and whether the last word handed out stands on it.
    long long first_line_words = 0;
    bool first_line_open = true;
    bool word_on_first_line = false;
};

void fill_buffer(WordStream& s) {
    const std::size_t room = s.buffer.size() - 1 - s.len;
    const std::size_t got = std::fread(s.buffer.data() + s.len, 1, room, s.file);
    s.len += got;
    s.buffer[s.len] = '\0';
    if (got < room) {
        if (std::ferror(s.file)) raise_stderr("cannot read data file " + s.name);
        s.at_end = true;
    }
}

void count_word(WordStream& s) {
    s.word_on_first_line = s.first_line_open;
    if (s.first_line_open) ++s.first_line_words;
}

// The next word as [start, end); false at the end of the file.
bool next_word(WordStream& s, const char*& start, const char*& end) {
    for (;;) {
        const char* text = s.buffer.data();
        if (s.first_line_open) {
            for (; s.pos < s.len && is_blank(text[s.pos]); ++s.pos)
                if (text[s.pos] == '\n' && s.first_line_words > 0) s.first_line_open = false;
        } else {
            while (s.pos < s.len && is_blank(text[s.pos])) ++s.pos;
        }
        if (s.pos == s.len) {
            if (s.at_end) return false;
            s.pos = s.len = 0;
            fill_buffer(s);
            continue;
        }
        std::size_t stop = s.pos;
        while (stop < s.len && !is_blank(text[stop])) ++stop;
        s.word_too_long = false;
        if (stop == s.len && !s.at_end) {
            if (s.pos == 0 && s.len + 1 == s.buffer.size()) {
                // A word as long as the buffer (a binary file, say): hand out its start, flagged.
                s.word_too_long = true;
                start = text;
                end = text + s.len;
                s.pos = s.len;
                count_word(s);
                return true;
            }
            // The word may go on in the next chunk: keep it and read more.
            const std::size_t kept = s.len - s.pos;
            std::copy(s.buffer.begin() + static_cast<std::ptrdiff_t>(s.pos),
                      s.buffer.begin() + static_cast<std::ptrdiff_t>(s.len), s.buffer.begin());
            s.pos = 0;
            s.len = kept;
            fill_buffer(s);
            continue;
        }
        start = text + s.pos;
        end = text + stop;
        s.pos = stop;
        count_word(s);
        return true;
    }
}

// The number of words on the first line that holds any, reading on to that line's end when the
// reading stopped inside it; -1 when it cannot be known (a word too long to hold).
long long first_line_word_count(WordStream& s) {
    const char* start = nullptr;
    const char* end = nullptr;
    while (s.first_line_open && next_word(s, start, end))
        if (s.word_too_long) return -1;
    return s.first_line_words;
}

// The fast readings of a word, for the words that are plain numbers: true, with the value, when
// std::from_chars takes the whole word and the value is in range (and, for a real, finite).
// from_chars rounds correctly, as strtof and strtol do, so such a value is theirs; every other
// word (a sign '+', a hexadecimal real, a word out of range, no number at all) goes to strtof or
// strtol, whose reading and whose messages stay the rule.
bool quick_whole_number(const char* start, const char* end, long& value) {
    const std::from_chars_result parsed = std::from_chars(start, end, value, 10);
    return parsed.ec == std::errc{} && parsed.ptr == end;
}

bool quick_finite_float(const char* start, const char* end, float& value) {
    const std::from_chars_result parsed = std::from_chars(start, end, value, std::chars_format::general);
    return parsed.ec == std::errc{} && parsed.ptr == end && std::isfinite(value);
}

// A word as it may be shown in a message: at most 40 characters, unprintable bytes as '?'.
std::string shown(const char* start, const char* end) {
    std::string word;
    for (const char* c = start; c < end && word.size() < 40; ++c)
        word += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
    if (end - start > 40) word += "...";
    return word;
}

// Whether a word that is no number points at another layout of the file: a comma, a semicolon
// or a quote in it (values separated by commas, quoted fields), or a name where the first line's
// first identifier should stand (a header line).
bool looks_like_other_layout(const WordStream& s, const char* start, const char* end, bool identifier) {
    for (const char* c = start; c < end; ++c)
        if (*c == ',' || *c == ';' || *c == '"' || *c == '\'') return true;
    return identifier && s.word_on_first_line && s.first_line_words == 1 && start < end &&
           std::isalpha(static_cast<unsigned char>(*start));
}

// Raises the error of a row, with its likely cause appended: the layout the file must have
// when other_layout is set, else the column count in question when the first line holds
// another number of values than the ncol answered.
[[noreturn]] void row_fault(WordStream& s, int ncol, long long row, const std::string& what, bool other_layout = false) {
    std::string line = "data file " + s.name + ", row " + fmt_int(row) + ": " + what;
    if (other_layout) {
        line += "; the file must hold numbers only, separated by white space (no header line, no commas or quotes)";
    } else if (!s.word_too_long) {
        const long long values = first_line_word_count(s);
        if (values >= 0 && values != ncol)
            line += "; the first line holds " + fmt_int(values) + (values == 1 ? " value" : " values") +
                    "; was the number of columns " + fmt_int(ncol) + " right?";
    }
    raise_error(line);
}

}  // namespace

namespace {

FileHandle open_data_file(const std::string& file_name) {
    std::error_code ec;
    if (std::filesystem::is_directory(file_name, ec)) raise_stderr("cannot open data file " + file_name + ": it is a directory");
    FileHandle file(std::fopen(file_name.c_str(), "r"));
    if (!file) raise_stderr("cannot open data file " + file_name);
    return file;
}


}  // namespace

void check_data_file(const std::string& file_name) { open_data_file(file_name); }

std::string returning_identifiers_warning(const ReturningIdentifiers& returning) {
    if (returning.count == 0) return "";
    const auto rows = [](long long begin, long long end) {
        return begin == end ? "row " + fmt_int(begin) : "rows " + fmt_int(begin) + " to " + fmt_int(end);
    };
    const std::string blocks = rows(returning.first_block_begin, returning.first_block_end) + ", then " +
                               rows(returning.second_block_begin, returning.second_block_end);
    const std::string which = returning.count == 1
                                  ? "identifier " + fmt_int(returning.first_id) + " comes back after another identifier ("
                                  : fmt_int(returning.count) + " identifiers come back after another identifier, the first " +
                                        fmt_int(returning.first_id) + " (";
    return "warning: " + which + blocks +
           "), and each block is read as a subject of its own: rows of one subject must be consecutive";
}

DataSet read_data_file(const std::string& file_name, int ncol) {
    FileHandle file = open_data_file(file_name);
    if (ncol < 3) raise_error("the number of columns must be at least 3, not " + fmt_int(ncol));
    const int p = ncol - 2;
    const int width = ncol - 1;  // real values per row: predictors 1..p (p is the time), response

    // Values are kept in single precision, row after row, exactly as read; memory grows only
    // with what the file really holds, whatever column count was typed.
    std::vector<float> values;
    std::vector<long long> row_ids;  // each row's identifier, in file order
    long long rows = 0;

    WordStream words;
    words.file = file.get();
    words.name = file_name;
    const char* start = nullptr;
    const char* end = nullptr;
    while (next_word(words, start, end)) {
        ++rows;
        if (rows >= INT_MAX) raise_error("data file " + file_name + ", row " + fmt_int(rows) + ": too many rows");
        if (words.word_too_long)
            row_fault(words, ncol, rows, "the subject identifier (column 1) is too long to be a number: " + shown(start, end));
        char* parsed_end = nullptr;
        long id = 0;
        errno = 0;
        const bool quick = quick_whole_number(start, end, id);
        if (!quick) id = std::strtol(start, &parsed_end, 10);
        if (!quick && parsed_end != end)
            row_fault(words, ncol, rows, "the subject identifier (column 1) is not a whole number: " + shown(start, end),
                      looks_like_other_layout(words, start, end, true));
        if (errno == ERANGE || id < INT_MIN || id > INT_MAX)
            row_fault(words, ncol, rows, "the subject identifier (column 1) is out of range: " + shown(start, end));
        row_ids.push_back(static_cast<long long>(id));

        for (int column = 2; column <= ncol; ++column) {
            if (!next_word(words, start, end))
                row_fault(words, ncol, rows,
                          "the file ends inside the row, after column " + fmt_int(column - 1) + " of " + fmt_int(ncol));
            float x = 0.0f;
            if (!words.word_too_long && quick_finite_float(start, end, x)) {
                values.push_back(x);
                continue;
            }
            const std::string col = "column " + fmt_int(column);
            if (words.word_too_long)
                row_fault(words, ncol, rows, col + " is too long to be a number: " + shown(start, end));
            errno = 0;
            x = std::strtof(start, &parsed_end);
            if (parsed_end != end)
                row_fault(words, ncol, rows, col + " is not a number: " + shown(start, end),
                          looks_like_other_layout(words, start, end, false));
            if (std::isnan(x) || std::isinf(x)) {
                if (errno == ERANGE)
                    row_fault(words, ncol, rows, col + " is out of range for single precision: " + shown(start, end));
                row_fault(words, ncol, rows, col + " is not a finite number: " + shown(start, end));
            }
            values.push_back(x);
        }
    }
    file.reset();
    if (rows == 0) raise_error("data file " + file_name + " holds no data");

    // Subjects from the runs of equal identifiers, each subject's rows in time order.
    return assemble_dataset(row_ids, values.data(), ValueLayout{static_cast<std::size_t>(width), 1}, p);
}

void sort_by_time(int n, OneBasedVector& t, OneBasedIntVector& perm) {
    if (n < 2) return;
    int l = n / 2 + 1;
    int r = n;
    for (;;) {
        double taken_time;
        int taken_index;
        if (l > 1) {
            --l;
            taken_time = t[l];
            taken_index = perm[l];
        } else {
            taken_time = t[r];
            taken_index = perm[r];
            t[r] = t[1];
            perm[r] = perm[1];
            if (--r == 1) {
                t[1] = taken_time;
                perm[1] = taken_index;
                return;
            }
        }
        long long i = l;  // wide: 2c must not overflow for very long blocks
        long long c = 2LL * l;
        while (c <= r) {
            if (c < r && t[static_cast<int>(c)] < t[static_cast<int>(c) + 1]) ++c;
            if (!(taken_time < t[static_cast<int>(c)])) break;
            t[static_cast<int>(i)] = t[static_cast<int>(c)];
            perm[static_cast<int>(i)] = perm[static_cast<int>(c)];
            i = c;
            c = 2 * c;
        }
        t[static_cast<int>(i)] = taken_time;
        perm[static_cast<int>(i)] = taken_index;
    }
}
