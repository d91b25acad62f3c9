// Whole fits of data with long subjects, their covariance held in structured form against the
// same fits by the dense SVD path (the threshold of the options moved to either side of every
// subject): the same terms and knots, and every number a run prints within one unit in its
// sixth significant digit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "forward/kernel_choice.h"
#include "model/fit.h"
#include "model/model.h"
#include "support/dataset_builder.h"
#include "model/fit_options.h"
#include "support/format.h"
#include "support/progress.h"

namespace {

// Monitor-like readings: subjects of the given sizes at irregular times over 14 days, a
// circadian mean in time, a hinge in x1 at 0.4, a random intercept, sqrt(time) coefficient and
// slope per subject.
DataSet monitor_data(const std::vector<int>& sizes, unsigned seed) {
    DataSet data = test_support::dataset_of_sizes(sizes, 3);
    std::uint64_t state = seed;
    const auto uniform = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    };
    const auto normal = [&] { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); };
    for (int i = 1; i <= data.subjects.subject_count; ++i) {
        const int n = data.subjects.obs_count[i];
        const double intercept = normal(), slope = 0.1 * normal(), root = 0.5 * normal();
        double t = 0.0;
        for (int j = 1; j <= n; ++j) {
            const int g = data.subjects.row_map[i][j];
            t += 14.0 / n * (0.2 + 1.6 * uniform());
            const double x1 = uniform(), x2 = uniform();
            data.columns[1][g] = x1;
            data.columns[2][g] = x2;
            data.columns[3][g] = t;
            const double hinge = x1 > 0.4 ? x1 - 0.4 : 0.0;
            data.columns[4][g] =
                std::sin(6.283185307179586 * t) + 3.0 * hinge + intercept + root * std::sqrt(t) + slope * t + 0.3 * normal();
        }
    }
    return data;
}

// The text a run shows of a fit: its progress lines and the numbers of its reports, each at
// six significant digits.
std::string printed(const FitResult& result, const std::string& progress) {
    std::string out = progress;
    for (const IterationResult& it : result.iterations) {
        const BackwardResult& b = it.backward;
        out += "\nreport " + fmt_g(b.initial_rss) + " " + fmt_g(b.best_rss) + "\n";
        for (int j = 1; j <= b.best_size; ++j) out += fmt_int(b.best_terms[j]) + " ";
        out += "\n";
        for (int j = 1; j <= b.best_size; ++j) out += fmt_g(b.coefficients[j]) + " ";
        out += "\n";
        for (int j = 1; j <= b.best_size; ++j) out += fmt_g(b.standard_errors[j]) + " ";
        out += "\n";
        for (int g = 1; g <= it.residuals.total(); ++g) out += fmt_g(it.residuals.global(g)) + " ";
        out += "\n";
        for (int i = 1; i <= it.random_intercept_predictions.size(); ++i)
            out += fmt_g(it.random_intercept_predictions[i]) + " " + fmt_g(it.random_slope_predictions[1][i]) + " " +
                   fmt_g(it.random_slope_predictions[2][i]) + " ";
        out += "\n";
        for (int g = 1; g <= it.error_residuals.total(); ++g) out += fmt_g(it.error_residuals.global(g)) + " ";
        out += "\n";
    }
    return out;
}

// text without svdcmp's sweep warnings: the structured form decomposes nothing by SVD, so the
// dense path's warnings about its n_i x n_i decompositions (many equal singular values, sigma2's)
// have no counterpart there.
std::string without_svd_warnings(const std::string& text) {
    const std::string warning = "Warning: reached 30 iterations in svdcmp\n";
    std::string out = text;
    for (std::size_t at; (at = out.find(warning)) != std::string::npos;) out.erase(at, warning.size());
    return out;
}

// The largest magnitude among the numbers of a line.
double line_scale(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    double largest = 0.0;
    while (words >> word) {
        char* end = nullptr;
        const double value = std::strtod(word.c_str(), &end);
        if (*end == '\0' && std::isfinite(value)) largest = std::max(largest, std::fabs(value));
    }
    return largest;
}

// The same words, and numbers apart by at most one unit in their sixth significant digit. A
// number far below the others of its line (a residual near 0, a variance at 0) carries only the
// absolute rounding of that line: it is compared in units of the sixth digit of 1e-2 times the
// line's largest number.
void expect_same_to_six_digits(const std::string& a_text, const std::string& b_text) {
    const std::string a = without_svd_warnings(a_text), b = without_svd_warnings(b_text);
    EXPECT_EQ(b, b_text);  // the structured run writes none
    std::istringstream left_lines(a), right_lines(b);
    std::string left_line, right_line;
    int words = 0, differing = 0, line_number = 0;
    while (true) {
        const bool more_left = static_cast<bool>(std::getline(left_lines, left_line));
        const bool more_right = static_cast<bool>(std::getline(right_lines, right_line));
        ASSERT_EQ(more_left, more_right) << "after " << line_number << " lines";
        if (!more_left) break;
        ++line_number;
        const double floor = 1e-2 * std::max(line_scale(left_line), line_scale(right_line));
        std::istringstream left(left_line), right(right_line);
        std::string x, y;
        while (true) {
            const bool more_x = static_cast<bool>(left >> x);
            const bool more_y = static_cast<bool>(right >> y);
            ASSERT_EQ(more_x, more_y) << "line " << line_number;
            if (!more_x) break;
            ++words;
            if (x == y) continue;
            char* end_x = nullptr;
            char* end_y = nullptr;
            const double u = std::strtod(x.c_str(), &end_x), v = std::strtod(y.c_str(), &end_y);
            ASSERT_TRUE(*end_x == '\0' && *end_y == '\0' && !x.empty())
                << "line " << line_number << ": " << x << " vs " << y;
            const double size = std::max({std::fabs(u), std::fabs(v), floor});
            const double unit = std::pow(10.0, std::floor(std::log10(size)) - 5.0);
            EXPECT_LE(std::fabs(u - v), unit * (1.0 + 1e-9)) << "line " << line_number << ": " << x << " vs " << y;
            ++differing;
        }
    }
    EXPECT_GT(words, 100);
    ::testing::Test::RecordProperty("differing_numbers", differing);
}

