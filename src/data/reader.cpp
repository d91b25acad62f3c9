#include "data/reader.h"

#include "data/assemble.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/errors.h"
#include "support/format.h"
#include "support/workers.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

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
// strtol, whose reading and whose messages stay the rule. The readings by blocks hand over the
// text from the word to the end of their piece and take the number read when it stops where the
// word ends: the stop, or nullptr when there is no number in range at start.
const char* quick_whole_number_from(const char* start, const char* end, long& value) {
    const std::from_chars_result parsed = std::from_chars(start, end, value, 10);
    return parsed.ec == std::errc{} ? parsed.ptr : nullptr;
}

const char* quick_finite_float_from(const char* start, const char* end, float& value) {
    const std::from_chars_result parsed = std::from_chars(start, end, value, std::chars_format::general);
    return parsed.ec == std::errc{} && std::isfinite(value) ? parsed.ptr : nullptr;
}

bool quick_whole_number(const char* start, const char* end, long& value) {
    return quick_whole_number_from(start, end, value) == end;
}

bool quick_finite_float(const char* start, const char* end, float& value) {
    return quick_finite_float_from(start, end, value) == end;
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

// Whether a word is one of the marks of a missing value that statistics packages write (NA,
// NaN, N/A, NULL, "."), in any case.
bool marks_missing_value(const char* start, const char* end) {
    std::string word;
    for (const char* c = start; c < end && word.size() < 5; ++c)
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    if (end - start > 5) return false;
    return word == "na" || word == "nan" || word == "-nan" || word == "+nan" || word == "n/a" || word == "null" ||
           word == ".";
}

const std::string missing_value_hint =
    "; missing values cannot be fitted: drop the rows that hold them before writing the file "
    "(in R, for example, d <- na.omit(d))";

// The first line of a regular file whose count of values differs from that of most lines that
// hold any: "; line L holds V values where the other lines hold M", or "" when every such line
// holds as many, or the file cannot be read again (a pipe).
std::string uneven_line_hint(const std::string& file_name) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file_name, ec)) return "";
    FileHandle file(std::fopen(file_name.c_str(), "r"));
    if (!file) return "";
    // For each count of values on a line (lines without any left out): how many lines hold it
    // and the first that does. So much, not every line, is kept: the memory does not grow with
    // the file.
    struct CountSeen {
        long long lines = 0;
        long long first_line = 0;
    };
    std::map<long long, CountSeen> frequency;
    long long first_count = 0;  // the count of the first line that holds any
    long long line = 1, values = 0;
    bool in_word = false;
    const auto end_line = [&] {
        if (values > 0) {
            CountSeen& seen = frequency[values];
            if (seen.lines++ == 0) seen.first_line = line;
            if (first_count == 0) first_count = values;
        }
        values = 0;
        in_word = false;
        ++line;
    };
    std::vector<char> chunk(std::size_t{1} << 16);
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0;) {
        for (std::size_t k = 0; k < got; ++k) {
            const char c = chunk[k];
            if (c == '\n') {
                end_line();
            } else if (is_blank(c)) {
                in_word = false;
            } else if (!in_word) {
                in_word = true;
                ++values;
            }
        }
    }
    end_line();
    if (frequency.size() < 2) return "";
    // The most frequent count; of counts as frequent, the first line's.
    long long usual = first_count, most = frequency[usual].lines;
    for (const auto& [count, seen] : frequency)
        if (seen.lines > most) {
            most = seen.lines;
            usual = count;
        }
    // The first line that holds another count.
    long long other = 0, other_line = 0;
    for (const auto& [count, seen] : frequency)
        if (count != usual && (other_line == 0 || seen.first_line < other_line)) {
            other = count;
            other_line = seen.first_line;
        }
    if (other_line > 0)
        return "; line " + fmt_int(other_line) + " holds " + fmt_int(other) + (other == 1 ? " value" : " values") +
               " where the other lines hold " + fmt_int(usual);
    return "";
}

// What a row error's hint says when the first line holds another number of values than the
// column count.
std::string first_line_hint(long long values, int ncol) {
    return "the first line holds " + fmt_int(values) + (values == 1 ? " value" : " values") +
           "; was the number of columns " + fmt_int(ncol) + " right?";
}

// Raises the error of a row, with its likely cause appended: the layout the file must have
// when other_layout is set; else the column count in question when the first line holds
// another number of values than the ncol answered; else the first line that holds another
// number of values than the others (a value left out), when there is one.
[[noreturn]] void row_fault(WordStream& s, int ncol, long long row, const std::string& what, bool other_layout = false) {
    std::string line = "data file " + s.name + ", row " + fmt_int(row) + ": " + what;
    if (other_layout) {
        line += "; the file must hold numbers only, separated by white space (no header line, no commas or quotes)";
    } else if (!s.word_too_long) {
        const long long values = first_line_word_count(s);
        if (values >= 0 && values != ncol)
            line += "; " + first_line_hint(values, ncol);
        else
            line += uneven_line_hint(s.name);
    }
    raise_error(line);
}

