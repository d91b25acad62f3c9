/*
 * Turns argv into a CommandLine in two passes. The first looks only for a request for help or the
 * version and returns at once when it finds one; the second sorts the arguments into names and
 * options, parses each option's value by its form and stores it through set_once. A value of the
 * wrong form raises a line with the option, the form it must have and the text that was typed. An
 * error leaves as an exception, so the caller gets no half-filled CommandLine.
 */
#include "driver/command_line.h"

#include <climits>
#include <cstddef>
#include <string_view>

#include "data/knot_bins.h"
#include "support/errors.h"
#include "support/format.h"

namespace {

// The threads are bounded as ORVEN_THREADS is (driver.h).
constexpr int max_threads = 64;
// The forward search's kept sums, in MiB: up to 1 TiB.
constexpr int max_search_memory_mb = 1 << 20;
// Bootstrap replicates: at most a million.
constexpr int max_bootstrap_replicates = 1000000;

bool is_option(std::string_view argument) { return argument.size() > 1 && argument[0] == '-'; }

// A whole number of decimal digits (a '-' allowed in front) within int range.
std::optional<int> whole_number(std::string_view text) {
    // The sign is skipped only when something follows it, so a lone "-" goes on to the digit loop
    // and is refused there.
    std::size_t at = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (at == text.size()) return std::nullopt;
    long long value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return std::nullopt;
        value = value * 10 + (text[at] - '0');
        // Stopping here at each digit keeps value far inside the range of long long however many
        // digits come. The bound is INT_MAX + 1 because the sign is applied later: -2147483648
        // must pass, and 2147483648 without a sign fails the check after the loop.
        if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (text[0] == '-') value = -value;
    if (value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

int number_in_range(const std::string& option, const std::string& value, int low, int high) {
    const std::optional<int> n = whole_number(value);
    if (!n || *n < low || *n > high)
        raise_stderr(option + " must be a whole number from " + fmt_int(low) + " to " + fmt_int(high) + ", not " + value);
    return *n;
}

CovarianceTermFlags covariance_terms(const std::string& option, const std::string& value) {
    // With only 0 and 1 let through, value[k] - '0' below gives just 0 or 1: 101 sets const1 and
    // const3 and clears const2.
    const bool digits = value.size() == 3 && value.find_first_not_of("01") == std::string::npos;
    if (!digits)
        raise_stderr(option + " must be three digits 0 or 1, for const1, const2 and const3 (such as 101), not " + value);
    CovarianceTermFlags flags;
    flags.use_const1 = value[0] - '0';
    flags.use_const2 = value[1] - '0';
    flags.use_const3 = value[2] - '0';
    return flags;
}

std::vector<int> forced_list(const std::string& option, const std::string& value) {
    std::vector<int> predictors;
    // The empty list is still stored as a given answer, which differs from the option left out (an
    // optional without a value).
    if (value == "none") return predictors;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = value.find(',', begin);
        // For 3,5 the first item runs from 0 to the comma at 1, then begin becomes 2 and the item
        // is the rest, 5. A comma at the end leaves an empty item, which is refused.
        const std::string_view item = std::string_view(value).substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        const std::optional<int> v = item.empty() || item[0] == '-' ? std::nullopt : whole_number(item);
        if (!v || *v < 1)
            raise_stderr(option + " must be none or predictor numbers from 1 up separated by commas (such as 3,5), not " +
                         value);
        predictors.push_back(*v);
        if (comma == std::string::npos) return predictors;
        begin = comma + 1;
    }
}

unsigned long long seed_value(const std::string& option, const std::string& value) {
    unsigned long long n = 0;
    bool fits = !value.empty() && value.size() <= 20;
    for (const char c : value) {
        if (c < '0' || c > '9') fits = false;
        if (!fits) break;
        const unsigned long long digit = static_cast<unsigned long long>(c - '0');
        // Tested before the multiplication, since an unsigned overflow would wrap silently. With n
        // = 1844674407370955161 the limit for digit 5 is that same number, so 18446744073709551615
        // passes; for digit 6 the limit is one less and the value is refused.
        if (n > (18446744073709551615ULL - digit) / 10ULL) fits = false;
        else n = n * 10ULL + digit;
    }
    if (!fits) raise_stderr(option + " must be a whole number from 0 to 18446744073709551615, not " + value);
    return n;
}

CvRule cv_rule_value(const std::string& option, const std::string& value) {
    if (value == "min") return CvRule::min;
    if (value == "1se") return CvRule::one_se;
    raise_stderr(option + " must be min or 1se, not " + value);
}

// File names separated by commas, none of them empty.
std::vector<std::string> shard_list(const std::string& option, const std::string& value) {
    std::vector<std::string> files;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = value.find(',', begin);
        const std::string item = value.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        if (item.empty())
            raise_stderr(option + " must be data file names separated by commas (such as part1.txt,part2.txt), not " + value);
        files.push_back(item);
        if (comma == std::string::npos) return files;
        begin = comma + 1;
    }
}

template <class T>
void set_once(std::optional<T>& slot, const std::string& option, T value) {
    // The value has been parsed before this call, so a second value of the wrong form raises its
    // own error rather than this one.
    if (slot) raise_stderr(option + " is given twice");
    slot = std::move(value);
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv, CommandLineProgram program) {
    const bool distributed = program == CommandLineProgram::distributed;
    CommandLine line;
    // This pass sees the arguments before "--" even where a value would stand, so --columns --help
    // sets help. It runs ahead of the checks so that a bad option elsewhere does not hide the
    // request.
    for (int k = 1; k < argc; ++k) {
        const std::string_view argument = argv[k];
        if (argument == "--") break;
        if (argument == "--help" || argument == "-h") {
            line.help = true;
            return line;
        }
        if (argument == "--version") {
            line.version = true;
            return line;
        }
    }

    bool options_ended = false;
    for (int k = 1; k < argc; ++k) {
        const std::string argument = argv[k];
        if (options_ended || !is_option(argument)) {
            line.names.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        // Without '=' equals is npos and option is the whole argument; --max-terms=8 splits at 11
        // into --max-terms and 8.
        const std::size_t equals = argument.find('=');
        const std::string option = argument.substr(0, equals);
        // The list must agree with the chain of branches below, whose last branch takes whatever
        // is left as --threads: a name added only here would set the threads.
        const bool takes_value = option == "--max-terms" || option == "--max-interactions" || option == "--columns" ||
                                 option == "--covariance" || option == "--force" || option == "--threads" ||
                                 option == "--search-memory" || option == "--cv-folds" || option == "--seed" ||
                                 option == "--cv-rule" || option == "--bootstrap" || option == "--knot-bins" ||
                                 (distributed && option == "--shards");
        if (!takes_value)
            raise_stderr("unknown option " + argument + (distributed ? " (orven-mpi --help lists the options)"
                                                                     : " (orven --help lists the options)"));
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (k + 1 < argc && std::string_view(argv[k + 1]).substr(0, 2) != "--") {
            // The value is consumed here so that the loop does not take it for a name. A next
            // argument that begins with "--" is left alone, but -5 is taken and then judged by the
            // option's own form.
            value = argv[++k];
        }
        if (value.empty()) raise_stderr(option + " needs a value");

        if (option == "--max-terms") {
            set_once(line.max_terms, option, number_in_range(option, value, 1, INT_MAX));
        } else if (option == "--max-interactions") {
            set_once(line.max_interactions, option, number_in_range(option, value, 1, INT_MAX));
        } else if (option == "--columns") {
            set_once(line.columns, option, number_in_range(option, value, 3, INT_MAX));
        } else if (option == "--covariance") {
            set_once(line.covariance, option, covariance_terms(option, value));
        } else if (option == "--force") {
            set_once(line.forced_predictors, option, forced_list(option, value));
        } else if (option == "--knot-bins") {
            const std::optional<int> bins = whole_number(value);
            if (!bins || *bins < 0 || *bins == 1 || *bins > max_knot_bins)
                raise_stderr(option + " must be 0 or a whole number from 2 to " + fmt_int(max_knot_bins) + ", not " + value);
            set_once(line.knot_bins, option, *bins);
        } else if (option == "--cv-folds") {
            set_once(line.cv_folds, option, number_in_range(option, value, 2, INT_MAX));
        } else if (option == "--seed") {
            set_once(line.seed, option, seed_value(option, value));
        } else if (option == "--cv-rule") {
            set_once(line.cv_rule, option, cv_rule_value(option, value));
        } else if (option == "--bootstrap") {
            set_once(line.bootstrap, option, number_in_range(option, value, 1, max_bootstrap_replicates));
        } else if (option == "--shards") {
            set_once(line.shards, option, shard_list(option, value));
        } else if (option == "--search-memory") {
            set_once(line.search_memory_mb, option, number_in_range(option, value, 0, max_search_memory_mb));
        } else {
            set_once(line.threads, option, number_in_range(option, value, 1, max_threads));
        }
    }
    return line;
}