struct Case {
    const char* name;
    std::vector<int> sizes;
    CovarianceTermFlags flags;
    int max_terms;
};

}  // namespace

TEST(StructuredFit, SameTermsKnotsAndPrintedNumbersAsTheDensePath) {
    const std::vector<Case> cases = {
        {"intercept and slope", {70, 90, 45, 120, 66}, CovarianceTermFlags{1, 0, 1}, 11},
        {"all three terms", {80, 64, 100, 72}, CovarianceTermFlags{1, 1, 1}, 9},
        {"sqrt time alone, short and long subjects", {3, 5, 80, 2, 95, 7, 70}, CovarianceTermFlags{0, 1, 0}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DataSet data = monitor_data(c.sizes, 42);
        FitOptions options;
        options.max_terms = c.max_terms;
        options.max_interactions = 2;
        options.covariance = c.flags;
        FitOptions dense = options;
        dense.structured_min_obs = 1 << 30;
        FitOptions structured = options;
        structured.structured_min_obs = 2;
        TextSink dense_progress, structured_progress;
        const FitResult a = fit(data, dense, dense_progress);
        const FitResult b = fit(data, structured, structured_progress);
        ASSERT_EQ(a.iterations.size(), b.iterations.size());
        for (std::size_t k = 0; k < a.iterations.size(); ++k) {
            const IterationResult& x = a.iterations[k];
            const IterationResult& y = b.iterations[k];
            ASSERT_EQ(x.grown_count, y.grown_count);
            for (int t = 1; t <= x.grown_count; ++t) {
                const BasisTerm& p = x.grown_terms[static_cast<std::size_t>(t)];
                const BasisTerm& q = y.grown_terms[static_cast<std::size_t>(t)];
                ASSERT_EQ(p.size(), q.size()) << "term " << t;
                for (std::size_t e = 0; e < p.size(); ++e)
                    EXPECT_NEAR(p[e], q[e], 1e-9 * (1.0 + std::fabs(p[e]))) << "term " << t << " entry " << e;
            }
            EXPECT_EQ(x.backward.best_size, y.backward.best_size);
        }
        expect_same_to_six_digits(printed(a, dense_progress.text()), printed(b, structured_progress.text()));
        // With the default threshold the short subjects keep the dense path and the long ones
        // take the structured: the same fit again.
        TextSink default_progress;
        const FitResult d = fit(data, options, default_progress);
        expect_same_to_six_digits(printed(a, dense_progress.text()), printed(d, default_progress.text()));
        // The knot walk's structured members in the baseline kernels and on three workers give
        // the numbers of the default kernels on one, bit for bit.
        const KernelSet kernels = kernel_set();
        override_kernel_set(KernelSet::baseline);
        TextSink baseline_progress;
        FitOptions threaded = structured;
        threaded.worker_threads = 3;
        const FitResult e = fit(data, threaded, baseline_progress);
        override_kernel_set(kernels);
        EXPECT_EQ(printed(e, baseline_progress.text()), printed(b, structured_progress.text()));
        // Predictions at the subject level: the structured effects are the dense ones.
        Model model = model_from_fit(data, "monitor.txt", options, d);
        model.options.structured_min_obs = 1 << 30;
        const Prediction dense_prediction = predict(model, data, true);
        model.options.structured_min_obs = 2;
        const Prediction structured_prediction = predict(model, data, true);
        for (int g = 1; g <= data.total_obs; ++g) {
            const double x = dense_prediction.subject[static_cast<std::size_t>(g)];
            EXPECT_NEAR(structured_prediction.subject[static_cast<std::size_t>(g)], x, 1e-10 * (1.0 + std::fabs(x))) << g;
        }
    }
}

// The binned knot search reads every subject's dense blocks of the whitening and the inverse, so a
// binned fit keeps those dense whatever the subjects' sizes: the first forward and backward step
// of a binned fit told to hold no subject in structured form, bit for bit, and its whole console
// to six digits (the likelihood still takes the structured form).
TEST(StructuredFit, BinnedSearchWithLongSubjectsIsTheDenseBinnedFit) {
    const DataSet data = monitor_data({70, 90, 45, 120, 66}, 42);
    FitOptions options;
    options.max_terms = 9;
    options.max_interactions = 2;
    options.covariance = CovarianceTermFlags{1, 0, 1};
    options.knot_bins = 64;
    FitOptions dense = options;
    dense.structured_min_obs = 1 << 30;
    FitOptions low = options;
    low.structured_min_obs = 2;
    TextSink dense_progress, low_progress;
    const FitResult a = fit(data, dense, dense_progress);
    const FitResult b = fit(data, low, low_progress);
    const std::string x = printed(a, dense_progress.text()), y = printed(b, low_progress.text());
    const std::size_t estimation = x.find("...........estimating the sigmas");
    ASSERT_NE(estimation, std::string::npos);
    EXPECT_EQ(x.substr(0, estimation), y.substr(0, estimation));
    expect_same_to_six_digits(x, y);
    EXPECT_EQ(y.find("nan"), std::string::npos);
    ASSERT_FALSE(b.iterations.empty());
    EXPECT_GT(b.iterations.back().grown_count, 1);
}
