// The same study in other units gives the same model. Each case runs the built program on a data
// set and on copies of it with the response, the predictors or the time multiplied by a
// constant, parses the console and every output file, divides every reported number by the
// factor its units imply, and compares with the unscaled run:
//
// - RSS, gains and GCV scale with s_y^2 in the first iteration (the whitening is the identity)
//   and not at all in the second (the estimated covariance carries the units of y^2); a knot
//   scales with its predictor; a coefficient and its standard error with s_y over the product of
//   the factors of its term; sigma2 and const1 with s_y^2, const2 with s_y^2 / s_t, const3 with
//   s_y^2 / s_t^2; residuals and fitted values with s_y, the sqrt-time effects with
//   s_y / sqrt(s_t), the time effects with s_y / s_t.
// - Term numbers, parents, predictors, term lists and the texts must be identical.
//
// The factors are powers of two next to the decimal ones a user would meet (2^-20 ~ 1e-6,
// 2^-10 ~ 1e-3, 2^-7 ~ 1e-2). The program reads single precision; a power of two multiplies a
// float exactly, so the scaled files hold exactly the scaled data and every difference is the
// program's own. The first iteration is then scale-equivariant operation by operation (every
// test in it is relative), and the printed numbers may differ only by their rounding to six
// significant digits: two roundings of at most 5e-6 each, hence the bound 1e-5. The covariance
// search is not exactly equivariant (its start point and the logarithms of the determinants are
// not), so what depends on it agrees only to the accuracy of the search itself; see
// search_bound. Decimal factors are run as well: there the inputs differ by float rounding
// (relative 6e-8) and the bound is decimal_bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "covariance_test_support.h"
#include "driver_scale_support.h"

using namespace driver_test;
using namespace driver_scale;

