// Prediction from a model: the population part against hand-computed products of factors, the
// subject-level effects against the closed form of a rank-one covariance, and on the training
// data against what the fit itself computed (fitted values and decomposed residuals).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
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
// c z'r / (s2 + c z'z) (Sherman-Morrison).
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
            const double first_t = data.columns[2][rows[1]];
            const double r1 = data.columns[3][rows[1]] - (0.5 + 0.25 * data.columns[1][rows[1]]);
            double zr = 0.0, zz = 0.0;
            for (int j = 1; j <= n; ++j) {
                const int g = rows[j];
                const double t = data.columns[2][g];
                const double z = c.flags.use_const1 ? 1.0 : c.flags.use_const2 ? std::sqrt(t) : t;
                const double r = data.columns[3][g] - (0.5 + 0.25 * data.columns[1][g]);
                zr += z * r;
                zz += z * z;
            }
            const double effect = n == 1 || first_t == data.columns[2][rows[n]] ? 0.0 : cval * zr / (s2 + cval * zz);
            const auto at = static_cast<std::size_t>(i);
            const double got = c.flags.use_const1 ? prediction.random_intercepts[at]
                               : c.flags.use_const2 ? prediction.sqrt_time_effects[at]
                                                    : prediction.time_effects[at];
            if (n == 1) {
                // One observation: the intercept is the residual, whichever term is on.
                EXPECT_EQ(prediction.random_intercepts[at], r1) << c.name;
                EXPECT_EQ(prediction.sqrt_time_effects[at], 0.0) << c.name;
                EXPECT_EQ(prediction.time_effects[at], 0.0) << c.name;
            } else {
                EXPECT_NEAR(got, effect, 1e-13 * (1.0 + std::fabs(effect))) << c.name << " subject " << i;
            }
            for (int j = 1; j <= n; ++j) {
                const int g = rows[j];
                const double t = data.columns[2][g];
                const double z = c.flags.use_const1 ? 1.0 : c.flags.use_const2 ? std::sqrt(t) : t;
                const double own = n == 1 ? (c.flags.use_const1 ? r1 : 0.0) : z * got;
                EXPECT_NEAR(prediction.subject[static_cast<std::size_t>(g)],
                            prediction.population[static_cast<std::size_t>(g)] + own, 1e-14)
                    << c.name << " row " << g;
            }
        }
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
        for (const auto& e : effects) {
            const double effect_scale = std::max(largest_magnitude(e.fit, S), 1e-300);
            for (int i = 1; i <= S; ++i)
                ASSERT_NEAR(e.predicted[static_cast<std::size_t>(i)], e.fit[i], 1e-12 * effect_scale)
                    << c.data_file << " subject " << i;
        }
        // The subject-level prediction is the response less the within-subject errors.
        for (int g = 1; g <= N; ++g)
            ASSERT_NEAR(prediction.subject[static_cast<std::size_t>(g)],
                        data.response_column()[g] - last.error_residuals.global(g), 1e-12 * scale)
                << c.data_file << " row " << g;
    }
}

}  // namespace
