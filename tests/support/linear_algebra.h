// Slow, direct dense linear algebra for the tests' oracles, zero-based on std::vector and
// independent of the program's own decomposition: the Cholesky factor with its solves, inverse
// and log determinant, and a symmetric eigen-decomposition by cyclic Jacobi rotations with the
// inverse square root built on it.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace test_support {

using Matrix = std::vector<std::vector<double>>;

// Lower triangular L with L L' = a (a symmetric positive definite).
inline Matrix cholesky(const Matrix& a) {
    const std::size_t n = a.size();
    Matrix l(n, std::vector<double>(n, 0.0));
    for (std::size_t j = 0; j < n; ++j) {
        double diagonal = a[j][j];
        for (std::size_t k = 0; k < j; ++k) diagonal -= l[j][k] * l[j][k];
        l[j][j] = std::sqrt(diagonal);
        for (std::size_t i = j + 1; i < n; ++i) {
            double s = a[i][j];
            for (std::size_t k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
            l[i][j] = s / l[j][j];
        }
    }
    return l;
}

// z with L z = b (forward substitution).
inline std::vector<double> forward_solve(const Matrix& l, std::vector<double> b) {
    for (std::size_t i = 0; i < b.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k) b[i] -= l[i][k] * b[k];
        b[i] /= l[i][i];
    }
    return b;
}

// x with L L' x = b: forward, then back substitution.
inline std::vector<double> cholesky_solve(const Matrix& l, std::vector<double> b) {
    b = forward_solve(l, std::move(b));
    for (std::size_t i = b.size(); i-- > 0;) {
        for (std::size_t k = i + 1; k < b.size(); ++k) b[i] -= l[k][i] * b[k];
        b[i] /= l[i][i];
    }
    return b;
}

// ln det a from its Cholesky factor l: 2 sum ln l_jj.
inline double log_determinant(const Matrix& l) {
    double s = 0.0;
    for (std::size_t j = 0; j < l.size(); ++j) s += std::log(l[j][j]);
    return 2.0 * s;
}

// a^-1 column by column from the Cholesky factor (a symmetric positive definite).
inline Matrix spd_inverse(const Matrix& a) {
    const Matrix l = cholesky(a);
    const std::size_t n = a.size();
    Matrix inverse(n, std::vector<double>(n));
    for (std::size_t c = 0; c < n; ++c) {
        std::vector<double> e(n, 0.0);
        e[c] = 1.0;
        const std::vector<double> x = cholesky_solve(l, e);
        for (std::size_t r = 0; r < n; ++r) inverse[r][c] = x[r];
    }
    return inverse;
}

// Symmetric eigen-decomposition by cyclic Jacobi rotations: a = V diag(lambda) V'. A rotation
// is skipped where the off-diagonal entry is zero or smaller in size than `negligible`.
inline void jacobi_eigen(Matrix a, std::vector<double>& lambda, Matrix& V, double negligible = 0.0) {
    const std::size_t n = a.size();
    V.assign(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) V[i][i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) off += a[i][j] * a[i][j];
        if (off < 1e-30) break;
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q) {
                if (a[p][q] == 0.0 || std::fabs(a[p][q]) < negligible) continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (std::size_t k = 0; k < n; ++k) {  // a <- a J
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (std::size_t k = 0; k < n; ++k) {  // a <- J' a
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (std::size_t k = 0; k < n; ++k) {  // V <- V J
                    const double vkp = V[k][p], vkq = V[k][q];
                    V[k][p] = c * vkp - s * vkq;
                    V[k][q] = s * vkp + c * vkq;
                }
            }
    }
    lambda.resize(n);
    for (std::size_t i = 0; i < n; ++i) lambda[i] = a[i][i];
}

// The symmetric inverse square root V diag(lambda^-1/2) V' of a symmetric positive definite a.
inline Matrix inverse_square_root(const Matrix& a) {
    const std::size_t n = a.size();
    std::vector<double> lambda;
    Matrix V;
    jacobi_eigen(a, lambda, V);
    Matrix w(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = 0; k < n; ++k) w[i][j] += V[i][k] * V[j][k] / std::sqrt(lambda[k]);
    return w;
}

}  // namespace test_support