namespace {

TEST(DriverScale, LikelihoodSearchInExtremeUnits) {
    // 120 subjects of 3 to 7 observations at times in (0.5, 10), sigma2 = 0.5, const1 = 2,
    // const2 = 0.3, const3 = 0.02 (const2 is estimated only where its flag is on).
    covariance_test::Generator random(97531);
    CovarianceParams truth;
    truth.sigma2 = 0.5;
    truth.const1 = 2.0;
    truth.const2 = 0.3;
    truth.const3 = 0.02;
    CovarianceTermFlags all;
    all.use_const1 = all.use_const2 = all.use_const3 = 1;
    Residuals residuals;
    for (int i = 0; i < 120; ++i) {
        const int n = 3 + static_cast<int>(random.uniform() * 5.0);
        std::vector<double> t;
        for (int j = 0; j < n; ++j) t.push_back(random.uniform(0.5, 10.0));
        std::sort(t.begin(), t.end());
        const covariance_test::Matrix l = covariance_test::cholesky(covariance_test::direct_covariance(t, truth, all));
        std::vector<double> z, r(static_cast<std::size_t>(n), 0.0);
        for (int j = 0; j < n; ++j) z.push_back(random.normal());
        for (std::size_t j = 0; j < r.size(); ++j)
            for (std::size_t k = 0; k <= j; ++k) r[j] += l[j][k] * z[k];
        residuals.times.push_back(t);
        residuals.values.push_back(r);
    }

    struct Flags {
        const char* name;
        int use[3];
        double bound;  // on the parameters
    };
    // With both time terms on, sqrt(t) and t are nearly collinear over the times, the likelihood
    // is flat along a ridge of const2 against const3, and the search's value tolerance leaves
    // those two free along it to about 1e-2 of the variance they add.
    for (const Flags& f : {Flags{"const1 and const3", {1, 0, 1}, search_bound}, Flags{"all three", {1, 1, 1}, 1e-2}}) {
        CovarianceTermFlags flags;
        flags.use_const1 = f.use[0];
        flags.use_const2 = f.use[1];
        flags.use_const3 = f.use[2];
        const SearchResult base = search_in_units(residuals, flags, 0, 0);
        // A sound unscaled search to compare with (without const2 its share goes to const1).
        ASSERT_NEAR(base.params.sigma2, truth.sigma2, 0.2) << base.console;
        ASSERT_GT(base.params.const1, 1.0) << base.console;
        for (const auto& [k, m] : std::vector<std::pair<int, int>>{
                 {-40, 0}, {-20, 0}, {20, 0}, {40, 0}, {0, -10}, {0, 10}, {-30, 7}, {30, -7}}) {
            SCOPED_TRACE(std::string(f.name) + ": response x 2^" + std::to_string(k) + ", time x 2^" +
                         std::to_string(m));
            const SearchResult scaled = search_in_units(residuals, flags, k, m);
            EXPECT_EQ(scaled.console.find("Too many iterations"), std::string::npos) << scaled.console;
            // Both are minima to the search's tolerance: Powell stops when a pass gains less than
            // 1e-5 of the value, so two searches from different starts end within a few such
            // gains of each other.
            EXPECT_LE(std::fabs(scaled.likelihood - base.likelihood), 5e-5 * std::fabs(base.likelihood))
                << base.likelihood << " vs " << scaled.likelihood << "\n" << scaled.console;
            const double a[4] = {base.params.sigma2, base.params.const1, base.params.const2, base.params.const3};
            const double b[4] = {scaled.params.sigma2, scaled.params.const1, scaled.params.const2,
                                 scaled.params.const3};
            // Against the variance each term adds at a typical time (5), as in the end-to-end
            // comparison: an estimate near 0 is known absolutely, not relatively.
            const double per_unit[4] = {1.0, 1.0, 5.0, 25.0};
            double total = 0.0;
            for (int which = 0; which < 4; ++which) total += a[which] * per_unit[which];
            for (int which = 0; which < 4; ++which) {
                const double scale = std::max({std::fabs(a[which]), std::fabs(b[which]), 0.1 * total / per_unit[which]});
                EXPECT_LE(std::fabs(a[which] - b[which]) / scale, f.bound)
                    << "parameter " << which << ": " << a[which] << " vs " << b[which] << "\n" << scaled.console;
            }
        }
    }
}

TEST(DriverScale, ExampleStudyInOtherUnits) {
    Study study;
    study.name = "example";
    study.table = read_table(fs::path(ORVEN_SOURCE_DIR) / "examples" / "longitudinal.txt", 5);
    // The example's own answers: 15 terms, 2 interactions, 5 columns, const1 and const3.
    const std::vector<std::string> answers = words_of(read_file(fs::path(ORVEN_SOURCE_DIR) / "examples" / "answers.txt"));
    ASSERT_GE(answers.size(), 6u);
    study.max_terms = std::atoi(answers[0].c_str());
    study.max_interactions = std::atoi(answers[1].c_str());
    ASSERT_EQ(answers[2], "5");
    for (int k = 0; k < 3; ++k) study.flags[k] = std::atoi(answers[static_cast<std::size_t>(3 + k)].c_str());
    ASSERT_FALSE(study.table.rows.empty());
    check_study(study);
}

// Generated studies with a planted hinge and interaction and random subject effects, under the
// covariance terms that their effects call for.
struct GeneratedCase {
    const char* label;
    const char* name;
    std::uint64_t seed;
    bool with_sqrt_time;  // a random coefficient on sqrt(t) rather than on t
    int max_terms;
    int max_interactions;
    int flags[3];         // const1, const2, const3
};

void PrintTo(const GeneratedCase& c, std::ostream* os) { *os << c.label; }

class GeneratedStudy : public ::testing::TestWithParam<GeneratedCase> {};

TEST_P(GeneratedStudy, InOtherUnits) {
    const GeneratedCase& c = GetParam();
    Study study;
    study.name = c.name;
    study.table = generated_study(c.seed, c.with_sqrt_time);
    study.max_terms = c.max_terms;
    study.max_interactions = c.max_interactions;
    for (int k = 0; k < 3; ++k) study.flags[k] = c.flags[k];
    check_study(study);
}

INSTANTIATE_TEST_SUITE_P(
    DriverScale, GeneratedStudy,
    ::testing::Values(
        GeneratedCase{"WithRandomTimeSlope", "generated, intercept and time slope", 11, false, 15, 2, {1, 0, 1}},
        GeneratedCase{"WithAllThreeCovarianceTerms", "generated, all three covariance terms", 23, true, 12, 3, {1, 1, 1}}),
    [](const ::testing::TestParamInfo<GeneratedCase>& info) { return std::string(info.param.label); });

// Degenerate but valid studies keep their outcome in any units: exit status 0, finite numbers
// everywhere, and a first iteration that chooses the same terms (it is exactly equivariant
// under powers of two even where every gain is rounding noise, as after a perfect fit).
TEST(DriverScale, DegenerateStudiesKeepTheirOutcomeInOtherUnits) {
    const std::vector<std::pair<std::string, std::vector<double>>> scalings = {
        {"unscaled", {1, 1, 1, 1, 1}},
        {"response x 2^-20", {1, 1, 1, 1, std::ldexp(1.0, -20)}},
        {"response x 2^20", {1, 1, 1, 1, std::ldexp(1.0, 20)}},
        {"predictors x 2^10, 2^-10, 2^10", {std::ldexp(1.0, 10), std::ldexp(1.0, -10), std::ldexp(1.0, 10), 1, 1}},
        {"time x 2^-7", {1, 1, 1, std::ldexp(1.0, -7), 1}},
    };
    for (const std::string kind : {"perfect fit", "constant predictor", "duplicated predictor", "constant response"}) {
        Study study;
        study.name = kind;
        study.table = degenerate_study(kind);
        study.max_terms = 10;
        std::vector<Item> first_iteration;
        for (const auto& [name, factors] : scalings) {
            SCOPED_TRACE(kind + ", " + name);
            const Outcome outcome = run_study(study, factors);
            ASSERT_EQ(outcome.run.status, 0) << outcome.run.out << outcome.run.err;
            EXPECT_FALSE(has_non_finite_number(outcome.run.out)) << outcome.run.out;
            EXPECT_FALSE(has_non_finite_number(outcome.files)) << outcome.files;
            std::vector<Item> exact;
            for (const Item& item : outcome.items)
                if (item.kind == Kind::exact && (item.label.rfind("console iteration 1", 0) == 0 ||
                                                 item.label.rfind("output iteration 1", 0) == 0))
                    exact.push_back(item);
            if (first_iteration.empty()) {
                first_iteration = exact;
                continue;
            }
            ASSERT_EQ(exact.size(), first_iteration.size());
            for (std::size_t k = 0; k < exact.size(); ++k) EXPECT_EQ(exact[k].label, first_iteration[k].label);
        }
    }
}

}  // namespace
