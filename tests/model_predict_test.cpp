// Prediction from a model: the population part against hand-computed products of factors, the
// subject-level effects against the closed form of a rank-one covariance, and on the training
// data against what the fit itself computed (fitted values and decomposed residuals).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "model/model.h"
#include "model_test_support.h"
#include "support/dataset_builder.h"
#include "support/errors.h"

namespace {

using test_support::dataset_of_sizes;

ModelFactor linear(int v) { return ModelFactor{v, false, 0.0}; }
ModelFactor hinge(int v, double knot) { return ModelFactor{v, true, knot}; }

// A model of p predictors with one iteration holding the given terms and coefficients.
Model model_of(int p, const std::vector<ModelTerm>& terms, const std::vector<double>& beta) {
    Model model;
    model.data.predictor_count = p;
    model.data.column_count = p + 2;
    ModelIteration it;
    it.iteration = 1;
    it.terms = terms;
    it.coefficients = beta;
    it.standard_errors.assign(beta.size(), 0.0);
    for (std::size_t k = 0; k < terms.size(); ++k) it.term_numbers.push_back(static_cast<int>(k) + 1);
    model.iterations.push_back(it);
    return model;
}

// Two predictors (x1 and the time), subjects of 3, 1 and 4 rows, values chosen by hand.
DataSet small_data() {
    DataSet data = dataset_of_sizes({3, 1, 4}, 2);
    const double x1[] = {0.5, -1.25, 2.0, 3.0, 0.0, 1.5, -0.75, 4.0};
    const double t[] = {0.0, 1.0, 2.5, 1.0, 0.5, 1.0, 2.0, 3.0};
    const double y[] = {1.0, 2.5, -0.5, 4.0, 3.25, -1.0, 0.75, 2.0};
    for (int g = 1; g <= 8; ++g) {
        data.columns[1][g] = x1[g - 1];
        data.columns[2][g] = t[g - 1];
        data.columns[3][g] = y[g - 1];
    }
    return data;
}

TEST(Predict, PopulationIsTheSumOfTheTermsProductsOfFactors) {
    const DataSet data = small_data();
    const std::vector<ModelTerm> terms = {ModelTerm{},
                                          ModelTerm{{linear(1)}},
                                          ModelTerm{{hinge(2, 0.75)}},
                                          ModelTerm{{linear(1), hinge(2, 1.0)}},
                                          ModelTerm{{hinge(1, -0.5), linear(2)}}};
    const std::vector<double> beta = {1.5, -2.0, 0.25, 3.0, -0.5};
    const Prediction prediction = predict(model_of(2, terms, beta), data, false);
    ASSERT_EQ(prediction.population.size(), 9u);
    EXPECT_TRUE(prediction.subject.empty());
    for (int g = 1; g <= 8; ++g) {
        const double x = data.columns[1][g], t = data.columns[2][g];
        const double expected = 1.5 - 2.0 * x + 0.25 * std::max(t - 0.75, 0.0) + 3.0 * x * std::max(t - 1.0, 0.0) -
                                0.5 * std::max(x + 0.5, 0.0) * t;
        EXPECT_NEAR(prediction.population[static_cast<std::size_t>(g)], expected, 1e-14 * (1.0 + std::fabs(expected)))
            << "row " << g;
    }
}

// With one covariance term on, Sigma_i = s2 I + c z z' and the effect c z' Sigma_i^-1 r is
// c z'r / (s2 + c z'z) (Sherman-Morrison), for a subject of one observation too (shrunk toward
// 0, not its own residual).
TEST(Predict, SubjectEffectsOfOneTermFollowTheRankOneFormula) {
    struct Case {
        CovarianceTermFlags flags;
        const char* name;
    };
    const Case cases[] = {{{1, 0, 0}, "const1"}, {{0, 1, 0}, "const2"}, {{0, 0, 1}, "const3"}};
    const DataSet data = small_data();
    for (const Case& c : cases) {
        Model model = model_of(2, {ModelTerm{}, ModelTerm{{linear(1)}}}, {0.5, 0.25});
        model.options.covariance = c.flags;
        model.iterations.back().likelihood_estimates = CovarianceParams{0.8, 1.7, 0.6, 0.3};
        const Prediction prediction = predict(model, data, true);
        ASSERT_EQ(prediction.random_intercepts.size(), 4u) << c.name;
        const double s2 = 0.8;
        const double cval = c.flags.use_const1 ? 1.7 : c.flags.use_const2 ? 0.6 : 0.3;
        for (int i = 1; i <= 3; ++i) {
            const int n = data.subjects.obs_count[i];
            const int* rows = data.subjects.row_map[i];
            double zr = 0.0, zz = 0.0;
            for (int j = 1; j <= n; ++j) {
                const int g = rows[j];
                const double t = data.columns[2][g];
                const double z = c.flags.use_const1 ? 1.0 : c.flags.use_const2 ? std::sqrt(t) : t;
                const double r = data.columns[3][g] - (0.5 + 0.25 * data.columns[1][g]);
                zr += z * r;
                zz += z * z;
            }
            const double effect = cval * zr / (s2 + cval * zz);
            const auto at = static_cast<std::size_t>(i);
            const double got = c.flags.use_const1 ? prediction.random_intercepts[at]
                               : c.flags.use_const2 ? prediction.sqrt_time_effects[at]
                                                    : prediction.time_effects[at];
            EXPECT_NEAR(got, effect, 1e-13 * (1.0 + std::fabs(effect))) << c.name << " subject " << i;
            if (n == 1) {
                EXPECT_NE(got, data.columns[3][rows[1]] - (0.5 + 0.25 * data.columns[1][rows[1]])) << c.name;
            }
            for (int j = 1; j <= n; ++j) {
                const int g = rows[j];
                const double t = data.columns[2][g];
                const double z = c.flags.use_const1 ? 1.0 : c.flags.use_const2 ? std::sqrt(t) : t;
                EXPECT_NEAR(prediction.subject[static_cast<std::size_t>(g)],
                            prediction.population[static_cast<std::size_t>(g)] + z * got, 1e-14)
                    << c.name << " row " << g;
            }
        }
    }
}

// Rows without a response (NaN) are forecast: the effects come from the subject's other rows
// alone (the same as the subject with the unknown rows left out), every row gets X beta + Z b,
// and a subject with no response at all gets the population prediction.
TEST(Predict, RowsWithoutAResponseAreForecastFromTheOthers) {
    Model model = model_of(2, {ModelTerm{}, ModelTerm{{linear(1)}}}, {0.5, 0.25});
    model.options.covariance = CovarianceTermFlags{1, 0, 1};
    model.iterations.back().likelihood_estimates = CovarianceParams{0.8, 1.7, 0.6, 0.3};
    DataSet data = small_data();
    // Subject 1 (rows 1-3): its last row unknown; subject 2 (row 4): unknown; subject 3 (rows
    // 5-8): its last two unknown.
    const double missing = std::nan("");
    for (const int g : {3, 4, 7, 8}) data.columns[3][g] = missing;
    const Prediction prediction = predict(model, data, true);
    DataSet known = dataset_of_sizes({2, 2}, 2);
    const int kept[] = {1, 2, 5, 6};
    for (int r = 1; r <= 4; ++r)
        for (int k = 1; k <= 3; ++k) known.columns[k][r] = data.columns[k][kept[r - 1]];
    const Prediction reference = predict(model, known, true);
    const int subject_of[] = {1, 3};
    for (int s = 1; s <= 2; ++s) {
        const auto at = static_cast<std::size_t>(subject_of[s - 1]);
        EXPECT_EQ(prediction.random_intercepts[at], reference.random_intercepts[static_cast<std::size_t>(s)]);
        EXPECT_EQ(prediction.time_effects[at], reference.time_effects[static_cast<std::size_t>(s)]);
        EXPECT_NE(prediction.time_effects[at], 0.0);
    }
    EXPECT_EQ(prediction.random_intercepts[2], 0.0);
    EXPECT_EQ(prediction.time_effects[2], 0.0);
    EXPECT_EQ(prediction.subject[4], prediction.population[4]);
    for (int g = 1; g <= 8; ++g) {
        const int i = data.row_table[static_cast<std::size_t>(g)].subject;
        const double t = data.columns[2][g];
        const auto at = static_cast<std::size_t>(i);
        EXPECT_NEAR(prediction.subject[static_cast<std::size_t>(g)],
                    prediction.population[static_cast<std::size_t>(g)] + prediction.random_intercepts[at] +
                        t * prediction.time_effects[at],
                    1e-14)
            << "row " << g;
        EXPECT_TRUE(std::isfinite(prediction.subject[static_cast<std::size_t>(g)])) << "row " << g;
    }
}

TEST(Predict, DataWithAnotherNumberOfPredictorsIsRefused) {
    const DataSet data = small_data();
    const Model model = model_of(3, {ModelTerm{}}, {1.0});
    try {
        predict(model, data, false);
        FAIL() << "no error";
    } catch (const OrvenError& error) {
        ASSERT_EQ(error.lines().size(), 1u);
        EXPECT_EQ(error.lines()[0].text,
                  "the data have 2 predictors (4 columns); the model was fitted to 3 (5 columns)");
    }
}

double largest_magnitude(const double* v, int n) {
    double m = 0.0;
    for (int k = 1; k <= n; ++k) m = std::max(m, std::fabs(v[k]));
    return m;
}

// On the data it was fitted to, the model reproduces the fit: X beta is the response less the
// fit's residuals, and the subject effects are the decomposed residuals' (the fit computes them
// from residuals turned back from the whitened scale, prediction from y - X beta directly, so
// they agree to rounding).
TEST(Predict, OnTheTrainingDataReproducesTheFit) {
    for (const model_test::FitCase& c : {model_test::example_case(), model_test::longitudinal_case()}) {
        const DataSet data = model_test::read_case(c);
        DiscardSink progress;
        const FitResult result = fit(data, c.options, progress);
        const Model model = model_from_fit(data, c.data_file, c.options, result);
        const Prediction prediction = predict(model, data, true);
        const IterationResult& last = result.iterations.back();
        const int N = data.total_obs;
        const int S = data.subjects.subject_count;
        std::vector<double> fitted(static_cast<std::size_t>(N) + 1, 0.0);
        for (int g = 1; g <= N; ++g) fitted[static_cast<std::size_t>(g)] = data.response_column()[g] - last.residuals.global(g);
        const double scale = largest_magnitude(fitted.data(), N);
        for (int g = 1; g <= N; ++g)
            ASSERT_NEAR(prediction.population[static_cast<std::size_t>(g)], fitted[static_cast<std::size_t>(g)], 1e-12 * scale)
                << c.data_file << " row " << g;
        const struct {
            const double* fit;
            const std::vector<double>& predicted;
        } effects[] = {{last.random_intercept_predictions.data(), prediction.random_intercepts},
                       {last.random_slope_predictions[1], prediction.sqrt_time_effects},
                       {last.random_slope_predictions[2], prediction.time_effects}};
        // Subjects whose times differ: the decomposition's effects. Subjects whose first and
        // last times are equal (the decomposition gives them their first residual): the
        // predictor of Sigma = s2 I + a 1 1' with a = const1 + const2 t + const3 t^2, whose
        // effects are const1 S / (s2 + n a), const2 sqrt(t) S / (s2 + n a) and const3 t S /
        // (s2 + n a) for the sum S of the residuals.
        const CovarianceParams& ml = last.likelihood_estimates;
        const CovarianceTermFlags& on = result.covariance;
        const double* time = data.time_column();
        int equal_time_subjects = 0;
        for (int i = 1; i <= S; ++i) {
            const int n = data.subjects.obs_count[i];
            const int* rows = data.subjects.row_map[i];
            const double t = time[rows[1]];
            const bool equal_times = t == time[rows[n]];
            double sum = 0.0;
            for (int j = 1; j <= n; ++j) sum += last.residuals[i][j];
            const double a = (on.use_const1 ? ml.const1 : 0.0) + (on.use_const2 ? ml.const2 * t : 0.0) +
                             (on.use_const3 ? ml.const3 * t * t : 0.0);
            const double shrunk = sum / (ml.sigma2 + n * a);
            const double closed[] = {on.use_const1 ? ml.const1 * shrunk : 0.0,
                                     on.use_const2 ? ml.const2 * std::sqrt(t) * shrunk : 0.0,
                                     on.use_const3 ? ml.const3 * t * shrunk : 0.0};
            equal_time_subjects += equal_times ? 1 : 0;
            for (int e = 0; e < 3; ++e) {
                const double effect_scale = std::max(largest_magnitude(effects[e].fit, S), 1e-300);
                const double expected = equal_times ? closed[e] : effects[e].fit[i];
                ASSERT_NEAR(effects[e].predicted[static_cast<std::size_t>(i)], expected, 1e-12 * effect_scale)
                    << c.data_file << " subject " << i << " effect " << e;
            }
            // The subject-level prediction is the response less the within-subject errors
            // where the two agree, the population plus Z b elsewhere.
            for (int j = 1; j <= n; ++j) {
                const int g = rows[j];
                const double tj = time[g];
                const auto at = static_cast<std::size_t>(i);
                const double expected =
                    equal_times ? prediction.population[static_cast<std::size_t>(g)] + (on.use_const1 ? prediction.random_intercepts[at] : 0.0) +
                                      (on.use_const2 ? std::sqrt(tj) * prediction.sqrt_time_effects[at] : 0.0) +
                                      (on.use_const3 ? tj * prediction.time_effects[at] : 0.0)
                                : data.response_column()[g] - last.error_residuals.global(g);
                ASSERT_NEAR(prediction.subject[static_cast<std::size_t>(g)], expected, 1e-12 * scale)
                    << c.data_file << " row " << g;
            }
        }
        if (c.data_file.find("regression") != std::string::npos) {
            EXPECT_GT(equal_time_subjects, 0);
        }
    }
}

}  // namespace
