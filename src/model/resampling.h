// Resampling by subject: K-fold cross-validation of the model size (every fold runs the whole
// procedure on the other folds' subjects and its last backward path predicts the held-out
// subjects), the subject bootstrap of the whole procedure with its percentile intervals, and the
// predictors' importance from the last backward path. Folds and replicates run side by side on
// the workers, each on one thread; their draws come from the seed alone, so every result is the
// same for any worker count. Calls fit() and reads nothing else.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "model/fit.h"
#include "model/model.h"
#include "support/fit_options.h"
#include "support/progress.h"

// A uniform whole number 0..n-1 (n >= 1) from a 64-bit generator: the first draw x below the
// largest multiple of n that fits in 2^64, taken mod n (no bias).
class SubjectDraws {
public:
    // The stream of seed for one purpose (1 the folds, 2 the bootstrap): std::mt19937_64 seeded
    // by std::seed_seq{low 32 bits of seed, high 32 bits, purpose} (both fixed by the C++ standard).
    SubjectDraws(unsigned long long seed, unsigned purpose);
    long long below(long long n);

private:
    std::mt19937_64 engine_;
};
// fold_of_subject[i] (i = 1..S, entry 0 unused) for K folds: the subjects 1..S are shuffled by
// Fisher-Yates from the end (for j = S down to 2, position j swaps with 1 + below(j) of the folds'
// stream) and the subject at position j goes to fold ((j - 1) mod K) + 1, so the folds hold
// floor(S/K) or ceil(S/K) whole subjects. Raises an error unless 2 <= K <= S.
std::vector<int> assign_folds(int subject_count, int folds, unsigned long long seed);

// draws[b - 1] for replicates b = 1..B: S subjects drawn with replacement, 1 + below(S) each from
// the bootstrap's stream, replicate after replicate, each replicate's subjects then put in
// ascending order.
std::vector<std::vector<int>> bootstrap_draws(int subject_count, int replicates, unsigned long long seed);

// The data set of the given subjects (1..S of data, in the order given; one given twice becomes
// two subjects), their rows as they are (already in time order), every value the same double.
DataSet subjects_data_set(const DataSet& data, const std::vector<int>& subjects);

// The sample quantile of type 7 (R's default): with x sorted ascending (n >= 1 values) and
// h = (n - 1) probability, x[floor h] + (h - floor h) (x[floor h + 1] - x[floor h]) (0-based).
double sample_quantile(std::vector<double> values, double probability);

// The importance of predictors 1..p from an iteration's backward path: subsets, the RSS and GCV
// increases of the deletions that removed a term holding the predictor (and of the removal of
// the smallest model's last deletable term, which the path stops before), summed (a non-finite
// increase, as from an infinite GCV, is left out) and scaled so the largest sum is 100 (all 0
// when no sum is positive; a negative sum stays negative). bootstrap (optional) adds each
// predictor's inclusion share among the fitted replicates.
std::vector<PredictorImportance> variable_importance(const IterationResult& last, int predictor_count,
                                                     const Bootstrap* bootstrap = nullptr);

struct ResampledFit {
    FitResult fit;
    Resampling resampling;
};

// The fit with the resampling options: options.cv_folds K >= 2 runs K folds, then the full fit
// whose last iteration takes from its own last backward path the size by options.cv_rule
// (min: the least CV error, the smaller size on a tie; one_se: the smallest size whose CV error
// is at most the least one plus its standard error); a fold's path that lacks a size uses its
// nearest size. options.bootstrap B >= 1 fits B replicates (by GCV, as the first iteration
// chooses) beside the folds; a replicate that raises an error is counted; more than half failing
// raises. With neither option the fit is fit()'s, and the importance is still computed. Progress:
// one line for the folds and one for the bootstrap before the full fit's own lines, and one
// naming the chosen size after them. observer goes to the full fit only.
ResampledFit fit_resampled(const DataSet& data, const FitOptions& options, ProgressSink& progress,
                           FitObserver* observer = nullptr);

// model_from_fit with the resampling kept.
Model model_from_resampled_fit(const DataSet& data, const std::string& data_file, const FitOptions& options,
                               const ResampledFit& result);

// Percentile intervals of the population prediction at every row of data (1..N, entry 0 unused):
// the sample quantiles (1 - level)/2 and (1 + level)/2 of the fitted replicates' X beta. Raises
// an error when the model holds no replicate or level is not inside (0, 1).
struct PredictionInterval {
    std::vector<double> lower;
    std::vector<double> upper;
};
PredictionInterval bootstrap_interval(const Model& model, const DataSet& data, double level);

// The population predictions of one replicate at every row of data (1..N).
std::vector<double> replicate_prediction(const BootstrapReplicate& replicate, const DataSet& data);

// Percentile intervals of the variance components in force (sigma2 first, then const1, const2,
// const3 when on) over the fitted replicates' likelihood estimates, beside the full fit's.
struct VarianceInterval {
    std::string name;    // "sigma2", "const1", "const2", "const3"
    double estimate = 0.0;
    double lower = 0.0;
    double upper = 0.0;
};
std::vector<VarianceInterval> variance_intervals(const Model& model, double level);
