// Small data sets for the tests, built directly instead of read from a file: the subject index,
// row tables, (zeroed) columns and, where asked, identifiers of subjects of given sizes, and fit
// options for them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "covariance/covariance_params.h"
#include "data/dataset.h"
#include "numeric/arrays.h"
#include "model/fit_options.h"

namespace test_support {

// Subjects of the given sizes, global rows subject by subject; columns[k][g] for k = 1..p + 1
// (p + 1 the response), all zero, for the caller to fill.
inline DataSet dataset_of_sizes(const std::vector<int>& sizes, int p) {
    DataSet data;
    int N = 0;
    for (int n : sizes) N += n;
    data.predictor_count = p;
    data.total_obs = N;
    data.columns = alloc_matrix(p + 1, N);
    const int nsubj = static_cast<int>(sizes.size());
    data.subjects.subject_count = nsubj;
    data.subjects.obs_count = alloc_int_vector(nsubj);
    for (int i = 1; i <= nsubj; ++i) data.subjects.obs_count[i] = sizes[static_cast<std::size_t>(i - 1)];
    data.subjects.row_map = alloc_subject_int_vectors(nsubj, data.subjects.obs_count);
    data.row_table.assign(static_cast<std::size_t>(N) + 1, RowPosition{});
    int g = 0;
    data.max_obs = 0;
    for (int i = 1; i <= nsubj; ++i) {
        data.max_obs = std::max(data.max_obs, data.subjects.obs_count[i]);
        for (int j = 1; j <= data.subjects.obs_count[i]; ++j) {
            ++g;
            data.subjects.row_map[i][j] = g;
            data.row_table[static_cast<std::size_t>(g)] = RowPosition{i, j};
        }
    }
    data.every_subject_single = data.max_obs == 1 ? 1 : 0;
    return data;
}

// dataset_of_sizes with the subjects' identifiers 1..S, as the resampling reads them.
inline DataSet dataset_of_subjects(const std::vector<int>& sizes, int p) {
    DataSet data = dataset_of_sizes(sizes, p);
    data.subject_ids.assign(sizes.size() + 1, 0);
    for (std::size_t i = 1; i <= sizes.size(); ++i) data.subject_ids[i] = static_cast<long long>(i);
    return data;
}

// What a test chooses of the fit options; the rest keeps its default.
struct SettingsChoice {
    CovarianceTermFlags flags{};
    int max_terms = 0;
    int max_interactions = 0;
    std::vector<int> forced = {};  // the forced predictors, in order
    int worker_threads = 1;
};

inline FitOptions options_for(const SettingsChoice& choice = {}) {
    FitOptions options;
    options.covariance = choice.flags;
    options.max_terms = choice.max_terms;
    options.max_interactions = choice.max_interactions;
    options.forced_predictors = choice.forced;
    options.worker_threads = choice.worker_threads;
    return options;
}

}  // namespace test_support
