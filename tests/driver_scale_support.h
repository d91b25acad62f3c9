// The machinery of the tests that the same study in other units gives the same model: data
// tables written at chosen scales, a parser that turns every number of the console and the files
// into an item in the units of the unscaled run, the comparison of two runs' items, and the
// likelihood search run alone on residuals in other units.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "covariance/estimation.h"
#include "covariance_test_support.h"
#include "driver_process.h"
#include "support/progress.h"

namespace driver_scale {

using namespace driver_test;


// Printed numbers of the first iteration: two roundings to six significant digits.
inline constexpr double print_bound = 1.00001e-5;
// What depends on the likelihood search (the estimates, the second iteration, the final residual
// files). Brent's line tolerance is 2e-4 relative in the step, so a square-root parameter lands
// within about 2e-4 of the minimum and its square within 4e-4; the second iteration's fit moves
// with the covariance by less than that.
inline constexpr double search_bound = 3e-3;
// The first iteration under decimal factors, whose inputs carry float rounding (6e-8 relative)
// amplified by the conditioning of the spline basis.
inline constexpr double decimal_bound = 1e-4;

// ---------------------------------------------------------------------------------------------
// Data: rows of an identifier and p + 1 single-precision values (predictors, time last, then the
// response), written as the program reads them.

struct Table {
    int predictors = 0;                    // p, time included
    std::vector<long> ids;                 // per row
    std::vector<std::vector<float>> rows;  // per row: values of columns 1..p + 1 (index 0..p)
};

inline Table read_table(const fs::path& path, int columns) {
    Table table;
    table.predictors = columns - 2;
    std::istringstream in(read_file(path));
    std::string word;
    std::vector<float> row;
    long id = 0;
    int column = 0;
    while (in >> word) {
        if (column == 0) {
            id = std::strtol(word.c_str(), nullptr, 10);
        } else {
            row.push_back(std::strtof(word.c_str(), nullptr));
        }
        if (++column == columns) {
            table.ids.push_back(id);
            table.rows.push_back(row);
            row.clear();
            column = 0;
        }
    }
    return table;
}

// factors[k] multiplies column k + 1 (predictors 1..p, then the response). A float printed
// with nine significant digits reads back as the same float.
inline void write_table(const Table& table, const std::vector<double>& factors, const fs::path& path) {
    std::string text;
    char buffer[64];
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        text += std::to_string(table.ids[r]);
        for (std::size_t k = 0; k < table.rows[r].size(); ++k) {
            const float value = static_cast<float>(static_cast<double>(table.rows[r][k]) * factors[k]);
            std::snprintf(buffer, sizeof buffer, " %.9g", static_cast<double>(value));
            text += buffer;
        }
        text += "\n";
    }
    write_file(path, text);
}

// The covariance tests' deterministic generator (64-bit linear congruential, top 53 bits, with
// Box-Muller normals), its seed scrambled first.
struct Random : covariance_test::Generator {
    explicit Random(std::uint64_t seed) : Generator(seed * 2862933555777941757ULL + 3037000493ULL) {}
};

inline float rounded(double value) {  // four decimals, as a data file would hold them
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
    return std::strtof(buffer, nullptr);
}

// 40 subjects of 2 to 6 observations; predictors x1, x2, x3 and time x4 in (0, 10]. The mean has
// a hinge in x2 at 0.45 and an x1-by-x3 interaction; each subject has a random intercept and a
// random coefficient on time (with_sqrt_time: on the square root of time instead).
inline Table generated_study(std::uint64_t seed, bool with_sqrt_time) {
    Random random(seed);
    Table table;
    table.predictors = 4;
    for (int subject = 1; subject <= 40; ++subject) {
        const int count = 2 + static_cast<int>(random.uniform() * 5.0);
        const double intercept = 0.8 * random.normal();
        const double slope = (with_sqrt_time ? 0.5 : 0.15) * random.normal();
        for (int j = 0; j < count; ++j) {
            const double x1 = random.uniform(), x2 = random.uniform(), x3 = random.uniform();
            const double t = 0.05 + 9.95 * random.uniform();
            const double hinge = x2 > 0.45 ? x2 - 0.45 : 0.0;
            const double y = 1.0 + 1.5 * x1 + 6.0 * hinge + 4.0 * x1 * x3 + intercept +
                             slope * (with_sqrt_time ? std::sqrt(t) : t) + 0.3 * random.normal();
            table.ids.push_back(subject);
            table.rows.push_back({rounded(x1), rounded(x2), rounded(x3), rounded(t), rounded(y)});
        }
    }
    return table;
}

