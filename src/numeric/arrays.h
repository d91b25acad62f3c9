// One-based vectors and matrices, their per-subject forms, and the plain loops on them.
// Every array of the program is indexed from 1; position 0 exists and is never used.
// Storage is contiguous: a matrix is one block with a row stride of cols + 1, and a set of
// per-subject vectors is one block over the global rows (subject 1's entries first), so that
// reading it in global row order is reading the block from 1 to N.
#pragma once

#include <cstddef>
#include <vector>

#include "numeric/low_rank.h"

// A vector of n values, v[1..n].
template <class T>
class OneBasedArray {
public:
    OneBasedArray() = default;
    explicit OneBasedArray(int n) : count_(n < 0 ? 0 : n), values_(static_cast<std::size_t>(count_) + 1) {}

    T& operator[](int i) { return values_[static_cast<std::size_t>(i)]; }
    const T& operator[](int i) const { return values_[static_cast<std::size_t>(i)]; }
    int size() const { return count_; }
    T* data() { return values_.data(); }  // data()[i] is entry i
    const T* data() const { return values_.data(); }

private:
    int count_ = 0;
    std::vector<T> values_;
};

using OneBasedVector = OneBasedArray<double>;
using OneBasedIntVector = OneBasedArray<int>;

// A rows x cols table, m[i][j] with i in 1..rows, j in 1..cols; m[i] is a one-based row pointer.
// The numbers live in Storage, built from their count (all 0) and read through data().
template <class T, class Storage>
class OneBasedTableIn {
public:
    OneBasedTableIn() = default;
    OneBasedTableIn(int rows, int cols)
        : rows_(rows < 0 ? 0 : rows), cols_(cols < 0 ? 0 : cols),
          values_((static_cast<std::size_t>(rows_) + 1) * (static_cast<std::size_t>(cols_) + 1)) {}

    T* operator[](int i) { return values_.data() + static_cast<std::size_t>(i) * stride(); }
    const T* operator[](int i) const { return values_.data() + static_cast<std::size_t>(i) * stride(); }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    std::size_t stride() const { return static_cast<std::size_t>(cols_) + 1; }

private:
    int rows_ = 0;
    int cols_ = 0;
    Storage values_;
};

// The table in a std::vector, the program's usual matrix.
template <class T>
class OneBasedTable : public OneBasedTableIn<T, std::vector<T>> {
public:
    using OneBasedTableIn<T, std::vector<T>>::OneBasedTableIn;
};

using OneBasedMatrix = OneBasedTable<double>;
using OneBasedIntMatrix = OneBasedTable<int>;

// One vector per subject, s[i][j] with j in 1..counts[i]. All entries lie in one block in
// global row order: s.global(g) is the g-th value read subject by subject (g in 1..total()).
template <class T>
class PerSubjectArray {
public:
    PerSubjectArray() = default;
    PerSubjectArray(int nsubj, const OneBasedIntVector& counts) : subjects_(nsubj < 0 ? 0 : nsubj) {
        offsets_.assign(static_cast<std::size_t>(subjects_) + 2, 0);
        for (int i = 1; i <= subjects_; ++i) offsets_[i + 1] = offsets_[i] + counts[i];
        total_ = offsets_[static_cast<std::size_t>(subjects_) + 1];
        values_.assign(static_cast<std::size_t>(total_) + 1, T{});
    }

    // s[i] points so that s[i][1..n_i] are subject i's entries; s[i][0] is not to be used.
    T* operator[](int i) { return values_.data() + offsets_[static_cast<std::size_t>(i)]; }
    const T* operator[](int i) const { return values_.data() + offsets_[static_cast<std::size_t>(i)]; }
    T& global(int g) { return values_[static_cast<std::size_t>(g)]; }
    const T& global(int g) const { return values_[static_cast<std::size_t>(g)]; }
    T* global_data() { return values_.data(); }  // global_data()[g], g in 1..total()
    const T* global_data() const { return values_.data(); }
    int subject_count() const { return subjects_; }
    int count(int i) const { return offsets_[static_cast<std::size_t>(i) + 1] - offsets_[static_cast<std::size_t>(i)]; }
    int first_row(int i) const { return offsets_[static_cast<std::size_t>(i)] + 1; }  // global row of s[i][1]
    int total() const { return total_; }

private:
    int subjects_ = 0;
    int total_ = 0;
    std::vector<int> offsets_;  // offsets_[i] = n_1 + ... + n_(i-1)
    std::vector<T> values_;
};

