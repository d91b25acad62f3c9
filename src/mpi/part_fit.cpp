/*
 * Hands one part's data to the resampled fit, with the Collective set in copied options.
 */
#include "mpi/part_fit.h"

ResampledFit fit_part(const PartData& part, const FitOptions& options, Collective& parts, ProgressSink& progress,
                      FitObserver* observer) {
    FitOptions in_parts = options;
    in_parts.parts = &parts;
    return fit_resampled(part.data, in_parts, progress, observer);
}
