#include "forward/knot_search.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "forward/kernel_choice.h"
#include "forward/lane_vector.h"
#include "support/workers.h"

namespace {

// back_basis column l = W q_l: for each subject i and position j,
// sum over m of W_i[j][m] q_l at the global row of (i, m), m ascending.
// Subjects in a claim of the shared recomputation.
constexpr int back_column_subjects_per_claim = 4096;

void compute_back_column(int l, const SubjectMatrices& whitening, const OneBasedVector& column, BackBasis& back_basis,
                         int workers) {
    LargeMatrix& values = back_basis.values;
    const auto store = [&values, l](int g, double value) { values[g][l] = value; };
    const int subjects = whitening.subject_count();
    const int claims = (subjects + back_column_subjects_per_claim - 1) / back_column_subjects_per_claim;
    if (workers <= 1 || claims <= 1 || back_basis.rows_before.size() != static_cast<std::size_t>(subjects) + 1) {
        for_each_block_product(whitening, column.data(), store);
        return;
    }
    // Every row's sum is its own: blocks of subjects on any worker give the same numbers.
    run_tasks(workers, claims, [&](int k) {
        const int first = k * back_column_subjects_per_claim + 1;
        const int last = std::min(subjects, first + back_column_subjects_per_claim - 1);
        for_each_block_product(whitening, column.data(), first, last,
                               back_basis.rows_before[static_cast<std::size_t>(first)], store);
    });
}

// Recomputes column l unless it is current; final says whether basis column l is final.
void refresh_column(int l, bool final, const SubjectMatrices& whitening, const std::vector<OneBasedVector>& basis_columns,
                    BackBasis& back_basis, int workers) {
    if (back_basis.current[static_cast<std::size_t>(l)]) return;
    compute_back_column(l, whitening, basis_columns[static_cast<std::size_t>(l)], back_basis, workers);
    back_basis.current[static_cast<std::size_t>(l)] = final;
}

// The walk visits observations in the order of x, so every observation's data sit at an
// unpredictable place in memory. Announcing the observations a little ahead of the walk lets
// the loads overlap; it changes no value. Forced inline: a call left standing would be dropped
// as one without effect.
#if defined(__GNUC__)
ORVEN_ALWAYS_INLINE void prefetch(const void* address) { __builtin_prefetch(address, 0, 1); }
#else
inline void prefetch(const void*) {}
#endif

constexpr int prefetch_distance = 24;

}  // namespace

namespace {

// Subjects in a claim of the shared packing.
constexpr int pack_subjects_per_claim = 4096;

// packed (out) = every subject's n_i x n_i block, one after the other; entry (j, m) of a block
// (row j contiguous) is matrices[i][m][j] when by_column, matrices[i][j][m] otherwise. Blocks of
// subjects are copied by `workers` threads (each number is copied, whoever copies it).
void pack_blocks(const SubjectMatrices& matrices, bool by_column, PackedInverse& packed, int workers) {
    const int nsubj = matrices.subject_count();
    packed.blocks.resize(static_cast<std::size_t>(nsubj) + 1);
    packed.structured_count = matrices.structured_count();
    packed.low_rank.assign(packed.structured_count > 0 ? static_cast<std::size_t>(nsubj) + 1 : 0, nullptr);
    packed.structured.clear();
    std::size_t total = 0;
    for (int i = 1; i <= nsubj; ++i) {
        const int n = matrices.size(i);
        packed.blocks[static_cast<std::size_t>(i)] = PackedInverseBlock{total, n};
        if (matrices.is_structured(i)) {
            // Held in its structured form (outliving the packing), no dense block.
            packed.low_rank[static_cast<std::size_t>(i)] = &matrices.low_rank(i);
            packed.structured.push_back(&matrices.low_rank(i));
            continue;
        }
        total += static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    }
    packed.values.resize(total);
    const auto pack = [&](int first, int last) {
        for (int i = first; i <= last; ++i) {
            if (matrices.is_structured(i)) continue;
            const OneBasedMatrix& s = matrices[i];
            const int n = s.rows();
            double* block = packed.values.data() + packed.blocks[static_cast<std::size_t>(i)].offset;
            for (int j = 1; j <= n; ++j)
                for (int m = 1; m <= n; ++m)
                    block[static_cast<std::size_t>((j - 1) * n + (m - 1))] = by_column ? s[m][j] : s[j][m];
        }
    };
    const int claims = (nsubj + pack_subjects_per_claim - 1) / pack_subjects_per_claim;
    if (workers <= 1 || claims <= 1) {
        pack(1, nsubj);
        return;
    }
    run_tasks(workers, claims, [&](int k) {
        const int first = k * pack_subjects_per_claim + 1;
        pack(first, std::min(nsubj, first + pack_subjects_per_claim - 1));
    });
}

}  // namespace

void pack_inverse_covariance(const SubjectMatrices& inverse_covariance, PackedInverse& packed, int workers) {
    pack_blocks(inverse_covariance, true, packed, workers);
}

void pack_whitening(const SubjectMatrices& whitening, PackedInverse& packed, int workers) {
    pack_blocks(whitening, false, packed, workers);
}

void whiten_packed(const double* c, const PackedInverse& whitening, double* out) {
    const int nsubj = static_cast<int>(whitening.blocks.size()) - 1;
    const double* w = whitening.values.data();
    const double* in = c + 1;
    double* result = out + 1;
    if (nsubj > 0 && whitening.structured_count == 0 && whitening.values.size() == static_cast<std::size_t>(nsubj)) {
        // Every subject has one observation (n_i^2 summing to the number of subjects): W_i is a
        // scale, and each entry is the general loop's sum 0 + W_i c_i, formed as that sum (which
        // turns a product of -0 into +0, as the loop does).
        for (int g = 0; g < nsubj; ++g) result[g] = 0.0 + w[g] * in[g];
        return;
    }
    for (int i = 1; i <= nsubj; ++i) {
        const int n = whitening.blocks[static_cast<std::size_t>(i)].n;
        if (whitening.structured_count > 0 && whitening.low_rank[static_cast<std::size_t>(i)] != nullptr) {
            for_each_low_rank_product(*whitening.low_rank[static_cast<std::size_t>(i)], in - 1,
                                      [result](int j, double value) { result[j - 1] = value; });
            in += n;
            result += n;
            continue;
        }
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int m = 0; m < n; ++m) sum += w[m] * in[m];
            result[j] = sum;
            w += n;
        }
        in += n;
        result += n;
    }
}

BackBasis alloc_back_basis(int N, int terms) {
    BackBasis back_basis;
    back_basis.values = LargeMatrix(N, terms);
    back_basis.current.assign(static_cast<std::size_t>(terms < 0 ? 0 : terms) + 1, false);
    reset_back_basis(back_basis);
    return back_basis;
}

void reset_back_basis(BackBasis& back_basis) {
    std::fill(back_basis.current.begin(), back_basis.current.end(), false);
    back_basis.recent_first = back_basis.recent_count = 0;
}

