#include "numeric/low_rank.h"

#include <algorithm>
#include <cmath>

// Expands to a u'w + sum_k b_k (Y'u)_k (Y'w)_k, so the work grows as n times rank. u and w are
// read from index 1, the coordinates from 0.
double low_rank_bilinear(const LowRankBlock& block, const double* u, const double* w) {
    double plain = 0.0;
    for (int j = 1; j <= block.n; ++j) plain += u[j] * w[j];
    double cu[max_low_rank], cw[max_low_rank];
    low_rank_coordinates(block, u, cu);
    low_rank_coordinates(block, w, cw);
    double low = 0.0;
    for (int k = 0; k < block.rank; ++k) low += block.weight[k] * cu[k] * cw[k];
    return block.scale * plain + low;
}

namespace {

// The eigenvalues (out: lambda) and eigenvectors (out: vectors[a][k] = component a of vector k)
// of the symmetric r x r matrix m (in, destroyed) by cyclic Jacobi rotations.
void jacobi_eigen(int r, double m[max_low_rank][max_low_rank], double* lambda,
                  double vectors[max_low_rank][max_low_rank]) {
    // Starts as the identity and collects every rotation, so that its columns end as the
    // eigenvectors.
    for (int a = 0; a < r; ++a)
        for (int b = 0; b < r; ++b) vectors[a][b] = a == b ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 60; ++sweep) {
        double off = 0.0, scale = 0.0;
        for (int a = 0; a < r; ++a)
            for (int b = 0; b < r; ++b) {
                if (a != b) off += m[a][b] * m[a][b];
                scale += m[a][b] * m[a][b];
            }
        // Both sums are of squares, so 1e-36 means an off-diagonal norm of 1e-18 of the whole. The
        // negated test also stops on a zero matrix and on NaN.
        if (!(off > 1e-36 * scale)) break;
        for (int p = 0; p < r; ++p)
            for (int q = p + 1; q < r; ++q) {
                // Besides saving work, this keeps the division for theta away from zero.
                if (m[p][q] == 0.0) continue;
                // The rotation that zeroes m[p][q]: tan(2 theta) = 2 m_pq / (m_qq - m_pp).
                const double theta = (m[q][q] - m[p][p]) / (2.0 * m[p][q]);
                // The smaller root of t^2 + 2 theta t - 1 = 0, so |t| <= 1 and the angle is at
                // most 45 degrees. For [[2, 1], [1, 2]] theta is 0, t is 1, and the diagonal
                // becomes 1 and 3.
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                // Columns first, then rows of the result: together J' m J, which keeps the
                // eigenvalues and the symmetry.
                for (int k = 0; k < r; ++k) {
                    const double mkp = m[k][p], mkq = m[k][q];
                    m[k][p] = c * mkp - s * mkq;
                    m[k][q] = s * mkp + c * mkq;
                }
                for (int k = 0; k < r; ++k) {
                    const double mpk = m[p][k], mqk = m[q][k];
                    m[p][k] = c * mpk - s * mqk;
                    m[q][k] = s * mpk + c * mqk;
                }
                for (int k = 0; k < r; ++k) {
                    const double vkp = vectors[k][p], vkq = vectors[k][q];
                    vectors[k][p] = c * vkp - s * vkq;
                    vectors[k][q] = s * vkp + c * vkq;
                }
            }
    }
    // The eigenvalues stay in diagonal order, unsorted; lambda[a] belongs to column a of vectors.
    for (int a = 0; a < r; ++a) lambda[a] = m[a][a];
}

}  // namespace

