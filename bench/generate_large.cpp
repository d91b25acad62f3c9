// Generator of large longitudinal data sets for the benchmarks: rows of "subject, predictors
// 1..9, time, response" (12 columns) with subjects of 1 to 10 observations at irregular times in
// (0, 10]. The output depends only on the options: the random numbers come from a fixed 64-bit
// generator and every value is computed with +, -, *, / and sqrt alone (all correctly rounded),
// so the file is byte-identical on every machine.
//
//   orven_generate_large --obs N [--single] [--seed S] [--output FILE]
//   orven_generate_large --monitor --subjects S --readings A[:B] [--seed S] [--output FILE]
//
// --monitor makes monitor-like data instead (wearables, glucose monitors): S subjects of A to B
// readings each (uniform; exactly A without :B) at irregular times over 14 days, written in time
// order, the same 12 columns. Its mean adds a circadian curve in time (period one day) to the
// mean function below, whose hinges include one in predictor 1; each subject has a random
// intercept and a random slope in time (days), each reading an independent error.
//
// The mean function is a sum of hinges in several predictors, smooth curvature that a spline
// keeps refining, products of a predictor with time and of two predictors; predictor 9 is pure
// noise. Each subject adds a random intercept and a random slope in time, and every observation
// a small independent error. The noise is kept small against the signal so that every search
// pass still finds a gain of more than 1% of the remaining RSS and the forward step grows the
// basis to its limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/format.h"