void set_recent_back_columns(BackBasis& back_basis, int first, int last, int workers) {
    const int count = last - first + 1;
    back_basis.recent_first = back_basis.recent_count = 0;
    if (first < 1 || count < 1 || count > max_recent_back_columns) return;
    const int N = back_basis.values.rows();
    back_basis.recent.resize(static_cast<std::size_t>(count) * (static_cast<std::size_t>(N) + 1));
    double* recent = back_basis.recent.data();
    const LargeMatrix& values = back_basis.values;
    const auto copy_rows = [&](int begin, int end) {
        for (int g = begin; g <= end; ++g) {
            const double* row = values[g];
            double* out = recent + static_cast<std::size_t>(count) * static_cast<std::size_t>(g);
            for (int k = 0; k < count; ++k) out[k] = row[first + k];
        }
    };
    constexpr int rows_per_claim = 16384;
    const int claims = (N + rows_per_claim - 1) / rows_per_claim;
    if (workers <= 1 || claims <= 1)
        copy_rows(1, N);
    else
        run_tasks(workers, claims, [&](int k) { copy_rows(k * rows_per_claim + 1, std::min(N, (k + 1) * rows_per_claim)); });
    back_basis.recent_first = first;
    back_basis.recent_count = count;
}

void refresh_back_basis(int L, const SubjectMatrices& whitening, const std::vector<OneBasedVector>& basis_columns,
                        BackBasis& back_basis, int workers) {
    if (L > 1) refresh_column(L - 1, true, whitening, basis_columns, back_basis, workers);
    refresh_column(L, true, whitening, basis_columns, back_basis, workers);
}

void refresh_back_basis_and_recent(int L, const SubjectMatrices& whitening,
                                   const std::vector<OneBasedVector>& basis_columns, BackBasis& back_basis,
                                   int recent_first, int workers) {
    const int count = L - recent_first + 1;
    const int subjects = whitening.subject_count();
    const int claims = (subjects + back_column_subjects_per_claim - 1) / back_column_subjects_per_claim;
    const int stale_from = L > 1 && !back_basis.current[static_cast<std::size_t>(L - 1)] ? L - 1 : L;
    const bool any_stale = !back_basis.current[static_cast<std::size_t>(L)] || stale_from < L;
    if (recent_first < 1 || count < 1 || count > max_recent_back_columns || !any_stale || workers <= 1 ||
        claims <= 1 || back_basis.rows_before.size() != static_cast<std::size_t>(subjects) + 1) {
        refresh_back_basis(L, whitening, basis_columns, back_basis, workers);
        set_recent_back_columns(back_basis, recent_first, L, workers);
        return;
    }
    // Each claim of subjects computes its rows of the stale columns and then copies its rows'
    // recent columns while they are in the cache: the numbers of the two steps apart.
    const int N = back_basis.values.rows();
    back_basis.recent_first = back_basis.recent_count = 0;
    back_basis.recent.resize(static_cast<std::size_t>(count) * (static_cast<std::size_t>(N) + 1));
    double* recent = back_basis.recent.data();
    LargeMatrix& values = back_basis.values;
    run_tasks(workers, claims, [&](int k) {
        const int first = k * back_column_subjects_per_claim + 1;
        const int last = std::min(subjects, first + back_column_subjects_per_claim - 1);
        const int before = back_basis.rows_before[static_cast<std::size_t>(first)];
        const int end = last < subjects ? back_basis.rows_before[static_cast<std::size_t>(last) + 1] : N;
        for (int l = stale_from; l <= L; ++l) {
            if (back_basis.current[static_cast<std::size_t>(l)]) continue;
            const auto store = [&values, l](int g, double value) { values[g][l] = value; };
            for_each_block_product(whitening, basis_columns[static_cast<std::size_t>(l)].data(), first, last, before,
                                   store);
        }
        for (int g = before + 1; g <= end; ++g) {
            const double* row = values[g];
            double* out = recent + static_cast<std::size_t>(count) * static_cast<std::size_t>(g);
            for (int c = 0; c < count; ++c) out[c] = row[recent_first + c];
        }
    });
    for (int l = stale_from; l <= L; ++l) back_basis.current[static_cast<std::size_t>(l)] = true;
    back_basis.recent_first = recent_first;
    back_basis.recent_count = count;
}

void set_back_basis_subjects(const SubjectMatrices& whitening, BackBasis& back_basis) {
    const int subjects = whitening.subject_count();
    back_basis.rows_before.assign(static_cast<std::size_t>(subjects) + 1, 0);
    int before = 0;
    for (int i = 1; i <= subjects; ++i) {
        back_basis.rows_before[static_cast<std::size_t>(i)] = before;
        before += whitening.size(i);
    }
}

// ---------------------------------------------------------------------------------------------
// The rules of a knot, written once over lanes: the walk applies them to its lanes side by
// side, knot_criterion and best_knot_in_interval to one candidate (one lane).

namespace {

// KnotSums for each lane.
template <class V>
struct LaneSums {
    V zw = V::zero(), zu = V::zero(), pww = V::zero(), pwu = V::zero(), puu = V::zero();
    V uu = V::zero(), uw = V::zero(), ww = V::zero();
};

// A knot and its criterion for each lane.
template <class V>
struct LaneChoice {
    V gain;
    V knot;
};

// improves_on per lane: candidate > best + gain_tie_tolerance |best|.
template <class V>
ORVEN_ALWAYS_INLINE typename V::Mask improves(const V& candidate, const V& best) {
    return candidate > best + gain_tie_tolerance * magnitude(best);
}

// knot_criterion per lane: with T = ww - 2k uw + k^2 uu and D = pww - 2k pwu + k^2 puu,
// (zw - k zu)^2 / D where T > 0, D > 0 and D > bound T (bound = collinearity_share F of the
// lane's candidate), else 0.
template <class V>
ORVEN_ALWAYS_INLINE V criterion_at(const LaneSums<V>& sums, const V& k, const V& bound) {
    const V two_k = 2.0 * k;
    const V kk = k * k;
    const V T = (sums.ww - two_k * sums.uw) + kk * sums.uu;
    const V D = (sums.pww - two_k * sums.pwu) + kk * sums.puu;
    const typename V::Mask counts = (T > 0.0) & (D > 0.0) & (D > bound * T);
    const V fit = sums.zw - k * sums.zu;
    return select(counts, fit * fit / D, V::zero());
}

// best_knot_in_interval per lane.
template <class V>
ORVEN_ALWAYS_INLINE LaneChoice<V> best_in_interval(const LaneSums<V>& sums, double lo, double hi, const V& bound) {
    const V low = V::broadcast(lo), high = V::broadcast(hi);
    LaneChoice<V> best{criterion_at(sums, low, bound), low};
    const V at_high = criterion_at(sums, high, bound);
    const typename V::Mask high_better = improves(at_high, best.gain);
    best.gain = select(high_better, at_high, best.gain);
    best.knot = select(high_better, high, best.knot);
    // Stationary point of (zw - k zu)^2 / D(k) other than the numerator's zero: k* = num / den,
    // tried only strictly inside (lo, hi), decided by multiplying out rather than dividing.
    const V num = sums.zu * sums.pww - sums.pwu * sums.zw;
    const V den = sums.zu * sums.pwu - sums.puu * sums.zw;
    const V low_den = low * den, high_den = high * den;
    const typename V::Mask inside =
        ((den > 0.0) & (low_den < num) & (num < high_den)) | ((den < 0.0) & (low_den > num) & (num > high_den));
    if (inside.any()) {
        const V k = num / select(inside, den, V::broadcast(1.0));
        const V at_k = criterion_at(sums, k, bound);
        const typename V::Mask k_better = inside & improves(at_k, best.gain);
        best.gain = select(k_better, at_k, best.gain);
        best.knot = select(k_better, k, best.knot);
    }
    return best;
}

LaneSums<OneLane> one_lane(const KnotSums& s) {
    LaneSums<OneLane> lane;
    lane.zw = OneLane::broadcast(s.zw);
    lane.zu = OneLane::broadcast(s.zu);
    lane.pww = OneLane::broadcast(s.pww);
    lane.pwu = OneLane::broadcast(s.pwu);
    lane.puu = OneLane::broadcast(s.puu);
    lane.uu = OneLane::broadcast(s.uu);
    lane.uw = OneLane::broadcast(s.uw);
    lane.ww = OneLane::broadcast(s.ww);
    return lane;
}

}  // namespace

