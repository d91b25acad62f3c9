// The options of one fit: plain values set by the client (the console dialogue, the command
// line, an R call) and passed to every routine that needs them. Nothing here is global.
#pragma once

#include <vector>

// The switched-on terms of the within-subject covariance beyond sigma2 I: const1 (random
// intercept), const2 (random coefficient of sqrt(time)), const3 (random coefficient of time).
struct CovarianceTermFlags {
    int use_const1 = 0;
    int use_const2 = 0;
    int use_const3 = 0;
};

// The method's fixed constants; the defaults are the method's own.
struct MethodConstants {
    // A linear candidate counts when its gain is at least this share of the RSS ...
    double linear_gain_share = 0.005;
    // ... and the squared length of its part outside the basis exceeds this share, per factor of
    // the term, of its whitened squared length (it is not nearly collinear with the basis).
    double collinearity_share = 0.015;
    // A hinge counts when the candidate's total gain exceeds its linear gain by this share of the RSS.
    double hinge_gain_share = 0.01;
    // GCV charges 1 + cost (m - 1) effective parameters for a model of m terms.
    double gcv_cost_per_term = 5.0;
    // Outer iterations when some subject has several observations (otherwise one).
    int outer_iterations = 2;
};

// 512 MiB: what every candidate keeps at N = 10^5 with 10 predictors and 41 terms (the sums of
// 24 bytes per distinct value of its predictor and a fit of 8 bytes per observation).
constexpr double default_search_memory_bytes = 512.0 * 1024.0 * 1024.0;
// search_memory_bytes below 0: the forward step chooses (search_memory_limit).
constexpr double automatic_search_memory = -1.0;

// Subjects of at least this many observations hold their covariance in structured form
// (sigma2 I plus a rank-q term, q <= 3: O(n_i) storage and work) instead of dense n_i x n_i
// matrices decomposed by SVD. A dense subject costs two SVDs of about 10 n_i^3 operations per
// covariance and n_i operations per observation in every product and knot walk, the structured
// one q^2: a whole fit of 6,400 observations in subjects of 16 takes 2.5 times the structured
// time by the dense path, of 32 six times, of 64 twenty-five times, while at 8 the two are even.
// From 32 on the dense work dominates a fit; below it, studies of a few to a few dozen visits
// keep the dense path and its numbers to the bit.
constexpr int default_structured_min_obs = 32;

// How cross-validation picks the size from the full fit's last backward path: the least CV error
// (min), or the smallest size whose CV error is within one standard error of that least (one_se).
enum class CvRule { min, one_se };

struct FitOptions {
    int max_terms = 21;                   // the constant term included
    int max_interactions = 2;             // factors in one term
    std::vector<int> forced_predictors;   // forced into the model as linear terms, in order
    CovarianceTermFlags covariance;       // ignored (all off) when every subject has one observation
    int worker_threads = 1;               // threads of the search passes and the likelihood
    // Bytes the forward step may keep from pass to pass so that each candidate's knot walk reads
    // only the basis columns added since its last walk (0: every walk reads every column;
    // below 0: chosen from the data's size). The numbers are the same either way; only the
    // time changes.
    double search_memory_bytes = automatic_search_memory;
    MethodConstants constants;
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