// q must not exceed max_low_rank, the size of the local arrays. Entries of lambda from rank on are
// left as they were, so readers must stop at rank.
void low_rank_spectrum(int n, int q, const double* z, const double* d, LowRankSpectrum& spectrum) {
    const int r = std::max(0, std::min(n, q));
    spectrum.n = n;
    spectrum.rank = r;
    spectrum.basis.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(r), 0.0);
    if (r == 0) return;
    const std::size_t rows = static_cast<std::size_t>(n);
    // Householder QR of Z: a holds Z by column and becomes R in its upper part; reflection k is
    // I - 2 v_k v_k' / (v_k' v_k) on rows k..n-1 (v_k kept in reflector k, 0 for none).
    std::vector<double> a(rows * static_cast<std::size_t>(q));
    // From rows to columns, so that the reflections run over adjacent numbers. With n = 4 and q =
    // 2, z[5] (row 2, column 1 from 0) goes to a[6].
    for (std::size_t j = 0; j < rows; ++j)
        for (int k = 0; k < q; ++k) a[static_cast<std::size_t>(k) * rows + j] = z[j * static_cast<std::size_t>(q) + k];
    std::vector<double> reflector(rows * static_cast<std::size_t>(r), 0.0);
    double vv[max_low_rank] = {};
    for (int k = 0; k < r; ++k) {
        double* column = a.data() + static_cast<std::size_t>(k) * rows;
        double* v = reflector.data() + static_cast<std::size_t>(k) * rows;
        // The column's size first, so that the squares neither overflow nor underflow.
        double largest = 0.0;
        for (std::size_t j = static_cast<std::size_t>(k); j < rows; ++j) largest = std::max(largest, std::fabs(column[j]));
        if (!(largest > 0.0) || !std::isfinite(largest)) {
            if (!std::isfinite(largest))
                for (std::size_t j = static_cast<std::size_t>(k); j < rows; ++j) v[j] = column[j];
            // 0 marks a column that needs no reflection. An infinite entry gives an infinite vv
            // instead, which turns the basis into NaN when Q is formed, and
            // low_rank_positive_definite then refuses it.
            vv[k] = std::isfinite(largest) ? 0.0 : largest;
            continue;
        }
        double squares = 0.0;
        for (std::size_t j = static_cast<std::size_t>(k); j < rows; ++j) squares += (column[j] / largest) * (column[j] / largest);
        const double length = largest * std::sqrt(squares);
        // Opposite in sign to column[k], so that v[k] - alpha adds magnitudes and cancels nothing.
        // Column (3, 4) has length 5, alpha = -5 and v = (8, 4); the reflection takes it to (-5,
        // 0).
        const double alpha = column[k] > 0.0 ? -length : length;
        for (std::size_t j = static_cast<std::size_t>(k); j < rows; ++j) v[j] = column[j];
        v[k] -= alpha;
        double v_squares = 0.0;
        for (std::size_t j = static_cast<std::size_t>(k); j < rows; ++j) v_squares += v[j] * v[j];
        vv[k] = v_squares;
        if (!(v_squares > 0.0)) continue;
        // Runs to q, not r: when n < q the columns past r belong to R as well. v is a copy, so
        // updating column k itself leaves the reflection intact.
        for (int c = k; c < q; ++c) {
            double* target = a.data() + static_cast<std::size_t>(c) * rows;
            double dot = 0.0;
            for (std::size_t j = static_cast<std::size_t>(k); j < rows; ++j) dot += v[j] * target[j];
            const double f = 2.0 * dot / v_squares;
            for (std::size_t j = static_cast<std::size_t>(k); j < rows; ++j) target[j] -= f * v[j];
        }
    }
    // The middle R D R' (r x r), R the first r rows of a.
    double middle[max_low_rank][max_low_rank] = {};
    for (int x = 0; x < r; ++x)
        for (int y = 0; y < r; ++y) {
            double sum = 0.0;
            for (int k = 0; k < q; ++k) {
                // Below the diagonal a holds only rounding residue, so zero is used there.
                const double rx = k >= x ? a[static_cast<std::size_t>(k) * rows + static_cast<std::size_t>(x)] : 0.0;
                const double ry = k >= y ? a[static_cast<std::size_t>(k) * rows + static_cast<std::size_t>(y)] : 0.0;
                sum += rx * d[k] * ry;
            }
            middle[x][y] = sum;
        }
    // The two halves are rounded differently; averaging makes them equal, as the Jacobi rotations
    // assume.
    for (int x = 0; x < r; ++x)
        for (int y = x + 1; y < r; ++y) middle[y][x] = middle[x][y] = 0.5 * (middle[x][y] + middle[y][x]);
    double vectors[max_low_rank][max_low_rank];
    jacobi_eigen(r, middle, spectrum.lambda, vectors);
    // Q (n x r) = H_0 ... H_(r-1) applied to the first r columns of I, column by column; then
    // Y = Q U.
    std::vector<double> qcols(rows * static_cast<std::size_t>(r), 0.0);
    for (int c = 0; c < r; ++c) {
        double* column = qcols.data() + static_cast<std::size_t>(c) * rows;
        column[c] = 1.0;
        // Last reflection first, since in H_0 ... H_(r-1) the rightmost factor acts first.
        for (int k = r - 1; k >= 0; --k) {
            if (!(vv[k] > 0.0)) continue;
            const double* v = reflector.data() + static_cast<std::size_t>(k) * rows;
            double dot = 0.0;
            for (std::size_t j = static_cast<std::size_t>(k); j < rows; ++j) dot += v[j] * column[j];
            const double f = 2.0 * dot / vv[k];
            for (std::size_t j = static_cast<std::size_t>(k); j < rows; ++j) column[j] -= f * v[j];
        }
    }
    for (std::size_t j = 0; j < rows; ++j)
        for (int c = 0; c < r; ++c) {
            double sum = 0.0;
            for (int k = 0; k < r; ++k) sum += qcols[static_cast<std::size_t>(k) * rows + j] * vectors[k][c];
            // Stored by row, the order in which low_rank_coordinates walks the basis.
            spectrum.basis[j * static_cast<std::size_t>(r) + static_cast<std::size_t>(c)] = sum;
        }
}