KnotRules knot_rules(const MethodConstants& constants) {
    return KnotRules{constants.collinearity_share, knot_side_observations};
}

bool improves_on(double candidate, double best) {
    return improves(OneLane::broadcast(candidate), OneLane::broadcast(best)).any();
}

double knot_criterion(const KnotSums& sums, double k, double F, const KnotRules& rules) {
    return criterion_at(one_lane(sums), OneLane::broadcast(k), OneLane::broadcast(rules.collinearity_share * F))[0];
}

KnotChoice best_knot_in_interval(const KnotSums& sums, double lo, double hi, double F, const KnotRules& rules) {
    const LaneChoice<OneLane> best =
        best_in_interval(one_lane(sums), lo, hi, OneLane::broadcast(rules.collinearity_share * F));
    return KnotChoice{best.gain[0], best.knot[0]};
}

void build_sorted_predictor(const double* x, const int* order, const int* run_ends, int R, int N,
                            const std::vector<RowPosition>& row_table, const PackedInverse& inverse,
                            SortedPredictor& sorted) {
    sorted.members.resize(static_cast<std::size_t>(N < 0 ? 0 : N));
    sorted.several_in_a_subject = false;
    // The structured subjects' slots, in subject order as packed.
    std::vector<int> slot_of;
    if (inverse.structured_count > 0) {
        slot_of.assign(inverse.low_rank.size(), -1);
        int next = 0;
        for (std::size_t i = 1; i < inverse.low_rank.size(); ++i)
            if (inverse.low_rank[i] != nullptr) slot_of[i] = next++;
    }
    for (int s = 1; s <= N; ++s) {
        const int row = order[s];
        const RowPosition& place = row_table[static_cast<std::size_t>(row)];
        const PackedInverseBlock& block = inverse.blocks[static_cast<std::size_t>(place.subject)];
        WalkMember& member = sorted.members[static_cast<std::size_t>(s - 1)];
        member.first_row = row - place.position + 1;
        if (inverse.structured_count > 0 && inverse.low_rank[static_cast<std::size_t>(place.subject)] != nullptr) {
            // A structured subject: n 0 marks it, column is its subject.
            member.n = 0;
            member.column = static_cast<std::size_t>(slot_of[static_cast<std::size_t>(place.subject)]);
            sorted.several_in_a_subject = true;
            continue;
        }
        member.n = block.n;
        const std::size_t column = block.offset + static_cast<std::size_t>(place.position - 1) * static_cast<std::size_t>(block.n);
        if (block.n == 1) {
            member.inverse = inverse.values[column];
        } else {
            member.column = column;
            sorted.several_in_a_subject = true;
        }
    }
    sorted.values = x;
    sorted.run_values.assign(static_cast<std::size_t>(R < 0 ? 0 : R) + 1, 0.0);
    for (int r = 1; r <= R; ++r) sorted.run_values[static_cast<std::size_t>(r)] = x[order[run_ends[r]]];
    sorted.order = order;
    sorted.run_of.assign(static_cast<std::size_t>(N < 0 ? 0 : N) + 1, 0);
    sorted.longest_run = 0;
    for (int r = 1, s = 1; r <= R; ++r) {
        const int run_first = s;
        for (; s <= run_ends[r]; ++s) sorted.run_of[static_cast<std::size_t>(order[s])] = r;
        sorted.longest_run = std::max(sorted.longest_run, s - run_first);
    }
}

SortedBasis alloc_sorted_basis(int N, int columns) {
    const std::size_t n = static_cast<std::size_t>(N < 0 ? 0 : N);
    SortedBasis basis;
    basis.stride = (columns < 0 ? 0 : columns) + 1;
    basis.values = LargeBlock(n * static_cast<std::size_t>(basis.stride));
    return basis;
}

KnotWalk alloc_knot_walk(int N, int columns, bool several_in_a_subject, double* lent_rows) {
    const std::size_t n = static_cast<std::size_t>(N < 0 ? 0 : N);
    KnotWalk walk;
    walk.stride = (columns < 0 ? 0 : columns) + 1;
    walk.lanes.resize(walk_lanes);
    const std::size_t lane_rows = 2 * (n + 1);
    double* rows = lent_rows;
    if (several_in_a_subject && rows == nullptr) {
        walk.row_storage.assign(walk_lanes * lane_rows, 0.0);
        rows = walk.row_storage.data();
    }
    for (std::size_t c = 0; c < walk.lanes.size(); ++c) {
        WalkLaneValues& lane = walk.lanes[c];
        lane.by_row = several_in_a_subject ? rows + c : nullptr;
    }
    walk.values.assign(2 * n * walk_values_per_row, 0.0);
    walk.back_linear.assign(n + 1, 0.0);
    walk.sums.assign(4 * static_cast<std::size_t>(walk.stride) * walk_lanes, 0.0);
    return walk;
}

KnotWalk alloc_windowed_knot_walk(int N, int columns) {
    KnotWalk walk = alloc_knot_walk(0, columns, false);
    const std::size_t lane_rows = 2 * (static_cast<std::size_t>(N < 0 ? 0 : N) + 1);
    // Room to put lane 0's row 0 on a 64-byte boundary.
    constexpr std::size_t line_doubles = 64 / sizeof(double);
    walk.row_block = LargeBlock(walk_lanes * lane_rows + line_doubles);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(walk.row_block.data());
    const std::size_t skip = ((64 - start % 64) % 64) / sizeof(double);
    for (std::size_t c = 0; c < walk.lanes.size(); ++c) walk.lanes[c].by_row = walk.row_block.data() + skip + c;
    walk.back_linear.assign(lane_rows / 2, 0.0);
    const std::size_t positions = std::min<std::size_t>(lane_rows / 2 - 1, walk_window_positions);
    walk.window.assign(2 * std::max<std::size_t>(1, positions) * walk_values_per_row, 0.0);
    return walk;
}

