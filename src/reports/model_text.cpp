/*
 * Turns a model's coefficients and term factors into strings, in two parallel forms. For TeX,
 * tex_model_lines calls tex_term per term; for readable text, model_formula calls term_text. Both
 * term writers take a knot's sign from knot_offset and look names up by variable number, so the
 * name vectors from tex_variables and console_predictor_names keep an entry 0 that stays empty.
 */
#include "reports/model_text.h"

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "support/format.h"

// The sign is that of "variable minus knot": a knot of -2.5 gives '+' and 2.5. fabs also drops the
// sign of a negative zero.
KnotOffset knot_offset(double knot) { return knot > 0 ? KnotOffset{'-', knot} : KnotOffset{'+', std::fabs(knot)}; }

std::string tex_term(const std::vector<TermFactor>& factors, const std::vector<std::string>& variables,
                     const std::string& separator) {
    std::string text;
    for (std::size_t f = 0; f < factors.size(); ++f) {
        if (f > 0) text += separator;
        const TermFactor& factor = factors[f];
        // Not range-checked: each factor's variable must be a valid index into variables.
        const std::string& variable = variables[static_cast<std::size_t>(factor.variable)];
        if (factor.kind == FactorKind::truncated) {
            const KnotOffset offset = knot_offset(factor.knot);
            text += '(';
            text += variable;
            text += offset.sign;
            text += fmt_g(offset.magnitude);
            text += ")^+";
        } else {
            text += variable;
        }
    }
    return text;
}

std::vector<std::string> tex_model_lines(const std::vector<double>& coefficients,
                                         const std::vector<std::vector<TermFactor>>& terms,
                                         const std::vector<std::string>& variables, const std::string& separator) {
    std::vector<std::string> lines;
    // Keeps the read of coefficients[0] below valid.
    if (coefficients.empty()) return lines;
    std::string line = fmt_g(coefficients[0]);
    // With one coefficient the loop never runs, so the constant is stored here; otherwise it stays
    // in line and shares the first line with term 1.
    if (coefficients.size() == 1) lines.push_back(line);
    for (std::size_t k = 1; k < coefficients.size(); ++k) {
        const double beta = coefficients[k];
        // A negative beta brings its own minus from fmt_g: 3, 2, -1.5 give "3 + 2..." and then "
        // -1.5...".
        line += beta > 0 ? " + " : " ";
        line += fmt_g(beta);
        line += tex_term(terms[k], variables, separator);
        lines.push_back(line);
        line.clear();
    }
    return lines;
}

std::vector<std::string> tex_variables(int predictor_count) {
    // A negative count is taken as 0 before the cast, which would otherwise turn it into a huge
    // size.
    std::vector<std::string> names(static_cast<std::size_t>(predictor_count < 0 ? 0 : predictor_count) + 1);
    // Whole variable numbers in the general notation, as the record holds them.
    for (int v = 1; v <= predictor_count; ++v) names[static_cast<std::size_t>(v)] = "x_{" + fmt_g(v) + "}";
    return names;
}

std::string term_text(const std::vector<TermFactor>& factors, const std::vector<std::string>& names,
                      const std::string& separator) {
    if (factors.empty()) return "1";
    std::string text;
    for (std::size_t f = 0; f < factors.size(); ++f) {
        if (f > 0) text += separator;
        const TermFactor& factor = factors[f];
        const std::string& name = names[static_cast<std::size_t>(factor.variable)];
        if (factor.kind == FactorKind::truncated) {
            const KnotOffset offset = knot_offset(factor.knot);
            // The chain starts from a std::string, so the char sign is appended as a character.
            text += "h(" + name + " " + offset.sign + " " + fmt_g(offset.magnitude) + ")";
        } else {
            text += name;
        }
    }
    return text;
}

std::string model_formula(const std::vector<double>& coefficients, const std::vector<std::vector<TermFactor>>& terms,
                          const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t k = 0; k < coefficients.size(); ++k) {
        const double c = coefficients[k];
        if (k == 0) {
            text += fmt_g(c);
        } else {
            text += c < 0.0 ? " - " : " + ";
            // The sign is already written, so the magnitude avoids "- -1.5".
            text += fmt_g(std::fabs(c));
        }
        // Unlike tex_model_lines, this reads terms[0] too, so terms needs an entry for every
        // coefficient, with the constant's left empty.
        if (!terms[k].empty()) text += " * " + term_text(terms[k], names);
    }
    return text;
}

std::string console_predictor_name(int v, int predictor_count) {
    // With one predictor, the only name is "time".
    if (v == predictor_count) return "time";
    // Appended to "x" rather than "x" + the number (a false -Wrestrict at -O3).
    std::string name = "x";
    name += fmt_int(v);
    return name;
}

std::vector<std::string> console_predictor_names(int predictor_count) {
    std::vector<std::string> names(static_cast<std::size_t>(predictor_count < 0 ? 0 : predictor_count) + 1);
    // A count of 3 gives "", "x1", "x2", "time".
    for (int v = 1; v <= predictor_count; ++v) names[static_cast<std::size_t>(v)] = console_predictor_name(v, predictor_count);
    return names;
}
