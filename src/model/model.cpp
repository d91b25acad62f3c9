/*
 * Turns a finished fit into a self-contained Model value and computes predictions from such a
 * value. model_from_fit copies the data's description, the options and the iterations, translating
 * the basis terms chosen in each iteration into plain factor lists; predict translates the last
 * iteration's lists back and evaluates them with the forward step's own routine. The population
 * part is finished and checked for the whole data set first, because a subject's random effects
 * are computed from the residuals it leaves. Rows, subjects and chosen terms count from 1 on the
 * fit's side, while the model's own lists of terms count from 0.
 */
#include "model/model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "covariance/whitening.h"
#include "forward/basis.h"
#include "support/errors.h"
#include "support/format.h"

namespace {

// The time range over the global rows (0, 0 for no rows).
void time_range(const DataSet& data, double& low, double& high) {
    // The first row sets both ends, so the zeros survive only when there are no rows. Times 3, 1,
    // 5 take low through 3, 1, 1 and high through 3, 3, 5.
    low = high = 0.0;
    const double* time = data.time_column();
    for (int g = 1; g <= data.total_obs; ++g) {
        if (g == 1 || time[g] < low) low = time[g];
        if (g == 1 || time[g] > high) high = time[g];
    }
}

// best_terms, coefficients and standard_errors are indexed by the position j in the chosen model,
// grown_terms by the term's number in the grown basis. With best_terms[2] = 4, the second turn
// copies grown_terms[4] beside coefficients[2]. Pushing to the four lists in the same turn keeps
// them parallel, which predict and the file writer rely on.
ModelIteration iteration_from_result(const IterationResult& step) {
    ModelIteration kept;
    kept.iteration = step.iteration;
    kept.covariance_used = step.covariance_used;
    kept.grown_count = step.grown_count;
    kept.forward_stop = step.forward_stop;
    const BackwardResult& backward = step.backward;
    for (int j = 1; j <= backward.best_size; ++j) {
        const int number = backward.best_terms[j];
        kept.term_numbers.push_back(number);
        kept.terms.push_back(model_term_from_basis(step.grown_terms[static_cast<std::size_t>(number)]));
        kept.coefficients.push_back(backward.coefficients[j]);
        kept.standard_errors.push_back(backward.standard_errors[j]);
    }
    kept.path = backward.path;
    kept.best_rss = backward.best_rss;
    kept.best_gcv = backward.best_gcv;
    kept.likelihood_estimates = step.likelihood_estimates;
    kept.minus_two_log_likelihood = step.minus_two_log_likelihood;
    kept.moment_estimates = step.moment_estimates;
    return kept;
}

// A prediction that is not finite is never given as a result: the subject and time of the row.
[[noreturn]] void refuse_not_finite(const DataSet& data, int g, const char* which, const char* why) {
    // The row table gives the subject's position 1..S; the message needs the identifier that the
    // user's data hold at that position.
    const RowPosition at = data.row_table[static_cast<std::size_t>(g)];
    raise_error(std::string("the ") + which + " prediction for subject " +
                fmt_int(data.subject_ids[static_cast<std::size_t>(at.subject)]) + " at time " + fmt_g(data.time_column()[g]) +
                " is not finite (" + why + "); nothing is predicted");
}

}  // namespace

ModelTerm model_term_from_basis(const BasisTerm& term) {
    ModelTerm kept;
    for (const TermFactor& factor : term_factors(term)) {
        const bool hinge = factor.kind == FactorKind::truncated;
        // A linear factor gets knot 0 whatever the basis record holds; the model file's reader
        // refuses a linear factor with another knot.
        kept.factors.push_back(ModelFactor{factor.variable, hinge, hinge ? factor.knot : 0.0});
    }
    return kept;
}

std::vector<TermFactor> model_term_factors(const ModelTerm& term) {
    std::vector<TermFactor> factors;
    for (const ModelFactor& factor : term.factors)
        factors.push_back(TermFactor{factor.predictor, factor.hinge ? FactorKind::truncated : FactorKind::linear,
                                     factor.hinge ? factor.knot : 0.0});
    return factors;
}