void fill_walk_window(const SortedPredictor& sorted, const WalkLaneSource& source, int begin, int end,
                      std::size_t capacity, double* window) {
    const int* rows = sorted.order + 1;
    const int lanes = source.lanes;
    const double* by_row = source.by_row;
    double* block = window;
    // The rows are read out of order: announce them ahead.
    constexpr int ahead = 16;
    if (source.from_parents) {
        const std::size_t stride = source.data_row_stride;
        const double* row = source.sorted_data + stride * static_cast<std::size_t>(begin);
        const int x_column = source.x_column;
        WalkParent parents[walk_lanes];
        for (int c = 0; c < walk_lanes; ++c) parents[c] = source.parents[c];
        for (int s = begin; s < end; ++s, block += walk_values_per_row, row += stride) {
            const double xg = row[x_column];
            for (int c = 0; c < walk_lanes; ++c) {
                if (c >= lanes) {
                    block[walk_u + c] = block[walk_w + c] = 0.0;
                    continue;
                }
                const WalkParent& parent = parents[c];
                double b = 1.0;
                for (int f = 0; f < parent.factors; ++f) {
                    const double value = row[parent.column[f]];
                    if (!parent.hinged[f]) {
                        b *= value;
                    } else {
                        // b d where d > 0, else 0, chosen without a jump (d's sign is random).
                        const double d = value - parent.knot[f];
                        const double product = b * d;
                        b = d > 0.0 ? product : 0.0;
                    }
                }
                block[walk_u + c] = b;
                block[walk_w + c] = b * xg;
            }
        }
    } else if (lanes == walk_lanes) {
        for (int s = begin; s < end; ++s, block += walk_values_per_row) {
            if (s + ahead < end) prefetch(by_row + walk_row_stride * static_cast<std::size_t>(rows[s + ahead]));
            const double* row = by_row + walk_row_stride * static_cast<std::size_t>(rows[s]);
            for (int c = 0; c < walk_values_per_row; ++c) block[c] = row[c];
        }
    } else {
        for (int s = begin; s < end; ++s, block += walk_values_per_row) {
            if (s + ahead < end) prefetch(by_row + walk_row_stride * static_cast<std::size_t>(rows[s + ahead]));
            const double* row = by_row + walk_row_stride * static_cast<std::size_t>(rows[s]);
            for (int c = 0; c < walk_lanes; ++c) {
                block[walk_u + c] = c < lanes ? row[c] : 0.0;
                block[walk_w + c] = c < lanes ? row[walk_lanes + c] : 0.0;
            }
        }
    }
    block = window + capacity * walk_values_per_row;
    if (source.scaled) {
        const double* scale = sorted.sorted_whitening.data();
        const double* r = source.r;
        // Per lane: 0 spare, 1 without its linear column, 2 with it.
        int kind[walk_lanes];
        double along[walk_lanes];
        const double* q[walk_lanes];
        for (int c = 0; c < walk_lanes; ++c) {
            kind[c] = c >= lanes ? 0 : source.q[c] == nullptr ? 1 : 2;
            along[c] = source.along[c];
            q[c] = source.q[c];
        }
        const double* q_rows = source.q_rows;
        for (int s = begin; s < end; ++s, block += walk_values_per_row) {
            if (s + ahead < end) {
                const int later = rows[s + ahead];
                prefetch(r + later);
                if (q_rows != nullptr) {
                    prefetch(q_rows + walk_lanes * static_cast<std::size_t>(later));
                } else {
                    for (int c = 0; c < walk_lanes; ++c)
                        if (kind[c] == 2) prefetch(q[c] + later);
                }
            }
            const int g = rows[s];
            const double w = scale[s];
            const double rg = r[g];
            const double* q_row = q_rows != nullptr ? q_rows + walk_lanes * static_cast<std::size_t>(g) : nullptr;
            for (int c = 0; c < walk_lanes; ++c) {
                if (kind[c] == 0) {
                    block[walk_z + c] = block[walk_linear + c] = 0.0;
                } else if (kind[c] == 1) {
                    block[walk_z + c] = 0.0 + w * rg;
                    block[walk_linear + c] = 0.0;
                } else {
                    const double qg = q_row != nullptr ? q_row[c] : q[c][g];
                    block[walk_z + c] = 0.0 + w * (rg - along[c] * qg);
                    block[walk_linear + c] = 0.0 + w * qg;
                }
            }
        }
        return;
    }
    const double* z[walk_lanes];
    const double* linear[walk_lanes];
    for (int c = 0; c < walk_lanes; ++c) {
        z[c] = source.z[c];
        linear[c] = source.linear[c];
    }
    for (int s = begin; s < end; ++s, block += walk_values_per_row) {
        if (s + ahead < end) {
            const int later = rows[s + ahead];
            for (int c = 0; c < lanes; ++c) {
                prefetch(z[c] + later);
                if (linear[c] != nullptr) prefetch(linear[c] + later);
            }
        }
        const int g = rows[s];
        for (int c = 0; c < walk_lanes; ++c) {
            block[walk_z + c] = c < lanes ? z[c][g] : 0.0;
            block[walk_linear + c] = c < lanes && linear[c] != nullptr ? linear[c][g] : 0.0;
        }
    }
}

BasisRows sorted_basis_rows(const SortedBasis& basis, std::size_t stride) {
    return BasisRows{basis.values.data(), stride != 0 ? stride : static_cast<std::size_t>(basis.stride), nullptr};
}

BasisRows back_basis_rows(const BackBasis& back_basis, const SortedPredictor& sorted) {
    return BasisRows{back_basis.values[0], back_basis.values.stride(), sorted.order + 1};
}

void gather_sorted_basis(const SortedPredictor& sorted, const BackBasis& back_basis, int first, int last,
                         SortedBasis& basis, int begin, int end, std::size_t row_stride) {
    const std::size_t stride = row_stride != 0 ? row_stride : static_cast<std::size_t>(basis.stride);
    const int* rows = sorted.order != nullptr ? sorted.order + 1 : nullptr;
    if (back_basis.recent_count > 0 && first >= back_basis.recent_first &&
        last < back_basis.recent_first + back_basis.recent_count) {
        // The same numbers, from the copies of the newest columns.
        const std::size_t count = static_cast<std::size_t>(back_basis.recent_count);
        const double* recent = back_basis.recent.data() - back_basis.recent_first;
        for (int s = begin; s < end; ++s) {
            if (s + prefetch_distance < end) prefetch(recent + count * static_cast<std::size_t>(rows[s + prefetch_distance]) + first);
            const double* row = recent + count * static_cast<std::size_t>(rows[s]);
            double* out = basis.values.data() + static_cast<std::size_t>(s) * stride;
            for (int l = first; l <= last; ++l) out[l] = row[l];
        }
        return;
    }
    for (int s = begin; s < end; ++s) {
        if (s + prefetch_distance < end) {
            const double* ahead = back_basis.values[rows[s + prefetch_distance]];
            for (int l = first; l <= last; l += 8) prefetch(ahead + l);
        }
        const double* row = back_basis.values[rows[s]];
        double* out = basis.values.data() + static_cast<std::size_t>(s) * stride;
        for (int l = first; l <= last; ++l) out[l] = row[l];
    }
}