namespace {

// One line on standard error and status 255.
[[noreturn]] void fatal_stderr(const std::string& line) {
    std::fflush(stdout);
    std::fputs((line + "\n").c_str(), stderr);
    std::exit(255);
}

// splitmix64: a full-period 64-bit generator, portable and fast.
struct RandomStream {
    std::uint64_t state;
};

std::uint64_t next_bits(RandomStream& stream) {
    stream.state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = stream.state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Uniform on (0, 1): 53 random bits, never 0.
double uniform(RandomStream& stream) {
    return (static_cast<double>(next_bits(stream) >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

// Integer uniform on 1..k.
int uniform_int(RandomStream& stream, int k) {
    return 1 + static_cast<int>(next_bits(stream) % static_cast<std::uint64_t>(k));
}

// Approximately standard normal: the centred sum of twelve uniforms (variance 1), arithmetic only.
double normal(RandomStream& stream) {
    double sum = 0.0;
    for (int k = 0; k < 12; ++k) sum += uniform(stream);
    return sum - 6.0;
}

double hinge(double x) { return x > 0.0 ? x : 0.0; }

// The mean response at predictors x[1..9] and time t.
double mean_function(const double* x, double t) {
    const double s = t / 10.0;
    return 4.0 * hinge(x[1] - 0.25) - 3.0 * hinge(x[1] - 0.7)   // a bent line in x1
           + 3.0 * hinge(0.5 - x[2])                           // a one-sided hinge in x2
           + 2.0 * x[3] * s                                    // predictor times time
           + 3.0 * x[4] * x[5]                                 // two predictors
           + 2.5 * hinge(x[6] - 0.4) * hinge(s - 0.3)          // hinge times hinge in time
           + 2.0 * x[7] * x[7]                                 // curvature
           + 1.5 * x[2] * x[2] * s                             // curvature growing with time
           + 1.5 / (1.0 + 3.0 * x[8])                          // curvature
           + 1.0 * s - 0.6 * s * s * s;                        // a smooth trend in time
}

struct Options {
    long long obs = 0;
    bool single = false;
    bool monitor = false;
    long long subjects = 0;
    int readings_min = 0, readings_max = 0;
    std::uint64_t seed = 20240611ULL;
    std::string output;  // empty: standard output
};

[[noreturn]] void usage(const std::string& problem) {
    fatal_stderr(problem +
                 "; usage: orven_generate_large --obs N [--single] [--seed S] [--output FILE]"
                 " | --monitor --subjects S --readings A[:B] [--seed S] [--output FILE]");
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool has_value = a + 1 < argc;
        if (arg == "--single") {
            options.single = true;
        } else if (arg == "--monitor") {
            options.monitor = true;
        } else if (arg == "--subjects" && has_value) {
            char* end = nullptr;
            options.subjects = std::strtoll(argv[++a], &end, 10);
            if (*end != '\0' || options.subjects < 1 || options.subjects > 100000000LL)
                usage("--subjects needs a count from 1 to 1e8");
        } else if (arg == "--readings" && has_value) {
            char* end = nullptr;
            const char* text = argv[++a];
            const long low = std::strtol(text, &end, 10);
            long high = low;
            if (*end == ':') high = std::strtol(end + 1, &end, 10);
            if (*end != '\0' || low < 1 || high < low || high > 100000000L)
                usage("--readings needs A or A:B with 1 <= A <= B <= 1e8");
            options.readings_min = static_cast<int>(low);
            options.readings_max = static_cast<int>(high);
        } else if (arg == "--obs" && has_value) {
            char* end = nullptr;
            options.obs = std::strtoll(argv[++a], &end, 10);
            if (*end != '\0' || options.obs < 1 || options.obs > 2000000000LL) usage("--obs needs a count from 1 to 2e9");
        } else if (arg == "--seed" && has_value) {
            char* end = nullptr;
            options.seed = std::strtoull(argv[++a], &end, 10);
            if (*end != '\0') usage("--seed needs a whole number");
        } else if (arg == "--output" && has_value) {
            options.output = argv[++a];
        } else {
            usage("unknown or incomplete option " + arg);
        }
    }
    if (options.monitor) {
        if (options.subjects < 1 || options.readings_min < 1) usage("--monitor needs --subjects and --readings");
        if (options.single || options.obs != 0) usage("--monitor takes neither --obs nor --single");
        return options;
    }
    if (options.obs < 1) usage("--obs is required");
    return options;
}

void append_value(std::string& line, double value) {
    line += ' ';
    line += fmt_g(value);
}

}  // namespace

// The monitor-like data: per subject a size, a random intercept and slope (per day), the
// readings' times over (0, 14] in ascending order (gaps of random length), predictors uniform.
void write_monitor(const Options& options, RandomStream& stream, std::string& buffer, std::FILE* file) {
    double x[10];
    std::string line;
    for (long long subject = 1; subject <= options.subjects; ++subject) {
        const int spread = options.readings_max - options.readings_min + 1;
        const int size = options.readings_min - 1 + uniform_int(stream, spread);
        const double intercept = 0.5 * normal(stream);
        const double slope = 0.05 * normal(stream);
        // Gaps uniform in (0, 2 m) with m = 14 / size: irregular, about size readings over 14 days.
        const double mean_gap = 14.0 / size;
        double t = 0.0;
        for (int j = 1; j <= size; ++j) {
            t += 2.0 * mean_gap * uniform(stream);
            if (t > 14.0) t = 14.0;
            for (int k = 1; k <= 9; ++k) x[k] = uniform(stream);
            // A circadian curve: a day's sine and its second harmonic, as polynomials in the
            // phase (arithmetic only, so the bytes are the machine's own nowhere).
            const double phase = t - static_cast<double>(static_cast<long long>(t));  // in [0, 1)
            const double u = 2.0 * phase - 1.0;                                         // in [-1, 1)
            const double circadian = 1.5 * u * (1.0 - u * u) * (1.0 + u * u) - 0.5 * (u * u - 0.5);
            const double y = mean_function(x, 10.0 * t / 14.0) + circadian + intercept + slope * t + 0.3 * normal(stream);
            line.clear();
            line += fmt_int(subject);
            for (int k = 1; k <= 9; ++k) append_value(line, x[k]);
            append_value(line, t);
            append_value(line, y);
            line += '\n';
            buffer += line;
            if (buffer.size() > (1u << 20) - 4096) {
                if (std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) fatal_stderr("write failed");
                buffer.clear();
            }
        }
    }
}

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    std::FILE* file = stdout;
    if (!options.output.empty()) {
        file = std::fopen(options.output.c_str(), "w");
        if (!file) fatal_stderr("cannot open output file " + options.output);
    }

    RandomStream stream{options.seed};
    std::string buffer;
    buffer.reserve(1 << 20);
    long long written = 0;
    long long subject = 0;
    double x[10];
    double times[11];
    if (options.monitor) write_monitor(options, stream, buffer, file);
    while (!options.monitor && written < options.obs) {
        ++subject;
        int size = options.single ? 1 : uniform_int(stream, 10);
        if (size > options.obs - written) size = static_cast<int>(options.obs - written);
        const double intercept = 0.02 * normal(stream);
        const double slope = 0.002 * normal(stream);
        // Irregular times in (0, 10], written in random (not time) order within the subject.
        for (int j = 1; j <= size; ++j) times[j] = 10.0 * uniform(stream);
        for (int j = 1; j <= size; ++j) {
            for (int k = 1; k <= 9; ++k) x[k] = uniform(stream);
            const double t = times[j];
            const double y = mean_function(x, t) + intercept + slope * t + 0.01 * normal(stream);
            std::string& line = buffer;
            line += fmt_int(subject);
            for (int k = 1; k <= 9; ++k) append_value(line, x[k]);
            append_value(line, t);
            append_value(line, y);
            line += '\n';
            ++written;
        }
        if (buffer.size() > (1u << 20) - 4096) {
            if (std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) fatal_stderr("write failed");
            buffer.clear();
        }
    }
    if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) fatal_stderr("write failed");
    if (file != stdout ? std::fclose(file) != 0 : std::fflush(file) != 0) fatal_stderr("write failed");
    return 0;
}
