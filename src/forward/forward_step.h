// The forward step: grows the basis from the intercept by the forced linear terms and then by
// search passes over parents, eligible predictors and knots, adding the best candidate's term
// or pair of terms until the best adds nothing or max_terms is reached. Console report only.
#pragma once

#include "data/dataset.h"
#include "data/orderings.h"
#include "forward/basis_term.h"
#include "numeric/arrays.h"

// The scratch the driver lends the forward step for its whole run (sizes fixed at start-up).
struct ForwardWorkspace {
    SubjectVectors parent_values;       // b
    SubjectVectors predictor_values;    // x
    SubjectVectors product_values;      // b x
    SubjectVectors working_residual;    // r', turned into z = W r' by the knot search preparation
    SubjectVectors whitened_candidate;  // W c; also the knot search's run_u
    SubjectVectors run_w;
    SubjectVectors upper_u;
    SubjectVectors upper_w;             // (with the driver's error_residuals: eight vectors in all)
    OneBasedMatrix back_basis;          // max_terms + 4 rows by N: row l = W q_l
    OneBasedVector coefficients;        // max_terms + 2 projection coefficients
    int reserved_terms = 0;
};

// Allocates the work space for the run settings' subjects, max_terms and N.
ForwardWorkspace alloc_forward_workspace(int max_terms, int N);

// Ends the program with one clear line when the forced terms cannot be honoured: a predictor
// number outside 1..p, more than max_terms - 1 forced terms, or forced terms with
// max_interactions below 1.
void validate_forced_terms(const OneBasedIntVector& forced_terms, int predictor_count, int max_terms,
                           int max_interactions);

// response (in: whitened intercept-only residual; out: final whitened residual), whitening and
// inverse_covariance (in), orderings (in), work and error_residuals (scratch), current_rss
// (in/out), terms (in: entry 1; out: entries 1..L). max_terms, max_interactions and the forced
// terms come from the run settings. Returns L, the number of terms.
int forward_step(const DataSet& data, SubjectVectors& response, const SubjectMatrices& whitening,
                 const SubjectMatrices& inverse_covariance, const PredictorOrderings& orderings, ForwardWorkspace& work,
                 SubjectVectors& error_residuals, double& current_rss, TermTables& terms);