void load_walk_lane_values(const SortedPredictor& sorted, int lane, const double* b, const double* bx, KnotWalk& walk) {
    load_walk_lane_sorted(sorted, lane, b, bx, walk);
    // By global row as well, for the subjects of several observations.
    if (!sorted.several_in_a_subject) return;
    const int N = static_cast<int>(sorted.members.size());
    double* by_row = walk.lanes[static_cast<std::size_t>(lane)].by_row;
    for (int g = 1; g <= N; ++g) {
        by_row[walk_row_stride * g] = b[g];
        by_row[walk_row_stride * g + walk_lanes] = bx[g];
    }
}

void load_walk_lane_sorted(const SortedPredictor& sorted, int lane, const double* b, const double* bx, KnotWalk& walk) {
    const int N = static_cast<int>(sorted.members.size());
    // The rows in sorted order from the orderings' compact array (4 bytes a row instead of a
    // whole member record).
    const int* rows = sorted.order != nullptr ? sorted.order + 1 : nullptr;
    double* block = walk.values.data();
    for (int s = 0; s < N; ++s, block += walk_values_per_row) {
        const int g = rows[s];
        block[walk_u + lane] = b[g];
        block[walk_w + lane] = bx[g];
    }
}

void load_walk_lane_residual(const SortedPredictor& sorted, int lane, const double* z, const double* linear,
                             KnotWalk& walk) {
    const int N = static_cast<int>(sorted.members.size());
    const int* rows = sorted.order != nullptr ? sorted.order + 1 : nullptr;
    double* block = walk.values.data() + static_cast<std::size_t>(N) * walk_values_per_row;
    for (int s = 0; s < N; ++s, block += walk_values_per_row) {
        const int g = rows[s];
        block[walk_z + lane] = z[g];
        block[walk_linear + lane] = linear != nullptr ? linear[g] : 0.0;
    }
}

void set_sorted_whitening(const PackedInverse& whitening, const std::vector<RowPosition>& row_table,
                          SortedPredictor& sorted) {
    sorted.sorted_whitening.clear();
    const int N = static_cast<int>(sorted.members.size());
    const std::size_t nsubj = whitening.blocks.empty() ? 0 : whitening.blocks.size() - 1;
    if (sorted.order == nullptr || whitening.structured_count > 0 || whitening.values.size() != nsubj) return;
    sorted.sorted_whitening.resize(static_cast<std::size_t>(N));
    for (int s = 1; s <= N; ++s) {
        const int subject = row_table[static_cast<std::size_t>(sorted.order[s])].subject;
        sorted.sorted_whitening[static_cast<std::size_t>(s - 1)] =
            whitening.values[whitening.blocks[static_cast<std::size_t>(subject)].offset];
    }
}