// ---------------------------------------------------------------------------------------------
// Parsing: every number of the console and the files becomes an item in units of the unscaled
// run, with a label that names where it stood.

enum class Kind { exact, first_iteration, search };

struct Item {
    std::string label;  // where it stands; an exact item's text is part of it
    double value = 0.0;
    Kind kind = Kind::exact;
    double floor = 0.0;  // differences are relative to max(|a|, |b|, floor)
};

struct Units {
    std::vector<double> factors;  // per column 1..p + 1
    int predictors = 0;
    int flags[3] = {0, 0, 0};
    double predictor(int v) const { return factors[static_cast<std::size_t>(v - 1)]; }
    double time() const { return predictor(predictors); }
    double response() const { return factors[static_cast<std::size_t>(predictors)]; }
    // sigma2, const1, const2, const3
    double variance(int which) const {
        const double y2 = response() * response();
        if (which == 2) return y2 / time();
        if (which == 3) return y2 / (time() * time());
        return y2;
    }
    // Differences of variance parameters are measured against at least a tenth of the variance
    // the data show in that term's units (the response's variance, divided by the mean of |t|
    // for const2 and of t^2 for const3): an estimate on the boundary 0 is known only to the
    // precision of the search, absolutely, not relatively. In unscaled units.
    double response_variance = 1.0, mean_abs_time = 1.0, mean_square_time = 1.0;
    double variance_floor(int which) const {
        const double per[4] = {1.0, 1.0, mean_abs_time, mean_square_time};
        return 0.1 * response_variance / per[which];
    }
    double coefficient(const std::vector<int>& variables) const {
        double f = response();
        for (int v : variables) f /= predictor(v);
        return f;
    }
};

inline std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

inline double number(const std::string& word) {
    char* end = nullptr;
    const double value = std::strtod(word.c_str(), &end);
    EXPECT_TRUE(end != word.c_str() && *end == '\0') << "not a number: '" << word << "'";
    return value;
}

// The decomposition's warning on a matrix it did not diagonalise in 30 sweeps: the search meets
// such matrices (sigma2 I plus tiny constants, all singular values equal to 15 digits) at trial
// points on its way from the start sigma2 = 1, which lies far from the estimate when the data are
// in small units. The run goes on and its results are compared as usual; the warnings are
// counted and shown, not compared.
inline const std::string svd_warning = "Warning: reached 30 iterations in svdcmp";

struct Parser {
    const Units& units;
    std::vector<Item> items;
    int svd_warnings = 0;

    void exact(const std::string& label) { items.push_back({label, 0.0, Kind::exact, 0.0}); }
    void real(const std::string& label, const std::string& word, double factor, Kind kind, double floor = 0.0) {
        items.push_back({label, number(word) / factor, kind, floor});
    }
    void integer(const std::string& label, const std::string& word) { exact(label + " = " + word); }

    // "begins with" / "ends with" and the moment estimates: sigma2, then the switched-on consts.
    void variances(const std::string& label, const std::vector<std::string>& words, std::size_t first, Kind kind) {
        std::size_t at = first;
        for (int which = 0; which <= 3; ++which) {
            if (which > 0 && !units.flags[which - 1]) continue;
            if (at >= words.size()) {
                exact(label + ": missing value " + std::to_string(which));
                return;
            }
            if (kind == Kind::exact)
                exact(label + " " + words[at]);
            else
                real(label + " [" + std::to_string(which) + "]", words[at], units.variance(which), kind,
                     units.variance_floor(which));
            ++at;
        }
        if (at != words.size()) exact(label + ": extra values");
    }