using SubjectVectors = PerSubjectArray<double>;
using SubjectIntVectors = PerSubjectArray<int>;

// One n_i x n_i matrix per subject, s[i][j][k]. With skip_single the subjects of one observation
// get an empty matrix (no storage, 0 x 0), for work that never touches theirs. With
// structured_from >= 1 the subjects of at least that many observations (and two or more) are held in structured
// form instead (low_rank(i): a I + Y diag(b) Y', O(n_i) numbers) and get an empty matrix:
// is_structured(i) says which form a subject has, size(i) is n_i for both.
class SubjectMatrices {
public:
    SubjectMatrices() = default;
    SubjectMatrices(int nsubj, const OneBasedIntVector& counts, bool skip_single = false, int structured_from = 0)
        : matrices_(static_cast<std::size_t>(nsubj < 0 ? 0 : nsubj) + 1),
          sizes_(static_cast<std::size_t>(nsubj < 0 ? 0 : nsubj) + 1, 0) {
        for (int i = 1; i <= nsubj; ++i) {
            sizes_[static_cast<std::size_t>(i)] = counts[i];
            if (structured_form(counts[i], structured_from)) {
                if (low_rank_.empty()) low_rank_.resize(static_cast<std::size_t>(nsubj) + 1);
                low_rank_[static_cast<std::size_t>(i)].n = counts[i];
                ++structured_count_;
                continue;
            }
            if (!(skip_single && counts[i] == 1))
                matrices_[static_cast<std::size_t>(i)] = OneBasedMatrix(counts[i], counts[i]);
        }
    }
    // Whether a subject of n observations is held in structured form, and the numbers its dense
    // matrix takes here ((n + 1)^2; none when structured or a skipped single): the constructor's
    // rule, for what counts the storage beforehand.
    static bool structured_form(int n, int structured_from) { return structured_from >= 1 && n >= structured_from && n >= 2; }
    static std::size_t dense_numbers(int n, bool skip_single, int structured_from) {
        if (structured_form(n, structured_from) || (skip_single && n == 1)) return 0;
        const std::size_t side = static_cast<std::size_t>(n < 0 ? 0 : n) + 1;
        return side * side;
    }
    // The bytes of the per-subject records for nsubj subjects, `structured` of them in
    // structured form (the forms' own numbers not included).
    static std::size_t table_bytes(int nsubj, int structured) {
        const std::size_t entries = static_cast<std::size_t>(nsubj < 0 ? 0 : nsubj) + 1;
        return entries * (sizeof(OneBasedMatrix) + sizeof(int) + (structured > 0 ? sizeof(LowRankBlock) : 0));
    }

    OneBasedMatrix& operator[](int i) { return matrices_[static_cast<std::size_t>(i)]; }
    const OneBasedMatrix& operator[](int i) const { return matrices_[static_cast<std::size_t>(i)]; }
    int subject_count() const { return matrices_.empty() ? 0 : static_cast<int>(matrices_.size()) - 1; }
    int size(int i) const { return sizes_[static_cast<std::size_t>(i)]; }
    bool is_structured(int i) const { return !low_rank_.empty() && low_rank_[static_cast<std::size_t>(i)].n > 0; }
    int structured_count() const { return structured_count_; }
    LowRankBlock& low_rank(int i) { return low_rank_[static_cast<std::size_t>(i)]; }
    const LowRankBlock& low_rank(int i) const { return low_rank_[static_cast<std::size_t>(i)]; }

private:
    std::vector<OneBasedMatrix> matrices_;
    std::vector<int> sizes_;
    std::vector<LowRankBlock> low_rank_;  // empty when no subject is structured
    int structured_count_ = 0;
};

