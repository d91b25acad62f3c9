// The covariance model and the whitening built on it: every subject's Sigma_i from the current
// parameters, its inverse and its inverse square root W_i, the whitened response, the
// normalised whitened constant column (term 1) and the intercept-only residual.
#pragma once

#include <vector>

#include "covariance/covariance_params.h"
#include "data/dataset.h"
#include "numeric/arrays.h"
#include "support/collective.h"
#include "support/progress.h"

// target (out: one n_i x n_i matrix per subject) = Sigma_i from the time column (in: global
// rows 1..N), the subjects, params and the switched-on terms.
void build_covariance(const double* time_column, const SubjectIndex& subjects, SubjectMatrices& target,
                      const CovarianceParams& params, const CovarianceTermFlags& flags);

// The diagonal entry of Sigma_i at time t, sigma2 + t (const2 + const3 t) + const1, formed as
// build_subject_covariance forms it.
inline double covariance_diagonal(double t, const CovarianceParams& params, const CovarianceTermFlags& flags) {
    double value = params.sigma2;
    if (flags.use_const2 || flags.use_const3) {
        double slope = 0.0;
        if (flags.use_const2) slope = params.const2;
        if (flags.use_const3) slope = slope + params.const3 * t;
        value = value + t * slope;
    }
    if (flags.use_const1) value = value + params.const1;
    return value;
}

// sigma (out: n x n) = the Sigma of one subject whose observations are at the global rows
// rows[1..n] of time_column, as build_covariance forms it.
void build_subject_covariance(const double* time_column, const int* rows, int n, OneBasedMatrix& sigma,
                              const CovarianceParams& params, const CovarianceTermFlags& flags);

// whitening (out: W_i = Sigma_i^(-1/2)), inverse_covariance (out: Sigma_i^-1), for every subject:
// a subject held in structured form in whitening (both sets allocated with the same
// structured_from) gets both in closed form (structured_whitening), the others by SVD.
// A subject of two or more observations whose Sigma_i is not positive definite raises invMat's
// error; a one-observation subject whose variance is not a positive finite number raises a
// line naming the subject. svdcmp's warnings go to progress. On large data the subjects are
// shared among worker_threads threads; the warnings and the error are those of the plain loop,
// in subject order. shared_times (optional): find_shared_times of the data's times, when the
// caller has it (it depends on the times alone); found here otherwise.
void prepare_whitening(const DataSet& data, const CovarianceTermFlags& flags, SubjectMatrices& whitening,
                       SubjectMatrices& inverse_covariance, const CovarianceParams& params, ProgressSink& progress,
                       int worker_threads = 1, const std::vector<int>* shared_times = nullptr);

// response (in: raw responses per subject; out: whitened residual of the intercept-only fit),
// whitening (in), current_rss (out), N (in). Returns the basis column of term 1, the whitened
// constant W 1 scaled to unit length over the global rows 1..N. Writes "initial RSS <rss>" to
// progress. On large data the products W 1 and W y are formed by blocks of subjects on
// worker_threads threads (the same numbers); the sums run in row order on the calling thread.
// In a fit of several parts (each holding whole subjects) the column's length, the projection
// and the RSS are over every part: each part's sums added over the parts.
OneBasedVector whiten_and_center(SubjectVectors& response, const SubjectMatrices& whitening,
                                 const SubjectIndex& subjects, double& current_rss, int N, ProgressSink& progress,
                                 int worker_threads = 1, Collective& parts = single_part());

// response (in/out) loses its projection on column (in: unit length, global rows 1..N);
// returns the residual sum of squares (both sums over every part).
double remove_constant_column(const OneBasedVector& column, const SubjectIndex& subjects, SubjectVectors& response,
                              Collective& parts = single_part());

// Raises one line naming the first row whose time is negative, when the sqrt(time) term
// (use_const2) is switched on: its covariance needs sqrt(t_j t_k). rows_before (in): the rows of
// the parts before this one, for a part of a distributed fit, so that the row named is global.
void check_times_for_sqrt_term(const DataSet& data, const CovarianceTermFlags& flags, int rows_before = 0);

// source (out: entries 1..S, resized) = for every subject the first subject with as many
// observations at exactly the same times (compared with ==);
// source[i] = i for the first of each kind. Subjects of one source share one Sigma_i, and so one
// decomposition, inverse and square root.
void find_shared_times(const double* time_column, const SubjectIndex& subjects, std::vector<int>& source);
