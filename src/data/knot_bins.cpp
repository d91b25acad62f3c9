#include "data/knot_bins.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "support/errors.h"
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

namespace {

// The pieces an interval of values is cut into per round of the distributed quantiles.
constexpr int pieces_per_round = 16;

// The values as unsigned integers in the same order (-0 and +0 one value): the search for a
// quantile halves intervals of these.
std::uint64_t order_key(double v) {
    if (v == 0.0) v = 0.0;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The values of sorted (ascending) whose key is below key, and at most key.
std::size_t count_below(const std::vector<double>& sorted, std::uint64_t key) {
    return static_cast<std::size_t>(
        std::lower_bound(sorted.begin(), sorted.end(), key, [](double v, std::uint64_t k) { return order_key(v) < k; }) -
        sorted.begin());
}

std::size_t count_at_or_below(const std::vector<double>& sorted, std::uint64_t key) {
    return static_cast<std::size_t>(
        std::upper_bound(sorted.begin(), sorted.end(), key, [](std::uint64_t k, double v) { return k < order_key(v); }) -
        sorted.begin());
}

// A zero of the union: +0 when any part holds +0, else -0 (the only zero there is).
double union_zero(double v, long long plus_zeros) {
    if (v != 0.0) return v;
    return plus_zeros > 0 ? 0.0 : -0.0;
}

// One quantile of one predictor being narrowed down: the rank-th smallest observation lies in
// the values whose keys are lo..hi, both of them observations (found when lo == hi).
struct QuantileSearch {
    int predictor = 0;  // within the batch
    long long rank = 0;
    std::uint64_t lo = 0, hi = 0;
    double value = 0.0;
};

// The cut values of the predictors first..first + count - 1 whose union holds `bins` or more
// distinct values, from their parts' sorted columns: for t = 1..bins - 1 the c_t-th smallest
// observation, c_t = ceil(t N / bins) (the smallest v with (observations <= v) * bins >= t N),
// repeated choices kept once.
void quantile_cuts(const std::vector<std::vector<double>>& sorted, const std::vector<int>& predictors, long long total,
                   int bins, const std::vector<double>& lowest, const std::vector<double>& highest,
                   const std::vector<long long>& plus_zeros, std::vector<std::vector<double>>& cuts, Collective& parts) {
    constexpr int M = pieces_per_round;
    std::vector<QuantileSearch> searches;
    for (const int k : predictors)
        for (long long t = 1; t < bins; ++t) {
            QuantileSearch search;
            search.predictor = k;
            search.rank = (t * total + bins - 1) / bins;
            search.lo = order_key(lowest[static_cast<std::size_t>(k)]);
            search.hi = order_key(highest[static_cast<std::size_t>(k)]);
            search.value = lowest[static_cast<std::size_t>(k)];
            searches.push_back(search);
        }
    // Searches that share an interval (consecutive: the ranks ascend) share its counts.
    std::vector<std::size_t> interval_of(searches.size());
    std::vector<std::size_t> interval_first;  // the first search of each open interval
    for (;;) {
        interval_first.clear();
        for (std::size_t s = 0; s < searches.size(); ++s) {
            const QuantileSearch& q = searches[s];
            if (q.lo == q.hi) continue;
            if (interval_first.empty() || searches[interval_first.back()].predictor != q.predictor ||
                searches[interval_first.back()].lo != q.lo || searches[interval_first.back()].hi != q.hi)
                interval_first.push_back(s);
            interval_of[s] = interval_first.size() - 1;
        }
        if (interval_first.empty()) break;
        const std::size_t intervals = interval_first.size();
        // Piece j (1..M) of [lo, hi] holds the keys in (cut_{j-1}, cut_j], cut_j = lo + floor((hi - lo) j / M)
        // for j < M, cut_M = hi, and piece 1 holds lo too. Per interval: the observations at or
        // below cut_j (j = 1..M - 1), the least and the largest value in each piece.
        std::vector<long long> at_or_below(intervals * (M - 1));
        std::vector<double> least(intervals * M), largest(intervals * M);
        const auto cut = [](std::uint64_t lo, std::uint64_t hi, int j) {
            if (j == M) return hi;
            const unsigned __int128 step = static_cast<unsigned __int128>(hi - lo) * static_cast<unsigned>(j);
            return lo + static_cast<std::uint64_t>(step / M);
        };
        for (std::size_t v = 0; v < intervals; ++v) {
            const QuantileSearch& q = searches[interval_first[v]];
            const std::vector<double>& x = sorted[static_cast<std::size_t>(q.predictor)];
            std::size_t before = count_below(x, q.lo);
            for (int j = 1; j <= M; ++j) {
                const std::size_t upto = count_at_or_below(x, cut(q.lo, q.hi, j));
                if (j < M) at_or_below[v * (M - 1) + static_cast<std::size_t>(j) - 1] = static_cast<long long>(upto);
                const std::size_t slot = v * M + static_cast<std::size_t>(j) - 1;
                least[slot] = upto > before ? x[before] : std::numeric_limits<double>::infinity();
                largest[slot] = upto > before ? x[upto - 1] : -std::numeric_limits<double>::infinity();
                before = upto;
            }
        }
        parts.sum(at_or_below.data(), at_or_below.size());
        parts.min(least.data(), least.size());
        parts.max(largest.data(), largest.size());
        // Each search moves to the piece that holds its rank, narrowed to the values there.
        for (std::size_t s = 0; s < searches.size(); ++s) {
            QuantileSearch& q = searches[s];
            if (q.lo == q.hi) continue;
            const std::size_t v = interval_of[s];
            int piece = M;
            for (int j = 1; j < M; ++j)
                if (at_or_below[v * (M - 1) + static_cast<std::size_t>(j) - 1] >= q.rank) {
                    piece = j;
                    break;
                }
            const std::size_t slot = v * M + static_cast<std::size_t>(piece) - 1;
            q.lo = order_key(least[slot]);
            q.hi = order_key(largest[slot]);
            q.value = least[slot];
        }
    }
    for (const QuantileSearch& q : searches) {
        std::vector<double>& c = cuts[static_cast<std::size_t>(q.predictor)];
        const double value = union_zero(q.value, plus_zeros[static_cast<std::size_t>(q.predictor)]);
        if (c.empty() || c.back() != value) c.push_back(value);
    }
}

// Runs the part's own work of a step and agrees with the other parts on how it went: a part that
// fails (a shortage of memory above all) stops every part with one line instead of leaving them
// waiting in the next reduction.
template <class Work>
void agreed_step(Collective& parts, const Work& work) {
    std::string error;
    try {
        work();
    } catch (const OrvenError& e) {
        error = e.what();
    } catch (const std::bad_alloc&) {
        error = memory_shortage_error().what();
    }
    parts.agree(error);
}

// The bins of every predictor over the union of the parts' rows (see build_knot_bins), the
// predictors in batches of as many as the most workers of a part, one sorted column per worker.
void build_union_bins(const DataSet& data, int bins, std::vector<PredictorBins>& out, int workers, Collective& parts) {
    const int p = data.predictor_count;
    const int n = std::max(0, data.total_obs);
    out.assign(static_cast<std::size_t>(std::max(0, p)) + 1, PredictorBins{});
    long long total = n;
    parts.sum(&total, 1);
    if (total <= 0 || p <= 0) return;
    double most_workers = std::max(1, workers);
    parts.max(&most_workers, 1);
    const int batch = static_cast<int>(most_workers);
    const double inf = std::numeric_limits<double>::infinity();
    for (int first = 1; first <= p; first += batch) {
        const int count = std::min(batch, p - first + 1);
        const auto wide = static_cast<std::size_t>(count);
        std::vector<std::vector<double>> sorted(wide);
        std::vector<double> lowest(wide, inf), highest(wide, -inf), distinct(wide, 0.0);
        std::vector<long long> plus_zeros(wide, 0);
        const auto sort_column = [&](int k) {
            const double* x = data.columns[first + k];
            std::vector<double>& s = sorted[static_cast<std::size_t>(k)];
            s.assign(x + 1, x + 1 + n);
            std::sort(s.begin(), s.end());
            if (s.empty()) return;
            lowest[static_cast<std::size_t>(k)] = s.front();
            highest[static_cast<std::size_t>(k)] = s.back();
            long long values = 0, plus = 0;
            for (std::size_t a = 0; a < s.size(); ++a) {
                if (a == 0 || s[a] != s[a - 1]) ++values;
                if (s[a] == 0.0 && !std::signbit(s[a])) ++plus;
            }
            distinct[static_cast<std::size_t>(k)] = static_cast<double>(std::min<long long>(values, bins));
            plus_zeros[static_cast<std::size_t>(k)] = plus;
        };
        agreed_step(parts, [&] { run_tasks(std::max(1, workers), count, sort_column); });
        parts.sum(plus_zeros.data(), wide);
        parts.min(lowest.data(), wide);
        parts.max(highest.data(), wide);
        parts.max(distinct.data(), wide);

        // Where no part holds `bins` distinct values, the union's distinct values are gathered:
        // every one a cut when there are fewer than `bins`.
        std::vector<std::vector<double>> cuts(wide);
        std::vector<int> by_quantiles;
        std::string mine;
        for (int k = 0; k < count; ++k) {
            if (distinct[static_cast<std::size_t>(k)] >= bins) continue;
            const std::vector<double>& s = sorted[static_cast<std::size_t>(k)];
            for (std::size_t a = 0; a < s.size(); ++a)
                if (a == 0 || s[a] != s[a - 1]) mine.append(reinterpret_cast<const char*>(&s[a]), sizeof(double));
            const double end_of_list = inf;  // no value of the data
            mine.append(reinterpret_cast<const char*>(&end_of_list), sizeof(double));
        }
        const std::vector<std::string> lists = parts.gather_all(mine);
        std::vector<std::size_t> read(lists.size(), 0);
        for (int k = 0; k < count; ++k) {
            if (distinct[static_cast<std::size_t>(k)] >= bins) {
                by_quantiles.push_back(k);
                continue;
            }
            std::vector<double> values;
            for (std::size_t part = 0; part < lists.size(); ++part)
                for (;;) {
                    double v = 0.0;
                    std::memcpy(&v, lists[part].data() + read[part], sizeof(double));
                    read[part] += sizeof(double);
                    if (v == inf) break;
                    values.push_back(v);
                }
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            if (static_cast<long long>(values.size()) < bins) {
                for (double& v : values) v = union_zero(v, plus_zeros[static_cast<std::size_t>(k)]);
                cuts[static_cast<std::size_t>(k)] = std::move(values);
            } else {
                by_quantiles.push_back(k);
            }
        }
        quantile_cuts(sorted, by_quantiles, total, bins, lowest, highest, plus_zeros, cuts, parts);
        std::vector<std::vector<double>>().swap(sorted);

        // The codes of the part's rows; the bins' counts and extreme values over the parts.
        const auto code_rows = [&](int k) {
            PredictorBins& b = out[static_cast<std::size_t>(first + k)];
            b.cuts = std::move(cuts[static_cast<std::size_t>(k)]);
            if (b.bin_count() <= 256)
                assign_codes(data.columns[first + k], n, b, b.narrow);
            else
                assign_codes(data.columns[first + k], n, b, b.wide);
        };
        agreed_step(parts, [&] { run_tasks(std::max(1, workers), count, code_rows); });
        std::size_t slots = 0;
        for (int k = 0; k < count; ++k) slots += out[static_cast<std::size_t>(first + k)].counts.size();
        std::vector<long long> counts(slots);
        std::vector<double> low(slots), high(slots);
        for (int k = 0, at = 0; k < count; ++k) {
            const PredictorBins& b = out[static_cast<std::size_t>(first + k)];
            for (std::size_t t = 0; t < b.counts.size(); ++t, ++at) {
                const bool held = b.counts[t] > 0;
                counts[static_cast<std::size_t>(at)] = b.counts[t];
                low[static_cast<std::size_t>(at)] = held ? b.lowest[t] : inf;
                high[static_cast<std::size_t>(at)] = held ? b.highest[t] : -inf;
            }
        }
        parts.sum(counts.data(), slots);
        parts.min(low.data(), slots);
        parts.max(high.data(), slots);
        for (int k = 0, at = 0; k < count; ++k) {
            PredictorBins& b = out[static_cast<std::size_t>(first + k)];
            for (std::size_t t = 0; t < b.counts.size(); ++t, ++at) {
                const bool held = counts[static_cast<std::size_t>(at)] > 0;
                b.counts[t] = static_cast<int>(counts[static_cast<std::size_t>(at)]);
                b.lowest[t] = held ? low[static_cast<std::size_t>(at)] : 0.0;
                b.highest[t] = held ? high[static_cast<std::size_t>(at)] : 0.0;
            }
            b.largest = union_zero(highest[static_cast<std::size_t>(k)], plus_zeros[static_cast<std::size_t>(k)]);
        }
    }
}

}  // namespace

void build_knot_bins(const DataSet& data, int bins, std::vector<PredictorBins>& out, int workers, Collective& parts) {
    if (parts.part_count() > 1) {
        build_union_bins(data, bins, out, workers, parts);
        return;
    }
    const int p = data.predictor_count;
    out.assign(static_cast<std::size_t>(std::max(0, p)) + 1, PredictorBins{});
    run_tasks(std::max(1, workers), p, [&](int task) {
        build_predictor_bins(data.columns[task + 1], data.total_obs, bins, out[static_cast<std::size_t>(task + 1)]);
    });
}
