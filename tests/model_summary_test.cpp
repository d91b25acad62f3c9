// orven summary's text from a model made by hand: the model line and the coefficient table
// write every term by the shared formatter, a knot of 0 as "+ 0" as the output file's TeX
// model writes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model.h"
#include "model/summary.h"
#include "support/scratch.h"

namespace {

Model hand_model() {
    Model model;
    model.data.data_file = "study.txt";
    model.data.column_count = 4;
    model.data.total_obs = 6;
    model.data.subject_count = 2;
    model.data.predictor_count = 2;
    model.options.covariance = CovarianceTermFlags{1, 0, 0};
    ModelIteration it;
    it.iteration = 1;
    it.grown_count = 4;
    it.term_numbers = {1, 3, 4};
    it.terms = {ModelTerm{}, ModelTerm{{ModelFactor{1, true, 0.0}}},
                ModelTerm{{ModelFactor{1, false, 0.0}, ModelFactor{2, true, -2.0}}}};
    it.coefficients = {1.5, -0.25, 2.0};
    it.standard_errors = {0.1, 0.02, 0.3};
    model.iterations.push_back(it);
    return model;
}

TEST(ModelSummary, ModelLineAndTableWriteAZeroKnotWithPlus) {
    const std::string text = model_summary(hand_model(), "study.model");
    const std::vector<std::string> lines = test_support::split_lines(text);
    const auto has = [&](const std::string& line) {
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    };
    EXPECT_TRUE(has("  Model: y = 1.5 - 0.25 * h(x1 + 0) + 2 * x1 * h(time + 2)")) << text;
    EXPECT_TRUE(has("       3        -0.25            0.02  h(x1 + 0)")) << text;
    EXPECT_TRUE(has("       4            2             0.3  x1 * h(time + 2)")) << text;
    EXPECT_EQ(text.find("- 0)"), std::string::npos) << text;
}

}  // namespace
