// Golub-Reinsch singular value decomposition, and the inverse and square root built on it.
//
// The decomposition runs in three stages on a (m x n, m >= n):
//   1. Householder reduction to upper bidiagonal form: for each column i a reflection from the
//      left clears a[i+1..m][i] (diagonal value w[i]), then a reflection from the right clears
//      a[i][i+2..n] (superdiagonal value e[i+1]). Each column and row is first divided by the
//      sum of the absolute values of its entries, which keeps the squares from overflowing.
//   2. Accumulation of the right-hand reflections into V and of the left-hand ones into a,
//      which becomes U.
//   3. Diagonalisation of the bidiagonal form by implicit-shift QR sweeps, from the last
//      singular value to the first. A value k is split off once e[k] is negligible against
//      anorm = max_i(|w[i]| + |e[i]|); when instead a diagonal value w[l-1] is negligible, the
//      superdiagonal e[l] beside it is first chased away by plane rotations applied to U.
#include "numeric/svd.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/format.h"

namespace {

constexpr int max_sweeps = 30;
constexpr double unitary_tolerance = 1e-7;

// |magnitude| carrying the sign of `sign_source`; a zero (or NaN) source counts as negative.
inline double with_sign(double magnitude, double sign_source) {
    const double m = std::fabs(magnitude);
    return sign_source > 0.0 ? m : -m;
}

// sqrt(x^2 + y^2) without overflow or destructive underflow: p sqrt(1 + (q/p)^2) with p the
// larger and q the smaller magnitude; 0 when both are 0.
inline double hypotenuse(double x, double y) {
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    if (ax > ay) {
        const double r = ay / ax;
        return ax * std::sqrt(1.0 + r * r);
    }
    if (ay == 0.0) return 0.0;
    const double r = ax / ay;
    return ay * std::sqrt(1.0 + r * r);
}

inline bool negligible(double x, double anorm) { return anorm + std::fabs(x) == anorm; }

// |x| is at most half an ulp of anorm (half the distance to the next larger double). Below half
// an ulp this is the test above; at exactly half an ulp anorm + |x| is a tie, which rounds to
// anorm only when the last bit of anorm is even. For an infinite or not-a-number anorm or x it
// never holds.
inline bool within_half_ulp(double x, double anorm) {
    const double half_ulp = 0.5 * (std::nextafter(anorm, std::numeric_limits<double>::infinity()) - anorm);
    return std::fabs(x) <= half_ulp;
}

// Applies the plane rotation (c, s) to columns p and q of the first `rows` rows of m:
// (m[.][p], m[.][q]) <- (m[.][p] c + m[.][q] s, m[.][q] c - m[.][p] s).
inline void rotate_columns(OneBasedMatrix& m, int rows, int p, int q, double c, double s) {
    for (int r = 1; r <= rows; ++r) {
        double* row = m[r];
        const double y = row[p];
        const double z = row[q];
        row[p] = y * c + z * s;
        row[q] = z * c - y * s;
    }
}

std::vector<Diagnostic> singular_lines(Severity severity, const char* who, double delta) {
    return {Diagnostic{severity, DiagnosticCode::nearly_singular, std::string("Inverse nearly singular matrix: ") + who},
            Diagnostic{severity, DiagnosticCode::nearly_singular, "delta: " + fmt_g(delta)}};
}

void report_singular(const char* who, double delta, ProgressSink& progress) {
    for (const Diagnostic& line : singular_lines(Severity::warning, who, delta)) progress.report(line);
}

}  // namespace