namespace {

// Announces what the walk's members from announced - 1 down to until will read, and leaves
// announced at until: their basis rows when read from the back basis in sorted order (gathered
// rows are read in order, which the processor foresees by itself) and, for a subject of several
// observations, its rows' runs, its by-row values (by_row: the first lane's) and its inverse
// column.
ORVEN_ALWAYS_INLINE void announce_members(const WalkMember* members, int& announced, int until, const int* run_of,
                                          const double* by_row, const double* inverse_values,
                                          const BasisRows& basis_rows, int first_column, int L) {
    while (announced > until) {
        --announced;
        const WalkMember& member = members[announced];
        if (member.n > 1) {
            const int first_row = member.first_row;
            prefetch(run_of + first_row);
            prefetch(run_of + first_row + member.n - 1);
            const int block_doubles = walk_row_stride * member.n;
            const double* subject_rows = by_row + walk_row_stride * first_row;
            for (int k = 0; k < block_doubles; k += 8) prefetch(subject_rows + k);
            prefetch(subject_rows + block_doubles - 1);
            const double* column = inverse_values + member.column;
            prefetch(column);
            prefetch(column + member.n - 1);
        }
        if (basis_rows.order != nullptr) {
            const double* basis_row = basis_rows.row(announced);
            for (int l = first_column; l <= L; l += 8) prefetch(basis_row + l);
        }
    }
}

// The window of a walk with a source: room for this many sorted positions.
std::size_t window_capacity(const SortedPredictor& sorted, const WalkLaneSource& source) {
    const int N = static_cast<int>(sorted.members.size());
    return static_cast<std::size_t>(std::max({1, std::min(N, source.window_positions), sorted.longest_run}));
}

// Fills walk.window with the positions of runs j + 1, j, ... (0-based first position
// run_ends[j]) down as far as capacity allows, at least run j + 1's; returns the first position
// it holds.
int fill_window_from_run(const SortedPredictor& sorted, const WalkLaneSource& source, const int* run_ends, int j,
                         std::size_t capacity, KnotWalk& walk) {
    const int end = run_ends[j + 1];
    int k = j;
    while (k > 1 && static_cast<std::size_t>(end - run_ends[k - 1]) <= capacity) --k;
    fill_walk_window(sorted, source, run_ends[k], end, capacity, walk.window.data());
    return run_ends[k];
}

// A member of a structured subject joining the upper set, for lanes 0..C-1 with its values du
// and dw: with Sinv = a I + Y diag(b) Y' and P_u = Y' u, P_w = Y' w over the subject's upper set
// (state: lane c's P_u at 2 max_low_rank c, P_w after it), the exact change of u'Sinv u, u'Sinv w
// and w'Sinv w as u grows by du and w by dw at row y of Y (u and w are 0 there before):
// a du^2 + sum_k b_k y_k du (2 P_uk + y_k du), a du dw + sum_k b_k y_k (du P_wk + dw P_uk + y_k du dw)
// and a dw^2 + sum_k b_k y_k dw (2 P_wk + y_k dw), added to inc_uu, inc_uw, inc_ww; then
// P_u += y du and P_w += y dw. O(q) per lane, whatever the subject's length.
template <int C>
ORVEN_ALWAYS_INLINE void structured_increment(const LowRankBlock& block, int position, const double* du,
                                              const double* dw, double* state, double* inc_uu, double* inc_uw,
                                              double* inc_ww) {
    const int r = block.rank;
    const double* y = block.basis.data() + static_cast<std::size_t>(position - 1) * static_cast<std::size_t>(r);
    double by[max_low_rank];
    for (int k = 0; k < r; ++k) by[k] = block.weight[k] * y[k];
    const double a = block.scale;
    for (int c = 0; c < C; ++c) {
        double* pu = state + 2 * max_low_rank * c;
        double* pw = pu + max_low_rank;
        const double u = du[c], w = dw[c];
        double uu = a * u * u, uw = a * u * w, ww = a * w * w;
        for (int k = 0; k < r; ++k) {
            uu += by[k] * u * (2.0 * pu[k] + y[k] * u);
            uw += by[k] * (u * pw[k] + w * pu[k] + y[k] * u * w);
            ww += by[k] * w * (2.0 * pw[k] + y[k] * w);
        }
        for (int k = 0; k < r; ++k) {
            pu[k] += y[k] * u;
            pw[k] += y[k] * w;
        }
        inc_uu[c] += uu;
        inc_uw[c] += uw;
        inc_ww[c] += ww;
    }
}

// The lanes' values at sorted position s: u, w in the blocks from `bases`, z and the linear
// column in those from `residuals`, position s in block s - base (the window's first position,
// or 0 for walk.values).
struct WalkBlocks {
    const double* bases = nullptr;
    const double* residuals = nullptr;
    int base = 0;
    std::size_t at(int s) const { return static_cast<std::size_t>(s - base) * walk_values_per_row; }
    template <class V>
    ORVEN_ALWAYS_INLINE V u(int s) const { return V::load(bases + at(s) + walk_u); }
    template <class V>
    ORVEN_ALWAYS_INLINE V w(int s) const { return V::load(bases + at(s) + walk_w); }
    template <class V>
    ORVEN_ALWAYS_INLINE V z(int s) const { return V::load(residuals + at(s) + walk_z); }
    template <class V>
    ORVEN_ALWAYS_INLINE V linear(int s) const { return V::load(residuals + at(s) + walk_linear); }
};

// zw += sum over the run at sorted positions first..last of z w, zu += sum of z u (a run of one
// adds its one term directly, a longer run its own sum).
template <class V>
ORVEN_ALWAYS_INLINE void add_residual_products(const WalkBlocks& blocks, int first, int last, LaneSums<V>& sums) {
    if (first == last) {
        const V z = blocks.z<V>(first);
        sums.zw += z * blocks.w<V>(first);
        sums.zu += z * blocks.u<V>(first);
        return;
    }
    V run_zw = V::zero(), run_zu = V::zero();
    for (int s = first; s <= last; ++s) {
        const V z = blocks.z<V>(s);
        run_zw += z * blocks.w<V>(s);
        run_zu += z * blocks.u<V>(s);
    }
    sums.zw += run_zw;
    sums.zu += run_zu;
}

// What the quadratic forms' increments read besides the lanes' blocks: the members, the packed
// inverse covariances, the run of every global row and the lanes' values by global row (the
// four lanes' u and w of row g at by_row + walk_row_stride g, u first).
struct SubjectRows {
    const WalkMember* members = nullptr;
    const double* inverse = nullptr;
    const int* run_of = nullptr;
    const double* by_row = nullptr;
    // For the subjects in structured form: their forms by slot, the global row of each sorted
    // position (order[s + 1] for the 0-based s) and the walk's q-vectors of each slot.
    const LowRankBlock* const* structured = nullptr;
    const int* order = nullptr;
    double* structured_state = nullptr;
};

// The quadratic forms when run `adding` (sorted positions first..last) joins the upper set:
// uu += Inc(du, u, du, u), uw += Inc(du, u, dw, w), ww += Inc(dw, w, dw, w) with
// Inc(A, B, C, E) = sum over the run's observations (i, j) of
// sum_m [(A_im + B_im) C_ij + E_im A_ij] Sinv_i[m][j], A and C the run's values (du, dw: b and
// b x there), B and E the upper set's before it (u, w). The one place where the walk reads the
// inverse covariances and a subject's other observations; a row's run says whether it is on the
// run being added, above it (in the upper set) or below it (0). A subject in structured form
// reads none of its other rows: its members update the subject's q-vectors instead, in sorted
// order (the same increments summed another way).
template <class V>
ORVEN_ALWAYS_INLINE void add_quadratic_form_increments(const SubjectRows& subjects, const WalkBlocks& blocks, int first,
                                                       int last, int adding, LaneSums<V>& sums) {
    const V zero = V::zero();
    V inc_uu = zero, inc_uw = zero, inc_ww = zero;
    for (int s = first; s <= last; ++s) {
        const WalkMember& member = subjects.members[s];
        const int ni = member.n;
        const V du = blocks.u<V>(s);
        const V dw = blocks.w<V>(s);
        if (ni == 0) {
            // A subject in structured form: its q-vectors, O(q) per lane (structured_increment).
            constexpr int C = V::width;
            double u[C], w[C], uu[C] = {}, uw[C] = {}, ww[C] = {};
            du.store(u);
            dw.store(w);
            const int g = subjects.order[s + 1];
            structured_increment<C>(*subjects.structured[member.column], g - member.first_row + 1, u, w,
                                    subjects.structured_state + structured_state_stride * member.column, uu, uw, ww);
            inc_uu += V::load(uu);
            inc_uw += V::load(uw);
            inc_ww += V::load(ww);
            continue;
        }
        if (ni == 1) {
            // The subject is this observation alone: on the run its values are du, dw, and the
            // upper set holds nothing of it (0).
            const V sv = V::broadcast(member.inverse);
            inc_uu += ((du + zero) * du + zero * du) * sv;
            inc_uw += ((du + zero) * dw + zero * du) * sv;
            inc_ww += ((dw + zero) * dw + zero * dw) * sv;
            continue;
        }
        const double* column = subjects.inverse + member.column;
        const int* runs = subjects.run_of + member.first_row;
        const double* rows = subjects.by_row + walk_row_stride * member.first_row;
        for (int m = 0; m < ni; ++m) {
            const V sv = V::broadcast(column[m]);
            const bool in_run = runs[m] == adding, in_upper = runs[m] > adding;
            const V row_u = V::load(rows + walk_row_stride * m);
            const V row_w = V::load(rows + walk_row_stride * m + walk_lanes);
            const V run_u = in_run ? row_u : zero, run_w = in_run ? row_w : zero;
            const V up_u = in_upper ? row_u : zero, up_w = in_upper ? row_w : zero;
            inc_uu += ((run_u + up_u) * du + up_u * du) * sv;
            inc_uw += ((run_u + up_u) * dw + up_w * du) * sv;
            inc_ww += ((run_w + up_w) * dw + up_w * dw) * sv;
        }
    }
    sums.uu += inc_uu;
    sums.uw += inc_uw;
    sums.ww += inc_ww;
}

// The projections on the basis of the upper set's w and u, gw_l = sum g_l w and gu_l = sum g_l u,
// lane c of column l at l * width + c: columns first_column..L, and the candidate's linear
// column L + 1 (in lanes that have one; 0 in the others) when any lane has it. run_gw and run_gu
// hold one run's parts.
struct Projections {
    double* gw = nullptr;
    double* gu = nullptr;
    double* run_gw = nullptr;
    double* run_gu = nullptr;
    int first_column = 1;
    int L = 0;
    bool any_linear = false;
    int linear_column() const { return L + 1; }
    int last_column() const { return any_linear ? L + 1 : L; }
};

// gw_l += g_l w and gu_l += g_l u for the basis columns l = first_column..L of one row.
template <class V>
ORVEN_ALWAYS_INLINE void add_row_products(double* gw, double* gu, const double* basis_row, int first_column, int L,
                                          const V& w, const V& u) {
    constexpr int C = V::width;
    for (int l = first_column; l <= L; ++l) (V::load(gw + l * C) + basis_row[l] * w).store(gw + l * C);
    for (int l = first_column; l <= L; ++l) (V::load(gu + l * C) + basis_row[l] * u).store(gu + l * C);
}

// And the linear column's, g the lanes' W q_{L+1} at the row.
template <class V>
ORVEN_ALWAYS_INLINE void add_linear_products(double* gw, double* gu, int linear_column, const V& g, const V& w,
                                             const V& u) {
    constexpr int C = V::width;
    (V::load(gw + linear_column * C) + g * w).store(gw + linear_column * C);
    (V::load(gu + linear_column * C) + g * u).store(gu + linear_column * C);
}

// The projections when the run at sorted positions first..last joins the upper set; when the
// interval below it is scored, also sww += gw_l^2, swu += gu_l gw_l and suu += gu_l^2 for
// l = first_column..L ascending, from the updated sums (a run of one observation forms both in
// one sweep, reading each gw_l and gu_l once; every operation is that of the two apart).
template <class V>
ORVEN_ALWAYS_INLINE void add_run_projections(const Projections& p, const BasisRows& basis_rows,
                                             const WalkBlocks& blocks, int first, int last, bool scored, V& sww, V& swu,
                                             V& suu) {
    constexpr int C = V::width;
    if (first == last) {
        const double* basis_row = basis_rows.row(first);
        const V u = blocks.u<V>(first);
        const V w = blocks.w<V>(first);
        if (scored) {
            for (int l = p.first_column; l <= p.L; ++l) {
                const double gl = basis_row[l];
                const V a = V::load(p.gw + l * C) + gl * w;
                const V e = V::load(p.gu + l * C) + gl * u;
                a.store(p.gw + l * C);
                e.store(p.gu + l * C);
                sww += a * a;
                swu += e * a;
                suu += e * e;
            }
        } else {
            add_row_products(p.gw, p.gu, basis_row, p.first_column, p.L, w, u);
        }
        if (p.any_linear) add_linear_products(p.gw, p.gu, p.linear_column(), blocks.linear<V>(first), w, u);
        return;
    }
    for (int l = p.first_column; l <= p.last_column(); ++l) {
        V::zero().store(p.run_gw + l * C);
        V::zero().store(p.run_gu + l * C);
    }
    for (int s = first; s <= last; ++s) {
        const double* basis_row = basis_rows.row(s);
        const V u = blocks.u<V>(s);
        const V w = blocks.w<V>(s);
        add_row_products(p.run_gw, p.run_gu, basis_row, p.first_column, p.L, w, u);
        if (p.any_linear) add_linear_products(p.run_gw, p.run_gu, p.linear_column(), blocks.linear<V>(s), w, u);
    }
    for (int l = p.first_column; l <= p.last_column(); ++l) {
        (V::load(p.gw + l * C) + V::load(p.run_gw + l * C)).store(p.gw + l * C);
        (V::load(p.gu + l * C) + V::load(p.run_gu + l * C)).store(p.gu + l * C);
    }
    if (scored)
        for (int l = p.first_column; l <= p.L; ++l) {
            const V a = V::load(p.gw + l * C);
            const V e = V::load(p.gu + l * C);
            sww += a * a;
            swu += e * a;
            suu += e * e;
        }
}

// The walk of V::width lanes over basis columns first_column..L (the sums over the columns
// before taken from the lanes' partials), lane_settings and results holding V::width entries:
// from the largest value of x down, each run joins the upper set (the residual products, the
// quadratic forms, the projections), and each interval that the rules let count is scored by
// best_in_interval. Every lane adds the same terms in the same order as a search of its
// candidate alone by running sums over global rows.
template <class V>
ORVEN_ALWAYS_INLINE void walk_lanes_body(const SortedPredictor& sorted, const int* run_ends, int R,
                                         const PackedInverse& inverse, const BasisRows& basis_rows, int L,
                                         int first_column, const KnotRules& rules, const WalkLane* lane_settings,
                                         KnotWalk& walk, KnotChoice* results, const WalkLaneSource* source) {
    constexpr int C = V::width;
    const int N = static_cast<int>(sorted.members.size());
    const WalkMember* members = sorted.members.data();
    const SubjectRows subjects{members,
                               inverse.values.data(),
                               sorted.run_of.data(),
                               walk.lanes[0].by_row,
                               inverse.structured.data(),
                               sorted.order,
                               walk.structured_state.data()};
    // The lanes' values in walk.values, or in the window from position blocks.base on.
    const std::size_t capacity = source != nullptr ? window_capacity(sorted, *source) : static_cast<std::size_t>(N);
    WalkBlocks blocks;
    blocks.bases = source != nullptr ? walk.window.data() : walk.values.data();
    blocks.residuals = blocks.bases + capacity * walk_values_per_row;
    blocks.base = source != nullptr ? N : 0;

    const std::size_t sum_stride = static_cast<std::size_t>(walk.stride);
    Projections projections;
    projections.gw = walk.sums.data();
    projections.gu = projections.gw + sum_stride * C;
    projections.run_gw = projections.gu + sum_stride * C;
    projections.run_gu = projections.run_gw + sum_stride * C;
    projections.first_column = first_column;
    projections.L = L;
    bool with_linear[C];
    double bound[C];
    double* partials[C];
    for (int c = 0; c < C; ++c) {
        with_linear[c] = lane_settings[c].with_linear;
        bound[c] = rules.collinearity_share * lane_settings[c].F;
        partials[c] = lane_settings[c].partials;
        projections.any_linear = projections.any_linear || with_linear[c];
    }
    const typename V::Mask has_linear = V::Mask::of(with_linear);
    const V lane_bound = V::generate([&bound](int c) { return bound[c]; });
    for (int l = first_column; l <= projections.last_column(); ++l) {
        V::zero().store(projections.gw + l * C);
        V::zero().store(projections.gu + l * C);
    }
    const bool resumed = first_column > 1;
    static const double no_partials[3] = {0.0, 0.0, 0.0};  // what a lane without partials reads
    const V zero = V::zero();

    LaneSums<V> sums;
    const double largest = R >= 1 ? sorted.run_values[static_cast<std::size_t>(R)] : 0.0;
    LaneChoice<V> best{zero, V::broadcast(largest)};
    double hi = largest;
    int announced = N;  // members at indices >= announced have been announced
    for (int j = R - 1; j >= 1; --j) {
        const int first = run_ends[j];         // 0-based index of the run's first member
        const int last = run_ends[j + 1] - 1;  // 0-based index of its last member
        announce_members(members, announced, std::max(0, first - prefetch_distance), subjects.run_of,
                         subjects.by_row, subjects.inverse, basis_rows, first_column, L);
        if (first < blocks.base) blocks.base = fill_window_from_run(sorted, *source, run_ends, j, capacity, walk);

        add_residual_products(blocks, first, last, sums);
        add_quadratic_form_increments(subjects, blocks, first, last, j + 1, sums);

        // A knot must leave at least min_obs_beside_knot observations at or below lo and as
        // many at or above hi.
        const int below = run_ends[j];
        const bool scored = below >= rules.min_obs_beside_knot && N - below >= rules.min_obs_beside_knot;
        // The parts outside the basis: sums over l ascending of gw_l^2, gu_l gw_l and gu_l^2,
        // column L + 1 last in a lane that has it; the sums over the columns before
        // first_column come from the lanes' partials (0 for a lane without them).
        V sww = zero, swu = zero, suu = zero;
        const std::size_t kept_at = 3 * static_cast<std::size_t>(j);
        if (scored && resumed) {
            const double* kept[C];
            for (int c = 0; c < C; ++c) kept[c] = partials[c] != nullptr ? partials[c] + kept_at : no_partials;
            sww = V::generate([&kept](int c) { return kept[c][0]; });
            swu = V::generate([&kept](int c) { return kept[c][1]; });
            suu = V::generate([&kept](int c) { return kept[c][2]; });
        }
        add_run_projections(projections, basis_rows, blocks, first, last, scored, sww, swu, suu);

        const double lo = sorted.run_values[static_cast<std::size_t>(j)];
        if (scored) {
            for (int c = 0; c < C; ++c)
                if (partials[c] != nullptr) {
                    partials[c][kept_at] = sww[c];
                    partials[c][kept_at + 1] = swu[c];
                    partials[c][kept_at + 2] = suu[c];
                }
            if (projections.any_linear) {
                const int linear_column = projections.linear_column();
                const V a = V::load(projections.gw + linear_column * C);
                const V e = V::load(projections.gu + linear_column * C);
                sww = select(has_linear, sww + a * a, sww);
                swu = select(has_linear, swu + e * a, swu);
                suu = select(has_linear, suu + e * e, suu);
            }
            // pww = ww - sww, 0 with pwu unless positive; then puu = uu - suu, 0 with pwu unless
            // positive.
            sums.pww = sums.ww - sww;
            sums.pwu = sums.uw - swu;
            sums.puu = sums.uu - suu;
            const typename V::Mask pww_positive = sums.pww > 0.0;
            sums.pww = select(pww_positive, sums.pww, zero);
            sums.pwu = select(pww_positive, sums.pwu, zero);
            const typename V::Mask puu_positive = sums.puu > 0.0;
            sums.pwu = select(puu_positive, sums.pwu, zero);
            sums.puu = select(puu_positive, sums.puu, zero);

            const LaneChoice<V> interval = best_in_interval(sums, lo, hi, lane_bound);
            const typename V::Mask better = improves(interval.gain, best.gain);
            best.gain = select(better, interval.gain, best.gain);
            best.knot = select(better, interval.knot, best.knot);
        }
        hi = lo;
    }
    for (int c = 0; c < C; ++c) results[c] = KnotChoice{best.gain[c], best.knot[c]};
}

// The walk of `lanes` lanes with V (at least as many lanes): lanes from `lanes` on run as spares,
// with whatever those lanes of the walk hold, no linear column and no partial sums; each lane's
// arithmetic is its own, so the loaded lanes' results are those of a walk of them alone, and the
// spares' are dropped.
template <class V>
ORVEN_ALWAYS_INLINE void walk_with_spares(const SortedPredictor& sorted, const int* run_ends, int R,
                                          const PackedInverse& inverse, const BasisRows& basis_rows, int L,
                                          int first_column, const KnotRules& rules, int lanes,
                                          const WalkLane* lane_settings, KnotWalk& walk, KnotChoice* results,
                                          const WalkLaneSource* source) {
    WalkLane settings[V::width];
    KnotChoice chosen[V::width];
    for (int c = 0; c < lanes; ++c) settings[c] = lane_settings[c];
    walk_lanes_body<V>(sorted, run_ends, R, inverse, basis_rows, L, first_column, rules, settings, walk, chosen,
                       source);
    for (int c = 0; c < lanes; ++c) results[c] = chosen[c];
}

// The baseline build: one lane as scalars, two as one SSE2 pair, three or four as two pairs.
void walk_baseline(const SortedPredictor& sorted, const int* run_ends, int R, const PackedInverse& inverse,
                   const BasisRows& basis_rows, int L, int first_column, const KnotRules& rules, int lanes,
                   const WalkLane* lane_settings, KnotWalk& walk, KnotChoice* results, const WalkLaneSource* source) {
    if (lanes == 1)
        walk_with_spares<OneLane>(sorted, run_ends, R, inverse, basis_rows, L, first_column, rules, lanes,
                                  lane_settings, walk, results, source);
    else if (lanes == 2)
        walk_with_spares<TwoLanes>(sorted, run_ends, R, inverse, basis_rows, L, first_column, rules, lanes,
                                   lane_settings, walk, results, source);
    else
        walk_with_spares<FourLanesInPairs>(sorted, run_ends, R, inverse, basis_rows, L, first_column, rules, lanes,
                                           lane_settings, walk, results, source);
}

#if ORVEN_AVX2_KERNELS
// The AVX2 build: every walk as four lanes in one register.
__attribute__((target("avx2"))) void walk_avx2(const SortedPredictor& sorted, const int* run_ends, int R,
                                               const PackedInverse& inverse, const BasisRows& basis_rows, int L,
                                               int first_column, const KnotRules& rules, int lanes,
                                               const WalkLane* lane_settings, KnotWalk& walk, KnotChoice* results,
                                               const WalkLaneSource* source) {
    walk_with_spares<FourLanesAvx2>(sorted, run_ends, R, inverse, basis_rows, L, first_column, rules, lanes,
                                    lane_settings, walk, results, source);
}
#endif

}  // namespace

