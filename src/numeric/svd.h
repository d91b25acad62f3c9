// The singular value decomposition (Golub-Reinsch) and the two matrix functions built on it:
// the inverse of a symmetric positive definite matrix, guarded by the U V' = I test, and the
// symmetric square root. Owns no state; writes only its warnings, to the progress sink it is given.
#pragma once

#include "numeric/arrays.h"
#include "support/errors.h"
#include "support/progress.h"

// a = U diag(w) V'. a (in: m x n, out: U), w (out: n singular values, unsorted), v (out: n x n, V
// itself, not its transpose). m >= n. Writes "Warning: reached 30 iterations in svdcmp" to
// progress when a value has not converged after 30 sweeps, and goes on; a value whose
// superdiagonal element is then at most half an ulp of anorm counts as converged and is not
// reported (its 30 sweeps are made all the same).
void svdcmp(OneBasedMatrix& a, OneBasedVector& w, OneBasedMatrix& v, int m, int n, ProgressSink& progress);

// svdcmp of the 1 x 1 matrix (a), bit for bit for every finite a, without work storage: u (out:
// U[1][1]), w (out: the singular value |a|), v (out: V[1][1], -1 for a > 0). For the many
// one-observation subjects. (For an infinite or NaN a the sign of a NaN result is the compiler's
// choice and may differ from svdcmp's, so such values go through svdcmp.)
void svdcmp_single(double a, double& u, double& w, double& v);

// Ainv (out: n x n) = A^-1 for A (in: n x n, unchanged). A failing U V' entry is reported as
// "Inverse nearly singular matrix: invMat" / "delta: d": with exit_on_failure nonzero the first
// failure raises an OrvenError of those two lines, otherwise every failure is written to
// progress and the inverse is formed anyway. A singular value that is exactly 0 (a singular
// positive semidefinite matrix, which passes the U V' test) is reported the same way with
// "delta: 0" and treated the same way, rather than inverted to infinity. n = 1: an exact 0
// raises "Singular Covariance Matric: invMat" whatever the mode, anything else is simply inverted.
void invMat(const OneBasedMatrix& A, OneBasedMatrix& Ainv, int n, int exit_on_failure, ProgressSink& progress);

// R (out: n x n) = U diag(sqrt(w)) V' for A (in: n x n, unchanged); no test.
void sqrtMat(const OneBasedMatrix& A, OneBasedMatrix& R, int n, ProgressSink& progress);

// The work storage of invMat and sqrtMat for matrices up to max_n x max_n, so that a loop over
// subjects allocates it once; the forms taking it compute exactly what the plain forms compute.
struct MatrixFunctionWork {
    OneBasedMatrix u;   // the copy of A that svdcmp turns into U
    OneBasedMatrix d;   // the diagonal factor, then a copy of V
    OneBasedMatrix ud;  // U times the diagonal factor
    OneBasedVector w;   // the singular values
};
MatrixFunctionWork alloc_matrix_function_work(int max_n);
void invMat(const OneBasedMatrix& A, OneBasedMatrix& Ainv, int n, int exit_on_failure, MatrixFunctionWork& work,
            ProgressSink& progress);
void sqrtMat(const OneBasedMatrix& A, OneBasedMatrix& R, int n, MatrixFunctionWork& work, ProgressSink& progress);

// The positive-definiteness test of a decomposition: P = U V', delta = 1 - P[i][i] on the
// diagonal, P[i][j] off it, failing when |delta| > 1e-7 or delta is not a number. Returns the
// number of failing entries; with a report sink each failure writes
// "Inverse nearly singular matrix: <who>" and "delta: d" there, stop_at_first ends the scan, and
// first_delta (optional, out) receives the first failing delta.
int count_unitary_failures(const OneBasedMatrix& u, const OneBasedMatrix& v, int n, const char* who,
                           ProgressSink* report, bool stop_at_first, double* first_delta = nullptr);

// The error of one failing entry of that test: "Inverse nearly singular matrix: <who>" and
// "delta: d", for callers that run the test fused with their own use of the factors.
OrvenError nearly_singular_error(const char* who, double delta);