    void console(const std::string& out) {
        const std::string header = "*********** Iteration ";
        const std::size_t start = out.find(header);
        if (start == std::string::npos) {
            exact("no iteration");
            return;
        }
        const std::vector<std::string> lines = split_lines(out.substr(start));
        int iteration = 0;
        bool estimated = false;  // past this iteration's backward step
        for (std::size_t n = 0; n < lines.size(); ++n) {
            const std::string& line = lines[n];
            const std::vector<std::string> w = words_of(line);
            const std::string where = "console iteration " + std::to_string(iteration) + ": ";
            const Kind kind = iteration == 1 && !estimated ? Kind::first_iteration : Kind::search;
            const double rss = iteration == 1 ? units.response() * units.response() : 1.0;
            if (line == svd_warning) {
                ++svd_warnings;
            } else if (line.rfind(header, 0) == 0) {
                iteration = std::atoi(line.c_str() + header.size());
                estimated = false;
                exact(line);
            } else if (line.rfind("initial RSS ", 0) == 0 && w.size() == 3) {
                real(where + "initial RSS", w[2], rss, kind);
            } else if (line.find(" terms in: ") != std::string::npos) {
                integer(where + "terms in", w[0]);
                const std::size_t h = line.find("largest h ");
                if (h != std::string::npos) {
                    const std::vector<std::string> v = words_of(line.substr(h));
                    // largest h H with parent predictor knot
                    if (v.size() != 7) {
                        exact(where + "malformed: " + line);
                        continue;
                    }
                    real(where + "largest h", v[2], rss, kind);
                    integer(where + "parent", v[4]);
                    integer(where + "predictor", v[5]);
                    real(where + "knot", v[6], units.predictor(std::atoi(v[5].c_str())), kind);
                }
                const std::size_t c = line.find("the current RSS ");
                if (c != std::string::npos) real(where + "current RSS", words_of(line.substr(c))[3], rss, kind);
            } else if (line.rfind("                the current RSS ", 0) == 0 && w.size() == 4) {
                real(where + "current RSS", w[3], rss, kind);
            } else if (line.find(" terms with RSS ") != std::string::npos && w.size() == 8) {
                integer(where + "terms with RSS", w[0]);
                real(where + "deletion RSS", w[4], rss, kind);
                real(where + "deletion GCV", w[7], rss, kind);
            } else if (line.rfind("backward step completed", 0) == 0) {
                estimated = true;
                exact(line);
            } else if (line.rfind("    begins with ", 0) == 0) {
                variances(where + "begins with", w, 2, iteration == 1 ? Kind::exact : Kind::search);
            } else if (line.rfind("    ends with ", 0) == 0) {
                variances(where + "ends with", w, 2, Kind::search);
            } else if (line == "moment estimates of the variances" && n + 1 < lines.size()) {
                exact(line);
                variances(where + "moment estimates", words_of(lines[++n]), 0, Kind::search);
            } else {
                exact(where + line);
            }
        }
    }