// ---- allocation and release (newly allocated storage is zero here, but no caller relies on it)

inline OneBasedVector alloc_vector(int n) { return OneBasedVector(n); }
inline OneBasedIntVector alloc_int_vector(int n) { return OneBasedIntVector(n); }
inline OneBasedMatrix alloc_matrix(int rows, int cols) { return OneBasedMatrix(rows, cols); }
inline OneBasedIntMatrix alloc_int_matrix(int rows, int cols) { return OneBasedIntMatrix(rows, cols); }
inline SubjectVectors alloc_subject_vectors(int nsubj, const OneBasedIntVector& counts) { return SubjectVectors(nsubj, counts); }
inline SubjectMatrices alloc_subject_matrices(int nsubj, const OneBasedIntVector& counts) { return SubjectMatrices(nsubj, counts); }
inline SubjectIntVectors alloc_subject_int_vectors(int nsubj, const OneBasedIntVector& counts) { return SubjectIntVectors(nsubj, counts); }
template <class T>
void free_matrix(OneBasedTable<T>& m, int /*rows*/) { m = OneBasedTable<T>(); }
inline void free_subject_matrices(SubjectMatrices& s, int /*nsubj*/, const OneBasedIntVector& /*counts*/) { s = SubjectMatrices(); }

// ---- fill and copy: loops over 1..n (or 1..rows x 1..cols), nothing else is touched

template <class V>
void fill_vector(V& v, double x, int n) {
    if (n < 1) return;
    v[1] = x;
    for (int i = 2; i <= n; ++i) v[i] = v[i - 1];
}
template <class M>
void fill_matrix(M& m, double x, int rows, int cols) {
    for (int i = 1; i <= rows; ++i)
        for (int j = 1; j <= cols; ++j) m[i][j] = x;
}
inline void fill_subject_vectors(SubjectVectors& s, double x, int nsubj, const OneBasedIntVector& counts) {
    for (int i = 1; i <= nsubj; ++i)
        for (int j = 1; j <= counts[i]; ++j) s[i][j] = x;
}
template <class A, class B>
void copy_vector(const A& src, B& dst, int n) {
    for (int i = 1; i <= n; ++i) dst[i] = src[i];
}
template <class A, class B>
void copy_matrix(const A& src, B& dst, int rows, int cols) {
    for (int i = 1; i <= rows; ++i)
        for (int j = 1; j <= cols; ++j) dst[i][j] = src[i][j];
}
inline void copy_subject_vectors(const SubjectVectors& src, SubjectVectors& dst, int nsubj, const OneBasedIntVector& counts) {
    for (int i = 1; i <= nsubj; ++i)
        for (int j = 1; j <= counts[i]; ++j) dst[i][j] = src[i][j];
}
inline void multiply_subject_vectors(const SubjectVectors& a, const SubjectVectors& b, SubjectVectors& out, int nsubj,
                                     const OneBasedIntVector& counts) {
    for (int i = 1; i <= nsubj; ++i)
        for (int j = 1; j <= counts[i]; ++j) out[i][j] = a[i][j] * b[i][j];
}

// ---- products and statistics: every sum starts at 0 and adds in increasing index order

// The block-diagonal product W v over the global rows, W one n_i x n_i block per subject and the
// subjects' rows consecutive (subject i's after those of subjects 1..i-1): for every subject i
// and position j, store(g, sum_m W_i[j][m] v[g_i + m]) at g = g_i + j, with g_i the rows before
// subject i and m ascending. v (in: one-based over the global rows). Whitening a column (W_i =
// Sigma_i^(-1/2)) and back-transforming a basis column are this product. A structured subject
// takes its low-rank product (for_each_low_rank_product), O(n_i) per subject.
// For subjects first..last alone, before = the rows of subjects 1..first - 1 (the same numbers:
// each row's sum is its own).
template <class Store>
void for_each_block_product(const SubjectMatrices& blocks, const double* v, int first, int last, int before,
                            Store&& store) {
    for (int i = first; i <= last; ++i) {
        const double* vi = v + before;
        if (blocks.is_structured(i)) {
            const LowRankBlock& low = blocks.low_rank(i);
            for_each_low_rank_product(low, vi, [&](int j, double value) { store(before + j, value); });
            before += low.n;
            continue;
        }
        const OneBasedMatrix& w = blocks[i];
        const int n = w.rows();
        for (int j = 1; j <= n; ++j) {
            const double* row = w[j];
            double sum = 0.0;
            for (int m = 1; m <= n; ++m) sum += row[m] * vi[m];
            store(before + j, sum);
        }
        before += n;
    }
}
template <class Store>
void for_each_block_product(const SubjectMatrices& blocks, const double* v, Store&& store) {
    for_each_block_product(blocks, v, 1, blocks.subject_count(), 0, store);
}

