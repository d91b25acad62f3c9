#include "mpi/part_fit.h"

#include <vector>

namespace {

// STAND-IN until the core's distributed fit (FitOptions::parts) is on main: every part fits all
// the data (PartData::whole) and keeps its own subjects' share of the per-subject arrays. With
// the distributed fit, fit_part becomes options.parts = &parts and fit_resampled(part.data, ...).

// Subjects first..first + count - 1 of values, as vectors of the part's subjects.
SubjectVectors share_of(const SubjectVectors& values, int first, const SubjectIndex& part) {
    SubjectVectors out(part.subject_count, part.obs_count);
    for (int i = 1; i <= part.subject_count; ++i)
        for (int j = 1; j <= part.obs_count[i]; ++j) out[i][j] = values[first + i - 1][j];
    return out;
}

class PartObserver : public FitObserver {
public:
    PartObserver(FitObserver& client, int first, const SubjectIndex& part) : client_(client), first_(first), part_(part) {}
    void forward_step_completed(int iteration, const std::vector<BasisTerm>& terms, int term_count) override {
        client_.forward_step_completed(iteration, terms, term_count);
    }
    void model_chosen(int iteration, const BackwardResult& result) override { client_.model_chosen(iteration, result); }
    void backward_step_completed(int iteration, const std::vector<BasisTerm>& terms, const BackwardResult& result,
                                 const SubjectVectors& residuals) override {
        client_.backward_step_completed(iteration, terms, result, share_of(residuals, first_, part_));
    }

private:
    FitObserver& client_;
    int first_;
    const SubjectIndex& part_;
};

}  // namespace

ResampledFit fit_part(const PartData& part, const FitOptions& options, Collective& /*parts*/, ProgressSink& progress,
                      FitObserver* observer) {
    const int first = part.subjects_before + 1;
    const SubjectIndex& mine = part.data.subjects;
    PartObserver adapter(*observer, first, mine);
    ResampledFit fitted = fit_resampled(*part.whole, options, progress, observer != nullptr ? &adapter : nullptr);
    FitResult& result = fitted.fit;
    result.response = share_of(result.response, first, mine);
    const int S = mine.subject_count;
    for (IterationResult& step : result.iterations) {
        step.residuals = share_of(step.residuals, first, mine);
        step.error_residuals = share_of(step.error_residuals, first, mine);
        OneBasedVector intercepts(S);
        OneBasedMatrix slopes(2, S);
        for (int i = 1; i <= S; ++i) {
            intercepts[i] = step.random_intercept_predictions[first + i - 1];
            slopes[1][i] = step.random_slope_predictions[1][first + i - 1];
            slopes[2][i] = step.random_slope_predictions[2][first + i - 1];
        }
        step.random_intercept_predictions = std::move(intercepts);
        step.random_slope_predictions = std::move(slopes);
    }
    return fitted;
}