void svdcmp(OneBasedMatrix& a, OneBasedVector& w, OneBasedMatrix& v, int m, int n, ProgressSink& progress) {
    if (n < 1) return;
    // e[i]: superdiagonal element above w[i]; e[1] stays 0. On the stack for the small
    // matrices of the covariance model, which are decomposed once per subject and evaluation.
    constexpr int small = 32;
    double stack_superdiagonal[small + 1] = {};
    std::vector<double> heap_superdiagonal;
    double* e = stack_superdiagonal;
    if (n > small) {
        heap_superdiagonal.assign(static_cast<std::size_t>(n) + 1, 0.0);
        e = heap_superdiagonal.data();
    }
    double g = 0.0;
    double scale = 0.0;
    double anorm = 0.0;

    // ---- 1. Householder reduction to bidiagonal form
    for (int i = 1; i <= n; ++i) {
        const int l = i + 1;
        e[i] = scale * g;
        g = 0.0;
        scale = 0.0;
        if (i <= m) {
            // Reflection from the left on column i, rows i..m.
            for (int k = i; k <= m; ++k) scale += std::fabs(a[k][i]);
            if (scale != 0.0) {
                double s = 0.0;
                for (int k = i; k <= m; ++k) {
                    a[k][i] /= scale;
                    s += a[k][i] * a[k][i];
                }
                const double f = a[i][i];
                g = -with_sign(std::sqrt(s), f);
                const double h = f * g - s;
                a[i][i] = f - g;
                for (int j = l; j <= n; ++j) {
                    double sum = 0.0;
                    for (int k = i; k <= m; ++k) sum += a[k][i] * a[k][j];
                    const double factor = sum / h;
                    for (int k = i; k <= m; ++k) a[k][j] += factor * a[k][i];
                }
                for (int k = i; k <= m; ++k) a[k][i] *= scale;
            }
        }
        w[i] = scale * g;

        g = 0.0;
        scale = 0.0;
        if (i <= m && i != n) {
            // Reflection from the right on row i, columns i+1..n; e[k] holds its vector / h.
            double* row = a[i];
            for (int k = l; k <= n; ++k) scale += std::fabs(row[k]);
            if (scale != 0.0) {
                double s = 0.0;
                for (int k = l; k <= n; ++k) {
                    row[k] /= scale;
                    s += row[k] * row[k];
                }
                const double f = row[l];
                g = -with_sign(std::sqrt(s), f);
                const double h = f * g - s;
                row[l] = f - g;
                for (int k = l; k <= n; ++k) e[k] = row[k] / h;
                for (int j = l; j <= m; ++j) {
                    double* other = a[j];
                    double sum = 0.0;
                    for (int k = l; k <= n; ++k) sum += other[k] * row[k];
                    for (int k = l; k <= n; ++k) other[k] += sum * e[k];
                }
                for (int k = l; k <= n; ++k) row[k] *= scale;
            }
        }
        const double size = std::fabs(w[i]) + std::fabs(e[i]);
        if (size > anorm) anorm = size;
    }

    // ---- 2a. Accumulation of the right-hand reflections into V
    {
        int l = n + 1;
        for (int i = n; i >= 1; --i) {
            if (i < n) {
                if (g != 0.0) {
                    // Two divisions, not one by the product, to avoid a possible underflow.
                    for (int j = l; j <= n; ++j) v[j][i] = (a[i][j] / a[i][l]) / g;
                    for (int j = l; j <= n; ++j) {
                        double sum = 0.0;
                        for (int k = l; k <= n; ++k) sum += a[i][k] * v[k][j];
                        for (int k = l; k <= n; ++k) v[k][j] += sum * v[k][i];
                    }
                }
                for (int j = l; j <= n; ++j) {
                    v[i][j] = 0.0;
                    v[j][i] = 0.0;
                }
            }
            v[i][i] = 1.0;
            g = e[i];
            l = i;
        }
    }

    // ---- 2b. Accumulation of the left-hand reflections into a (which becomes U)
    for (int i = (m < n ? m : n); i >= 1; --i) {
        const int l = i + 1;
        g = w[i];
        for (int j = l; j <= n; ++j) a[i][j] = 0.0;
        if (g != 0.0) {
            g = 1.0 / g;
            for (int j = l; j <= n; ++j) {
                double sum = 0.0;
                for (int k = l; k <= m; ++k) sum += a[k][i] * a[k][j];
                const double factor = (sum / a[i][i]) * g;
                for (int k = i; k <= m; ++k) a[k][j] += factor * a[k][i];
            }
            for (int j = i; j <= m; ++j) a[j][i] *= g;
        } else {
            for (int j = i; j <= m; ++j) a[j][i] = 0.0;
        }
        a[i][i] += 1.0;
    }

    // ---- 3. Diagonalisation of the bidiagonal form
    for (int k = n; k >= 1; --k) {
        for (int sweep = 1; sweep <= max_sweeps; ++sweep) {
            // Find the top l of the unreduced block ending at k. e[1] is zero by construction,
            // so l = 1 always ends the search; it is taken as a split explicitly so that a
            // value that is not a number (which no test can call negligible) cannot carry the
            // search below the first row.
            int l = k;
            bool cancel = true;
            for (; l >= 1; --l) {
                if (l == 1 || negligible(e[l], anorm)) {
                    cancel = false;
                    break;
                }
                if (negligible(w[l - 1], anorm)) break;
            }
            if (cancel) {
                // w[l-1] is negligible: chase e[l] down the row with rotations of columns
                // l-1 and i of U.
                const int nm = l - 1;
                double c = 0.0;
                double s = 1.0;
                for (int i = l; i <= k; ++i) {
                    const double f = s * e[i];
                    e[i] = c * e[i];
                    if (negligible(f, anorm)) break;
                    g = w[i];
                    double h = hypotenuse(f, g);
                    w[i] = h;
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    rotate_columns(a, m, nm, i, c, s);
                }
            }
            double z = w[k];
            if (l == k) {
                // Converged; a negative value is made positive by negating column k of V.
                if (z < 0.0) {
                    w[k] = -z;
                    for (int j = 1; j <= n; ++j) v[j][k] = -v[j][k];
                }
                break;
            }
            // The sweep limit is reported only for a value that has not converged. A value whose
            // superdiagonal element e[k] is stuck at exactly half an ulp of anorm beside an odd
            // anorm has: the split test fails only through the tie rounding of anorm + |e[k]|.
            // The sweeps leave such an element where it is (it happens for covariance matrices
            // sigma^2 I + low rank and their inverses, with a repeated singular value), and the
            // factors are accurate to rounding. The sweeps themselves keep the plain test, and
            // the 30th sweep is still made, so every result is what it was without this check
            // (calling such an element negligible in every sweep would split some values that do
            // converge one sweep earlier, and move the last digits of the likelihood estimates).
            if (sweep == max_sweeps && !within_half_ulp(e[k], anorm))
                report_warning(progress, DiagnosticCode::svd_not_converged, "Warning: reached 30 iterations in svdcmp");

            // Shift from the trailing 2 x 2 block of the bidiagonal form.
            double x = w[l];
            const int nm = k - 1;
            double y = w[nm];
            g = e[nm];
            double h = e[k];
            double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = hypotenuse(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + with_sign(g, f))) - h)) / x;

            // One implicit QR sweep over rows l..k, a rotation from the right then one from
            // the left for each pair (j, j+1).
            double c = 1.0;
            double s = 1.0;
            for (int j = l; j <= nm; ++j) {
                const int i = j + 1;
                g = e[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = hypotenuse(f, h);
                e[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                rotate_columns(v, n, j, i, c, s);
                z = hypotenuse(f, h);
                w[j] = z;
                if (z != 0.0) {
                    z = 1.0 / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                rotate_columns(a, m, j, i, c, s);
            }
            e[l] = 0.0;
            e[k] = f;
            w[k] = x;
            if (sweep == max_sweeps && w[k] < 0.0) {
                // The value did not converge; typically e[k] is stuck at rounding level beside a
                // pair of equal singular values of opposite sign (a symmetric matrix with a
                // repeated eigenvalue) and the factors are accurate all the same. Its sign is
                // settled as for a converged value, so that U diag(w) V' still reproduces a
                // with w >= 0 and square roots of w are defined.
                w[k] = -w[k];
                for (int j = 1; j <= n; ++j) v[j][k] = -v[j][k];
            }
        }
    }
}

