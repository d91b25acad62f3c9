// The binned knots of every predictor: a few cut values taken once from the data by quantiles
// of the observations, and each observation's bin (the number of cut values below its value)
// stored in one or two bytes. The binned knot search reads these instead of sorted orderings.
// Built once per run from the data columns; nothing else is touched. A distributed fit builds
// them from its parts' rows by a merge of the parts' summaries, the bins of the whole data.
#pragma once

#include <cstdint>
#include <vector>

#include "data/dataset.h"
#include "support/collective.h"

// The most bins a predictor may have: codes stay within two bytes.
constexpr int max_knot_bins = 65536;

// One predictor's bins. With cut values c_1 < ... < c_M (distinct values of the predictor),
// bin t (t = 0..M) holds the observations with c_t < x <= c_{t+1} (c_0 = -inf, c_{M+1} = +inf),
// so the observations above cut c_t are those of bins t..M.
struct PredictorBins {
    std::vector<double> cuts;            // cuts[t - 1] = c_t, t = 1..M
    std::vector<std::uint8_t> narrow;    // bin of global row g at narrow[g - 1], when M + 1 <= 256
    std::vector<std::uint16_t> wide;     // otherwise here
    std::vector<int> counts;             // counts[t]: observations in bin t (t = 0..M)
    std::vector<double> lowest;          // lowest[t], highest[t]: the smallest and largest value in bin t
    std::vector<double> highest;         // (both 0 for an empty bin)
    double largest = 0.0;                // the largest value of the predictor
    int cut_count() const { return static_cast<int>(cuts.size()); }
    int bin_count() const { return static_cast<int>(cuts.size()) + 1; }
};

// bins (out) of x[1..N] for at most `bins` bins (2 <= bins <= max_knot_bins): every distinct
// value a cut when there are fewer than `bins` of them; otherwise, for t = 1..bins - 1, the
// smallest distinct value v with (observations <= v) * bins >= t * N, repeated choices kept once.
void build_predictor_bins(const double* x, int N, int bins, PredictorBins& out);

// bins[1..p] (out, resized to p + 1) for every predictor of data, the predictors shared among
// `workers` threads (the same bins for any count).
//
// With several parts (parts.part_count() > 1, data holding the part's own rows, every part
// calling with the same bins and the same predictor count) the bins are those of the union of the
// parts' rows in part order: the cut values, counts, lowest, highest and largest are what
// build_predictor_bins gives the whole data, identical on every part, and the codes are those of
// the part's own rows. The cuts are the exact quantiles, found without gathering the values: the
// union's distinct values are gathered only when no part holds `bins` or more of them (at most
// bins - 1 values from each part), and otherwise each quantile, the c-th smallest observation, is
// narrowed down in rounds: its interval of values is cut into 16 pieces, every part counts its
// observations at or below each cut and finds its least and largest value in each piece, and the
// sums, least and largest over the parts (exact, so the same on every part) pick the piece that
// holds it, at most 16 rounds for 64-bit values. A part keeps sorted copies of as many of its
// own columns at a time as the most workers of any part, and exchanges at most 47 numbers per cut
// value of a predictor and round (the rounds of the predictors of a batch together). One part is
// the ordinary build. Where the data hold both -0 and +0 a cut, or the largest value, at zero is +0
// (the ordinary build keeps whichever its sort leaves last).
void build_knot_bins(const DataSet& data, int bins, std::vector<PredictorBins>& out, int workers = 1,
                     Collective& parts = single_part());
