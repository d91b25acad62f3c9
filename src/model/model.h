// The fitted model as a value: each chosen term's factors {predictor, linear or hinge, knot}, the
// coefficients and standard errors, the covariance estimates and what the fit met on the way,
// independent of the run that made it; and prediction from it on any data set of the same
// layout. Reads nothing and writes nothing (the model file is model_file.h's).
#pragma once

#include <string>
#include <vector>

#include "backward/backward.h"
#include "covariance/covariance_params.h"
#include "covariance/estimation.h"
#include "data/dataset.h"
#include "forward/basis_term.h"
#include "forward/forward_step.h"
#include "model/fit.h"
#include "support/fit_options.h"
#include "support/progress.h"

// One factor of a term: x_v (linear) or (x_v - knot)+ (hinge).
struct ModelFactor {
    int predictor = 0;   // 1..p, p the time
    bool hinge = false;
    double knot = 0.0;   // 0 for a linear factor
};

// A product of factors; no factors is the constant term.
struct ModelTerm {
    std::vector<ModelFactor> factors;
};

// One outer iteration as the model keeps it.
struct ModelIteration {
    int iteration = 0;
    CovarianceParams covariance_used;       // the parameters the model was grown and fitted under
    int grown_count = 0;                    // terms grown by the forward step
    ForwardStop forward_stop = ForwardStop::max_terms_reached;
    std::vector<int> term_numbers;          // the chosen terms' numbers in the grown basis, model order
    std::vector<ModelTerm> terms;           // the chosen terms, model order (first: the constant)
    std::vector<double> coefficients;       // one per chosen term
    std::vector<double> standard_errors;    // one per chosen term
    std::vector<BackwardModel> path;        // every model met in the backward step: size, RSS, GCV
    double best_rss = 0.0;
    double best_gcv = 0.0;
    CovarianceParams likelihood_estimates;  // maximum likelihood
    double minus_two_log_likelihood = 0.0;
    MomentEstimates moment_estimates;
};

// What the model was fitted to.
struct ModelData {
    std::string data_file;        // as given
    int column_count = 0;         // identifier, predictors (time last), response
    int total_obs = 0;            // N
    int subject_count = 0;
    int predictor_count = 0;      // p, time included
    double time_min = 0.0;
    double time_max = 0.0;
    ReturningIdentifiers returning;
};

// ---- Resampling by subject (computed by model/resampling.h)

// One size of the full fit's last backward path under K-fold cross-validation by subject.
struct CvSize {
    int size = 0;
    double error = 0.0;           // mean squared error of the population predictions over every held-out row
    double standard_error = 0.0;  // of the K folds' own mean squared errors: their sd / sqrt(K)
    double gcv = 0.0;             // the full fit's GCV at this size
};

struct CrossValidation {
    int folds = 0;                  // K; 0: no cross-validation (the size by GCV)
    CvRule rule = CvRule::min;
    std::vector<CvSize> table;      // ascending size, the sizes of the full fit's last path
    int chosen_size = 0;            // the size the rule took
    std::vector<int> fold_of_subject;  // 1..S (entry 0 unused): the fold that held subject i out
};

// One bootstrap replicate's final model and covariance estimates.
struct BootstrapReplicate {
    std::vector<ModelTerm> terms;         // model order (first: the constant)
    std::vector<double> coefficients;
    CovarianceParams likelihood_estimates;
};

struct Bootstrap {
    int replicates = 0;                      // B asked for; 0: no bootstrap
    std::vector<BootstrapReplicate> fitted;  // the replicates that could be fitted, in replicate order
    std::vector<int> fitted_numbers;         // beside fitted: each one's replicate number (1..B)
    int failed = 0;                          // replicates whose fit raised an error
    std::string first_failure;               // the error of the first failed replicate
};

// A predictor's importance from the full fit's last backward path.
struct PredictorImportance {
    int predictor = 0;     // 1..p, p the time
    int subsets = 0;       // path models that hold a term with the predictor
    double gcv = 0.0;      // GCV increases summed over the deletions of its terms, 100 for the largest
    double rss = 0.0;      // RSS increases likewise
    double inclusion = -1.0;  // share of bootstrap replicates whose model holds it; -1 without a bootstrap
};

struct Resampling {
    unsigned long long seed = 0;
    CrossValidation cv;
    Bootstrap bootstrap;
    std::vector<PredictorImportance> importance;  // predictors 1..p in order; empty if not computed

    bool any() const { return cv.folds > 0 || bootstrap.replicates > 0; }
};

struct Model {
    ModelData data;
    FitOptions options;           // the answers; covariance as in force (all off when every subject is single)
    std::vector<ModelIteration> iterations;
    Resampling resampling;        // cross-validation, bootstrap and importance, when computed

    // The model that predictions use: the last iteration's.
    const ModelIteration& final_iteration() const { return iterations.back(); }
};

// The model of a finished fit. data (in: the data set fitted), data_file (in: its name, for the
// record only), options (in: the answers; the worker threads are not kept), result (in: what
// fit() returned for data and options). The covariance terms kept are those in force
// (result.covariance).
Model model_from_fit(const DataSet& data, const std::string& data_file, const FitOptions& options,
                     const FitResult& result);

// A term record of the forward step as the model keeps it, and back (the BasisTerm the grown
// basis held, with knot 0 for a linear factor): term (in).
ModelTerm model_term_from_basis(const BasisTerm& term);
BasisTerm basis_term_from_model(const ModelTerm& term);

// Predictions by global row of data (rows 1..N, entry 0 unused) and by subject (1..S, entry 0
// unused).
struct Prediction {
    std::vector<double> population;         // N + 1: X beta
    std::vector<double> subject;            // N + 1: X beta + Z_i b_i; empty unless subject-level was asked
    std::vector<double> random_intercepts;  // S + 1: b_i's const1 part (u_i); empty likewise
    std::vector<double> sqrt_time_effects;  // S + 1: const2's (v1_i)
    std::vector<double> time_effects;       // S + 1: const3's (v2_i)
};

// model (in), data (in: read and grouped, with the model's number of predictors, else an error
// naming both counts). population: the final iteration's X beta for every row, each term the
// product of its factors as the forward step evaluates it, summed over the terms in model order.
// subject_level: also each subject's predicted random effects, the best linear unbiased
// predictor b_i = D Z_i' Sigma_i^-1 (y_i - X_i beta) from the subject's rows that hold a
// response (the data's response column; a NaN there is a missing response, a row to forecast)
// under the final likelihood estimates and the covariance terms in force
// (best_linear_effects: a subject of one observation, or of observations at one time, is
// shrunk toward the population like any other; a subject with no response gets b_i = 0), and
// subject = X beta + u_i + sqrt(t) v1_i + t v2_i for every row, each effect added only when its
// term is on. The decomposed residuals of the fit (moment_estimates) differ only for subjects
// whose first and last times are equal, which they give their first residual as intercept.
// With the sqrt(time) term on, a negative time raises the fit's error. A prediction that is not
// finite (values or times too large for the model) is never returned: an error names its
// subject and time. warnings (optional, out): svdcmp's warnings; dropped when null.
Prediction predict(const Model& model, const DataSet& data, bool subject_level, ProgressSink* warnings = nullptr);