// The operations of svdcmp for m = n = 1, in its order: the left reflection of the single
// column (scaled by |a|, so that w = -a), no right reflection (V = 1), the accumulation of the
// reflection into U (U = 1 + (2a)(1 / -a), which may miss -1 by rounding), and the sign rule
// of a converged value.
void svdcmp_single(double a, double& u, double& w, double& v) {
    double scale = 0.0;
    scale += std::fabs(a);
    double g = 0.0;
    double column = a;
    if (scale != 0.0) {
        double s = 0.0;
        column /= scale;
        s += column * column;
        const double f = column;
        g = -with_sign(std::sqrt(s), f);
        column = f - g;
        column *= scale;
    }
    w = scale * g;
    v = 1.0;
    g = w;
    if (g != 0.0) {
        g = 1.0 / g;
        column *= g;
    } else {
        column = 0.0;
    }
    column += 1.0;
    u = column;
    const double z = w;
    if (z < 0.0) {
        w = -z;
        v = -v;
    }
}

OrvenError nearly_singular_error(const char* who, double delta) { return OrvenError(singular_lines(Severity::error, who, delta)); }

int count_unitary_failures(const OneBasedMatrix& u, const OneBasedMatrix& v, int n, const char* who,
                           ProgressSink* report, bool stop_at_first, double* first_delta) {
    int failures = 0;
    for (int i = 1; i <= n; ++i) {
        const double* ui = u[i];
        for (int j = 1; j <= n; ++j) {
            // P[i][j] = sum_k U[i][k] V[j][k], in increasing k as the product U V' forms it.
            const double* vj = v[j];
            double p = 0.0;
            for (int k = 1; k <= n; ++k) p += ui[k] * vj[k];
            const double delta = (i == j) ? 1.0 - p : p;
            if (delta > unitary_tolerance || delta < -unitary_tolerance || std::isnan(delta)) {
                if (failures == 0 && first_delta != nullptr) *first_delta = delta;
                ++failures;
                if (report != nullptr) report_singular(who, delta, *report);
                if (stop_at_first) return failures;
            }
        }
    }
    return failures;
}

