// The backward step: the generalised-least-squares fit of the grown model, deletion of one term
// at a time by least RSS increase, the choice of the model with the best GCV, its coefficients
// and standard errors, and the unwhitened residuals. Writes only progress lines; the reports
// are written by the caller from the result.
#pragma once

#include <functional>
#include <vector>

#include "data/dataset.h"
#include "forward/basis_term.h"
#include "numeric/arrays.h"
#include "support/collective.h"
#include "support/method_settings.h"
#include "support/progress.h"

// rss / (1 - (1 + c (m - 1)) / n)^2 for a model of m terms fitted to n observations, c the cost
// per term (5); +infinity when the effective number of parameters 1 + c (m - 1) reaches n, so
// that such a model never beats one with a finite score.
double gcv_score(double rss, int m, int n, double cost_per_term);

// A (in/out: m x m inverse Gram matrix, leading block), d (in/out: m products with the whitened
// response), scratch (m entries). Deletes the deletable position (after the intercept and the
// forced terms) whose removal increases the RSS least; returns its position, increase (out).
// Equal increases keep the lowest position; forced_count (in) forced terms follow the intercept.
// With no deletable position (m < nf + 2) nothing changes, increase is 0 and 0 is returned.
int delete_one_term(OneBasedMatrix& A, OneBasedVector& d, OneBasedVector& scratch, int m, int forced_count,
                    double& increase);

// gram (out: M x M) = X'X for the columns X_1..X_M (in: columns[1..M], entries 1..N): every
// entry the sum over t = 1..N in order of X_c[t] X_r[t], exactly as the plain double loop, the
// same for any worker_threads (from 20000 observations on, shared among that many workers).
void gram_matrix(const std::vector<OneBasedVector>& columns, OneBasedMatrix& gram, int M, int N, int worker_threads);

// One model met on the way down: its size, RSS (whitened scale) and GCV.
struct BackwardModel {
    int size = 0;
    double rss = 0.0;
    double gcv = 0.0;
};

// A model met on the way down as a fit of its own: its terms' numbers in the grown basis (model
// order) and their coefficients (beta = A d at that size).
struct PathModel {
    std::vector<int> terms;
    std::vector<double> coefficients;
};

// What the caller may ask of the backward step beyond the GCV choice.
struct BackwardChoice {
    // Given the whole path (grown model first, then each deletion's), the size of the model to
    // choose; a size not on the path, or an empty function, leaves the choice to GCV.
    std::function<int(const std::vector<BackwardModel>& path)> size;
    bool keep_path_models = false;  // fill BackwardResult::path_models
};

// The chosen model as backward_step computed it, at full precision.
struct BackwardResult {
    double initial_rss = 0.0;           // RSS of the grown model (whitened scale)
    double best_rss = 0.0;              // RSS of the chosen model from the accumulated increases
    double best_gcv = 0.0;
    double residual_sum_of_squares = 0.0;  // e: the whitened residuals' sum of squares, recomputed
    int best_size = 0;                  // M_best
    int deletions = 0;                  // progress lines written
    std::vector<BackwardModel> path;    // the grown model, then the model after each deletion
    std::vector<int> removed_terms;     // 1..deletions: the term number each deletion removed (entry 0 is 0)
    std::vector<PathModel> path_models; // beside path, when BackwardChoice::keep_path_models
    // The smallest path model's one deletable term and the RSS and GCV of the model without it
    // (the deletions stop before it, so it is no path model); term 0 when there is none.
    int last_deletable_term = 0;
    double without_last_rss = 0.0;
    double without_last_gcv = 0.0;
    OneBasedIntVector best_terms;       // 1..M_best term numbers, in model order
    OneBasedVector coefficients;        // 1..M_best
    OneBasedVector standard_errors;     // 1..M_best
};

// terms (in: records 1..term_count; basis columns lent as work space), error_residuals
// (scratch), whitening (in), subject_residuals (in: responses; out: residuals of the chosen
// model in the response scale), forced_count (in: forced terms after the intercept, never
// deleted), constants (in: the GCV cost per term), current_rss (out). Writes one progress line
// per deletion. model_chosen (optional) is called once the chosen model's terms and
// coefficients are known, before its residuals are checked against the accumulated RSS ("RSS is
// not consistent", an error) and turned back to the response scale; the returned result adds
// the residual sum of squares and the standard errors. On large data the term columns, the
// Gram matrix's rows and the residuals are shared among worker_threads threads (each worker
// one more N-vector of scratch); every sum keeps its order, so the result does not depend on
// the count. choice (optional): another rule for the chosen size (the progress lines and the
// path are the same; the chosen model's inverse Gram matrix comes from replaying the same
// deletions) and the path models kept. parts: in a fit of several parts (data holding the
// part's subjects) the cross-products, the Gram matrix and the sums of squares are each part's
// sums added over the parts, and the GCV and the standard errors count every part's
// observations; the residuals are the part's own.
BackwardResult backward_step(TermTables& terms, SubjectVectors& error_residuals, const DataSet& data,
                             const SubjectMatrices& whitening, SubjectVectors& subject_residuals, int term_count,
                             int forced_count, const MethodConstants& constants, double& current_rss,
                             ProgressSink& progress,
                             const std::function<void(const BackwardResult&)>& model_chosen = {},
                             int worker_threads = 1, const BackwardChoice* choice = nullptr,
                             Collective& parts = single_part());
