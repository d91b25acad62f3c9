// The chosen model as text, written once for every client: a hinge's knot with its sign, a term
// as TeX ("(x_{5}-3.5)^+x_{2}") or as readable text ("h(x5 - 3.5) * x2"), and the whole model
// as a sum of coefficient-weighted terms in either form. The output file's TeX model, the
// console's model summary and the R package's format and TeX all use these functions, so that
// they agree. Formats only; writes nothing.
#pragma once

#include <string>
#include <vector>

#include "forward/basis_term.h"

// The sign and the magnitude with which a truncated factor's knot follows its variable: "-" and
// the knot when the knot is greater than zero, otherwise "+" and its magnitude (a knot of 0 is
// written "+ 0" and "+0", as the TeX model of the output file writes it).
struct KnotOffset {
    char sign;
    double magnitude;
};
KnotOffset knot_offset(double knot);

// One term's TeX: per factor, in stored order, "(" + v + sign + knot + ")^+" for a truncated one
// and v for a linear one, v = variables[variable] (index 1..p), factors joined by separator
// ("" in the output file). No factors: "".
std::string tex_term(const std::vector<TermFactor>& factors, const std::vector<std::string>& variables,
                     const std::string& separator = "");

// The model in TeX, one line per term from the second on (the first line begins with
// coefficients[0], and holds it alone when there is one term): " + " before a coefficient
// greater than zero, " " before any other, then the coefficient and tex_term. terms[k] and
// coefficients[k] in model order, terms[0] the constant (its factors are not read).
std::vector<std::string> tex_model_lines(const std::vector<double>& coefficients,
                                         const std::vector<std::vector<TermFactor>>& terms,
                                         const std::vector<std::string>& variables, const std::string& separator = "");

// x_{1} .. x_{p}: the output file's TeX names of predictors 1..p (entry 0 unused).
std::vector<std::string> tex_variables(int predictor_count);

// One term as readable text: "h(name - knot)" for a truncated factor (the sign and magnitude of
// knot_offset), the name for a linear one, names[variable] (index 1..p), factors joined by
// separator; no factors: "1".
std::string term_text(const std::vector<TermFactor>& factors, const std::vector<std::string>& names,
                      const std::string& separator = " * ");

// The model as readable text: "b1 + b2 * x1 - b3 * h(x2 - 0.4)", each coefficient after the
// first written by its magnitude after " + " or " - " (" - " when it is below zero), the constant
// term without "* 1". terms and coefficients as for tex_model_lines.
std::string model_formula(const std::vector<double>& coefficients, const std::vector<std::vector<TermFactor>>& terms,
                          const std::vector<std::string>& names);

// x1 .. x(p-1) and "time" for predictor p: the console's name of predictor v of p, and the names
// of predictors 1..p (entry 0 unused).
std::string console_predictor_name(int v, int predictor_count);
std::vector<std::string> console_predictor_names(int predictor_count);
