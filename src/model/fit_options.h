// The options of one fit: plain values set by the client (the console dialogue, the command
// line, an R call) and passed to every routine that needs them. Nothing here is global.
#pragma once

#include "forward/forward_options.h"
#include "support/method_settings.h"

// Subjects of at least this many observations hold their covariance in structured form
// (sigma2 I plus a rank-q term, q <= 3: O(n_i) storage and work) instead of dense n_i x n_i
// matrices decomposed by SVD. A dense subject costs two SVDs of about 10 n_i^3 operations per
// covariance and n_i operations per observation in every product and knot walk, the structured
// one q^2 per observation; from about 32 observations on the dense work dominates a fit, and
// below it studies of a few to a few dozen visits keep the dense path and its numbers to the bit.
constexpr int default_structured_min_obs = 32;

// How cross-validation picks the size from the full fit's last backward path: the least CV error
// (min), or the smallest size whose CV error is within one standard error of that least (one_se).
enum class CvRule { min, one_se };

// The forward step's options (max_terms, max_interactions, forced predictors, worker threads,
// search memory, the method's constants), the covariance terms and the resampling.
struct FitOptions : ForwardOptions {
    CovarianceTermFlags covariance;       // ignored (all off) when every subject has one observation
    // Resampling by subject (model/resampling.h); the defaults leave the fit as it is.
    int cv_folds = 0;                     // 0: the final model's size by GCV; K >= 2: by K-fold CV
    CvRule cv_rule = CvRule::min;
    int bootstrap = 0;                    // B subject-bootstrap replicates of the whole procedure
    unsigned long long seed = 1;          // the folds' and the replicates' draws
    // Folds and replicates fitted side by side (each on one thread, each with a whole fit's
    // memory); 0: worker_threads. The numbers do not depend on it.
    int resampling_workers = 0;
    // Subjects of this many observations or more use the structured covariance (at least 1;
    // lowering it changes the numbers only by rounding).
    int structured_min_obs = default_structured_min_obs;
};
