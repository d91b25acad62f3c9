// The fit's long-lived arrays, held through the outer iterations, and their layout: the
// orderings (or the bins), the per-subject response, the residuals and the effects'
// predictions, the subjects' whitening and inverse covariance, the shared times, what each
// iteration keeps and the basis columns, besides the data set itself. The set-up makes the
// arrays every iteration shares; the memory estimate sums their layout as held in each phase.
#pragma once

#include <cstddef>
#include <vector>

#include "data/dataset.h"
#include "data/knot_bins.h"
#include "data/orderings.h"
#include "forward/forward_step.h"
#include "model/fit_options.h"
#include "numeric/arrays.h"
#include "support/buffer_layout.h"

struct FitArrays {
    PredictorOrderings orderings;
    std::vector<PredictorBins> knot_bins;  // with binned knots: 1..p, lent to every forward step
    // The first forward step's work space, made beside the rest (the forward step's layout).
    ForwardWorkspace forward_work;
    SubjectVectors raw_response;  // the response per subject, as read
    // Each iteration's own arrays, held once: the response is made for the forward step and
    // whitened in place; after the step (its work space released) its storage takes the
    // residuals, and the errors and the predictions are made; the iteration's result takes all
    // four at its end, so that the next forward step runs beside that result alone.
    SubjectVectors response;
    SubjectVectors error_residuals;
    OneBasedVector random_intercept_predictions;
    OneBasedMatrix random_slope_predictions;
    SubjectVectors subject_residuals;
    SubjectMatrices whitening;
    SubjectMatrices inverse_covariance;
    std::vector<int> shared_times;  // find_shared_times: the same for every iteration
};

// The size from which the whitening and the inverse covariance hold a subject in structured form
// for the option's structured_min_obs: none with binned knots (knot_bins > 0), whose search reads
// every subject's dense blocks.
inline int whitening_structured_from(int knot_bins, int structured_min_obs) {
    return knot_bins > 0 ? 0 : structured_min_obs;
}

// The buffers of the long-lived arrays, each declared once here, and of the data set.
enum class FitBuffer {
    data_columns,         // the data set's p + 1 columns of N + 1
    data_rows,            // its row table, row map, observation counts and identifiers (bytes)
    orderings,            // order and run ends (p + 1)(N + 1) each, and the run counts: ints
    knot_bins,            // with binned knots: per predictor N codes and at most `bins` bins (bytes)
    subject_matrices,     // the whitening and the inverse covariance, dense (n_i + 1)^2 each
    subject_tables,       // their per-subject records (bytes)
    structured_forms,     // the structured subjects' forms, at most max_low_rank n_i numbers each
    subject_vectors,      // raw response and response (forward step), or raw response, residuals
                          // and errors (pruning): 2 or 3 (N + 1)
    subject_offsets,      // their subject offsets: ints
    subject_predictions,  // pruning: the random intercept and slope predictions, 4 (S + 1)
    shared_times,         // S + 1 ints
    iteration_results,    // what the earlier outer iterations keep: residuals, errors, predictions (bytes)
    term_columns,         // the basis columns, at most term capacity + 1 of N + 1
    count
};
using FitArraysLayout = BufferLayout<FitBuffer>;

// The phases of an outer iteration that hold a work space beside the long-lived arrays: the
// forward step, and the pruning (the backward step and the covariance's estimations).
enum class FitArraysPhase { forward_step, pruning };

// The layout as held in `phase` of the last outer iteration (the fullest: every earlier one
// keeps its results) for data (in: read and grouped), max_terms, knot_bins (> 0: the bins
// instead of the orderings), whitening_from (whitening_structured_from) and the outer iterations
// the fit runs.
FitArraysLayout fit_arrays_layout(const DataSet& data, int max_terms, int knot_bins, int whitening_from,
                                  int outer_iterations, FitArraysPhase phase = FitArraysPhase::forward_step);

// The set-up: makes the arrays every iteration shares for data and options (the whitening's
// form by whitening_structured_from), with the first forward step's work space (left empty when
// it cannot be had: the forward step asks for it again and raises there), the orderings' sorts
// or the bins, and the raw response per subject, as one list of tasks on setup_workers threads.
// The iteration's own arrays are left empty (make_response, make_pruning_arrays).
// all_rows: the observations of the whole fit (every part's; -1: data's own), which bound the
// term capacity; a fit in parts builds the bins of the whole data with the other parts.
FitArrays make_fit_arrays(const DataSet& data, const FitOptions& options, int setup_workers, long long all_rows = -1);

// An iteration's arrays for subjects: the response, before its forward step; then, after it, the
// pruning's: the residuals in the response's storage (filled with the raw response, which the
// backward step takes in), the errors and the predictions.
void make_response(FitArrays& fa, const SubjectIndex& subjects);
void make_pruning_arrays(FitArrays& fa, const SubjectIndex& subjects);
