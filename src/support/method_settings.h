// The method's settings that every layer reads: the switched-on covariance terms and the
// method's fixed constants. Plain values set by the client and passed to every routine that
// needs them; nothing here is global. The fit's whole option record is model/fit_options.h's.
#pragma once

// The switched-on terms of the within-subject covariance beyond sigma2 I: const1 (random
// intercept), const2 (random coefficient of sqrt(time)), const3 (random coefficient of time).
// Each is 0 (off) or 1 (on).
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
