// The model formatter shared by the output file's TeX model, orven summary and the R package:
// the knot's sign, a term as TeX and as text, and the whole model in both forms, against
// hand-written texts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "forward/basis_term.h"
#include "reports/model_text.h"

namespace {

constexpr FactorKind linear = FactorKind::linear;
constexpr FactorKind truncated = FactorKind::truncated;

// Every knot writes one sign and one magnitude, the same in TeX and in text: "-" only for a
// knot greater than zero (a knot of 0, of -0 and a negative one take "+").
TEST(ModelText, KnotSignAndMagnitudeAgreeInTexAndText) {
    struct Case {
        double knot;
        const char* tex;
        const char* text;
    };
    const Case cases[] = {
        {0.4, "(x_{1}-0.4)^+", "h(x1 - 0.4)"},
        {0.0, "(x_{1}+0)^+", "h(x1 + 0)"},
        {-0.0, "(x_{1}+0)^+", "h(x1 + 0)"},
        {-2.0, "(x_{1}+2)^+", "h(x1 + 2)"},
        {1e-7, "(x_{1}-1e-07)^+", "h(x1 - 1e-07)"},
        {-1234567.0, "(x_{1}+1.23457e+06)^+", "h(x1 + 1.23457e+06)"},
    };
    for (const Case& c : cases) {
        const std::vector<TermFactor> term{{1, truncated, c.knot}};
        EXPECT_EQ(tex_term(term, tex_variables(2)), c.tex) << c.knot;
        EXPECT_EQ(term_text(term, console_predictor_names(2)), c.text) << c.knot;
        const KnotOffset offset = knot_offset(c.knot);
        EXPECT_EQ(offset.sign, c.knot > 0 ? '-' : '+') << c.knot;
        EXPECT_EQ(offset.magnitude, std::fabs(c.knot)) << c.knot;
    }
}

TEST(ModelText, TermsOfEveryFormWithTheirNames) {
    const std::vector<std::string> names{"", "age", "dose", "time"};
    struct Case {
        std::vector<TermFactor> factors;
        const char* tex;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{}, "", "1"},
        {{{2, linear}}, "x_{2}", "dose"},
        {{{2, linear}, {3, truncated, 3.5}}, "x_{2}(x_{3}-3.5)^+", "dose * h(time - 3.5)"},
        {{{1, truncated, 0.25}, {3, truncated, -12}}, "(x_{1}-0.25)^+(x_{3}+12)^+", "h(age - 0.25) * h(time + 12)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tex_term(c.factors, tex_variables(3)), c.tex);
        EXPECT_EQ(term_text(c.factors, names), c.text);
    }
    // A client's own variable texts and separator (R's TeX by name, R's labels).
    const std::vector<TermFactor> product{{1, linear}, {3, truncated, 2}};
    EXPECT_EQ(tex_term(product, {"", "\\mathrm{age}", "", "\\mathrm{t}"}, "\\,"), "\\mathrm{age}\\,(\\mathrm{t}-2)^+");
    EXPECT_EQ(term_text(product, names, "*"), "age*h(time - 2)");
    EXPECT_EQ(console_predictor_names(3), (std::vector<std::string>{"", "x1", "x2", "time"}));
}

// The model in both forms: signs before the coefficients (a zero coefficient takes " " in TeX
// and " + " in text; -0 is written as 0 after its sign in text), one TeX line per term from
// the second on, the constant's line alone when it is the only term.
TEST(ModelText, WholeModelInTexAndText) {
    const std::vector<std::vector<TermFactor>> terms{
        {}, {{1, linear}}, {{2, truncated, 0.0}}, {{1, linear}, {2, truncated, -1.5}}, {{2, linear}}};
    const std::vector<double> coefficients{-1.25, 0.5, -2.0, 0.0, -0.0};
    EXPECT_EQ(model_formula(coefficients, terms, console_predictor_names(2)),
              "-1.25 + 0.5 * x1 - 2 * h(time + 0) + 0 * x1 * h(time + 1.5) + 0 * time");
    EXPECT_EQ(tex_model_lines(coefficients, terms, tex_variables(2)),
              (std::vector<std::string>{"-1.25 + 0.5x_{1}", " -2(x_{2}+0)^+", " 0x_{1}(x_{2}+1.5)^+", " -0x_{2}"}));
    EXPECT_EQ(tex_model_lines({3.5}, {{}}, tex_variables(2)), (std::vector<std::string>{"3.5"}));
    EXPECT_EQ(model_formula({3.5}, {{}}, console_predictor_names(2)), "3.5");
    EXPECT_TRUE(tex_model_lines({}, {}, tex_variables(2)).empty());
}

}  // namespace
