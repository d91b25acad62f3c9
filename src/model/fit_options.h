// The options of one fit: plain values set by the client (the console dialogue, the command
// line, an R call) and passed to every routine that needs them. Nothing here is global.
#pragma once

#include "forward/forward_options.h"
#include "support/method_settings.h"

// The forward step's options (max_terms, max_interactions, forced predictors, worker threads,
// search memory, the method's constants) and the covariance terms.
struct FitOptions : ForwardOptions {
    CovarianceTermFlags covariance;       // ignored (all off) when every subject has one observation
};