BasisTerm basis_term_from_model(const ModelTerm& term) { return make_basis_term(model_term_factors(term)); }

Model model_from_fit(const DataSet& data, const std::string& data_file, const FitOptions& options,
                     const FitResult& result) {
    Model model;
    model.data.data_file = data_file;
    model.data.column_count = data.predictor_count + 2;
    model.data.total_obs = data.total_obs;
    model.data.subject_count = data.subjects.subject_count;
    model.data.predictor_count = data.predictor_count;
    time_range(data, model.data.time_min, model.data.time_max);
    model.data.returning = data.returning;
    model.options = options;
    // The terms in force replace the ones asked for: predict takes its flags from here, and the
    // file reader refuses a term switched on when every subject has one observation.
    model.options.covariance = result.covariance;
    model.options.worker_threads = 1;
    for (const IterationResult& step : result.iterations) model.iterations.push_back(iteration_from_result(step));
    return model;
}

Prediction predict(const Model& model, const DataSet& data, bool subject_level, ProgressSink* warnings) {
    if (data.predictor_count != model.data.predictor_count)
        raise_error("the data have " + fmt_int(data.predictor_count) + " predictors (" +
                    fmt_int(data.predictor_count + 2) + " columns); the model was fitted to " +
                    fmt_int(model.data.predictor_count) + " (" + fmt_int(model.data.predictor_count + 2) +
                    " columns)");
    // final_iteration() calls back() on the list, which is undefined for an empty one.
    if (model.iterations.empty()) raise_error("the model holds no iteration");
    const ModelIteration& last = model.final_iteration();
    const SubjectIndex& subjects = data.subjects;
    const int N = data.total_obs;
    const int S = subjects.subject_count;

    // X beta: each term evaluated on every row as the forward step does it, then the terms
    // summed in model order.
    Prediction prediction;
    prediction.population.assign(static_cast<std::size_t>(N) + 1, 0.0);
    SubjectVectors values = alloc_subject_vectors(S, subjects.obs_count);
    for (std::size_t k = 0; k < last.terms.size(); ++k) {
        // Equal predictor counts do not yet prove the term's own numbers, and these pick the
        // columns that are read, so they are checked before the term is evaluated.
        for (const ModelFactor& factor : last.terms[k].factors)
            if (factor.predictor < 1 || factor.predictor > data.predictor_count)
                raise_error("the model's term " + fmt_int(static_cast<long long>(k) + 1) + " uses predictor " +
                            fmt_int(factor.predictor) + " of " + fmt_int(data.predictor_count));
        evaluate_term(basis_term_from_model(last.terms[k]), data.columns, values);
        const double beta = last.coefficients[k];
        // values is one buffer reused from term to term, so its products are added before the next
        // evaluation. Term values 1 and 6 with coefficients 2 and 0.5 sum to 2 + 3 = 5.
        for (int g = 1; g <= N; ++g) prediction.population[static_cast<std::size_t>(g)] += values.global(g) * beta;
    }
    for (int g = 1; g <= N; ++g)
        if (!std::isfinite(prediction.population[static_cast<std::size_t>(g)]))
            refuse_not_finite(data, g, "population", "its predictor values are too large for the model's terms");
    if (!subject_level) return prediction;

    const CovarianceTermFlags& flags = model.options.covariance;
    // Runs ahead of the loop that takes sqrt(t); a call for population predictions has already
    // returned.
    check_times_for_sqrt_term(data, flags);
    const CovarianceParams& params = last.likelihood_estimates;
    const double* time = data.time_column();
    const double* response = data.response_column();
    DiscardSink discard;
    ProgressSink& progress = warnings != nullptr ? *warnings : discard;

    prediction.subject.assign(static_cast<std::size_t>(N) + 1, 0.0);
    prediction.random_intercepts.assign(static_cast<std::size_t>(S) + 1, 0.0);
    prediction.sqrt_time_effects.assign(static_cast<std::size_t>(S) + 1, 0.0);
    prediction.time_effects.assign(static_cast<std::size_t>(S) + 1, 0.0);
    // Subjects with as many responses as the fit's structured ones take the structured form
    // (O(n_i)); the dense matrices are sized for the others.
    const int structured_from = std::max(2, model.options.structured_min_obs);
    // At least one response stays on the dense path, even with structured_min_obs = 1, where
    // structured_from is 2 and dense_max 1. With max_obs 50 and the default 32 the matrices are 31
    // x 31; with max_obs 10 they are 10 x 10.
    const int dense_max = std::max(1, std::min(data.max_obs, structured_from - 1));
    EffectScratch scratch = alloc_effect_scratch(dense_max);
    // The structured path uses the same scratch for up to max_obs observations, more than the
    // dense_max it was allocated for, so h gets the longer length.
    scratch.h = alloc_vector(data.max_obs);
    OneBasedMatrix sigma = alloc_matrix(dense_max, dense_max);
    OneBasedMatrix factor = alloc_matrix(dense_max, dense_max);
    // The rows of a subject that hold a response (a missing response is a NaN), and their times
    // and residuals y - X beta, entry 0 unused.
    OneBasedIntVector known = alloc_int_vector(data.max_obs);
    OneBasedVector known_time = alloc_vector(data.max_obs);
    OneBasedVector known_residual = alloc_vector(data.max_obs);
    for (int i = 1; i <= S; ++i) {
        const int n = subjects.obs_count[i];
        const int* rows = subjects.row_map[i];
        int k = 0;
        for (int j = 1; j <= n; ++j) {
            const int g = rows[j];
            if (std::isnan(response[g])) continue;
            ++k;
            known[k] = g;
            known_time[k] = time[g];
            known_residual[k] = response[g] - prediction.population[static_cast<std::size_t>(g)];
        }
        // b_i = D Z_i' Sigma_i^-1 (y_i - X_i beta) over the rows with a response; none: b_i = 0,
        // the population prediction.
        SubjectEffects effects;
        // The path follows the number of responses k, not of rows n: under the default, 40 rows
        // with 8 responses missing give k = 32 and the structured form, 9 missing give 31 and the
        // dense one.
        if (k >= structured_from) {
            effects = structured_best_linear_effects(known_time.data(), known_residual.data(), k, params, flags, scratch);
        } else if (k > 0) {
            // The covariance is built from the global rows in known, the effects from the packed
            // times and residuals; entry k means the same observation in all three.
            build_subject_covariance(time, known.data(), k, sigma, params, flags);
            effects = best_linear_effects(known_time.data(), known_residual.data(), k, sigma, factor, nullptr, params,
                                          flags, scratch, progress);
        }
        const auto at = static_cast<std::size_t>(i);
        prediction.random_intercepts[at] = effects.intercept;
        prediction.sqrt_time_effects[at] = effects.sqrt_time;
        prediction.time_effects[at] = effects.time;
        // Goes over all n rows again, so a row without a response is forecast from the effects its
        // subject's other rows gave.
        for (int j = 1; j <= n; ++j) {
            const auto g = static_cast<std::size_t>(rows[j]);
            const double t = time[rows[j]];
            double value = prediction.population[g];
            // Population 10, intercept 1.5, t = 4, sqrt-time effect 0.5 and time effect -0.25 give
            // 10 + 1.5 + 1 - 1 = 11.5. The test of use_const2 also keeps sqrt(t) from making a NaN
            // of a negative time when that term is off.
            if (flags.use_const1) value = value + effects.intercept;
            if (flags.use_const2) value = value + std::sqrt(t) * effects.sqrt_time;
            if (flags.use_const3) value = value + t * effects.time;
            if (!std::isfinite(value))
                refuse_not_finite(data, rows[j], "subject-level",
                                  "its times or responses are too large for the model's covariance estimates");
            prediction.subject[g] = value;
        }
    }
    return prediction;
}