// s itself must be positive even when rank = n, because the builders divide by it or its root. The
// negated comparisons reject NaN. With s = 1, lambda = -0.5 passes and lambda = -1 fails.
bool low_rank_positive_definite(const LowRankSpectrum& spectrum, double s) {
    if (!(s > 0.0) || !std::isfinite(s)) return false;
    for (int k = 0; k < spectrum.rank; ++k)
        if (!(s + spectrum.lambda[k] > 0.0) || !std::isfinite(s + spectrum.lambda[k])) return false;
    for (double y : spectrum.basis)
        if (!std::isfinite(y)) return false;
    return true;
}

namespace {

// Clears all the weights, also those past rank, so a block used before can be filled again.
void start_block(const LowRankSpectrum& spectrum, LowRankBlock& out) {
    out.n = spectrum.n;
    out.rank = spectrum.rank;
    out.basis = spectrum.basis;
    for (double& b : out.weight) b = 0.0;
}

}  // namespace

void low_rank_inverse(const LowRankSpectrum& spectrum, double s, LowRankBlock& out) {
    start_block(spectrum, out);
    out.scale = 1.0 / s;
    // 1 / (s + l) - 1 / s
    for (int k = 0; k < spectrum.rank; ++k) {
        const double l = spectrum.lambda[k];
        // For s = 2, l = 2 this is -2 / (2 * 4) = -1/4, the same as 1/4 - 1/2. For l far below s
        // the plain difference would round to 0, while this keeps its leading digits.
        out.weight[k] = -l / (s * (s + l));
    }
}

void low_rank_inverse_square_root(const LowRankSpectrum& spectrum, double s, LowRankBlock& out) {
    start_block(spectrum, out);
    const double root = std::sqrt(s);
    out.scale = 1.0 / root;
    // 1 / sqrt(s + l) - 1 / sqrt(s)
    for (int k = 0; k < spectrum.rank; ++k) {
        const double l = spectrum.lambda[k];
        const double shifted = std::sqrt(s + l);
        // The difference of the reciprocals times (root + shifted) / (root + shifted), which
        // leaves -l on top. For s = 1, l = 3: -3 / (1 * 2 * 3) = -1/2.
        out.weight[k] = -l / (root * shifted * (root + shifted));
    }
}

void low_rank_square_root(const LowRankSpectrum& spectrum, double s, LowRankBlock& out) {
    start_block(spectrum, out);
    const double root = std::sqrt(s);
    out.scale = root;
    // sqrt(s + l) - sqrt(s)
    for (int k = 0; k < spectrum.rank; ++k) {
        const double l = spectrum.lambda[k];
        // For s = 1, l = 3: 3 / (2 + 1) = 1, which is 2 - 1.
        out.weight[k] = l / (std::sqrt(s + l) + root);
    }
}

double low_rank_log_determinant(const LowRankSpectrum& spectrum, double s, double* logs) {
    const double log_s = std::log(s);
    double total = 0.0;
    int j = 0;
    for (int k = 0; k < spectrum.rank; ++k, ++j) {
        const double value = std::log(s + spectrum.lambda[k]);
        if (logs != nullptr) logs[j] = value;
        total += value;
    }
    // The directions outside the basis each have eigenvalue s; j goes on from rank, so logs is
    // filled up to n.
    for (; j < spectrum.n; ++j) {
        if (logs != nullptr) logs[j] = log_s;
        total += log_s;
    }
    return total;
}

// out must be a different object from block, because its weights are cleared before those of block
// are read. Scale 1/2 and weight -1/4, the inverse for s = l = 2, give back scale 2 and weight 2.
void low_rank_block_inverse(const LowRankBlock& block, LowRankBlock& out) {
    out.n = block.n;
    out.rank = block.rank;
    out.basis = block.basis;
    const double a = block.scale;
    out.scale = 1.0 / a;
    for (double& b : out.weight) b = 0.0;
    // 1 / (a + b) - 1 / a
    for (int k = 0; k < block.rank; ++k) out.weight[k] = -block.weight[k] / (a * (a + block.weight[k]));
}
