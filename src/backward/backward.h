// The backward step: the generalised-least-squares fit of the grown model, deletion of one term
// at a time by least RSS increase, the choice of the model with the best GCV, its report in
// the output file, the residual file, the TeX model and the unwhitened residuals.
#pragma once

#include <string>

#include "data/dataset.h"
#include "forward/basis_term.h"
#include "numeric/arrays.h"

// rss / (1 - (1 + 5 (m - 1)) / n)^2 for a model of m terms fitted to n observations; +infinity
// when the effective number of parameters 1 + 5 (m - 1) reaches n, so that such a model never
// beats one with a finite score.
double gcv_score(double rss, int m, int n);

// A (in/out: m x m inverse Gram matrix, leading block), d (in/out: m products with the whitened
// response), scratch (m entries). Deletes the deletable position (after the intercept and the
// forced terms) whose removal increases the RSS least; returns its position, increase (out).
// Equal increases keep the lowest position; the forced-term count comes from the run settings.
// With no deletable position (m < nf + 2) nothing changes, increase is 0 and 0 is returned.
int delete_one_term(OneBasedMatrix& A, OneBasedVector& d, OneBasedVector& scratch, int m, double& increase);

// The chosen model as backward_step computed it, at full precision.
struct BackwardResult {
    double initial_rss = 0.0;           // RSS of the grown model (whitened scale)
    double best_rss = 0.0;              // RSS of the chosen model from the accumulated increases
    double best_gcv = 0.0;
    double residual_sum_of_squares = 0.0;  // e: the whitened residuals' sum of squares, recomputed
    int best_size = 0;                  // M_best
    int deletions = 0;                  // progress lines written
    OneBasedIntVector best_terms;       // 1..M_best term numbers, in model order
    OneBasedVector coefficients;        // 1..M_best
    OneBasedVector standard_errors;     // 1..M_best
};

// terms (in: records 1..term_count; basis columns lent as work space), error_residuals
// (scratch), whitening (in), subject_residuals (in: responses; out: residuals of the chosen
// model in the response scale), current_rss (out). Appends the report and the TeX model to the
// output file and writes the residual file.
void backward_step(TermTables& terms, SubjectVectors& error_residuals, const DataSet& data,
                   const SubjectMatrices& whitening, SubjectVectors& subject_residuals, int term_count,
                   const std::string& output_name, double& current_rss, int N);

// backward_step, returning the chosen model as well.
BackwardResult backward_step_result(TermTables& terms, SubjectVectors& error_residuals, const DataSet& data,
                                    const SubjectMatrices& whitening, SubjectVectors& subject_residuals,
                                    int term_count, const std::string& output_name, double& current_rss, int N);