    // Basis listings, backward-step reports and TeX models, one block per iteration.
    void output_file(const std::string& text) {
        const std::vector<std::string> lines = split_lines(text);
        int iteration = 0;
        std::map<int, std::vector<int>> variables;  // term number -> its factors' predictors
        std::vector<int> best;
        for (std::size_t n = 0; n < lines.size(); ++n) {
            const std::string& line = lines[n];
            const std::vector<std::string> w = words_of(line);
            if (line == "1: ") {
                ++iteration;
                variables.clear();
            }
            const std::string where = "output iteration " + std::to_string(iteration) + ": ";
            const Kind kind = iteration == 1 ? Kind::first_iteration : Kind::search;
            const double rss = iteration == 1 ? units.response() * units.response() : 1.0;
            const std::size_t colon = line.find(": ");
            if (!w.empty() && colon != std::string::npos && colon > 0 &&
                line.find_first_not_of("0123456789") == colon) {
                const int term = std::atoi(line.c_str());
                integer(where + "basis term", w[0]);
                std::vector<int>& factors = variables[term];
                for (std::size_t k = 1; k < w.size(); ++k) {
                    if (!w[k].empty() && w[k].back() == ';') {
                        const int v = factors.empty() ? 0 : factors.back();
                        real(where + "basis knot of term " + std::to_string(term), w[k].substr(0, w[k].size() - 1),
                             v > 0 ? units.predictor(v) : 1.0, kind);
                    } else {
                        factors.push_back(std::atoi(w[k].c_str()));
                        integer(where + "basis variable of term " + std::to_string(term), w[k]);
                    }
                }
            } else if (line.rfind("initial RSS ", 0) == 0 && w.size() == 6) {
                real(where + "report initial RSS", w[2], rss, kind);
                real(where + "report best RSS", w[5], rss, kind);
                if (n + 1 < lines.size()) {
                    best.clear();
                    for (const std::string& t : words_of(lines[++n])) {
                        best.push_back(std::atoi(t.c_str()));
                        integer(where + "best term", t);
                    }
                }
            } else if (line.rfind("beta's ", 0) == 0 || line.rfind("SE: ", 0) == 0) {
                if (w.size() != best.size() + 1) {
                    exact(where + "coefficient count: " + line);
                    continue;
                }
                for (std::size_t j = 0; j < best.size(); ++j)
                    real(where + w[0] + " of term " + std::to_string(best[j]), w[j + 1],
                         units.coefficient(variables[best[j]]), kind);
            } else if (line == "Final model in TeX format:") {
                exact(where + line);
            } else if (iteration > 0 && !line.empty() && line.find_first_not_of(" +-0123456789.e") != 0) {
                tex_line(where, line, kind);
            } else {
                exact(where + line);
            }
        }
    }

    // One line of the TeX model: coefficients, each followed by its factors x_{v} or
    // (x_{v}-k)^+ / (x_{v}+k)^+, with " + " or " " between the terms.
    void tex_line(const std::string& where, const std::string& line, Kind kind) {
        std::size_t at = 0;
        const auto skip_blanks = [&] {
            while (at < line.size() && line[at] == ' ') ++at;
        };
        const auto read_number = [&](std::string& word) {
            const char* begin = line.c_str() + at;
            char* end = nullptr;
            std::strtod(begin, &end);
            word.assign(begin, static_cast<std::size_t>(end - begin));
            at += word.size();
            return !word.empty();
        };
        std::string structure;
        while (true) {
            skip_blanks();
            if (at + 1 < line.size() && line[at] == '+' && line[at + 1] == ' ') {
                structure += "+";
                at += 2;
                skip_blanks();
            }
            if (at >= line.size()) break;
            std::string coefficient;
            if (!read_number(coefficient)) {
                exact(where + "TeX unreadable: " + line);
                return;
            }
            std::vector<int> factors;
            std::vector<std::pair<std::string, int>> knots;
            while (at < line.size() && (line[at] == 'x' || line[at] == '(')) {
                const bool truncated = line[at] == '(';
                at += truncated ? 4 : 3;  // "(x_{" or "x_{"
                const std::size_t close = line.find('}', at);
                if (close == std::string::npos) {
                    exact(where + "TeX unreadable: " + line);
                    return;
                }
                const int v = std::atoi(line.substr(at, close - at).c_str());
                factors.push_back(v);
                at = close + 1;
                structure += truncated ? "(x" + std::to_string(v) : "x" + std::to_string(v);
                if (truncated) {
                    structure += line[at];  // the sign before the knot
                    ++at;
                    std::string knot;
                    read_number(knot);
                    knots.push_back({knot, v});
                    if (line.compare(at, 3, ")^+") != 0) {
                        exact(where + "TeX unreadable: " + line);
                        return;
                    }
                    at += 3;
                    structure += ")";
                }
            }
            structure += "|";
            real(where + "TeX coefficient", coefficient, units.coefficient(factors), kind);
            for (const auto& [knot, v] : knots) real(where + "TeX knot", knot, units.predictor(v), kind);
        }
        exact(where + "TeX term layout " + structure);
    }