// row_fault for a word that is no number, with the hint for the marks of missing values.
[[noreturn]] void word_fault(WordStream& s, int ncol, long long row, const std::string& what, const char* start,
                             const char* end, bool other_layout) {
    if (marks_missing_value(start, end)) raise_error("data file " + s.name + ", row " + fmt_int(row) + ": " + what + missing_value_hint);
    row_fault(s, ncol, row, what, other_layout);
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

std::string column_count_warning(const std::string& file_name, const DataSet& data, int column_count) {
    if (data.first_line_values < 0 || data.first_line_values == column_count) return "";
    return "warning: data file " + file_name + ": " + first_line_hint(data.first_line_values, column_count);
}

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

namespace {

// The file's rows: each row's identifier, in file order, and its ncol - 1 real values (the
// predictors 1..p, p being the time, then the response), row after row, in single precision
// exactly as read.
//
// The values' vector leaves the floats a resize adds unset: the reading by blocks makes room for
// a block's values at once and writes every one on the worker that parses its word, so that
// their fresh pages are first touched, in parallel, there, and not cleared beforehand on the
// calling thread.
template <class T>
class UnsetAllocator : public std::allocator<T> {
public:
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

struct RowValues {
    std::vector<long long> row_ids;
    std::vector<float, UnsetAllocator<float>> values;  // RowFloats
    long long first_line_values = -1;  // the values on the first line that holds any
};

using RowFloats = std::vector<float, UnsetAllocator<float>>;

// The identifier of row `row` (its number in the file, from 1), the word [start, end) just read,
// or the row's error.
long long read_identifier(WordStream& words, int ncol, long long row, const char* start, const char* end) {
    if (row >= INT_MAX) raise_error("data file " + words.name + ", row " + fmt_int(row) + ": too many rows");
    if (words.word_too_long)
        row_fault(words, ncol, row, "the subject identifier (column 1) is too long to be a number: " + shown(start, end));
    char* parsed_end = nullptr;
    long id = 0;
    errno = 0;
    const bool quick = quick_whole_number(start, end, id);
    if (!quick) id = std::strtol(start, &parsed_end, 10);
    if (!quick && parsed_end != end)
        word_fault(words, ncol, row, "the subject identifier (column 1) is not a whole number: " + shown(start, end),
                   start, end, looks_like_other_layout(words, start, end, true));
    if (errno == ERANGE || id < INT_MIN || id > INT_MAX)
        row_fault(words, ncol, row, "the subject identifier (column 1) is out of range: " + shown(start, end));
    return static_cast<long long>(id);
}

// The values of row `row` after its identifier, appended to values, or the row's error.
void read_row_values(WordStream& words, int ncol, long long row, bool missing_response, RowFloats& values) {
    const char* start = nullptr;
    const char* end = nullptr;
    char* parsed_end = nullptr;
    for (int column = 2; column <= ncol; ++column) {
        if (!next_word(words, start, end))
            row_fault(words, ncol, row,
                      "the file ends inside the row, after column " + fmt_int(column - 1) + " of " + fmt_int(ncol));
        float x = 0.0f;
        if (!words.word_too_long && quick_finite_float(start, end, x)) {
            values.push_back(x);
            continue;
        }
        if (missing_response && column == ncol && end - start == 2 && start[0] == 'N' && start[1] == 'A') {
            values.push_back(std::numeric_limits<float>::quiet_NaN());
            continue;
        }
        const std::string col = "column " + fmt_int(column);
        if (words.word_too_long) row_fault(words, ncol, row, col + " is too long to be a number: " + shown(start, end));
        errno = 0;
        x = std::strtof(start, &parsed_end);
        if (parsed_end != end)
            word_fault(words, ncol, row, col + " is not a number: " + shown(start, end), start, end,
                       looks_like_other_layout(words, start, end, false));
        if (std::isnan(x) || std::isinf(x)) {
            if (errno == ERANGE) row_fault(words, ncol, row, col + " is out of range for single precision: " + shown(start, end));
            word_fault(words, ncol, row, col + " is not a finite number: " + shown(start, end), start, end, false);
        }
        values.push_back(x);
    }
}

// The reading word after word from the file's start: every word that is no plain number goes
// to strtol / strtof, and the first fault raises its row's error. Memory grows only with what
// the file really holds, whatever column count was typed.
RowValues read_in_sequence(std::FILE* file, const std::string& file_name, int ncol, bool missing_response) {
    RowValues read;
    long long rows = 0;

    WordStream words;
    words.file = file;
    words.name = file_name;
    const char* start = nullptr;
    const char* end = nullptr;
    while (next_word(words, start, end)) {
        ++rows;
        read.row_ids.push_back(read_identifier(words, ncol, rows, start, end));
        read_row_values(words, ncol, rows, missing_response, read.values);
    }
    if (rows == 0) raise_error("data file " + file_name + " holds no data");
    read.first_line_values = words.first_line_words;
    return read;
}

// The reading by blocks, on several threads: the file is read in blocks of block_bytes, each
// block's words are shared among the workers in pieces that begin and end at white space, and
// every word lands in the slot its place in the file gives it (word w of the file is the
// identifier of row w / ncol when w % ncol == 0, else its value w % ncol). Only the fast
// readings are taken; on the first word they do not take, a word too long, a read error, a file
// ending inside a row, too many rows or a file without words, the blocks give up (false) and
// the reading in sequence, started over, reads the file and raises its error.

// The block of one worker in read_data_file. Blocks of a few hundred kB, read round after round
// into the same buffer, cost less than larger ones: the buffer's fresh pages are slow to touch
// the first time, and a small block stays in the cache from the reading to the parsing.
constexpr std::size_t default_block_bytes_per_worker = std::size_t{512} << 10;
// No plain number is as long; a longer word is left to the reading in sequence.
constexpr std::size_t longest_block_word = 4096;
// Pieces per worker and block: more pieces than workers, so that a worker slowed by other
// work leaves its share to the others.
constexpr int pieces_per_worker = 4;

struct BlockPiece {
    std::size_t begin = 0, end = 0;  // bytes [begin, end) of the block, cut at white space
    long long first_word = 0;        // the file's word index of the piece's first word
    long long words = 0;
};

// is_blank without branches, so that the count of words runs over many bytes at a time.
inline unsigned blank_byte(unsigned char c) {
    return static_cast<unsigned>(c == ' ') | static_cast<unsigned>(static_cast<unsigned char>(c - '\t') < 5);
}

// The words of text[begin, end), which begins and ends at white space or a word's edge.
std::size_t count_words(const char* text, std::size_t begin, std::size_t end) {
    if (begin >= end) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t words = blank_byte(bytes[begin]) ^ 1u;
    for (std::size_t i = begin + 1; i < end; ++i) words += blank_byte(bytes[i - 1]) & (blank_byte(bytes[i]) ^ 1u);
    return words;
}

// Reads the piece's words into their slots; false at the first word the fast readings do not
// take (or when another piece has failed already). A reading that stops at white space or at
// the piece's end has taken a whole word: from_chars reads no white space, so what it takes of
// the rest of the piece is what it takes of the word alone.
bool read_piece(const char* text, const BlockPiece& piece, int ncol, RowValues& read, const std::atomic<bool>& failed) {
    const std::size_t width = static_cast<std::size_t>(ncol) - 1;
    long long row = piece.first_word / ncol;
    int column = static_cast<int>(piece.first_word % ncol);  // 0: the identifier
    const char* at = text + piece.begin;
    const char* const end = text + piece.end;
    const auto whole_word = [&](const char* first, const char* stop) {
        return stop != nullptr && (stop == end || is_blank(*stop)) &&
               static_cast<std::size_t>(stop - first) <= longest_block_word;
    };
    for (long long done = 0; done < piece.words;) {
        while (is_blank(*at)) ++at;
        const char* stop = nullptr;
        if (column == 0) {
            long id = 0;
            stop = quick_whole_number_from(at, end, id);
            if (!whole_word(at, stop) || id < INT_MIN || id > INT_MAX) return false;
            read.row_ids[static_cast<std::size_t>(row)] = static_cast<long long>(id);
        } else {
            float x = 0.0f;
            stop = quick_finite_float_from(at, end, x);
            if (!whole_word(at, stop)) return false;
            read.values[static_cast<std::size_t>(row) * width + static_cast<std::size_t>(column) - 1] = x;
        }
        at = stop;
        if (++column == ncol) {
            column = 0;
            ++row;
        }
        // A fault elsewhere makes the rest of this piece useless.
        if ((++done & 1023) == 0 && failed.load(std::memory_order_relaxed)) return false;
    }
    return true;
}

// Reads bytes [offset, offset + count) of the file into out, as far as the file goes: the
// bytes read, or -1 on a read error. Several threads read stretches of one block at once where
// the system reads at an offset without moving the stream (copying the pages costs more than
// anything else in reading a block); elsewhere the calling thread reads the whole block.
long long read_at(int descriptor, char* out, std::size_t count, std::uint64_t offset) {
#if !defined(_WIN32)
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(descriptor, out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
#else
    (void)descriptor, (void)out, (void)count, (void)offset;
    return -1;
#endif
}

constexpr bool reads_at_offsets =
#if !defined(_WIN32)
    true;
#else
    false;
#endif

// Runs body(piece) for every piece on up to `workers` threads, each worker claiming the next
// piece; body does not throw.
template <class Body>
void for_each_piece(int workers, int pieces, const Body& body) {
    run_tasks(workers, pieces, body);
}

// file_bytes: the file's size (0 when unknown), for the room taken for the rows.
bool read_by_blocks_of_words(std::FILE* file, std::uintmax_t file_bytes, int ncol, int workers, std::size_t block_bytes,
                             RowValues& read) {
    const std::size_t width = static_cast<std::size_t>(ncol) - 1;
    // The block read, after the partial word the last one ended in; one byte more for a '\0'
    // after the text, which stops the scans for the next word.
    // (Not cleared: only the bytes read are looked at.)
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(longest_block_word + block_bytes + 1);
    std::size_t carried = 0;  // the partial word at the buffer's front
    long long words_before = 0;  // the words of the blocks before
    const int piece_count = workers * pieces_per_worker;
    std::vector<BlockPiece> pieces(static_cast<std::size_t>(piece_count));
    const int descriptor = reads_at_offsets ? fileno(file) : -1;
    std::vector<long long> stretch_bytes(static_cast<std::size_t>(piece_count));
    std::uint64_t offset = 0;  // the file's bytes read so far
    for (bool at_end = false; !at_end;) {
        std::size_t got = 0;
        if (reads_at_offsets) {
            // One stretch per piece; the stretches read must join up: one cut short by the
            // file's end leaves those after it empty.
            const auto pieces_wide = static_cast<std::size_t>(piece_count);
            const std::size_t stretch = (block_bytes + pieces_wide - 1) / pieces_wide;
            const auto first_of = [&](int k) { return std::min(block_bytes, stretch * static_cast<std::size_t>(k)); };
            const auto count_of = [&](int k) { return std::min(block_bytes, first_of(k) + stretch) - first_of(k); };
            for_each_piece(workers, piece_count, [&](int k) {
                stretch_bytes[static_cast<std::size_t>(k)] =
                    read_at(descriptor, buffer.get() + carried + first_of(k), count_of(k), offset + first_of(k));
            });
            bool cut_short = false;
            for (int k = 0; k < piece_count; ++k) {
                const long long bytes = stretch_bytes[static_cast<std::size_t>(k)];
                if (bytes < 0 || (cut_short && bytes > 0)) return false;
                if (static_cast<std::size_t>(bytes) < count_of(k)) cut_short = true;
                got += static_cast<std::size_t>(bytes);
            }
        } else {
            got = std::fread(buffer.get() + carried, 1, block_bytes, file);
            if (got < block_bytes && std::ferror(file)) return false;
        }
        offset += got;
        if (got < block_bytes) at_end = true;
        const std::size_t held = carried + got;
        buffer[held] = '\0';
        const char* text = buffer.get();
        // The words taken now end at the last white space of the block; the rest of the block
        // may go on in the next one. At the file's end every word is complete.
        std::size_t cut = held;
        if (!at_end)
            while (cut > 0 && !is_blank(text[cut - 1])) --cut;
        if (held - cut > longest_block_word) return false;

        // Pieces of about equal size, each boundary moved on to the end of the word it falls in.
        std::size_t boundary = 0;
        for (int k = 0; k < piece_count; ++k) {
            BlockPiece& piece = pieces[static_cast<std::size_t>(k)];
            piece.begin = boundary;
            boundary = std::max(boundary, cut * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(piece_count));
            if (k + 1 == piece_count) boundary = cut;
            while (boundary < cut && boundary > 0 && !is_blank(text[boundary - 1]) && !is_blank(text[boundary]))
                ++boundary;
            piece.end = boundary;
        }
        for_each_piece(workers, piece_count, [&](int k) {
            BlockPiece& piece = pieces[static_cast<std::size_t>(k)];
            piece.words = static_cast<long long>(count_words(text, piece.begin, piece.end));
        });
        long long words = words_before;
        for (BlockPiece& piece : pieces) {
            piece.first_word = words;
            words += piece.words;
        }
        // Slots for every row begun so far; the same bound on the rows as in sequence.
        const long long rows = (words + ncol - 1) / ncol;
        if (rows >= INT_MAX) return false;
        if (words_before == 0 && !at_end && cut > 0 && file_bytes > held) {
            // Room at once for the rows the whole file likely holds, at the first block's words
            // per byte, rather than growing (and copying) the slots block after block.
            const double likely_rows = static_cast<double>(words) / static_cast<double>(cut) *
                                       static_cast<double>(file_bytes) / static_cast<double>(ncol);
            const auto room = static_cast<std::size_t>(std::min(1.02 * likely_rows + 16.0, static_cast<double>(INT_MAX)));
            read.row_ids.reserve(room);
            read.values.reserve(room * width);
        }
        read.row_ids.resize(static_cast<std::size_t>(rows));
        read.values.resize(static_cast<std::size_t>(rows) * width);
        std::atomic<bool> failed{false};
        for_each_piece(workers, piece_count, [&](int k) {
            if (failed.load(std::memory_order_relaxed)) return;
            if (!read_piece(text, pieces[static_cast<std::size_t>(k)], ncol, read, failed))
                failed.store(true, std::memory_order_relaxed);
        });
        if (failed.load()) return false;
        words_before = words;

        carried = held - cut;
        std::copy(buffer.get() + cut, buffer.get() + held, buffer.get());
    }
    return words_before > 0 && words_before % ncol == 0;
}

}  // namespace

namespace {

// The rows of the file as read, by blocks where the workers and the file allow it.
RowValues read_rows_of_file(const std::string& file_name, int ncol, int workers, std::size_t block_bytes,
                            bool* read_by_blocks, bool missing_response) {
    if (read_by_blocks != nullptr) *read_by_blocks = false;
    FileHandle file = open_data_file(file_name);
    if (ncol < 3) raise_error("the number of columns must be at least 3, not " + fmt_int(ncol));

    RowValues read;
    bool by_blocks = false;
    // Only a file that can be read again from its start may be tried by blocks: on any word
    // the blocks do not take, the reading starts over in sequence.
    std::error_code ec;
    if (workers > 1 && std::filesystem::is_regular_file(file_name, ec)) {
        std::uintmax_t file_bytes = std::filesystem::file_size(file_name, ec);
        if (ec) file_bytes = 0;
        by_blocks = read_by_blocks_of_words(file.get(), file_bytes, ncol, workers, std::max<std::size_t>(block_bytes, 1), read);
        if (!by_blocks) {
            read = RowValues{};  // the memory the blocks took is given back before the second reading
            std::rewind(file.get());
        }
    }
    if (!by_blocks) {
        read = read_in_sequence(file.get(), file_name, ncol, missing_response);
    } else {
        // The blocks read no lines: the first one's values are counted from the file's start.
        std::rewind(file.get());
        WordStream words;
        words.file = file.get();
        words.name = file_name;
        read.first_line_values = first_line_word_count(words);
    }
    file.reset();
    if (read_by_blocks != nullptr) *read_by_blocks = by_blocks;
    return read;
}

DataSet read_data(const std::string& file_name, int ncol, int workers, std::size_t block_bytes, bool* read_by_blocks,
                  bool missing_response) {
    const RowValues read = read_rows_of_file(file_name, ncol, workers, block_bytes, read_by_blocks, missing_response);
    const int p = ncol - 2;
    const int width = ncol - 1;
    // Subjects from the runs of equal identifiers, each subject's rows in time order.
    DataSet data =
        assemble_dataset(read.row_ids, read.values.data(), ValueLayout{static_cast<std::size_t>(width), 1}, p, workers);
    data.first_line_values = read.first_line_values;
    return data;
}

}  // namespace

DataSet read_data_file_in_blocks(const std::string& file_name, int ncol, int workers, std::size_t block_bytes,
                                 bool* read_by_blocks) {
    return read_data(file_name, ncol, workers, block_bytes, read_by_blocks, false);
}

DataSet read_data_file(const std::string& file_name, int ncol, int workers, bool missing_response) {
    const std::size_t block_bytes = static_cast<std::size_t>(std::max(workers, 1)) * default_block_bytes_per_worker;
    return read_data(file_name, ncol, workers, block_bytes, nullptr, missing_response);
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

namespace {

// The error a part met, as the console would write it; no stream: none met.
struct PartError {
    bool met = false;
    ErrorLine line;
};

PartError part_error_of(const OrvenError& error) {
    return PartError{true, error.lines().back()};
}

// Every part's error gathered at the same point; when any part met one, every part raises that of
// the lowest such part, on its stream.
void agree_on_part_errors(Collective& parts, const PartError& error) {
    std::string mine;
    if (error.met) mine = (error.line.stream == Stream::err ? "e" : "o") + error.line.text;
    if (parts.part_count() == 1) {
        if (error.met) throw OrvenError(error.line.stream, error.line.text);
        return;
    }
    for (const std::string& text : parts.gather_all(mine))
        if (!text.empty()) throw OrvenError(text[0] == 'e' ? Stream::err : Stream::out, text.substr(1));
}

// Runs step, turning its error (a shortage of memory too) into the part's.
template <class Step>
PartError run_part_step(const Step& step) {
    try {
        step();
    } catch (const OrvenError& error) {
        return part_error_of(error);
    } catch (const std::bad_alloc&) {
        return part_error_of(memory_shortage_error());
    }
    return PartError{};
}

void seek_data_file(std::FILE* file, const std::string& name, std::uint64_t offset) {
#if !defined(_WIN32)
    const int failed = fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#else
    const int failed = _fseeki64(file, static_cast<long long>(offset), SEEK_SET);
#endif
    if (failed != 0) raise_stderr("cannot read data file " + name);
}

// What a part's byte range holds: the words that begin in it (a word belongs to the range
// its first byte is in), and what the first line's count of words needs: the words from the
// range's first word to the first line end after it, and the words before the range's first
// line end.
struct RangeWords {
    long long words = 0;
    long long head = 0;            // from the first word up to the first line end after it
    long long head_closed = 0;     // 1: that line end lies in the range
    long long before_line_end = 0; // the words before the range's first line end (all when none)
    long long has_line_end = 0;
    long long previous_blank = 1;  // the byte before the range is white space (or there is none)
};
constexpr std::size_t range_fields = 6;

RangeWords count_range_words(std::FILE* file, const std::string& name, std::uint64_t begin, std::uint64_t end) {
    RangeWords w;
    bool previous_blank = true;
    seek_data_file(file, name, begin > 0 ? begin - 1 : 0);
    if (begin > 0) {
        const int c = std::fgetc(file);
        if (c == EOF) raise_stderr("cannot read data file " + name);
        previous_blank = is_blank(static_cast<char>(c));
    }
    w.previous_blank = previous_blank ? 1 : 0;
    std::vector<char> chunk(std::size_t{1} << 20);
    for (std::uint64_t at = begin; at < end;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
        const std::size_t got = std::fread(chunk.data(), 1, want, file);
        if (got < want) raise_stderr("cannot read data file " + name);
        for (std::size_t k = 0; k < got; ++k) {
            const char c = chunk[k];
            const bool blank = is_blank(c);
            if (!blank && previous_blank) {
                ++w.words;
                if (w.has_line_end == 0) ++w.before_line_end;
                if (w.head_closed == 0) ++w.head;
            }
            if (c == '\n') {
                w.has_line_end = 1;
                if (w.words > 0) w.head_closed = 1;
            }
            previous_blank = blank;
        }
        at += got;
    }
    return w;
}

// Passes over the rest of a word the stream begins inside.
void skip_rest_of_word(WordStream& s) {
    for (;;) {
        if (s.pos == s.len) {
            if (s.at_end) return;
            s.pos = s.len = 0;
            fill_buffer(s);
            continue;
        }
        if (is_blank(s.buffer[s.pos])) return;
        ++s.pos;
    }
}

// The rows a part reads: those that begin in its range (words first_word .. end_word - 1 of
// the file), then those of its last subject beyond. rows_before: the file's rows before the
// first one read.
struct PartRows {
    RowValues read;
    long long rows_before = 0;
    bool began = false;         // a row begins in the range
    long long last_id = 0;      // the identifier of the last one that does
};

void read_part_rows(std::FILE* file, const std::string& name, int ncol, std::uint64_t begin, const RangeWords& range,
                    long long first_word, long long first_line_values, PartRows& out) {
    const long long end_word = first_word + range.words;
    const long long first_row_word = (first_word + ncol - 1) / ncol * ncol;
    out.rows_before = first_row_word / ncol;
    if (first_row_word >= end_word) return;
    out.began = true;
    seek_data_file(file, name, begin);
    WordStream words;
    words.file = file;
    words.name = name;
    if (first_word > 0) {
        // The file's first line lies before: its count of values comes from the parts' counts.
        words.first_line_open = false;
        words.first_line_words = first_line_values;
    }
    if (range.previous_blank == 0) skip_rest_of_word(words);
    const char* start = nullptr;
    const char* end = nullptr;
    long long w = first_word;
    for (; w < first_row_word; ++w)
        if (!next_word(words, start, end)) return;
    for (; next_word(words, start, end); w += ncol) {
        const long long row = w / ncol + 1;
        const bool beyond = w >= end_word;
        const long long id = read_identifier(words, ncol, row, start, end);
        if (beyond && id != out.read.row_ids.back()) break;
        if (!beyond) out.last_id = id;
        out.read.row_ids.push_back(id);
        read_row_values(words, ncol, row, false, out.read.values);
    }
}


// The places of every part's rows from their counts of rows and subjects.
DataPartPlace place_among_parts(Collective& parts, const DataSet& data) {
    const auto R = static_cast<std::size_t>(parts.part_count());
    const auto r = static_cast<std::size_t>(parts.part_index());
    std::vector<long long> sizes(2 * R, 0);
    sizes[2 * r] = data.total_obs;
    sizes[2 * r + 1] = data.subjects.subject_count;
    parts.sum(sizes.data(), sizes.size());
    DataPartPlace place;
    for (std::size_t q = 0; q < R; ++q) {
        if (q < r) {
            place.rows_before += sizes[2 * q];
            place.subjects_before += sizes[2 * q + 1];
        }
        place.total_rows += sizes[2 * q];
        place.total_subjects += sizes[2 * q + 1];
    }
    return place;
}

// The identifiers that come back after another one, over the subjects of all parts in order
// (those of assemble_dataset's record for the whole data, rows numbered among all parts' rows).
// Where the identifiers ascend, or descend, from part to part, as in the usual file, the parts'
// first and last identifiers tell so. Otherwise each identifier is looked at by one part, chosen
// by a hash of it: in round q every part hands over its subjects whose identifiers part q looks
// at (so that no part holds more than about one part's share of them at a time), and part q
// finds those that occur in two subjects or more.
ReturningIdentifiers returning_identifiers_of_parts(Collective& parts, const DataSet& data, const DataPartPlace& place) {
    const auto R = static_cast<std::size_t>(parts.part_count());
    const auto me = static_cast<std::size_t>(parts.part_index());
    const int nsubj = data.subjects.subject_count;
    const auto id_of = [&](int i) { return data.subject_ids[static_cast<std::size_t>(i)]; };
    // Per part: holds subjects, ascends, descends, its first and last identifier.
    std::vector<long long> ends(5 * R, 0);
    if (nsubj > 0) {
        bool ascending = true, descending = true;
        for (int i = 2; i <= nsubj; ++i) {
            ascending = ascending && id_of(i - 1) < id_of(i);
            descending = descending && id_of(i - 1) > id_of(i);
        }
        ends[5 * me] = 1;
        ends[5 * me + 1] = ascending ? 1 : 0;
        ends[5 * me + 2] = descending ? 1 : 0;
        ends[5 * me + 3] = id_of(1);
        ends[5 * me + 4] = id_of(nsubj);
    }
    parts.sum(ends.data(), ends.size());
    bool ascending = true, descending = true;
    long long previous_last = 0;
    bool any = false;
    for (std::size_t q = 0; q < R; ++q) {
        const long long* of = ends.data() + 5 * q;
        if (of[0] == 0) continue;
        ascending = ascending && of[1] == 1 && (!any || previous_last < of[3]);
        descending = descending && of[2] == 1 && (!any || previous_last > of[3]);
        previous_last = of[4];
        any = true;
    }
    if (ascending || descending) return ReturningIdentifiers{};

    // A subject as handed over: its identifier, its number among all subjects, its rows.
    struct Block {
        long long id, subject, begin, end;
    };
    const auto looker = [&](long long id) {
        std::uint64_t z = static_cast<std::uint64_t>(id) + 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return static_cast<std::size_t>((z ^ (z >> 31)) % R);
    };
    long long count = 0;
    Block first{0, -1, 0, 0}, second{0, -1, 0, 0};  // the first identifier's two first blocks
    for (std::size_t q = 0; q < R; ++q) {
        std::string mine;
        for (int i = 1; i <= nsubj; ++i) {
            if (looker(id_of(i)) != q) continue;
            const long long begin = place.rows_before + data.subjects.row_map.first_row(i);
            const Block block{id_of(i), place.subjects_before + i, begin, begin + data.subjects.obs_count[i] - 1};
            mine.append(reinterpret_cast<const char*>(&block), sizeof block);
        }
        const std::vector<std::string> handed = parts.gather_all(mine);
        if (q != me) continue;
        std::vector<Block> blocks;
        for (const std::string& text : handed)
            for (std::size_t at = 0; at + sizeof(Block) <= text.size(); at += sizeof(Block)) {
                Block block{};
                std::memcpy(&block, text.data() + at, sizeof block);
                blocks.push_back(block);
            }
        // By identifier, each identifier's blocks in subject order.
        std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
            return a.id != b.id ? a.id < b.id : a.subject < b.subject;
        });
        for (std::size_t k = 0; k < blocks.size();) {
            std::size_t next = k + 1;
            while (next < blocks.size() && blocks[next].id == blocks[k].id) ++next;
            if (next - k >= 2) {
                ++count;
                if (second.subject < 0 || blocks[k + 1].subject < second.subject) {
                    first = blocks[k];
                    second = blocks[k + 1];
                }
            }
            k = next;
        }
    }
    // Per part: its count, then where its first identifier's second block comes (-1: none) and
    // that identifier's two blocks.
    std::vector<long long> found(7 * R, 0);
    found[7 * me] = count;
    found[7 * me + 1] = second.subject;
    found[7 * me + 2] = first.id;
    found[7 * me + 3] = first.begin;
    found[7 * me + 4] = first.end;
    found[7 * me + 5] = second.begin;
    found[7 * me + 6] = second.end;
    parts.sum(found.data(), found.size());
    ReturningIdentifiers returning;
    long long earliest = -1;
    for (std::size_t q = 0; q < R; ++q) {
        const long long* of = found.data() + 7 * q;
        returning.count += static_cast<int>(of[0]);
        if (of[0] == 0 || (earliest >= 0 && of[1] >= earliest)) continue;
        earliest = of[1];
        returning.first_id = of[2];
        returning.first_block_begin = of[3];
        returning.first_block_end = of[4];
        returning.second_block_begin = of[5];
        returning.second_block_end = of[6];
    }
    return returning;
}

}  // namespace

DataSet empty_data_part(int predictor_count) {
    DataSet data;
    data.predictor_count = predictor_count;
    data.columns = OneBasedMatrix(predictor_count + 1, 0);
    data.every_subject_single = 1;
    data.subjects.obs_count = OneBasedIntVector(0);
    data.subjects.row_map = SubjectIntVectors(0, data.subjects.obs_count);
    data.row_table.assign(1, RowPosition{});
    data.subject_ids.assign(1, 0);
    return data;
}

DataSet read_data_file_part(const std::string& file_name, int ncol, Collective& parts, int workers, DataPartPlace* place) {
    const int R = parts.part_count();
    const int r = parts.part_index();
    const auto slot = static_cast<std::size_t>(r);
    FileHandle file;
    std::uint64_t file_bytes = 0;
    agree_on_part_errors(parts, run_part_step([&] {
        file = open_data_file(file_name);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file_name, ec))
            raise_stderr("cannot read data file " + file_name + " in parts: it is not a regular file");
        file_bytes = static_cast<std::uint64_t>(std::filesystem::file_size(file_name, ec));
        if (ec) raise_stderr("cannot read data file " + file_name);
    }));
    if (ncol < 3) raise_error("the number of columns must be at least 3, not " + fmt_int(ncol));
    const int p = ncol - 2;
    parts.broadcast(&file_bytes, sizeof file_bytes, 0);
    const auto edge = [&](int part) {
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(file_bytes) * static_cast<unsigned>(part) /
                                          static_cast<unsigned>(R));
    };
    const std::uint64_t begin = edge(r), end = edge(r + 1);

    // The words of every part's range: the file's word and row numbers, and its first line.
    RangeWords range;
    agree_on_part_errors(parts, run_part_step([&] { range = count_range_words(file.get(), file_name, begin, end); }));
    std::vector<long long> counts(range_fields * static_cast<std::size_t>(R), 0);
    {
        long long* mine = counts.data() + range_fields * slot;
        mine[0] = range.words;
        mine[1] = range.head;
        mine[2] = range.head_closed;
        mine[3] = range.before_line_end;
        mine[4] = range.has_line_end;
        mine[5] = range.previous_blank;
    }
    parts.sum(counts.data(), counts.size());
    long long first_word = 0, total_words = 0, first_line_values = -1;
    bool first_line_open = false;
    for (int q = 0; q < R; ++q) {
        const long long* of = counts.data() + range_fields * static_cast<std::size_t>(q);
        if (q < r) first_word += of[0];
        total_words += of[0];
        if (first_line_values < 0 && of[0] > 0) {
            first_line_values = of[1];
            first_line_open = of[2] == 0;
        } else if (first_line_open) {
            first_line_values += of[3];
            first_line_open = of[4] == 0;
        }
    }
    if (total_words == 0) raise_error("data file " + file_name + " holds no data");

    PartRows rows;
    const PartError read_error = run_part_step(
        [&] { read_part_rows(file.get(), file_name, ncol, begin, range, first_word, first_line_values, rows); });
    file.reset();
    // The rows that go on with the subject of the row before the part's first are the parts'
    // before (the last one whose range begins a row).
    std::vector<long long> last_ids(2 * static_cast<std::size_t>(R), 0);
    last_ids[2 * slot] = rows.began ? 1 : 0;
    last_ids[2 * slot + 1] = rows.last_id;
    parts.sum(last_ids.data(), last_ids.size());
    agree_on_part_errors(parts, read_error);
    std::size_t dropped = 0;
    for (int q = r - 1; q >= 0; --q) {
        if (last_ids[2 * static_cast<std::size_t>(q)] == 0) continue;
        const long long previous_id = last_ids[2 * static_cast<std::size_t>(q) + 1];
        while (dropped < rows.read.row_ids.size() && rows.read.row_ids[dropped] == previous_id) ++dropped;
        break;
    }

    DataSet data;
    const PartError assembly_error = run_part_step([&] {
        std::vector<long long>& ids = rows.read.row_ids;
        const std::size_t width = static_cast<std::size_t>(ncol) - 1;
        if (dropped == ids.size()) {
            data = empty_data_part(p);
        } else {
            ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(dropped));
            rows.read.values.erase(rows.read.values.begin(),
                                   rows.read.values.begin() + static_cast<std::ptrdiff_t>(dropped * width));
            data = assemble_dataset(ids, rows.read.values.data(), ValueLayout{width, 1}, p, workers);
        }
        data.first_line_values = first_line_values;
    });
    const DataPartPlace where = place_among_parts(parts, data);
    agree_on_part_errors(parts, assembly_error);
    if (R > 1) data.returning = returning_identifiers_of_parts(parts, data, where);
    if (place != nullptr) *place = where;
    return data;
}