// out[g] (out: one-based over the global rows, not v) = (W v)[g].
inline void multiply_blocks(const SubjectMatrices& blocks, const double* v, double* out) {
    for_each_block_product(blocks, v, [out](int g, double value) { out[g] = value; });
}

template <class A, class B>
double dot(const A& a, const B& b, int n) {
    double sum = 0.0;
    for (int i = 1; i <= n; ++i) sum += a[i] * b[i];
    return sum;
}
// out[i] = sum_j m[i][j] v[j]; out must not be v.
template <class M, class V, class O>
void mat_vec(const M& m, const V& v, O& out, int rows, int cols) {
    for (int i = 1; i <= rows; ++i) {
        out[i] = 0.0;
        for (int j = 1; j <= cols; ++j) out[i] += m[i][j] * v[j];
    }
}
// out = a b (rows x inner times inner x cols); out must differ from a and b.
template <class A, class B, class O>
void mat_mul(const A& a, const B& b, O& out, int rows, int inner, int cols) {
    for (int i = 1; i <= rows; ++i)
        for (int j = 1; j <= cols; ++j) {
            out[i][j] = 0.0;
            for (int k = 1; k <= inner; ++k) out[i][j] += a[i][k] * b[k][j];
        }
}
// out = a b' (b given as cols x inner); out must differ from a and b.
template <class A, class B, class O>
void mat_mul_transposed(const A& a, const B& b, O& out, int rows, int inner, int cols) {
    for (int i = 1; i <= rows; ++i)
        for (int j = 1; j <= cols; ++j) {
            out[i][j] = 0.0;
            for (int k = 1; k <= inner; ++k) out[i][j] += a[i][k] * b[j][k];
        }
}
// out[r] = sum over global rows g of m[r][g] s(g), s read in global row order.
template <class M, class O>
void mat_times_subject_vectors(const M& m, int rows, const SubjectVectors& s, O& out, int nsubj, const OneBasedIntVector& counts) {
    for (int r = 1; r <= rows; ++r) {
        out[r] = 0.0;
        int g = 0;
        for (int i = 1; i <= nsubj; ++i)
            for (int j = 1; j <= counts[i]; ++j) {
                ++g;
                out[r] += m[r][g] * s[i][j];
            }
    }
}
// (sum over global rows g of s(g) v[g])^2.
template <class V>
double squared_dot_subject_vectors(const SubjectVectors& s, const V& v, int nsubj, const OneBasedIntVector& counts) {
    double sum = 0.0;
    int g = 0;
    for (int i = 1; i <= nsubj; ++i)
        for (int j = 1; j <= counts[i]; ++j) {
            ++g;
            sum += s[i][j] * v[g];
        }
    return sum * sum;
}
template <class V>
double mean(const V& v, int n) {
    double sum = 0.0;
    for (int i = 1; i <= n; ++i) sum += v[i];
    return sum / static_cast<double>(n);
}
// (sum v^2 - n m^2) / (n - 1): the two sums in separate passes, divisor n - 1.
template <class V>
double sample_variance(const V& v, int n) {
    const double m = mean(v, n);
    double squares = 0.0;
    for (int i = 1; i <= n; ++i) squares += v[i] * v[i];
    return (squares - static_cast<double>(n) * m * m) / static_cast<double>(n - 1);
}