    // The residual file: counts, then time and residual per observation (last iteration).
    void residual_file(const std::string& text) {
        const std::vector<std::string> lines = split_lines(text);
        if (lines.empty()) {
            exact("residual file empty");
            return;
        }
        exact("residual counts " + lines[0]);
        const double floor = std::sqrt(units.variance_floor(0));
        for (std::size_t n = 1; n < lines.size(); ++n) {
            const std::vector<std::string> row = words_of(lines[n]);
            if (row.size() != 2) {
                exact("residual file row of " + std::to_string(row.size()) + " words");
                continue;
            }
            real("residual file time", row[0], units.time(), Kind::first_iteration);
            real("residual file residual", row[1], units.response(), Kind::search, floor);
        }
    }

    // The decomposed residuals: the per-subject effects of each switched-on term, then pairs of
    // fitted value and within-subject error.
    void decomposed_file(const std::string& text, int subjects) {
        const std::vector<std::string> w = words_of(text);
        struct Block {
            std::string name;
            double factor;  // its units
            int which;      // its variance parameter, for the floor
        };
        std::vector<Block> blocks;
        if (units.flags[0]) blocks.push_back({"random intercept", units.response(), 1});
        if (units.flags[1]) blocks.push_back({"sqrt-time effect", units.response() / std::sqrt(units.time()), 2});
        if (units.flags[2]) blocks.push_back({"time effect", units.response() / units.time(), 3});
        std::size_t at = 0;
        const auto block = [&](const Block& b, std::size_t count, std::size_t stride) {
            const double floor = std::sqrt(units.variance_floor(b.which));
            for (std::size_t k = 0; k < count && at + k * stride < w.size(); ++k)
                real("decomposed " + b.name, w[at + k * stride], b.factor, Kind::search, floor);
        };
        for (const Block& b : blocks) {
            block(b, static_cast<std::size_t>(subjects), 1);
            at += static_cast<std::size_t>(subjects);
        }
        const std::size_t pairs = (w.size() - std::min(w.size(), at)) / 2;
        block({"fitted value", units.response(), 0}, pairs, 2);
        ++at;
        block({"error residual", units.response(), 0}, pairs, 2);
        exact("decomposed values " + std::to_string(w.size()));
    }
};

// ---------------------------------------------------------------------------------------------
// Runs and comparisons.

struct Study {
    std::string name;
    Table table;
    int max_terms = 15;
    int max_interactions = 2;
    int flags[3] = {1, 0, 1};
    int subjects() const {
        int count = 0;
        for (std::size_t r = 0; r < table.ids.size(); ++r)
            if (r == 0 || table.ids[r] != table.ids[r - 1]) ++count;
        return count;
    }
    std::string answers() const {
        return std::to_string(max_terms) + "\n" + std::to_string(max_interactions) + "\n" +
               std::to_string(table.predictors + 2) + "\n" + std::to_string(flags[0]) + "\n" +
               std::to_string(flags[1]) + "\n" + std::to_string(flags[2]) + "\n0\n";
    }
};

struct Outcome {
    RunResult run;
    std::vector<Item> items;
    int svd_warnings = 0;
    std::string files;  // the output file, the residual file and the decomposed residuals
};