void walk_knots(const SortedPredictor& sorted, const int* run_ends, int R, const PackedInverse& inverse,
                const SortedBasis& basis, int L, const KnotRules& rules, int lanes, const WalkLane* lane_settings,
                KnotWalk& walk, KnotChoice* results, int first_column) {
    walk_knots(sorted, run_ends, R, inverse, sorted_basis_rows(basis), L, rules, lanes, lane_settings, walk, results,
               first_column);
}

void walk_knots(const SortedPredictor& sorted, const int* run_ends, int R, const PackedInverse& inverse,
                const BasisRows& basis, int L, const KnotRules& rules, int lanes, const WalkLane* lane_settings,
                KnotWalk& walk, KnotChoice* results, int first_column, const WalkLaneSource* source) {
    if (lanes < 1 || lanes > walk_lanes) return;
    first_column = std::max(1, first_column);
    if (inverse.structured_count > 0)
        walk.structured_state.assign(inverse.structured.size() * static_cast<std::size_t>(structured_state_stride), 0.0);
    if (source != nullptr) {
        const std::size_t room = 2 * window_capacity(sorted, *source) * walk_values_per_row;
        if (walk.window.size() < room) walk.window.resize(room);
    }
#if ORVEN_AVX2_KERNELS
    if (kernel_set() == KernelSet::avx2) {
        walk_avx2(sorted, run_ends, R, inverse, basis, L, first_column, rules, lanes, lane_settings, walk, results,
                  source);
        return;
    }
#endif
    walk_baseline(sorted, run_ends, R, inverse, basis, L, first_column, rules, lanes, lane_settings, walk, results,
                  source);
}
