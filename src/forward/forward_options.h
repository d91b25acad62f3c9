// The options of growing the basis: how many terms and factors, the forced predictors, the
// threads and the search memory of the forward step, and the method's constants. The fit's
// option record (model/fit_options.h) extends this one, so a fit's options are passed to the
// forward step as they are.
#pragma once

#include <vector>

#include "support/collective.h"
#include "support/method_settings.h"

// 512 MiB: what every candidate keeps at N = 10^5 with 10 predictors and 41 terms (the sums of
// 24 bytes per distinct value of its predictor and a fit of 8 bytes per observation).
constexpr double default_search_memory_bytes = 512.0 * 1024.0 * 1024.0;
// search_memory_bytes below 0: the forward step chooses (search_memory_limit).
constexpr double automatic_search_memory = -1.0;

struct ForwardOptions {
    int max_terms = 21;                   // the constant term included
    int max_interactions = 2;             // factors in one term
    std::vector<int> forced_predictors;   // forced into the model as linear terms, in order
    int worker_threads = 1;               // threads of the search passes and the likelihood
    // Bytes the forward step may keep from pass to pass so that each candidate's knot walk reads
    // only the basis columns added since its last walk (0: every walk reads every column;
    // below 0: chosen from the data's size). The numbers are the same either way; only the
    // time changes.
    double search_memory_bytes = automatic_search_memory;
    // 0: the knot search tries every distinct value of a predictor. B >= 2: it tries at most
    // B - 1 cut values per predictor, chosen once from the data by quantiles (every distinct
    // value when there are fewer than B), from per-bin sums gathered in one pass over the
    // observations in storage order.
    int knot_bins = 0;
    MethodConstants constants;
    // The parts of a distributed fit, each holding whole subjects (nullptr: an ordinary fit, one
    // part). Every sum over observations or subjects is formed over the part's own and added
    // over the parts, so that every part grows the same basis. Needs knot_bins > 0.
    Collective* parts = nullptr;
};

// The parts of options' fit: single_part() for an ordinary one.
inline Collective& parts_of(const ForwardOptions& options) {
    return options.parts != nullptr ? *options.parts : single_part();
}