inline Outcome run_study(const Study& study, const std::vector<double>& factors) {
    ScratchDir dir;
    write_table(study.table, factors, dir / "data.txt");
    Outcome outcome;
    outcome.run = run_program({"data.txt", "study.out"}, study.answers(), dir.path);
    Units units;
    units.factors = factors;
    units.predictors = study.table.predictors;
    for (int k = 0; k < 3; ++k) units.flags[k] = study.flags[k];
    double sum = 0.0, squares = 0.0, abs_time = 0.0, time_squares = 0.0;
    const double rows = static_cast<double>(study.table.rows.size());
    for (const std::vector<float>& row : study.table.rows) {
        const double y = row[static_cast<std::size_t>(units.predictors)];
        const double t = row[static_cast<std::size_t>(units.predictors - 1)];
        sum += y;
        squares += y * y;
        abs_time += std::fabs(t);
        time_squares += t * t;
    }
    units.response_variance = squares / rows - (sum / rows) * (sum / rows);
    units.mean_abs_time = abs_time / rows;
    units.mean_square_time = time_squares / rows;
    Parser parser{units, {}};
    parser.console(outcome.run.out);
    const std::string output = read_file(dir / "study.out"), residuals = read_file(dir / "study.res"),
                      decomposed = read_file(dir / "study.uve");
    outcome.files = output + residuals + decomposed;
    parser.output_file(output);
    parser.residual_file(residuals);
    parser.decomposed_file(decomposed, study.subjects());
    outcome.items = std::move(parser.items);
    outcome.svd_warnings = parser.svd_warnings;
    return outcome;
}

struct Differences {
    double first_iteration = 0.0;
    double search = 0.0;
};

// The largest relative differences per kind; every exact item must match.
inline Differences compare(const std::vector<Item>& base, const std::vector<Item>& scaled, const std::string& name) {
    Differences largest;
    EXPECT_EQ(base.size(), scaled.size()) << name << ": the runs report different numbers of values";
    const std::size_t n = std::min(base.size(), scaled.size());
    int reported = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Item& a = base[k];
        const Item& b = scaled[k];
        if (a.label != b.label || a.kind != b.kind) {
            if (reported++ < 5)
                ADD_FAILURE() << name << ": item " << k << " differs:\n  unscaled: " << a.label
                              << "\n  scaled:   " << b.label;
            continue;
        }
        if (a.kind == Kind::exact) continue;
        const double scale = std::max({std::fabs(a.value), std::fabs(b.value), a.floor, b.floor});
        const double difference = a.value == b.value ? 0.0 : std::fabs(a.value - b.value) / scale;
        if (!std::isfinite(a.value) || !std::isfinite(b.value)) {
            ADD_FAILURE() << name << ": " << a.label << " not finite: " << a.value << " vs " << b.value;
            continue;
        }
        double& slot = a.kind == Kind::first_iteration ? largest.first_iteration : largest.search;
        slot = std::max(slot, difference);
    }
    return largest;
}

struct Scaling {
    std::string name;
    std::vector<double> factors;  // per column 1..p + 1
    bool decimal = false;         // factors that are not powers of two
};

