// Shared by the covariance tests: a small DataSet built from per-subject times and responses, a
// portable fixed-seed normal generator, the small records the routines take (flags, parameters,
// work space, per-subject vectors, the search point), a slow direct covariance algebra (the
// covariance written as sigma2 I + Z D Z' and a Cholesky factor) to check the fast routines
// against, and character-class checks of printed lines (std::regex draws false warnings from the
// sanitizer build).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "covariance/covariance_params.h"
#include "covariance/estimation.h"
#include "data/dataset.h"
#include "numeric/arrays.h"
#include "support/dataset_builder.h"
#include "support/linear_algebra.h"

namespace covariance_test {

using test_support::Matrix;  // zero-based, for the direct computations
using test_support::cholesky;
using test_support::cholesky_solve;
using test_support::forward_solve;
using test_support::log_determinant;

// A 64-bit linear congruential generator with Box-Muller normals: the same stream everywhere.
struct Generator {
    std::uint64_t state;
    explicit Generator(std::uint64_t seed) : state(seed) {}
    double uniform() {  // in (0, 1)
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    double normal() {
        const double radius = std::sqrt(-2.0 * std::log(uniform()));
        return radius * std::cos(6.283185307179586 * uniform());
    }
};

// One predictor (the time) and the response; subjects in the order given, rows in that order.
inline std::unique_ptr<DataSet> make_dataset(const std::vector<std::vector<double>>& times,
                                             const std::vector<std::vector<double>>& responses = {}) {
    std::vector<int> sizes;
    for (const auto& t : times) sizes.push_back(static_cast<int>(t.size()));
    auto data = std::make_unique<DataSet>(test_support::dataset_of_sizes(sizes, 1));
    for (int i = 1; i <= data->subjects.subject_count; ++i)
        for (int j = 1; j <= data->subjects.obs_count[i]; ++j) {
            const int g = data->subjects.row_map[i][j];
            data->columns[1][g] = times[i - 1][j - 1];
            data->columns[2][g] = responses.empty() ? 0.0 : responses[i - 1][j - 1];
        }
    return data;
}

inline CovarianceTermFlags flags_of(int a, int b, int c) {
    CovarianceTermFlags f;
    f.use_const1 = a;
    f.use_const2 = b;
    f.use_const3 = c;
    return f;
}

inline CovarianceParams params_of(double s2, double c1, double c2, double c3) {
    CovarianceParams p;
    p.sigma2 = s2;
    p.const1 = c1;
    p.const2 = c2;
    p.const3 = c3;
    return p;
}

// The estimation's work space sized for the data's subjects.
inline EstimationWork work_for(const DataSet& data) {
    EstimationWork work;
    work.estimation_covariance = SubjectMatrices(data.subjects.subject_count, data.subjects.obs_count);
    work.estimation_factor = SubjectMatrices(data.subjects.subject_count, data.subjects.obs_count);
    return work;
}

// values[i - 1][j - 1] as s[i][j].
inline SubjectVectors vectors_from(const DataSet& data, const std::vector<std::vector<double>>& values) {
    SubjectVectors s(data.subjects.subject_count, data.subjects.obs_count);
    for (int i = 1; i <= data.subjects.subject_count; ++i)
        for (int j = 1; j <= data.subjects.obs_count[i]; ++j)
            s[i][j] = values[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
    return s;
}

// The likelihood search's point for the parameters: the square roots of sigma2 and of the
// switched-on constants, in that order.
inline OneBasedVector point_for(const CovarianceParams& p, CovarianceTermFlags f) {
    OneBasedVector x(1 + f.use_const1 + f.use_const2 + f.use_const3);
    int k = 1;
    x[k++] = std::sqrt(p.sigma2);
    if (f.use_const1) x[k++] = std::sqrt(p.const1);
    if (f.use_const2) x[k++] = std::sqrt(p.const2);
    if (f.use_const3) x[k++] = std::sqrt(p.const3);
    return x;
}

// sigma2 I + Z D Z' with Z = [1, sqrt(t), t] restricted to the switched-on terms.
inline Matrix direct_covariance(const std::vector<double>& t, const CovarianceParams& p, CovarianceTermFlags f) {
    const std::size_t n = t.size();
    Matrix sigma(n, std::vector<double>(n, 0.0));
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < n; ++k) {
            double value = j == k ? p.sigma2 : 0.0;
            if (f.use_const1) value += p.const1;
            if (f.use_const2) value += p.const2 * std::sqrt(t[j]) * std::sqrt(t[k]);
            if (f.use_const3) value += p.const3 * t[j] * t[k];
            sigma[j][k] = value;
        }
    return sigma;
}

// text is not empty and every character of it is in allowed.
inline bool made_of(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// The second line of the nearly-singular report: "delta: " and a number in fmt_g's characters
// (with letters too when not_a_number_allowed: "nan", "-nan", "inf").
inline bool is_delta_line(const std::string& line, bool not_a_number_allowed = false) {
    const std::string prefix = "delta: ";
    if (line.rfind(prefix, 0) != 0) return false;
    const std::string_view number = std::string_view(line).substr(prefix.size());
    return made_of(number, not_a_number_allowed ? "-0123456789.e+abcdefghijklmnopqrstuvwxyz" : "-0123456789.e+");
}

// The text is estimate_sigmas's opening ("...estimating the sigmas ..." and "    begins with"
// and the starting values), followed by nothing but svdcmp's sweep warnings, each line ended.
inline bool is_opening_then_warnings(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    if (from != text.size() || lines.size() < 2) return false;
    const std::string middle = "estimating the sigmas ";
    const std::size_t dots = lines[0].find_first_not_of('.');
    if (dots == 0 || dots == std::string::npos || lines[0].compare(dots, middle.size(), middle) != 0) return false;
    if (!made_of(std::string_view(lines[0]).substr(dots + middle.size()), ".")) return false;
    const std::string begins = "    begins with ";
    if (lines[1].rfind(begins, 0) != 0 || !made_of(std::string_view(lines[1]).substr(begins.size()), "0123456789.e+ -"))
        return false;
    for (std::size_t k = 2; k < lines.size(); ++k)
        if (lines[k] != "Warning: reached 30 iterations in svdcmp") return false;
    return true;
}

}  // namespace covariance_test
