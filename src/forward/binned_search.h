// The binned knot search: for candidates (parent values b, predictor values x) of one predictor
// whose candidate knots are its cut values (PredictorBins), the sums of the knot criterion are
// gathered per bin in one pass over the observations in storage order and then added up from
// the top bin down, so that the sums over the observations above each cut value are those the
// sorted walk forms there. No sorted orderings and no sorted copies of the basis. Reads the
// basis, the bins and the covariances; writes only the scratch it is given.
#pragma once

#include <cstddef>
#include <vector>

#include "data/knot_bins.h"
#include "forward/knot_search.h"

// One candidate of a binned search. Its back-transformed residual is z = back_residual -
// along W q_{L+1} (back_residual = W r shared by every candidate, along = r . q_{L+1}); with
// linear (W q_{L+1} by global row, 1..N) its basis has the column L + 1, otherwise linear is
// nullptr and along 0. b is the parent's values by global row (1..N), F the new term's factor
// count.
// kept (optional) holds what the lane's searches keep from pass to pass, binned_kept_per_cut
// numbers per cut value t at binned_kept_per_cut (t - 1): the sums over basis columns
// 1..level of gw_l^2, gu_l gw_l and gu_l^2 at that cut, and its uu, uw and ww (which depend on
// b, x and Sinv alone). They hold within a forward step, where the basis columns, the parents
// and the covariances do not change.
constexpr std::size_t binned_kept_per_cut = 6;
struct BinnedLane {
    const double* b = nullptr;
    const double* linear = nullptr;
    double along = 0.0;
    double F = 1.0;
    double* kept = nullptr;
};

// The sums of the knot criterion per bin for up to walk_lanes lanes: per bin, lane by lane side
// by side, gw_l and gu_l for l = 1..L + 1, then zw, zu, uu, uw, ww. The other vectors are rows of
// one subject or of one block of subjects at a time, so that nothing of a worker's scratch grows
// with the number of observations.
struct BinnedScratch {
    std::vector<double> bins;
    std::vector<double> running;
    std::vector<double> subject_rows;  // one subject's rows of the back-transformed basis
    std::vector<const double*> columns;  // the basis columns read
    std::vector<double> block_rows;    // a block of subjects' b x, W (b x) and fit per lane
};

// The basis as the binned search reads it: columns q_l by global row (entries 1..N) and the
// whitening matrices packed row by row (pack_whitening). g_l = W_i q_l is formed subject by
// subject as the search goes, each entry sum_m W_i[j][m] q_l[m] from 0 with m ascending, so no
// back-transformed copy of the basis is kept.
struct BinnedBasis {
    const std::vector<OneBasedVector>& columns;
    const PackedInverse& whitening;
};


// The binned knot search for lanes 0..lanes - 1 (at most walk_lanes) of one predictor: bins
// (in), x (in: the predictor by global row, 1..N), back_residual (in: W r, 1..N), inverse (in:
// the packed Sinv_i of the subjects in row order), basis (in: columns 1..L), L (in),
// lane_settings (in), rules (in: the acceptance bound and the observations beside a knot),
// scratch (work). results[c] (out) = lane c's best truncated term b (x - k)+ and its gain
// (>= 0). The knots tried are the cut values c_t that leave at least rules.min_obs_beside_knot
// observations at or below c_t and as many above it; where the bin just above c_t holds a single
// distinct value h, the interval [c_t, h] is an interval of the exact search and is searched
// as there (its ends and its interior optimum). The knot is the largest value of x when none
// scores above 0. Each bin's sums gather the observations of that bin, a pair of observations
// of one subject in the bin of the lower of the two; the sums at a cut are those of the bins
// above it added from the top down. edge_criteria (optional, per lane: cut_count() entries)
// receive the criterion at each cut value c_t (entry t - 1; 0 where the counts exclude it).
// With first_column > 1 only basis columns first_column..L are gathered: every lane must bring
// its kept numbers over columns 1..first_column - 1 (BinnedLane::kept), and they are brought up
// to 1..L; the cuts' sums are then those of a search of every column, bit for bit (each sum
// adds its terms in the same order). With first_column 1, lanes with kept numbers get them
// written.
void binned_knot_search(const PredictorBins& bins, const double* x, const double* back_residual,
                        const PackedInverse& inverse, const BinnedBasis& basis, int L, int lanes,
                        const BinnedLane* lane_settings, const KnotRules& rules, BinnedScratch& scratch,
                        KnotChoice* results, std::vector<double>* edge_criteria = nullptr, int first_column = 1);

// The numbers of BinnedScratch::bins for `bin_count` bins and L basis columns.
std::size_t binned_scratch_numbers(int bin_count, int L);

// The numbers of BinnedScratch::block_rows for subjects of at most max_obs observations.
std::size_t binned_block_row_numbers(int max_obs);

// One search pass's scoring with binned knots (FitOptions::knot_bins > 0): every eligible
// (parent, predictor) candidate's linear gain and best binned knot written to
// state.work.scores, as the pass over sorted walks writes them. The caller chooses the best.
// A candidate's columns (its parent's values b, b x whitened, its part orthogonal to the basis)
// are formed block by block of subjects in each pass over the rows that needs them, never held
// whole.
struct ForwardState;
void score_binned_candidates(int L, ForwardState& state);
