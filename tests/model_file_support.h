// The model file's test machinery: the example's fitted model, every number of two models
// compared bit for bit, and the one line a damaged file's text gives, with the small edits that
// damage a file's text.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "model/model.h"
#include "model/model_file.h"
#include "model_test_support.h"
#include "support/bits.h"
#include "support/errors.h"
#include "support/progress.h"

namespace model_file_test {

// The text of a file holds no NaN payload: a NaN read back matches any NaN.
inline constexpr auto same_bits = test_support::same_bits_or_both_nan;

inline const Model& example_model() {
    static const Model model = [] {
        const model_test::FitCase c = model_test::example_case();
        const DataSet data = model_test::read_case(c);
        DiscardSink progress;
        return model_from_fit(data, "examples/longitudinal.txt", c.options, fit(data, c.options, progress));
    }();
    return model;
}

// Every double of two models compared bit for bit, every whole number and word with ==.
inline void expect_same_model(const Model& a, const Model& b) {
    EXPECT_EQ(a.data.data_file, b.data.data_file);
    EXPECT_EQ(a.data.column_count, b.data.column_count);
    EXPECT_EQ(a.data.total_obs, b.data.total_obs);
    EXPECT_EQ(a.data.subject_count, b.data.subject_count);
    EXPECT_EQ(a.data.predictor_count, b.data.predictor_count);
    EXPECT_TRUE(same_bits(a.data.time_min, b.data.time_min));
    EXPECT_TRUE(same_bits(a.data.time_max, b.data.time_max));
    EXPECT_EQ(a.data.returning.count, b.data.returning.count);
    EXPECT_EQ(a.data.returning.first_id, b.data.returning.first_id);
    EXPECT_EQ(a.data.returning.second_block_end, b.data.returning.second_block_end);
    EXPECT_EQ(a.options.max_terms, b.options.max_terms);
    EXPECT_EQ(a.options.max_interactions, b.options.max_interactions);
    EXPECT_EQ(a.options.forced_predictors, b.options.forced_predictors);
    EXPECT_EQ(a.options.covariance.use_const1, b.options.covariance.use_const1);
    EXPECT_EQ(a.options.covariance.use_const2, b.options.covariance.use_const2);
    EXPECT_EQ(a.options.covariance.use_const3, b.options.covariance.use_const3);
    ASSERT_EQ(a.iterations.size(), b.iterations.size());
    for (std::size_t k = 0; k < a.iterations.size(); ++k) {
        const ModelIteration& x = a.iterations[k];
        const ModelIteration& y = b.iterations[k];
        EXPECT_EQ(x.iteration, y.iteration);
        EXPECT_EQ(x.grown_count, y.grown_count);
        EXPECT_EQ(x.forward_stop, y.forward_stop);
        EXPECT_EQ(x.term_numbers, y.term_numbers);
        ASSERT_EQ(x.terms.size(), y.terms.size());
        for (std::size_t t = 0; t < x.terms.size(); ++t) {
            ASSERT_EQ(x.terms[t].factors.size(), y.terms[t].factors.size());
            for (std::size_t f = 0; f < x.terms[t].factors.size(); ++f) {
                EXPECT_EQ(x.terms[t].factors[f].predictor, y.terms[t].factors[f].predictor);
                EXPECT_EQ(x.terms[t].factors[f].hinge, y.terms[t].factors[f].hinge);
                EXPECT_TRUE(same_bits(x.terms[t].factors[f].knot, y.terms[t].factors[f].knot));
            }
            EXPECT_TRUE(same_bits(x.coefficients[t], y.coefficients[t]));
            EXPECT_TRUE(same_bits(x.standard_errors[t], y.standard_errors[t]));
        }
        ASSERT_EQ(x.path.size(), y.path.size());
        for (std::size_t m = 0; m < x.path.size(); ++m) {
            EXPECT_EQ(x.path[m].size, y.path[m].size);
            EXPECT_TRUE(same_bits(x.path[m].rss, y.path[m].rss));
            EXPECT_TRUE(same_bits(x.path[m].gcv, y.path[m].gcv));
        }
        EXPECT_TRUE(same_bits(x.best_rss, y.best_rss));
        EXPECT_TRUE(same_bits(x.best_gcv, y.best_gcv));
        const CovarianceParams* p[] = {&x.covariance_used, &y.covariance_used, &x.likelihood_estimates,
                                       &y.likelihood_estimates};
        for (int j = 0; j < 4; j += 2) {
            EXPECT_TRUE(same_bits(p[j]->sigma2, p[j + 1]->sigma2));
            EXPECT_TRUE(same_bits(p[j]->const1, p[j + 1]->const1));
            EXPECT_TRUE(same_bits(p[j]->const2, p[j + 1]->const2));
            EXPECT_TRUE(same_bits(p[j]->const3, p[j + 1]->const3));
        }
        EXPECT_TRUE(same_bits(x.minus_two_log_likelihood, y.minus_two_log_likelihood));
        EXPECT_TRUE(same_bits(x.moment_estimates.sigma2, y.moment_estimates.sigma2));
        EXPECT_TRUE(same_bits(x.moment_estimates.const1, y.moment_estimates.const1));
        EXPECT_TRUE(same_bits(x.moment_estimates.const2, y.moment_estimates.const2));
        EXPECT_TRUE(same_bits(x.moment_estimates.const3, y.moment_estimates.const3));
    }
}

// The one line on standard error that reading text as the model file name gives, or what is
// wrong with the error instead ("no error" when the text is taken).
inline std::string error_of(const std::string& text, const std::string& name = "fit.model") {
    try {
        model_from_text(text, name);
    } catch (const OrvenError& error) {
        if (error.lines().size() != 1) return "more than one line: " + error.message();
        if (error.lines()[0].stream != Stream::err) return "not on standard error: " + error.message();
        return error.lines()[0].text;
    }
    return "no error";
}

// text with the first occurrence of from replaced by to.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The line of text on which the first occurrence of piece stands.
inline int line_of(const std::string& text, const std::string& piece) {
    const std::size_t at = text.find(piece);
    int line = 1;
    for (std::size_t k = 0; k < at && k < text.size(); ++k) line += text[k] == '\n';
    return line;
}

}  // namespace model_file_test
