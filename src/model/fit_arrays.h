// The fit's long-lived arrays, held through every outer iteration, and their layout: the
// orderings (or the bins), the per-subject response copies and residuals, the subjects' whitening
// and inverse covariance, the shared times, what each iteration keeps and the basis columns,
// besides the data set itself. The set-up makes them; the memory estimate sums their layout.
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
    SubjectVectors response;      // whitened in place each iteration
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
    subject_vectors,      // raw response, response, error residuals and residuals: 4 (N + 1)
    subject_offsets,      // their subject offsets: ints
    subject_predictions,  // the random intercept and slope predictions, 4 (S + 1)
    shared_times,         // S + 1 ints
    iteration_results,    // what each outer iteration keeps: residuals, errors, predictions (bytes)
    term_columns,         // the basis columns, at most term capacity + 1 of N + 1
    count
};
using FitArraysLayout = BufferLayout<FitBuffer>;

// The layout for data (in: read and grouped), max_terms, knot_bins (> 0: the bins instead of
// the orderings), whitening_from (whitening_structured_from) and the outer iterations the fit
// runs (every one keeps its results).
FitArraysLayout fit_arrays_layout(const DataSet& data, int max_terms, int knot_bins, int whitening_from,
                                  int outer_iterations);

// The set-up: makes the arrays for data and options (the whitening's form by
// whitening_structured_from), with the first forward step's work space (left empty when it
// cannot be had: the forward step asks for it again and raises there), the orderings' sorts or
// the bins, and the raw response per subject, as one list of tasks on setup_workers threads.
// all_rows: the observations of the whole fit (every part's; -1: data's own), which bound the
// term capacity; a fit in parts builds the bins of the whole data with the other parts.
FitArrays make_fit_arrays(const DataSet& data, const FitOptions& options, int setup_workers, long long all_rows = -1);