MatrixFunctionWork alloc_matrix_function_work(int max_n) {
    MatrixFunctionWork work;
    work.u = alloc_matrix(max_n, max_n);
    work.d = alloc_matrix(max_n, max_n);
    work.ud = alloc_matrix(max_n, max_n);
    work.w = alloc_vector(max_n);
    return work;
}

void invMat(const OneBasedMatrix& A, OneBasedMatrix& Ainv, int n, int exit_on_failure, ProgressSink& progress) {
    if (n == 1) {
        if (A[1][1] == 0.0) raise_error("Singular Covariance Matric: invMat");
        Ainv[1][1] = 1.0 / A[1][1];
        return;
    }
    MatrixFunctionWork work = alloc_matrix_function_work(n);
    invMat(A, Ainv, n, exit_on_failure, work, progress);
}

void invMat(const OneBasedMatrix& A, OneBasedMatrix& Ainv, int n, int exit_on_failure, MatrixFunctionWork& work,
            ProgressSink& progress) {
    if (n == 1) {
        if (A[1][1] == 0.0) raise_error("Singular Covariance Matric: invMat");
        Ainv[1][1] = 1.0 / A[1][1];
        return;
    }
    OneBasedMatrix& u = work.u;
    copy_matrix(A, u, n, n);
    OneBasedVector& w = work.w;
    svdcmp(u, w, Ainv, n, n, progress);  // V is kept in Ainv until the product overwrites it

    OneBasedMatrix& d = work.d;  // D = diag(1 / w); no threshold
    fill_matrix(d, 0.0, n, n);
    for (int i = 1; i <= n; ++i) d[i][i] = 1.0 / w[i];

    // For a symmetric matrix U V' = I exactly when it is positive definite.
    if (exit_on_failure) {
        double delta = 0.0;
        if (count_unitary_failures(u, Ainv, n, "invMat", nullptr, true, &delta) > 0)
            throw nearly_singular_error("invMat", delta);
    } else {
        count_unitary_failures(u, Ainv, n, "invMat", &progress, false);
    }
    // A zero singular value passes that test for a positive semidefinite matrix yet leaves an
    // infinite entry in D: the matrix is singular, and is reported as such.
    for (int i = 1; i <= n; ++i) {
        if (w[i] == 0.0) {
            if (exit_on_failure) throw nearly_singular_error("invMat", w[i]);
            report_singular("invMat", w[i], progress);
        }
    }

    // Ainv = (U D) V'
    OneBasedMatrix& ud = work.ud;
    mat_mul(u, d, ud, n, n, n);
    OneBasedMatrix& vmat = d;  // D is spent; it takes a copy of V so Ainv can be written
    copy_matrix(Ainv, vmat, n, n);
    mat_mul_transposed(ud, vmat, Ainv, n, n, n);
}

void sqrtMat(const OneBasedMatrix& A, OneBasedMatrix& R, int n, ProgressSink& progress) {
    MatrixFunctionWork work = alloc_matrix_function_work(n);
    sqrtMat(A, R, n, work, progress);
}

void sqrtMat(const OneBasedMatrix& A, OneBasedMatrix& R, int n, MatrixFunctionWork& work, ProgressSink& progress) {
    OneBasedMatrix& u = work.u;
    copy_matrix(A, u, n, n);
    OneBasedVector& w = work.w;
    svdcmp(u, w, R, n, n, progress);

    OneBasedMatrix& d = work.d;
    fill_matrix(d, 0.0, n, n);
    for (int i = 1; i <= n; ++i) d[i][i] = std::sqrt(w[i]);

    OneBasedMatrix& ud = work.ud;
    mat_mul(u, d, ud, n, n, n);
    OneBasedMatrix& vmat = d;
    copy_matrix(R, vmat, n, n);
    mat_mul_transposed(ud, vmat, R, n, n, n);
}