DataSet read_data_shards(const std::vector<std::string>& files, int ncol, Collective& parts, int workers,
                         DataPartPlace* place) {
    if (files.empty()) raise_error("no data files to read");
    const int R = parts.part_count();
    const int r = parts.part_index();
    const auto F = static_cast<long long>(files.size());
    const auto part_of = [&](long long f) { return static_cast<int>(f * R / F); };
    // Per file: read by this part (1), its first and last identifier, and its first line's values.
    std::vector<long long> ends(4 * files.size(), 0);
    RowValues rows;
    const PartError read_error = run_part_step([&] {
        for (long long f = 0; f < F; ++f) {
            if (part_of(f) != r) continue;
            const RowValues one = read_rows_of_file(files[static_cast<std::size_t>(f)], ncol, workers,
                                                    static_cast<std::size_t>(std::max(workers, 1)) * default_block_bytes_per_worker,
                                                    nullptr, false);
            long long* of = ends.data() + 4 * f;
            of[0] = 1;
            of[1] = one.row_ids.front();
            of[2] = one.row_ids.back();
            of[3] = one.first_line_values;
            rows.row_ids.insert(rows.row_ids.end(), one.row_ids.begin(), one.row_ids.end());
            rows.values.insert(rows.values.end(), one.values.begin(), one.values.end());
        }
    });
    agree_on_part_errors(parts, read_error);
    parts.sum(ends.data(), ends.size());
    for (long long f = 0; f + 1 < F; ++f)
        if (ends[static_cast<std::size_t>(4 * f + 2)] == ends[static_cast<std::size_t>(4 * (f + 1) + 1)])
            raise_error("subject " + fmt_int(ends[static_cast<std::size_t>(4 * f + 2)]) + " is split between data files " +
                        files[static_cast<std::size_t>(f)] + " and " + files[static_cast<std::size_t>(f + 1)] +
                        ": the rows of one subject must all be in one file");

    const int p = ncol - 2;
    DataSet data;
    const PartError assembly_error = run_part_step([&] {
        if (rows.row_ids.empty()) {
            data = empty_data_part(p);
            return;
        }
        data = assemble_dataset(rows.row_ids, rows.values.data(), ValueLayout{static_cast<std::size_t>(ncol) - 1, 1}, p,
                                workers);
    });
    agree_on_part_errors(parts, assembly_error);
    data.first_line_values = ends[3];
    const DataPartPlace where = place_among_parts(parts, data);
    if (R > 1) data.returning = returning_identifiers_of_parts(parts, data, where);
    if (place != nullptr) *place = where;
    return data;
}