// The scalings of the brief: the response by about 1e-6 and 1e6, every predictor but time by
// about 1e-3 and 1e3 (and in opposite directions at once), time by about 1e-2 and 1e2.
inline std::vector<Scaling> scalings_for(int p) {
    const auto with = [p](int column, double factor, std::vector<double> f = {}) {
        if (f.empty()) f.assign(static_cast<std::size_t>(p + 1), 1.0);
        f[static_cast<std::size_t>(column - 1)] = factor;
        return f;
    };
    const double small_y = std::ldexp(1.0, -20), large_y = std::ldexp(1.0, 20);
    const double small_x = std::ldexp(1.0, -10), large_x = std::ldexp(1.0, 10);
    const double small_t = std::ldexp(1.0, -7), large_t = std::ldexp(1.0, 7);
    std::vector<Scaling> list;
    list.push_back({"response x 2^-20", with(p + 1, small_y)});
    list.push_back({"response x 2^20", with(p + 1, large_y)});
    std::vector<double> down(static_cast<std::size_t>(p + 1), 1.0), up = down, mixed = down;
    for (int v = 1; v < p; ++v) {
        down[static_cast<std::size_t>(v - 1)] = small_x;
        up[static_cast<std::size_t>(v - 1)] = large_x;
        mixed[static_cast<std::size_t>(v - 1)] = v % 2 ? large_x : small_x;
    }
    list.push_back({"predictors x 2^-10", down});
    list.push_back({"predictors x 2^10", up});
    list.push_back({"predictors x 2^10, 2^-10 alternately", mixed});
    list.push_back({"time x 2^-7", with(p, small_t)});
    list.push_back({"time x 2^7", with(p, large_t)});
    list.push_back({"response x 2^20, time x 2^-7, predictors alternately", with(p, small_t, with(p + 1, large_y, mixed))});
    list.push_back({"response x 1e-6", with(p + 1, 1e-6), true});
    list.push_back({"response x 1e6", with(p + 1, 1e6), true});
    list.push_back({"predictors x 1e-3", with(1, 1e-3, with(2, 1e-3)), true});
    list.push_back({"time x 1e2", with(p, 1e2), true});
    return list;
}

// The start and end lines of the covariance searches, for failure messages.
inline std::string estimates_of(const std::string& console) {
    std::string lines;
    for (const std::string& line : split_lines(console))
        if (line.find("begins with") != std::string::npos || line.find("ends with") != std::string::npos ||
            line.find("Warning") != std::string::npos || line.find("Too many") != std::string::npos)
            lines += line + "\n";
    return lines;
}

inline void check_study(const Study& study) {
    const std::vector<double> unit(static_cast<std::size_t>(study.table.predictors + 1), 1.0);
    const Outcome base = run_study(study, unit);
    ASSERT_EQ(base.run.status, 0) << base.run.out << base.run.err;
    // The unscaled model must be worth comparing: knots in both iterations, several terms.
    int knots = 0;
    for (const Item& item : base.items)
        if (item.label.find("basis knot") != std::string::npos) ++knots;
    ASSERT_GE(knots, 2) << base.run.out;

    for (const Scaling& scaling : scalings_for(study.table.predictors)) {
        const std::string name = study.name + ", " + scaling.name;
        SCOPED_TRACE(name);
        const Outcome scaled = run_study(study, scaling.factors);
        ASSERT_EQ(scaled.run.status, 0) << scaled.run.out << scaled.run.err;
        EXPECT_EQ(scaled.run.err, "");
        const Differences d = compare(base.items, scaled.items, name);
        // Scaling the predictors leaves the residuals of the first iteration bit for bit as
        // they were, so the search sees the same numbers and everything is print-exact.
        bool predictors_only = true;
        for (int v = 1; v <= study.table.predictors + 1; ++v)
            if ((v == study.table.predictors || v == study.table.predictors + 1) &&
                scaling.factors[static_cast<std::size_t>(v - 1)] != 1.0)
                predictors_only = false;
        const double first = scaling.decimal ? decimal_bound : print_bound;
        const double search = predictors_only && !scaling.decimal ? print_bound : search_bound;
        EXPECT_LE(d.first_iteration, first);
        EXPECT_LE(d.search, search) << "unscaled:\n" << estimates_of(base.run.out) << "scaled:\n"
                                    << estimates_of(scaled.run.out);
        std::cout << "[ scale    ] " << name << ": first iteration " << d.first_iteration
                  << ", covariance and second iteration " << d.search;
        if (scaled.svd_warnings + base.svd_warnings > 0)
            std::cout << " (svdcmp warnings: " << base.svd_warnings << " unscaled, " << scaled.svd_warnings << " scaled)";
        std::cout << "\n";
    }
}

// ---------------------------------------------------------------------------------------------
// The likelihood search alone, in process, over a wider range of units than a data file in
// single precision holds comfortably: residuals drawn from a planted covariance, multiplied by
// 2^k, at times multiplied by 2^m. Each search starts, as the first iteration does, from
// sigma2 = 1 and zero constants, which in small units lies far above the estimate and in large
// units far below it; the estimates must still be the unscaled ones in the new units.

