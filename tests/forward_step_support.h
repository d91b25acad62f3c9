// The forward step's test runs: a small longitudinal study with a planted mean, its covariance
// and orderings, and the step run on it with chosen limits, keeping the basis, the progress
// lines, why the step stopped and the last pass's scores of every candidate.
#pragma once

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "forward/basis.h"
#include "forward/forward_step.h"
#include "forward_test_support.h"
#include "model/fit_options.h"
#include "support/progress.h"

namespace forward_test {

struct Run : ForwardState {
    ForwardStop stop = ForwardStop::max_terms_reached;
    std::string console;  // the progress lines
    std::vector<CandidateScore> last_scores;  // the last pass's scores of every candidate
};

// p predictors (the last the time) uniform on [0, 1), subjects of 1 to 4 observations;
// response(x) gives the mean, plus noise of the given size.
template <class Mean>
std::unique_ptr<Run> make_run(int p, int subjects, Mean response, double noise, unsigned seed, bool correlated = false,
                              bool single = false) {
    auto R = std::make_unique<Run>();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    R->data = make_dataset(subject_sizes(rng, subjects, 4, single), p);
    DataSet& d = R->data;
    int g = 0;
    for (int i = 1; i <= d.subjects.subject_count; ++i)
        for (int j = 1; j <= d.subjects.obs_count[i]; ++j) {
            ++g;
            std::vector<double> x(static_cast<std::size_t>(p) + 1);
            for (int v = 1; v < p; ++v) x[static_cast<std::size_t>(v)] = d.columns[v][g] = unit(rng);
            x[static_cast<std::size_t>(p)] = d.columns[p][g] = j + 0.5 * unit(rng);
            d.columns[p + 1][g] = response(x) + noise * (unit(rng) - 0.5);
        }
    make_covariance(d, correlated, seed + 1, R->W, R->Sinv);
    R->orderings = make_orderings(d);
    return R;
}

inline void run_forward_with(Run& R, const FitOptions& options) {
    R.terms = start_basis(R.data, R.W, std::max(options.max_terms, 0), R.response, R.rss);
    ForwardWorkspace work = alloc_forward_workspace(R.data, options.max_terms, options.worker_threads);
    TextSink progress;
    R.stop = static_cast<ForwardStop>(-1);  // neither reason: forward_step must say which
    R.L = forward_step(R.data, options, R.response, R.W, R.Sinv, R.orderings, work, R.rss, R.terms, progress, &R.stop);
    R.console = progress.text();
    R.last_scores = work.scores;
}

inline void run_forward(Run& R, int max_terms, int max_interactions, std::vector<int> forced = {}, int workers = 1) {
    run_forward_with(R, forward_options(max_terms, max_interactions, std::move(forced), workers));
}

inline double planted_hinge(const std::vector<double>& x) { return 1.0 + 2.0 * std::max(0.0, x[1] - 0.4); }

inline constexpr const char* start_line = "..............forward step started ..................\n";

}  // namespace forward_test
