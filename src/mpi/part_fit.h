// The fit of one part of a distributed fit: every part runs the same fit on its own subjects and
// comes back with the same global model (terms, knots, coefficients, covariance estimates, the
// backward path) and its own subjects' per-subject arrays (residuals, random-effect predictions,
// within-subject errors, the response). The observer is called on every part at the same points,
// with the part's own residuals.
#pragma once

#include "model/fit.h"
#include "model/fit_options.h"
#include "model/resampling.h"
#include "mpi/part_data.h"
#include "support/collective.h"
#include "support/progress.h"

// part (in), options (in: knot_bins > 0), parts (the part's Collective), progress (out: the
// fit's lines), observer (optional).
ResampledFit fit_part(const PartData& part, const FitOptions& options, Collective& parts, ProgressSink& progress,
                      FitObserver* observer);
