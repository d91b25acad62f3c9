#include "forward/knot_search.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "forward/kernel_choice.h"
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
    if (back_basis.current[l] != 0) return;
    compute_back_column(l, whitening, basis_columns[static_cast<std::size_t>(l)], back_basis, workers);
    back_basis.current[l] = final ? 1 : 0;
}

// The walk visits observations in the order of x, so every observation's data sit at an
// unpredictable place in memory. Announcing the observations a little ahead of the walk lets
// the loads overlap; it changes no value.
#if defined(__GNUC__)
inline void prefetch(const void* address) { __builtin_prefetch(address, 0, 1); }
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
    back_basis.current = alloc_int_vector(terms);
    reset_back_basis(back_basis);
    return back_basis;
}

void reset_back_basis(BackBasis& back_basis) {
    fill_vector(back_basis.current, 0, back_basis.current.size());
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
    const int stale_from = L > 1 && back_basis.current[L - 1] == 0 ? L - 1 : L;
    const bool any_stale = back_basis.current[L] == 0 || stale_from < L;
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
            if (back_basis.current[l] != 0) continue;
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
    for (int l = stale_from; l <= L; ++l) back_basis.current[l] = 1;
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

namespace {

// knot_criterion and best_knot_in_interval, inline for the walk.
inline double criterion_at(const KnotSums& sums, double k, double F) {
    const double T = sums.ww - 2.0 * k * sums.uw + k * k * sums.uu;
    const double D = sums.pww - 2.0 * k * sums.pwu + k * k * sums.puu;
    if (!(T > 0.0) || !(D > 0.0) || !(D > 0.015 * F * T)) return 0.0;
    const double fit = sums.zw - k * sums.zu;
    return fit * fit / D;
}

inline KnotChoice best_in_interval(const KnotSums& sums, double lo, double hi, double F) {
    KnotChoice best{criterion_at(sums, lo, F), lo};
    const double at_hi = criterion_at(sums, hi, F);
    if (improves_on(at_hi, best.gain)) best = KnotChoice{at_hi, hi};
    // Stationary point of (zw - k zu)^2 / D(k) other than the numerator's zero: k* = num / den,
    // tried only strictly inside (lo, hi), decided by multiplying out rather than dividing.
    const double num = sums.zu * sums.pww - sums.pwu * sums.zw;
    const double den = sums.zu * sums.pwu - sums.puu * sums.zw;
    bool inside = false;
    if (den > 0.0)
        inside = lo * den < num && num < hi * den;
    else if (den < 0.0)
        inside = lo * den > num && num > hi * den;
    if (inside) {
        const double k = num / den;
        const double at_k = criterion_at(sums, k, F);
        if (improves_on(at_k, best.gain)) best = KnotChoice{at_k, k};
    }
    return best;
}

}  // namespace

double knot_criterion(const KnotSums& sums, double k, double F) { return criterion_at(sums, k, F); }

KnotChoice best_knot_in_interval(const KnotSums& sums, double lo, double hi, double F) {
    return best_in_interval(sums, lo, hi, F);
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

// Lanes side by side in the processor's vector registers where the compiler offers them: every
// operation on a pair is the same operation on each of its two numbers, so a lane's sums are
// those of the scalar loop. (The AVX2 build, walk_four_lanes_avx2, holds four in one register.)
#if defined(__GNUC__)
typedef double LanePair __attribute__((vector_size(16), aligned(8), may_alias));
constexpr bool lane_pairs = true;
#else
struct LanePair {
    double v[2];
};
constexpr bool lane_pairs = false;
#endif

// The three sums of C lanes, held in pairs, written out as C numbers each.
template <int C>
ORVEN_ALWAYS_INLINE void store_lane_pairs(const LanePair* ww, const LanePair* wu, const LanePair* uu, double* sww,
                                          double* swu, double* suu) {
    LanePair* out_ww = reinterpret_cast<LanePair*>(sww);
    LanePair* out_wu = reinterpret_cast<LanePair*>(swu);
    LanePair* out_uu = reinterpret_cast<LanePair*>(suu);
    for (int k = 0; k < C / 2; ++k) {
        out_ww[k] = ww[k];
        out_wu[k] = wu[k];
        out_uu[k] = uu[k];
    }
}

// The three sums of C lanes, C numbers each, read into pairs.
template <int C>
ORVEN_ALWAYS_INLINE void load_lane_pairs(const double* sww, const double* swu, const double* suu, LanePair* ww,
                                         LanePair* wu, LanePair* uu) {
    const LanePair* in_ww = reinterpret_cast<const LanePair*>(sww);
    const LanePair* in_wu = reinterpret_cast<const LanePair*>(swu);
    const LanePair* in_uu = reinterpret_cast<const LanePair*>(suu);
    for (int k = 0; k < C / 2; ++k) {
        ww[k] = in_ww[k];
        wu[k] = in_wu[k];
        uu[k] = in_uu[k];
    }
}

// target[l * C + c] += g_l * factor[c] for l = first..L, every lane c.
template <int C>
ORVEN_ALWAYS_INLINE void add_scaled_rows(double* target, const double* g, int first, int L, const double* factor) {
    if constexpr (lane_pairs && C % 2 == 0) {
        const LanePair* f = reinterpret_cast<const LanePair*>(factor);
        LanePair scale[C / 2];
        for (int k = 0; k < C / 2; ++k) scale[k] = f[k];
        for (int l = first; l <= L; ++l) {
            LanePair* t = reinterpret_cast<LanePair*>(target + l * C);
            const double gl = g[l];
            for (int k = 0; k < C / 2; ++k) t[k] += gl * scale[k];
        }
    } else {
        for (int l = first; l <= L; ++l) {
            const double gl = g[l];
            for (int c = 0; c < C; ++c) target[l * C + c] += gl * factor[c];
        }
    }
}

// sww[c] (in: the sum over the columns before first, or 0) += gw_l^2 for l = first..L
// ascending, term by term; swu[c] likewise of gu_l gw_l, suu[c] of gu_l^2.
template <int C>
ORVEN_ALWAYS_INLINE void projected_squares(const double* gw, const double* gu, int first, int L, double* sww, double* swu,
                                           double* suu) {
    if constexpr (lane_pairs && C % 2 == 0) {
        LanePair ww[C / 2], wu[C / 2], uu[C / 2];
        load_lane_pairs<C>(sww, swu, suu, ww, wu, uu);
        for (int l = first; l <= L; ++l) {
            const LanePair* a = reinterpret_cast<const LanePair*>(gw + l * C);
            const LanePair* e = reinterpret_cast<const LanePair*>(gu + l * C);
            for (int k = 0; k < C / 2; ++k) {
                ww[k] += a[k] * a[k];
                wu[k] += e[k] * a[k];
                uu[k] += e[k] * e[k];
            }
        }
        store_lane_pairs<C>(ww, wu, uu, sww, swu, suu);
    } else {
        for (int l = first; l <= L; ++l) {
            const double* a = gw + l * C;
            const double* e = gu + l * C;
            for (int c = 0; c < C; ++c) {
                sww[c] += a[c] * a[c];
                swu[c] += e[c] * a[c];
                suu[c] += e[c] * e[c];
            }
        }
    }
}

// A run of one observation joining the upper set, and the interval below it scored: gw_l += g_l w
// and gu_l += g_l u (add_scaled_rows), and the sums over l ascending of the new gw_l^2,
// gu_l gw_l and gu_l^2 added to sww, swu, suu (projected_squares) in the same sweep from the
// values just stored, so each gw_l and gu_l is read once. Every operation is that of the two
// apart.
template <int C>
ORVEN_ALWAYS_INLINE void add_rows_and_square(double* gw, double* gu, const double* g, int first, int L, const double* w,
                                             const double* u, double* sww, double* swu, double* suu) {
    if constexpr (lane_pairs && C % 2 == 0) {
        const LanePair* fw = reinterpret_cast<const LanePair*>(w);
        const LanePair* fu = reinterpret_cast<const LanePair*>(u);
        LanePair sw[C / 2], su[C / 2], ww[C / 2], wu[C / 2], uu[C / 2];
        for (int k = 0; k < C / 2; ++k) {
            sw[k] = fw[k];
            su[k] = fu[k];
        }
        load_lane_pairs<C>(sww, swu, suu, ww, wu, uu);
        for (int l = first; l <= L; ++l) {
            const double gl = g[l];
            LanePair* a = reinterpret_cast<LanePair*>(gw + l * C);
            LanePair* e = reinterpret_cast<LanePair*>(gu + l * C);
            for (int k = 0; k < C / 2; ++k) {
                const LanePair na = a[k] + gl * sw[k];
                const LanePair ne = e[k] + gl * su[k];
                a[k] = na;
                e[k] = ne;
                ww[k] += na * na;
                wu[k] += ne * na;
                uu[k] += ne * ne;
            }
        }
        store_lane_pairs<C>(ww, wu, uu, sww, swu, suu);
    } else {
        for (int l = first; l <= L; ++l) {
            const double gl = g[l];
            double* a = gw + l * C;
            double* e = gu + l * C;
            for (int c = 0; c < C; ++c) {
                const double na = a[c] + gl * w[c];
                const double ne = e[c] + gl * u[c];
                a[c] = na;
                e[c] = ne;
                sww[c] += na * na;
                swu[c] += ne * na;
                suu[c] += ne * ne;
            }
        }
    }
}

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

// The walk of C lanes over basis columns first..L (the sums over the columns before taken from
// the lanes' partials). Per lane it adds the same terms in the same order as a search of that
// candidate alone by running sums over global rows.
template <int C>
ORVEN_ALWAYS_INLINE void walk_lanes_body(const SortedPredictor& sorted, const int* run_ends, int R, const PackedInverse& inverse,
                   const BasisRows& basis_rows, int L, int first_column, const WalkLane* lane_settings, KnotWalk& walk,
                   KnotChoice* results, const WalkLaneSource* source) {
    const int N = static_cast<int>(sorted.members.size());
    const WalkMember* members = sorted.members.data();
    const std::size_t sum_stride = static_cast<std::size_t>(walk.stride);
    const double* inverse_values = inverse.values.data();
    const double* zs[C];
    const double* us[C];
    const double* ws[C];
    const double* ls[C];
    const double* by_row[C];
    const int* run_of = sorted.run_of.data();
    // Sorted position s's blocks in walk.values, or in the window from position base on.
    const std::size_t capacity = source != nullptr ? window_capacity(sorted, *source) : static_cast<std::size_t>(N);
    const double* values = source != nullptr ? walk.window.data() : walk.values.data();
    int base = source != nullptr ? N : 0;
    const auto at = [&base](int s) { return static_cast<std::size_t>(s - base) * walk_values_per_row; };
    for (int c = 0; c < C; ++c) {
        WalkLaneValues& lane = walk.lanes[static_cast<std::size_t>(c)];
        zs[c] = values + capacity * walk_values_per_row + walk_z + c;
        us[c] = values + walk_u + c;
        ws[c] = values + walk_w + c;
        ls[c] = values + capacity * walk_values_per_row + walk_linear + c;
        by_row[c] = lane.by_row;
    }
    // gw_l and gu_l of lane c at l * C + c, and one run's parts of them.
    double* gw = walk.sums.data();
    double* gu = gw + sum_stride * C;
    double* run_gw = gu + sum_stride * C;
    double* run_gu = run_gw + sum_stride * C;
    const int linear_column = L + 1;
    bool any_linear = false;
    for (int c = 0; c < C; ++c) any_linear = any_linear || lane_settings[c].with_linear != 0;
    const int last_column = any_linear ? linear_column : L;
    for (int l = first_column; l <= last_column; ++l)
        for (int c = 0; c < C; ++c) gw[l * C + c] = gu[l * C + c] = 0.0;
    double* partials[C];
    for (int c = 0; c < C; ++c) partials[c] = lane_settings[c].partials;

    KnotSums sums[C];
    const double largest = R >= 1 ? sorted.run_values[static_cast<std::size_t>(R)] : 0.0;
    for (int c = 0; c < C; ++c) results[c] = KnotChoice{0.0, largest};
    if (R < 1) return;
    double hi = largest;
    int announced = N;  // members at indices >= announced have been announced
    for (int j = R - 1; j >= 1; --j) {
        const int first = run_ends[j];         // 0-based index of the run's first member
        const int last = run_ends[j + 1] - 1;  // 0-based index of its last member
        announce_members(members, announced, std::max(0, first - prefetch_distance), run_of, by_row[0], inverse_values,
                         basis_rows, first_column, L);
        if (first < base) base = fill_window_from_run(sorted, *source, run_ends, j, capacity, walk);

        if (first == last) {
            for (int c = 0; c < C; ++c) {
                sums[c].zw += zs[c][at(first)] * ws[c][at(first)];
                sums[c].zu += zs[c][at(first)] * us[c][at(first)];
            }
        } else {
            double run_zw[C], run_zu[C];
            for (int c = 0; c < C; ++c) run_zw[c] = run_zu[c] = 0.0;
            for (int s = first; s <= last; ++s)
                for (int c = 0; c < C; ++c) {
                    run_zw[c] += zs[c][at(s)] * ws[c][at(s)];
                    run_zu[c] += zs[c][at(s)] * us[c][at(s)];
                }
            for (int c = 0; c < C; ++c) {
                sums[c].zw += run_zw[c];
                sums[c].zu += run_zu[c];
            }
        }

        // Inc(A, B, C, E) = sum over members (i, j) of sum_m [(A_im + B_im) C_ij + E_im A_ij] Sinv_i[m][j]
        // for uu (A = du, B = u, C = du, E = u), uw (A = du, B = u, C = dw, E = w) and
        // ww (A = dw, B = w, C = dw, E = w).
        double inc_uu[C], inc_uw[C], inc_ww[C];
        for (int c = 0; c < C; ++c) inc_uu[c] = inc_uw[c] = inc_ww[c] = 0.0;
        for (int s = first; s <= last; ++s) {
            const WalkMember& member = members[s];
            const int ni = member.n;
            double du_j[C], dw_j[C];
            for (int c = 0; c < C; ++c) {
                du_j[c] = us[c][at(s)];
                dw_j[c] = ws[c][at(s)];
            }
            if (ni == 0) {
                const int g = sorted.order[s + 1];
                structured_increment<C>(*inverse.structured[member.column], g - member.first_row + 1, du_j, dw_j,
                                        walk.structured_state.data() + structured_state_stride * member.column,
                                        inc_uu, inc_uw, inc_ww);
                continue;
            }
            if (ni == 1) {
                // The subject is this observation alone: run_u = du_j, run_w = dw_j and the upper
                // set holds nothing of it (0).
                const double sv = member.inverse;
                for (int c = 0; c < C; ++c) {
                    inc_uu[c] += ((du_j[c] + 0.0) * du_j[c] + 0.0 * du_j[c]) * sv;
                    inc_uw[c] += ((du_j[c] + 0.0) * dw_j[c] + 0.0 * du_j[c]) * sv;
                    inc_ww[c] += ((dw_j[c] + 0.0) * dw_j[c] + 0.0 * dw_j[c]) * sv;
                }
                continue;
            }
            // The walk state of the subject's rows: b and b x on the run being added (run_u,
            // run_w) and on the upper set (upper_u, upper_w), 0 elsewhere; a row's run says which.
            const double* column = inverse_values + member.column;
            const int first_row = member.first_row;
            const int* runs = run_of + first_row;
            const int adding = j + 1;
            for (int c = 0; c < C; ++c) {
                const double* rows = by_row[c] + walk_row_stride * first_row;
                double uu = inc_uu[c], uw = inc_uw[c], ww = inc_ww[c];
                for (int m = 0; m < ni; ++m) {
                    const double sv = column[m];
                    const bool in_run = runs[m] == adding, in_upper = runs[m] > adding;
                    const double row_u = rows[walk_row_stride * m], row_w = rows[walk_row_stride * m + walk_lanes];
                    const double run_u = in_run ? row_u : 0.0, run_w = in_run ? row_w : 0.0;
                    const double up_u = in_upper ? row_u : 0.0, up_w = in_upper ? row_w : 0.0;
                    uu += ((run_u + up_u) * du_j[c] + up_u * du_j[c]) * sv;
                    uw += ((run_u + up_u) * dw_j[c] + up_w * du_j[c]) * sv;
                    ww += ((run_w + up_w) * dw_j[c] + up_w * dw_j[c]) * sv;
                }
                inc_uu[c] = uu;
                inc_uw[c] = uw;
                inc_ww[c] = ww;
            }
        }
        for (int c = 0; c < C; ++c) {
            sums[c].uu += inc_uu[c];
            sums[c].uw += inc_uw[c];
            sums[c].ww += inc_ww[c];
        }

        const int below = run_ends[j];
        // A knot must leave at least 5 observations at or below lo and at least 5 at or above hi.
        const bool scored = below >= 5 && N - below >= 5;
        // The parts outside the basis: sum over l ascending of gw_l^2, gu_l gw_l and gu_l^2,
        // column L + 1 last in a lane that has it; the sums over the columns before first_column
        // come from the lanes' partials (0 for a spare lane without them).
        double sww[C] = {}, swu[C] = {}, suu[C] = {};
        if (scored && first_column > 1)
            for (int c = 0; c < C; ++c)
                if (partials[c] != nullptr) {
                    const double* kept = partials[c] + 3 * static_cast<std::size_t>(j);
                    sww[c] = kept[0];
                    swu[c] = kept[1];
                    suu[c] = kept[2];
                }
        bool squared = false;
        if (first == last) {
            const double* basis_row = basis_rows.row(first);
            double u[C], w[C];
            for (int c = 0; c < C; ++c) {
                u[c] = us[c][at(first)];
                w[c] = ws[c][at(first)];
            }
            if (scored) {
                add_rows_and_square<C>(gw, gu, basis_row, first_column, L, w, u, sww, swu, suu);
                squared = true;
            } else {
                add_scaled_rows<C>(gw, basis_row, first_column, L, w);
                add_scaled_rows<C>(gu, basis_row, first_column, L, u);
            }
            if (any_linear)
                for (int c = 0; c < C; ++c) {
                    const double g = ls[c][at(first)];
                    gw[linear_column * C + c] += g * w[c];
                    gu[linear_column * C + c] += g * u[c];
                }
        } else {
            for (int l = first_column; l <= last_column; ++l)
                for (int c = 0; c < C; ++c) run_gw[l * C + c] = run_gu[l * C + c] = 0.0;
            for (int s = first; s <= last; ++s) {
                const double* basis_row = basis_rows.row(s);
                double u[C], w[C];
                for (int c = 0; c < C; ++c) {
                    u[c] = us[c][at(s)];
                    w[c] = ws[c][at(s)];
                }
                add_scaled_rows<C>(run_gw, basis_row, first_column, L, w);
                add_scaled_rows<C>(run_gu, basis_row, first_column, L, u);
                if (any_linear)
                    for (int c = 0; c < C; ++c) {
                        const double g = ls[c][at(s)];
                        run_gw[linear_column * C + c] += g * w[c];
                        run_gu[linear_column * C + c] += g * u[c];
                    }
            }
            for (int l = first_column; l <= last_column; ++l)
                for (int c = 0; c < C; ++c) {
                    gw[l * C + c] += run_gw[l * C + c];
                    gu[l * C + c] += run_gu[l * C + c];
                }
        }

        const double lo = sorted.run_values[static_cast<std::size_t>(j)];
        if (scored) {
            if (!squared) projected_squares<C>(gw, gu, first_column, L, sww, swu, suu);
            for (int c = 0; c < C; ++c)
                if (partials[c] != nullptr) {
                    double* kept = partials[c] + 3 * static_cast<std::size_t>(j);
                    kept[0] = sww[c];
                    kept[1] = swu[c];
                    kept[2] = suu[c];
                }
            for (int c = 0; c < C; ++c) {
                KnotSums& lane = sums[c];
                if (lane_settings[c].with_linear != 0) {
                    const double a = gw[linear_column * C + c], e = gu[linear_column * C + c];
                    sww[c] += a * a;
                    swu[c] += e * a;
                    suu[c] += e * e;
                }
                lane.pww = lane.ww - sww[c];
                lane.pwu = lane.uw - swu[c];
                lane.puu = lane.uu - suu[c];
                if (!(lane.pww > 0.0)) lane.pww = lane.pwu = 0.0;
                if (!(lane.puu > 0.0)) lane.pwu = lane.puu = 0.0;
                const KnotChoice interval = best_in_interval(lane, lo, hi, lane_settings[c].F);
                if (improves_on(interval.gain, results[c].gain)) results[c] = interval;
            }
        }

        hi = lo;
    }
}

#if ORVEN_AVX2_KERNELS && defined(__GNUC__)

// Four lanes held in one register each for the whole walk, in the AVX2 build: the running sums,
// the projections' squares, the knot criterion and the choice of the best knot are formed for
// all four lanes at once. Every lane's numbers come from the operations of walk_lanes_body in
// the same order (an element of a register operation is that operation on the element); the
// branches of the scalar code become selections, and what a lane's branch would not compute is
// computed and dropped.
typedef double LaneQuad __attribute__((vector_size(32), aligned(8), may_alias));
typedef long long LaneMask __attribute__((vector_size(32)));
#define ORVEN_AVX2_INLINE ORVEN_ALWAYS_INLINE __attribute__((target("avx2")))

ORVEN_AVX2_INLINE LaneQuad load_quad(const double* p) { return *reinterpret_cast<const LaneQuad*>(p); }
ORVEN_AVX2_INLINE void store_quad(double* p, LaneQuad v) { *reinterpret_cast<LaneQuad*>(p) = v; }
ORVEN_AVX2_INLINE LaneQuad broadcast(double v) { return LaneQuad{v, v, v, v}; }
ORVEN_AVX2_INLINE LaneQuad select(LaneMask m, LaneQuad yes, LaneQuad no) { return m ? yes : no; }
ORVEN_AVX2_INLINE bool any_of(LaneMask m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

// The four lanes' u or w (in the first blocks), z or linear column (in the next blocks) at
// sorted position s, one register.
ORVEN_AVX2_INLINE LaneQuad lane_values(const double* values, int quantity, int s) {
    return load_quad(values + static_cast<std::size_t>(s) * walk_values_per_row + quantity);
}

// One row's products for four lanes, added to per-column sums laid out four lanes a column:
// gw[l] += g_l w and gu[l] += g_l u for the basis columns l = first_column..L of the row.
ORVEN_AVX2_INLINE void add_row_products(double* gw, double* gu, const double* basis_row, int first_column, int L,
                                        LaneQuad w, LaneQuad u) {
    for (int l = first_column; l <= L; ++l) {
        LaneQuad* a = reinterpret_cast<LaneQuad*>(gw + l * walk_lanes);
        *a += basis_row[l] * w;
    }
    for (int l = first_column; l <= L; ++l) {
        LaneQuad* e = reinterpret_cast<LaneQuad*>(gu + l * walk_lanes);
        *e += basis_row[l] * u;
    }
}

// And the linear column's: g w and g u added at linear_column.
ORVEN_AVX2_INLINE void add_linear_products(double* gw, double* gu, int linear_column, LaneQuad g, LaneQuad w, LaneQuad u) {
    store_quad(gw + linear_column * walk_lanes, load_quad(gw + linear_column * walk_lanes) + g * w);
    store_quad(gu + linear_column * walk_lanes, load_quad(gu + linear_column * walk_lanes) + g * u);
}

// The knot sums of four lanes.
struct QuadSums {
    LaneQuad zw, zu, pww, pwu, puu, uu, uw, ww;
};

// criterion_at for four lanes; f015 = 0.015 F per lane.
ORVEN_AVX2_INLINE LaneQuad quad_criterion(const QuadSums& sums, LaneQuad k, LaneQuad f015) {
    const LaneQuad two_k = 2.0 * k;
    const LaneQuad kk = k * k;
    const LaneQuad T = (sums.ww - two_k * sums.uw) + kk * sums.uu;
    const LaneQuad D = (sums.pww - two_k * sums.pwu) + kk * sums.puu;
    const LaneMask ok = (T > 0.0) & (D > 0.0) & (D > f015 * T);
    const LaneQuad fit = sums.zw - k * sums.zu;
    return select(ok, (fit * fit) / D, broadcast(0.0));
}

// improves_on for four lanes.
ORVEN_AVX2_INLINE LaneMask quad_improves(LaneQuad candidate, LaneQuad best) {
    const LaneMask magnitude_bits = LaneMask{0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                                             0x7fffffffffffffffLL};
    const LaneQuad magnitude = (LaneQuad)((LaneMask)best & magnitude_bits);
    return candidate > best + gain_tie_tolerance * magnitude;
}

__attribute__((target("avx2"))) void walk_four_lanes_avx2(const SortedPredictor& sorted, const int* run_ends, int R,
                                                          const PackedInverse& inverse, const BasisRows& basis_rows,
                                                          int L, int first_column, const WalkLane* lane_settings,
                                                          KnotWalk& walk, KnotChoice* results,
                                                          const WalkLaneSource* source) {
    constexpr int C = 4;
    const int N = static_cast<int>(sorted.members.size());
    const WalkMember* members = sorted.members.data();
    const std::size_t sum_stride = static_cast<std::size_t>(walk.stride);
    const double* inverse_values = inverse.values.data();
    const double* by_row[C];
    const int* run_of = sorted.run_of.data();
    for (int c = 0; c < C; ++c) by_row[c] = walk.lanes[static_cast<std::size_t>(c)].by_row;
    // The lanes' values at sorted position s are at s - base in walk.values, or in the window.
    const std::size_t capacity = source != nullptr ? window_capacity(sorted, *source) : static_cast<std::size_t>(N);
    const double* bases = source != nullptr ? walk.window.data() : walk.values.data();
    const double* residuals = bases + capacity * walk_values_per_row;
    int base = source != nullptr ? N : 0;
    double* gw = walk.sums.data();
    double* gu = gw + sum_stride * C;
    double* run_gw = gu + sum_stride * C;
    double* run_gu = run_gw + sum_stride * C;
    const int linear_column = L + 1;
    bool any_linear = false;
    for (int c = 0; c < C; ++c) any_linear = any_linear || lane_settings[c].with_linear != 0;
    const int last_column = any_linear ? linear_column : L;
    for (int l = first_column; l <= last_column; ++l) {
        store_quad(gw + l * C, broadcast(0.0));
        store_quad(gu + l * C, broadcast(0.0));
    }
    double* partials[C];
    for (int c = 0; c < C; ++c) partials[c] = lane_settings[c].partials;
    static const double no_partials[3] = {0.0, 0.0, 0.0};  // what a spare lane reads
    const bool resumed = first_column > 1;
    const LaneMask with_linear = LaneMask{lane_settings[0].with_linear != 0 ? -1LL : 0LL,
                                          lane_settings[1].with_linear != 0 ? -1LL : 0LL,
                                          lane_settings[2].with_linear != 0 ? -1LL : 0LL,
                                          lane_settings[3].with_linear != 0 ? -1LL : 0LL};
    const LaneQuad f015 = LaneQuad{0.015 * lane_settings[0].F, 0.015 * lane_settings[1].F, 0.015 * lane_settings[2].F,
                                   0.015 * lane_settings[3].F};
    const LaneQuad zero = broadcast(0.0);

    QuadSums sums{zero, zero, zero, zero, zero, zero, zero, zero};
    const double largest = R >= 1 ? sorted.run_values[static_cast<std::size_t>(R)] : 0.0;
    LaneQuad best_gain = zero, best_knot = broadcast(largest);
    if (R >= 1) {
        double hi = largest;
        int announced = N;
        for (int j = R - 1; j >= 1; --j) {
            const int first = run_ends[j];
            const int last = run_ends[j + 1] - 1;
            announce_members(members, announced, std::max(0, first - prefetch_distance), run_of, by_row[0],
                             inverse_values, basis_rows, first_column, L);
            if (first < base) base = fill_window_from_run(sorted, *source, run_ends, j, capacity, walk);

            if (first == last) {
                const LaneQuad z = lane_values(residuals, walk_z, first - base);
                sums.zw += z * lane_values(bases, walk_w, first - base);
                sums.zu += z * lane_values(bases, walk_u, first - base);
            } else {
                LaneQuad run_zw = zero, run_zu = zero;
                for (int s = first; s <= last; ++s) {
                    const LaneQuad z = lane_values(residuals, walk_z, s - base);
                    run_zw += z * lane_values(bases, walk_w, s - base);
                    run_zu += z * lane_values(bases, walk_u, s - base);
                }
                sums.zw += run_zw;
                sums.zu += run_zu;
            }

            LaneQuad inc_uu = zero, inc_uw = zero, inc_ww = zero;
            for (int s = first; s <= last; ++s) {
                const WalkMember& member = members[s];
                const int ni = member.n;
                const LaneQuad du = lane_values(bases, walk_u, s - base);
                const LaneQuad dw = lane_values(bases, walk_w, s - base);
                if (ni == 0) {
                    alignas(32) double u4[C], w4[C], uu4[C] = {}, uw4[C] = {}, ww4[C] = {};
                    store_quad(u4, du);
                    store_quad(w4, dw);
                    const int g = sorted.order[s + 1];
                    structured_increment<C>(*inverse.structured[member.column], g - member.first_row + 1, u4, w4,
                                            walk.structured_state.data() + structured_state_stride * member.column, uu4,
                                            uw4, ww4);
                    inc_uu += load_quad(uu4);
                    inc_uw += load_quad(uw4);
                    inc_ww += load_quad(ww4);
                    continue;
                }
                if (ni == 1) {
                    const LaneQuad sv = broadcast(member.inverse);
                    inc_uu += ((du + 0.0) * du + 0.0 * du) * sv;
                    inc_uw += ((du + 0.0) * dw + 0.0 * du) * sv;
                    inc_ww += ((dw + 0.0) * dw + 0.0 * dw) * sv;
                    continue;
                }
                const double* column = inverse_values + member.column;
                const int first_row = member.first_row;
                const int* runs = run_of + first_row;
                const int adding = j + 1;
                // The subject's rows: the four lanes' u and w of each row side by side.
                const double* rows = by_row[0] + walk_row_stride * first_row;
                for (int m = 0; m < ni; ++m) {
                    const LaneQuad sv = broadcast(column[m]);
                    const bool in_run = runs[m] == adding, in_upper = runs[m] > adding;
                    const LaneQuad row_u = load_quad(rows + walk_row_stride * m);
                    const LaneQuad row_w = load_quad(rows + walk_row_stride * m + walk_lanes);
                    const LaneQuad run_u = in_run ? row_u : zero, run_w = in_run ? row_w : zero;
                    const LaneQuad up_u = in_upper ? row_u : zero, up_w = in_upper ? row_w : zero;
                    inc_uu += ((run_u + up_u) * du + up_u * du) * sv;
                    inc_uw += ((run_u + up_u) * dw + up_w * du) * sv;
                    inc_ww += ((run_w + up_w) * dw + up_w * dw) * sv;
                }
            }
            sums.uu += inc_uu;
            sums.uw += inc_uw;
            sums.ww += inc_ww;

            const int below = run_ends[j];
            const bool scored = below >= 5 && N - below >= 5;
            LaneQuad sww = zero, swu = zero, suu = zero;
            if (scored && resumed) {
                const std::size_t at = 3 * static_cast<std::size_t>(j);
                const double* k0 = partials[0] != nullptr ? partials[0] + at : no_partials;
                const double* k1 = partials[1] != nullptr ? partials[1] + at : no_partials;
                const double* k2 = partials[2] != nullptr ? partials[2] + at : no_partials;
                const double* k3 = partials[3] != nullptr ? partials[3] + at : no_partials;
                sww = LaneQuad{k0[0], k1[0], k2[0], k3[0]};
                swu = LaneQuad{k0[1], k1[1], k2[1], k3[1]};
                suu = LaneQuad{k0[2], k1[2], k2[2], k3[2]};
            }
            if (first == last) {
                const double* basis_row = basis_rows.row(first);
                const LaneQuad u = lane_values(bases, walk_u, first - base);
                const LaneQuad w = lane_values(bases, walk_w, first - base);
                if (scored) {
                    for (int l = first_column; l <= L; ++l) {
                        const double gl = basis_row[l];
                        LaneQuad* a = reinterpret_cast<LaneQuad*>(gw + l * C);
                        LaneQuad* e = reinterpret_cast<LaneQuad*>(gu + l * C);
                        const LaneQuad na = *a + gl * w;
                        const LaneQuad ne = *e + gl * u;
                        *a = na;
                        *e = ne;
                        sww += na * na;
                        swu += ne * na;
                        suu += ne * ne;
                    }
                } else {
                    add_row_products(gw, gu, basis_row, first_column, L, w, u);
                }
                if (any_linear) add_linear_products(gw, gu, linear_column, lane_values(residuals, walk_linear, first - base), w, u);
            } else {
                for (int l = first_column; l <= last_column; ++l) {
                    store_quad(run_gw + l * C, zero);
                    store_quad(run_gu + l * C, zero);
                }
                for (int s = first; s <= last; ++s) {
                    const double* basis_row = basis_rows.row(s);
                    const LaneQuad u = lane_values(bases, walk_u, s - base);
                    const LaneQuad w = lane_values(bases, walk_w, s - base);
                    add_row_products(run_gw, run_gu, basis_row, first_column, L, w, u);
                    if (any_linear)
                        add_linear_products(run_gw, run_gu, linear_column, lane_values(residuals, walk_linear, s - base), w, u);
                }
                for (int l = first_column; l <= last_column; ++l) {
                    store_quad(gw + l * C, load_quad(gw + l * C) + load_quad(run_gw + l * C));
                    store_quad(gu + l * C, load_quad(gu + l * C) + load_quad(run_gu + l * C));
                }
                if (scored)
                    for (int l = first_column; l <= L; ++l) {
                        const LaneQuad a = load_quad(gw + l * C);
                        const LaneQuad e = load_quad(gu + l * C);
                        sww += a * a;
                        swu += e * a;
                        suu += e * e;
                    }
            }

            const double lo = sorted.run_values[static_cast<std::size_t>(j)];
            if (scored) {
                const std::size_t at = 3 * static_cast<std::size_t>(j);
                for (int c = 0; c < C; ++c)
                    if (partials[c] != nullptr) {
                        partials[c][at] = sww[c];
                        partials[c][at + 1] = swu[c];
                        partials[c][at + 2] = suu[c];
                    }
                if (any_linear) {
                    const LaneQuad a = load_quad(gw + linear_column * C);
                    const LaneQuad e = load_quad(gu + linear_column * C);
                    sww = select(with_linear, sww + a * a, sww);
                    swu = select(with_linear, swu + e * a, swu);
                    suu = select(with_linear, suu + e * e, suu);
                }
                sums.pww = sums.ww - sww;
                sums.pwu = sums.uw - swu;
                sums.puu = sums.uu - suu;
                const LaneMask pww_positive = sums.pww > 0.0;
                sums.pww = select(pww_positive, sums.pww, zero);
                sums.pwu = select(pww_positive, sums.pwu, zero);
                const LaneMask puu_positive = sums.puu > 0.0;
                sums.pwu = select(puu_positive, sums.pwu, zero);
                sums.puu = select(puu_positive, sums.puu, zero);

                // best_in_interval for the four lanes.
                const LaneQuad lo4 = broadcast(lo), hi4 = broadcast(hi);
                LaneQuad gain = quad_criterion(sums, lo4, f015), knot = lo4;
                const LaneQuad at_hi = quad_criterion(sums, hi4, f015);
                const LaneMask hi_better = quad_improves(at_hi, gain);
                gain = select(hi_better, at_hi, gain);
                knot = select(hi_better, hi4, knot);
                const LaneQuad num = sums.zu * sums.pww - sums.pwu * sums.zw;
                const LaneQuad den = sums.zu * sums.pwu - sums.puu * sums.zw;
                const LaneQuad lo_den = lo4 * den, hi_den = hi4 * den;
                const LaneMask inside = ((den > 0.0) & (lo_den < num) & (num < hi_den)) |
                                        ((den < 0.0) & (lo_den > num) & (num > hi_den));
                if (any_of(inside)) {
                    const LaneQuad k = num / select(inside, den, broadcast(1.0));
                    const LaneQuad at_k = quad_criterion(sums, k, f015);
                    const LaneMask k_better = inside & quad_improves(at_k, gain);
                    gain = select(k_better, at_k, gain);
                    knot = select(k_better, k, knot);
                }
                const LaneMask better = quad_improves(gain, best_gain);
                best_gain = select(better, gain, best_gain);
                best_knot = select(better, knot, best_knot);
            }
            hi = lo;
        }
    }
    for (int c = 0; c < C; ++c) results[c] = KnotChoice{best_gain[c], best_knot[c]};
}

#endif

// The walk for the baseline instruction set (lanes in pairs of SSE2 registers).
template <int C>
void walk_lanes_of(const SortedPredictor& sorted, const int* run_ends, int R, const PackedInverse& inverse,
                   const BasisRows& basis_rows, int L, int first_column, const WalkLane* lane_settings,
                   KnotWalk& walk, KnotChoice* results, const WalkLaneSource* source) {
    walk_lanes_body<C>(sorted, run_ends, R, inverse, basis_rows, L, first_column, lane_settings, walk, results, source);
}


}  // namespace

void walk_knots(const SortedPredictor& sorted, const int* run_ends, int R, const PackedInverse& inverse,
                const SortedBasis& basis, int L, int lanes, const WalkLane* lane_settings, KnotWalk& walk,
                KnotChoice* results, int first_column) {
    walk_knots(sorted, run_ends, R, inverse, sorted_basis_rows(basis), L, lanes, lane_settings, walk, results,
               first_column);
}

void walk_knots(const SortedPredictor& sorted, const int* run_ends, int R, const PackedInverse& inverse,
                const BasisRows& basis, int L, int lanes, const WalkLane* lane_settings, KnotWalk& walk,
                KnotChoice* results, int first_column, const WalkLaneSource* source) {
    first_column = std::max(1, first_column);
    if (inverse.structured_count > 0)
        walk.structured_state.assign(inverse.structured.size() * static_cast<std::size_t>(structured_state_stride), 0.0);
    if (source != nullptr) {
        const std::size_t room = 2 * window_capacity(sorted, *source) * walk_values_per_row;
        if (walk.window.size() < room) walk.window.resize(room);
    }
#if ORVEN_AVX2_KERNELS
    if (kernel_set() == KernelSet::avx2) {
        // Fewer than four lanes run as four, the others spares (whatever those lanes of walk
        // hold, with no linear column and no partial sums): four lanes fill one register, and
        // each lane's arithmetic is its own, so the results are those of a walk of the loaded
        // lanes alone; the spares' are dropped.
        if (lanes >= 1 && lanes <= walk_lanes) {
            WalkLane settings[walk_lanes];
            KnotChoice chosen[walk_lanes];
            for (int c = 0; c < lanes; ++c) settings[c] = lane_settings[c];
            walk_four_lanes_avx2(sorted, run_ends, R, inverse, basis, L, first_column, settings, walk, chosen, source);
            for (int c = 0; c < lanes; ++c) results[c] = chosen[c];
        }
        return;
    }
#endif
    switch (lanes) {
        case 1: walk_lanes_of<1>(sorted, run_ends, R, inverse, basis, L, first_column, lane_settings, walk, results, source); break;
        case 2: walk_lanes_of<2>(sorted, run_ends, R, inverse, basis, L, first_column, lane_settings, walk, results, source); break;
        case 3: walk_lanes_of<3>(sorted, run_ends, R, inverse, basis, L, first_column, lane_settings, walk, results, source); break;
        case 4: walk_lanes_of<4>(sorted, run_ends, R, inverse, basis, L, first_column, lane_settings, walk, results, source); break;
        default: break;
    }
}
