// What each outer iteration keeps in its result is its own: the residuals of the model it chose
// (the response minus that model's fit, recomputed here from its terms and coefficients), the
// within-subject errors from those residuals and its own effects' predictions, and arrays of the
// data's shape. The fit hands each iteration's arrays to its result and makes the next
// iteration's anew, so a result left sharing or missing another iteration's arrays shows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "forward/basis.h"
#include "model/fit.h"
#include "model_test_support.h"
#include "support/progress.h"

namespace {

// The chosen model's fit at every data row (1..N): the sum of its coefficients times its terms.
std::vector<double> chosen_model_fit(const DataSet& data, const IterationResult& step) {
    const int N = data.total_obs;
    std::vector<double> fit(static_cast<std::size_t>(N) + 1, 0.0);
    std::vector<double> values(static_cast<std::size_t>(N) + 1, 0.0);
    const BackwardResult& chosen = step.backward;
    for (int m = 1; m <= chosen.best_size; ++m) {
        const BasisTerm& term = step.grown_terms[static_cast<std::size_t>(chosen.best_terms[m])];
        if (factor_count(term) == 0)
            std::fill(values.begin() + 1, values.end(), 1.0);
        else
            evaluate_term(term, data.columns, N, values.data());
        for (int g = 1; g <= N; ++g) fit[static_cast<std::size_t>(g)] += chosen.coefficients[m] * values[static_cast<std::size_t>(g)];
    }
    return fit;
}

}  // namespace

TEST(FitResults, EveryIterationKeepsTheResidualsErrorsAndPredictionsOfItsOwnModel) {
    struct Case {
        const char* name;
        model_test::FitCase fit_case;
        int knot_bins, workers;
    };
    const Case table[] = {
        {"the example, const1 and const3", model_test::example_case(), 0, 1},
        {"the longitudinal fixture, const1 and const2", model_test::longitudinal_case(), 0, 2},
        {"the longitudinal fixture, binned knots, 3 workers", model_test::longitudinal_case(), 16, 3},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        const DataSet data = model_test::read_case(c.fit_case);
        FitOptions options = c.fit_case.options;
        options.knot_bins = c.knot_bins;
        options.worker_threads = c.workers;
        TextSink progress;
        const FitResult result = fit(data, options, progress);
        ASSERT_EQ(static_cast<int>(result.iterations.size()), options.constants.outer_iterations);
        const SubjectIndex& subjects = data.subjects;
        const double* y = data.response_column();
        const double* time = data.time_column();
        double largest = 0.0;
        for (int g = 1; g <= data.total_obs; ++g) largest = std::max(largest, std::fabs(y[g]));
        for (const IterationResult& step : result.iterations) {
            SCOPED_TRACE(testing::Message() << "iteration " << step.iteration);
            ASSERT_EQ(step.residuals.total(), data.total_obs);
            ASSERT_EQ(step.error_residuals.total(), data.total_obs);
            ASSERT_EQ(step.random_intercept_predictions.size(), subjects.subject_count);
            ASSERT_EQ(step.random_slope_predictions.rows(), 2);
            ASSERT_EQ(step.random_slope_predictions.cols(), subjects.subject_count);
            const std::vector<double> fitted = chosen_model_fit(data, step);
            const CovarianceTermFlags& flags = result.covariance;
            for (int i = 1; i <= subjects.subject_count; ++i)
                for (int j = 1; j <= subjects.obs_count[i]; ++j) {
                    const int row = subjects.row_map[i][j];
                    ASSERT_EQ(result.response[i][j], y[row]);
                    // The return from the whitened scale rounds: to 1e-9 of the response's size.
                    ASSERT_NEAR(step.residuals[i][j], y[row] - fitted[static_cast<std::size_t>(row)], 1e-9 * largest)
                        << "subject " << i << ", observation " << j;
                    // e = r - u_i - sqrt(t) v1_i - t v2_i, term by term as the moments take it.
                    const double t = time[row];
                    double e = step.residuals[i][j];
                    if (flags.use_const1) e = e - step.random_intercept_predictions[i];
                    if (flags.use_const2) e = e - std::sqrt(t) * step.random_slope_predictions[1][i];
                    if (flags.use_const3) e = e - t * step.random_slope_predictions[2][i];
                    ASSERT_EQ(step.error_residuals[i][j], e) << "subject " << i << ", observation " << j;
                }
        }
        // The iterations fit under different covariances, so their residuals and predictions
        // differ: a result holding another iteration's arrays would not pass the checks above.
        const IterationResult& first = result.iterations.front();
        const IterationResult& last = result.iterations.back();
        int residuals_differ = 0, predictions_differ = 0;
        for (int g = 1; g <= data.total_obs; ++g) residuals_differ += first.residuals.global(g) != last.residuals.global(g);
        for (int i = 1; i <= subjects.subject_count; ++i)
            predictions_differ += first.random_intercept_predictions[i] != last.random_intercept_predictions[i];
        EXPECT_GT(residuals_differ, data.total_obs / 2);
        EXPECT_GT(predictions_differ, subjects.subject_count / 2);
    }
}
