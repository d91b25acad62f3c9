// Symmetric matrices of the form a I + Y diag(b) Y' (Y an n x r matrix with orthonormal columns,
// r <= 3) held in O(n r) numbers: their products with vectors, their bilinear forms, and the
// spectral form of s I + Z D Z' from which every such matrix function follows (thin Householder
// QR of Z, then the eigenvalues of the r x r middle). Owns no state.
#pragma once

#include <cstddef>
#include <vector>

// The most columns Z may have.
constexpr int max_low_rank = 3;

// a I + Y diag(b) Y' of order n: Y row j (1..n) at basis[(j - 1) rank + k], k = 0..rank - 1.
struct LowRankBlock {
    int n = 0;
    int rank = 0;
    double scale = 0.0;                 // a
    double weight[max_low_rank] = {};   // b_k
    std::vector<double> basis;          // n rank numbers
};

// c (out: rank numbers) = Y' v for v (in: v[1..n]); each sum over j ascending from 0.
inline void low_rank_coordinates(const LowRankBlock& block, const double* v, double* c) {
    const int r = block.rank;
    for (int k = 0; k < r; ++k) c[k] = 0.0;
    const double* y = block.basis.data();
    for (int j = 1; j <= block.n; ++j, y += r)
        for (int k = 0; k < r; ++k) c[k] += y[k] * v[j];
}

// store(j, value) for j = 1..n with value = a v_j + sum_k Y_jk b_k (Y'v)_k.
template <class Store>
void for_each_low_rank_product(const LowRankBlock& block, const double* v, Store&& store) {
    double c[max_low_rank];
    low_rank_coordinates(block, v, c);
    const int r = block.rank;
    for (int k = 0; k < r; ++k) c[k] *= block.weight[k];
    const double* y = block.basis.data();
    for (int j = 1; j <= block.n; ++j, y += r) {
        double low = 0.0;
        for (int k = 0; k < r; ++k) low += y[k] * c[k];
        store(j, block.scale * v[j] + low);
    }
}

// u' (a I + Y diag(b) Y') w for u, w (in: [1..n]).
double low_rank_bilinear(const LowRankBlock& block, const double* u, const double* w);

// The spectral form of s I + Z D Z': Z D Z' = Y diag(lambda) Y', Y (n x rank, orthonormal
// columns, row-major as in LowRankBlock) and lambda the eigenvalues of the rank x rank middle
// R D R' (Z = Q R thin, Y = Q U with U its eigenvectors). rank = min(n, q).
struct LowRankSpectrum {
    int n = 0;
    int rank = 0;
    double lambda[max_low_rank] = {};
    std::vector<double> basis;
};

// spectrum (out) of Z D Z' for Z (in: n x q, row j at z[(j - 1) q + k]) and d (in: q numbers,
// D = diag(d), of any sign). q in 0..max_low_rank. Householder reflections for the QR (so that
// Q is orthonormal to the last bit whatever the rank of Z) and Jacobi rotations for the
// eigenvalues of the middle.
void low_rank_spectrum(int n, int q, const double* z, const double* d, LowRankSpectrum& spectrum);

// The functions of Sigma = s I + Y diag(lambda) Y' in the form a I + Y diag(b) Y', each b_k
// formed without the cancellation of f(s + lambda_k) - f(s). They assume s > 0 and
// s + lambda_k > 0 (see low_rank_positive_definite).
bool low_rank_positive_definite(const LowRankSpectrum& spectrum, double s);
void low_rank_inverse(const LowRankSpectrum& spectrum, double s, LowRankBlock& out);               // Sigma^-1
void low_rank_inverse_square_root(const LowRankSpectrum& spectrum, double s, LowRankBlock& out);  // Sigma^(-1/2)
void low_rank_square_root(const LowRankSpectrum& spectrum, double s, LowRankBlock& out);          // Sigma^(1/2)
// ln det Sigma = (n - rank) ln s + sum_k ln(s + lambda_k); logs (out, optional: n numbers) = the
// logarithms of Sigma's eigenvalues, ln(s + lambda_k) first and then ln s.
double low_rank_log_determinant(const LowRankSpectrum& spectrum, double s, double* logs = nullptr);
// out (a I + Y diag(b) Y')^-1 of block (in: a > 0, a + b_k > 0).
void low_rank_block_inverse(const LowRankBlock& block, LowRankBlock& out);
