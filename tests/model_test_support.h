// The model tests' shared cases: the bundled example and the regression fixture's larger data
// set, each with the answers its console run is given, read and fitted in this process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "data/reader.h"
#include "model/fit.h"
#include "model/fit_options.h"
#include "support/format.h"
#include "support/progress.h"

namespace model_test {

namespace fs = std::filesystem;

struct FitCase {
    std::string data_file;
    int columns = 0;
    FitOptions options;
};

// examples/longitudinal.txt with examples/answers.txt: 15 terms, 2 interactions, 5 columns,
// const1 and const3, nothing forced.
inline FitCase example_case() {
    FitCase c;
    c.data_file = (fs::path(ORVEN_SOURCE_DIR) / "examples" / "longitudinal.txt").string();
    c.columns = 5;
    c.options.max_terms = 15;
    c.options.max_interactions = 2;
    c.options.covariance = CovarianceTermFlags{1, 0, 1};
    return c;
}

// The regression fixture's 2500 rows of 12 columns: 21 terms, 2 interactions, const1 and const2.
inline FitCase longitudinal_case() {
    FitCase c;
    c.data_file = (fs::path(ORVEN_TEST_DIR) / "fixtures" / "regression" / "longitudinal" / "data.txt").string();
    c.columns = 12;
    c.options.max_terms = 21;
    c.options.max_interactions = 2;
    c.options.covariance = CovarianceTermFlags{1, 1, 0};
    return c;
}

inline DataSet read_case(const FitCase& c) { return read_data_file(c.data_file, c.columns); }

// Everything a fit returns, every real at %.17g (two reals give the same text exactly when they
// are the same double, NaN payloads aside), followed by the progress text: two fits are the
// same bit for bit when their dumps are equal.
inline std::string dump_fit(const FitResult& result, const std::string& progress) {
    std::string out;
    const auto real = [&](double x) {
        out += fmt_full(x);
        out += ' ';
    };
    const auto reals = [&](const double* v, int n) {
        for (int k = 1; k <= n; ++k) real(v[k]);
        out += '\n';
    };
    out += "covariance " + fmt_int(result.covariance.use_const1) + fmt_int(result.covariance.use_const2) +
           fmt_int(result.covariance.use_const3) + "\nresponse ";
    reals(result.response.global_data(), result.response.total());
    for (const IterationResult& it : result.iterations) {
        out += "iteration " + fmt_int(it.iteration) + " stop " + fmt_int(static_cast<int>(it.forward_stop)) + " grown " +
               fmt_int(it.grown_count) + "\nused ";
        for (const CovarianceParams* p : {&it.covariance_used, &it.likelihood_estimates}) {
            real(p->sigma2);
            real(p->const1);
            real(p->const2);
            real(p->const3);
        }
        out += "\nterms ";
        for (int k = 1; k <= it.grown_count; ++k)
            for (const double x : it.grown_terms[static_cast<std::size_t>(k)]) real(x);
        const BackwardResult& b = it.backward;
        out += "\nbackward ";
        real(b.initial_rss);
        real(b.best_rss);
        real(b.best_gcv);
        real(b.residual_sum_of_squares);
        out += fmt_int(b.best_size) + " " + fmt_int(b.deletions) + "\npath ";
        for (const BackwardModel& m : b.path) {
            out += fmt_int(m.size) + " ";
            real(m.rss);
            real(m.gcv);
        }
        out += "\nchosen ";
        for (int k = 1; k <= b.best_size; ++k) out += fmt_int(b.best_terms[k]) + " ";
        out += "\ncoefficients ";
        reals(b.coefficients.data(), b.best_size);
        out += "standard errors ";
        reals(b.standard_errors.data(), b.best_size);
        out += "-2 log likelihood ";
        real(it.minus_two_log_likelihood);
        out += "\nmoments ";
        real(it.moment_estimates.sigma2);
        real(it.moment_estimates.const1);
        real(it.moment_estimates.const2);
        real(it.moment_estimates.const3);
        const int S = it.random_intercept_predictions.size();
        out += "\nresiduals ";
        reals(it.residuals.global_data(), it.residuals.total());
        out += "intercepts ";
        reals(it.random_intercept_predictions.data(), S);
        out += "sqrt-time effects ";
        reals(it.random_slope_predictions[1], S);
        out += "time effects ";
        reals(it.random_slope_predictions[2], S);
        out += "errors ";
        reals(it.error_residuals.global_data(), it.error_residuals.total());
    }
    return out + "progress\n" + progress;
}

}  // namespace model_test