struct SearchResult {
    CovarianceParams params;
    std::string console;
    double likelihood = 0.0;  // at the estimates, in unscaled units
};

struct Residuals {
    std::vector<std::vector<double>> times, values;
};

// Runs f with a DataSet of the given times, the residuals as SubjectVectors and the estimation
// work space.
template <typename F>
inline void with_data(const Residuals& r, F f) {
    auto data = covariance_test::make_dataset(r.times);
    EstimationWork work = covariance_test::work_for(*data);
    SubjectVectors vectors = covariance_test::vectors_from(*data, r.values);
    f(*data, vectors, work);
}

inline SearchResult search_in_units(const Residuals& unscaled, CovarianceTermFlags flags, int response_exponent,
                             int time_exponent) {
    Residuals r = unscaled;
    for (auto& subject : r.times)
        for (double& value : subject) value = std::ldexp(value, time_exponent);
    for (auto& subject : r.values)
        for (double& value : subject) value = std::ldexp(value, response_exponent);
    SearchResult result;
    with_data(r, [&](const DataSet& data, const SubjectVectors& vectors, EstimationWork& work) {
        TextSink progress;
        result.params.sigma2 = 1.0;
        estimate_sigmas(result.params, flags, data.max_obs, data, vectors, work, 1, progress);
        result.console = progress.text();
    });
    // The estimates back in unscaled units, and the likelihood there.
    const double y2 = std::ldexp(1.0, 2 * response_exponent);
    result.params.sigma2 /= y2;
    result.params.const1 /= y2;
    result.params.const2 = result.params.const2 / y2 * std::ldexp(1.0, time_exponent);
    result.params.const3 = result.params.const3 / y2 * std::ldexp(1.0, 2 * time_exponent);
    with_data(unscaled, [&](const DataSet& data, const SubjectVectors& vectors, EstimationWork& work) {
        const OneBasedVector x = covariance_test::point_for(result.params, flags);
        CovarianceParams scratch;
        DiscardSink progress;
        result.likelihood = neg_likelihood_for_sigma(x, scratch, flags, data.max_obs, data, vectors, work, 1, progress);
    });
    return result;
}

// Degenerate but valid studies: a perfect fit, a constant predictor, a duplicated predictor or a
// constant response, on 30 subjects of 2 to 5 observations.
inline Table degenerate_study(const std::string& kind) {
    Random random(4711);
    Table table;
    table.predictors = 4;
    for (int subject = 1; subject <= 30; ++subject) {
        const int count = 2 + static_cast<int>(random.uniform() * 4.0);
        const double intercept = 0.5 * random.normal();
        for (int j = 0; j < count; ++j) {
            const double x1 = std::round(100.0 * random.uniform()) / 100.0;
            double x2 = std::round(100.0 * random.uniform()) / 100.0;
            double x3 = std::round(100.0 * random.uniform()) / 100.0;
            const double t = 0.1 + std::round(990.0 * random.uniform()) / 100.0;
            double y = 1.0 + 2.0 * x1 + intercept + 0.3 * random.normal();
            if (kind == "perfect fit") y = 1.0 + 2.0 * x1 + 3.0 * std::max(x2 - 0.5, 0.0);
            if (kind == "constant predictor") x3 = 5.0;
            if (kind == "duplicated predictor") x2 = x1;
            if (kind == "constant response") y = 3.0;
            table.ids.push_back(subject);
            table.rows.push_back({rounded(x1), rounded(x2), rounded(x3), rounded(t), static_cast<float>(y)});
        }
    }
    return table;
}

inline bool has_non_finite_number(const std::string& text) {
    for (const std::string& word : words_of(text)) {
        std::string lower;
        for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("nan") != std::string::npos || lower.find("inf") != std::string::npos) return true;
    }
    return false;
}

}  // namespace driver_scale
