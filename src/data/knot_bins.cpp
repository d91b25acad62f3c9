#include "data/knot_bins.h"

#include <algorithm>
#include <cstddef>

#include "support/workers.h"

namespace {

template <typename Code>
void assign_codes(const double* x, int N, PredictorBins& out, std::vector<Code>& codes) {
    const std::vector<double>& cuts = out.cuts;
    codes.resize(static_cast<std::size_t>(N));
    const int bins = out.bin_count();
    out.counts.assign(static_cast<std::size_t>(bins), 0);
    out.lowest.assign(static_cast<std::size_t>(bins), 0.0);
    out.highest.assign(static_cast<std::size_t>(bins), 0.0);
    for (int g = 1; g <= N; ++g) {
        // The number of cut values strictly below x.
        const int t = static_cast<int>(std::lower_bound(cuts.begin(), cuts.end(), x[g]) - cuts.begin());
        codes[static_cast<std::size_t>(g - 1)] = static_cast<Code>(t);
        const std::size_t slot = static_cast<std::size_t>(t);
        if (out.counts[slot] == 0 || x[g] < out.lowest[slot]) out.lowest[slot] = x[g];
        if (out.counts[slot] == 0 || x[g] > out.highest[slot]) out.highest[slot] = x[g];
        ++out.counts[slot];
    }
}

}  // namespace

void build_predictor_bins(const double* x, int N, int bins, PredictorBins& out) {
    out = PredictorBins{};
    if (N <= 0) return;
    std::vector<double> sorted(x + 1, x + 1 + N);
    std::sort(sorted.begin(), sorted.end());
    out.largest = sorted.back();
    // Distinct values with the number of observations at or below each.
    std::vector<double> values;
    std::vector<long long> at_or_below;
    for (int s = 0; s < N; ++s) {
        if (s + 1 < N && sorted[static_cast<std::size_t>(s + 1)] == sorted[static_cast<std::size_t>(s)]) continue;
        values.push_back(sorted[static_cast<std::size_t>(s)]);
        at_or_below.push_back(s + 1);
    }
    std::vector<double>().swap(sorted);
    const long long R = static_cast<long long>(values.size());
    if (R < bins) {
        out.cuts = values;
    } else {
        std::size_t r = 0;
        for (long long t = 1; t < bins; ++t) {
            while (at_or_below[r] * static_cast<long long>(bins) < t * static_cast<long long>(N)) ++r;
            if (out.cuts.empty() || out.cuts.back() != values[r]) out.cuts.push_back(values[r]);
        }
    }
    if (out.bin_count() <= 256)
        assign_codes(x, N, out, out.narrow);
    else
        assign_codes(x, N, out, out.wide);
}

void build_knot_bins(const DataSet& data, int bins, std::vector<PredictorBins>& out, int workers) {
    const int p = data.predictor_count;
    out.assign(static_cast<std::size_t>(std::max(0, p)) + 1, PredictorBins{});
    run_tasks(std::max(1, workers), p, [&](int task) {
        build_predictor_bins(data.columns[task + 1], data.total_obs, bins, out[static_cast<std::size_t>(task + 1)]);
    });
}
