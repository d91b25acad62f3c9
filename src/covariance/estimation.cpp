#include "covariance/estimation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "covariance/structured_covariance.h"
#include "covariance/whitening.h"
#include "support/collective.h"
#include "data/subject_blocks.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/workers.h"
#include "numeric/minimiser.h"
#include "numeric/svd.h"

namespace {

const double infeasible = std::numeric_limits<double>::infinity();

// params = the squares of x: sigma2 first, then each switched-on const in order; the others 0.
void params_from_point(const OneBasedVector& x, CovarianceParams& params, const CovarianceTermFlags& flags) {
    int next = 1;
    params.sigma2 = x[next] * x[next];
    ++next;
    double* consts[3] = {&params.const1, &params.const2, &params.const3};
    const bool use[3] = {flags.use_const1 != 0, flags.use_const2 != 0, flags.use_const3 != 0};
    for (int k = 0; k < 3; ++k) {
        if (use[k]) {
            *consts[k] = x[next] * x[next];
            ++next;
        } else {
            *consts[k] = 0.0;
        }
    }
}

// inverse (out: n x n) = U diag(1/w) V'.
void inverse_from_decomposition(const OneBasedMatrix& u, const OneBasedVector& w, const OneBasedMatrix& v,
                                OneBasedMatrix& scaled, OneBasedMatrix& inverse, int n) {
    for (int j = 1; j <= n; ++j)
        for (int k = 1; k <= n; ++k) scaled[j][k] = u[j][k] * (1.0 / w[k]);
    mat_mul_transposed(scaled, v, inverse, n, n, n);
}

constexpr double unitary_tolerance = 1e-7;

// Below this many observations an evaluation runs on the calling thread alone: starting the
// workers would cost about as much as they save.
constexpr int shared_evaluation_min_obs = 2000;
// The subjects a worker claims at a time.
constexpr int subjects_per_claim = 64;
// Below this many observations the moment estimates' subject effects are formed on the calling
// thread alone; above it the subjects are shared among the workers in blocks of this many.
constexpr int shared_moments_min_obs = 20000;
constexpr int subjects_per_moments_block = 128;

enum class SubjectOutcome : unsigned char { proper, infeasible, nearly_singular };

// What one subject contributes, or why it cannot: quadratic = r_i' Sigma_i^-1 r_i for a proper
// subject (its log singular values are kept by global row in LikelihoodWork), delta = the
// failing entry of the U V' test for a nearly singular one, nothing for an infeasible one (a
// singular value with no logarithm).
struct SubjectResult {
    double quadratic = 0.0;
    double delta = 0.0;
    // A shared evaluation's subject of one observation: the logarithm of its (source's) singular
    // value, so that the sums read it here rather than through the subject's row.
    double single_log = 0.0;
    SubjectOutcome outcome = SubjectOutcome::proper;
};

// The work vectors of one subject (max_obs each), one set per worker thread, and the warning
// text that the subjects of a worker wrote, kept until the calling thread writes it in subject
// order.
struct SubjectScratch {
    OneBasedVector w;           // the singular values of one Sigma_i
    OneBasedVector reciprocal;  // 1 / w[k]
    OneBasedVector scaled_row;  // one row of U diag(1 / w)
    OneBasedVector inverse_row;
    OneBasedVector g;           // Sigma_i^-1 r_i
    // A subject of one observation whose variance is not finite is decomposed here (1 x 1)
    // rather than in its own matrices, which the estimation leaves unallocated.
    OneBasedMatrix single_sigma;
    OneBasedMatrix single_factor;
    TextSink captured;          // the text of the subject at hand (a worker's svdcmp warnings)
    std::vector<std::pair<int, TextSink>> texts;  // (subject, its text), in claim order
};

// What one likelihood search keeps from evaluation to evaluation: the subjects' shared times
// (find_shared_times) and the two lists they make, room for the singular values of every
// subject and their logarithms by global row, so that later subjects with the same times reuse
// them, one scratch per worker thread and, when the evaluation is shared among threads, each
// subject's result.
struct LikelihoodWork {
    std::vector<int> source;
    std::vector<int> own;     // the subjects whose source is themselves, in order
    std::vector<int> copies;  // the others, in order
    std::vector<double> singular;
    std::vector<double> log_singular;
    // A proper subject of one observation: 1 / Sigma_i as the decomposition forms it and the
    // logarithm of its singular value, by subject, read by the subjects that share its Sigma_i
    // (its own matrices are not written).
    std::vector<double> single_inverse;
    std::vector<double> single_log;
    bool every_subject_single = false;  // then an evaluation on one thread takes the tight loop
    std::vector<SubjectScratch> scratch;  // [0] for the calling thread
    std::vector<SubjectResult> results;   // 1..S
    // A fit of several parts: each part evaluates its subjects, and the first subject that is not
    // proper is only recorded (improper), to be settled once the parts have told theirs.
    Collective* parts = nullptr;
    bool deferring = false;
    SubjectResult improper;
};

LikelihoodWork alloc_likelihood_work(const DataSet& data, const CovarianceTermFlags& flags, int max_obs,
                                     int worker_threads, const std::vector<int>* shared_times) {
    const SubjectIndex& subjects = data.subjects;
    const int S = subjects.subject_count;
    bool every_single = true;
    for (int i = 1; i <= S; ++i) {
        if (subjects.obs_count[i] > max_obs) max_obs = subjects.obs_count[i];
        every_single = every_single && subjects.obs_count[i] == 1;
    }
    LikelihoodWork work;
    work.every_subject_single = every_single;
    // Without the sqrt-time and time terms the variance of a single observation is the same at
    // every time (sigma2, plus const1 when it is used): every subject of one observation then has
    // the first such subject's Sigma_i, the same double, and reuses its decomposition. When
    // every subject is single nothing is left of the shared times, and they are not looked for.
    const bool one_variance = !flags.use_const2 && !flags.use_const3;
    if (one_variance && every_single)
        work.source.assign(static_cast<std::size_t>(S < 0 ? 0 : S) + 1, 0);
    else if (shared_times != nullptr)
        work.source = *shared_times;
    else
        find_shared_times(data.time_column(), subjects, work.source);
    if (one_variance) {
        int first_single = 0;
        for (int i = 1; i <= S; ++i) {
            if (subjects.obs_count[i] != 1) continue;
            if (first_single == 0) first_single = i;
            work.source[static_cast<std::size_t>(i)] = first_single;
        }
    }
    for (int i = 1; i <= S; ++i) (work.source[static_cast<std::size_t>(i)] == i ? work.own : work.copies).push_back(i);
    const std::size_t rows = static_cast<std::size_t>(data.total_obs < 0 ? 0 : data.total_obs) + 1;
    work.singular.assign(rows, 0.0);
    work.log_singular.assign(rows, 0.0);
    work.single_inverse.assign(static_cast<std::size_t>(S < 0 ? 0 : S) + 1, 0.0);
    work.single_log.assign(static_cast<std::size_t>(S < 0 ? 0 : S) + 1, 0.0);
    int workers = worker_threads;
    if (workers < 1 || data.total_obs < shared_evaluation_min_obs) workers = 1;
    // Sharing the evaluation gains nothing when at most one claim of subjects is decomposed and
    // every other subject is one observation reusing a kept inverse: a few operations each,
    // fewer than handing their results to the summing thread.
    bool copies_single = true;
    for (const int i : work.copies) copies_single = copies_single && subjects.obs_count[i] == 1;
    if (copies_single && work.own.size() <= static_cast<std::size_t>(subjects_per_claim)) workers = 1;
    work.scratch.resize(static_cast<std::size_t>(workers));
    for (SubjectScratch& scratch : work.scratch) {
        scratch.w = alloc_vector(max_obs);
        scratch.reciprocal = alloc_vector(max_obs);
        scratch.scaled_row = alloc_vector(max_obs);
        scratch.inverse_row = alloc_vector(max_obs);
        scratch.g = alloc_vector(max_obs);
        scratch.single_sigma = alloc_matrix(1, 1);
        scratch.single_factor = alloc_matrix(1, 1);
    }
    if (workers > 1) work.results.assign(static_cast<std::size_t>(S < 0 ? 0 : S) + 1, SubjectResult{});
    return work;
}

bool fails_unitary_test(double delta) {
    return delta > unitary_tolerance || delta < -unitary_tolerance || std::isnan(delta);
}

// For a decomposed Sigma_i (U in sigma, w, V in v): the U V' test, fused row by row with
// Sigma_i^-1 = (U diag(1/w)) V' (which replaces U in sigma) and g = Sigma_i^-1 r. The entries are
// tested in the order of the plain test and every sum runs in the order of the plain products
// (mat_mul_transposed, mat_vec), so the values are theirs. The result holds r' g, or the first
// failing entry.
SubjectResult invert_decomposed(OneBasedMatrix& sigma, const OneBasedVector& w, const OneBasedMatrix& v,
                                const double* r, int n, SubjectScratch& scratch) {
    double* reciprocal = scratch.reciprocal.data();
    double* scaled = scratch.scaled_row.data();
    double* inverse = scratch.inverse_row.data();
    double* g = scratch.g.data();
    SubjectResult result;
    for (int k = 1; k <= n; ++k) reciprocal[k] = 1.0 / w[k];
    for (int i = 1; i <= n; ++i) {
        double* ui = sigma[i];
        for (int k = 1; k <= n; ++k) scaled[k] = ui[k] * reciprocal[k];
        for (int j = 1; j <= n; ++j) {
            const double* vj = v[j];
            double p = 0.0;
            double entry = 0.0;
            for (int k = 1; k <= n; ++k) {
                p += ui[k] * vj[k];
                entry += scaled[k] * vj[k];
            }
            const double delta = (i == j) ? 1.0 - p : p;
            if (fails_unitary_test(delta)) {
                result.outcome = SubjectOutcome::nearly_singular;
                result.delta = delta;
                return result;
            }
            inverse[j] = entry;
        }
        for (int j = 1; j <= n; ++j) ui[j] = inverse[j];
        double gi = 0.0;
        for (int j = 1; j <= n; ++j) gi += ui[j] * r[j];
        g[i] = gi;
    }
    double sum = 0.0;
    for (int i = 1; i <= n; ++i) sum += r[i] * g[i];
    result.quadratic = sum;
    return result;
}

// What every subject's computation reads, and the shared storage it writes (each subject its
// own matrices and rows).
struct EvaluationContext {
    const SubjectIndex& subjects;
    const double* time;
    const SubjectVectors& residuals;
    const CovarianceParams& params;
    const CovarianceTermFlags& flags;
    EstimationWork& estimation;
    LikelihoodWork& work;
    ProgressSink& progress;
};

// Whether subject i's structured Sigma_i is positive definite at the context's parameters.
bool low_rank_positive_definite_at(const EvaluationContext& context, int i) {
    LowRankSpectrum spectrum;
    structured_spectrum(context.time + (context.subjects.row_map[i][1] - 1), context.subjects.obs_count[i],
                        context.params, context.flags, spectrum);
    return low_rank_positive_definite(spectrum, context.params.sigma2);
}

// A subject whose source is itself: Sigma_i built, decomposed and inverted in its own storage,
// its singular values and (when proper) their logarithms kept by global row. Writes only
// svdcmp's warning, to warnings.
SubjectResult evaluate_own_subject(const EvaluationContext& context, int i, SubjectScratch& scratch,
                                   ProgressSink& warnings) {
    const int n = context.subjects.obs_count[i];
    const int* rows = context.subjects.row_map[i];
    const double* r = context.residuals[i];
    double* kept = context.work.singular.data() + (rows[1] - 1);
    double* logs = context.work.log_singular.data() + (rows[1] - 1);
    SubjectResult result;
    if (context.estimation.estimation_covariance.is_structured(i)) {
        // A long subject: the determinant lemma and Woodbury's inverse, kept in its structured
        // form for the subjects that share its times.
        const StructuredLikelihood structured =
            structured_likelihood(context.time + (rows[1] - 1), r, n, context.params, context.flags,
                                  context.estimation.estimation_covariance.low_rank(i), logs + 1);
        if (!structured.feasible) {
            result.outcome = SubjectOutcome::infeasible;
            // A start that is not positive definite is reported as the dense test reports it.
            if (!low_rank_positive_definite_at(context, i)) {
                result.outcome = SubjectOutcome::nearly_singular;
                result.delta = 2.0;
            }
            return result;
        }
        result.quadratic = structured.quadratic;
        return result;
    }
    const double single = n == 1 ? covariance_diagonal(context.time[rows[1]], context.params, context.flags) : 0.0;
    if (n == 1 && std::isfinite(single)) {
        // One observation: svdcmp's own operations on the 1 x 1 matrix, then the general
        // formulas with n = 1; the numbers stay in registers and the inverse is kept by subject
        // (nothing reads this subject's matrices before the moment estimates build them anew).
        double u = 0.0, value = 0.0, factor = 0.0;
        svdcmp_single(single, u, value, factor);
        double p = 0.0;
        p += u * factor;
        const double delta = 1.0 - p;
        if (fails_unitary_test(delta)) {
            result.outcome = SubjectOutcome::nearly_singular;
            result.delta = delta;
            return result;
        }
        if (!(value > 0.0) || !std::isfinite(value)) {
            result.outcome = SubjectOutcome::infeasible;
            return result;
        }
        double inverse = 0.0;
        inverse += (u * (1.0 / value)) * factor;
        context.work.single_inverse[static_cast<std::size_t>(i)] = inverse;
        kept[1] = value;
        logs[1] = std::log(value);
        context.work.single_log[static_cast<std::size_t>(i)] = logs[1];
        double g = 0.0;
        g += inverse * r[1];
        double quadratic = 0.0;
        quadratic += r[1] * g;
        result.quadratic = quadratic;
        return result;
    }
    OneBasedMatrix& sigma = n == 1 ? scratch.single_sigma : context.estimation.estimation_covariance[i];
    OneBasedMatrix& v = n == 1 ? scratch.single_factor : context.estimation.estimation_factor[i];
    build_subject_covariance(context.time, rows, n, sigma, context.params, context.flags);
    OneBasedVector& w = scratch.w;
    svdcmp(sigma, w, v, n, n, warnings);
    for (int k = 1; k <= n; ++k) kept[k] = w[k];
    result = invert_decomposed(sigma, w, v, r, n, scratch);
    if (result.outcome != SubjectOutcome::proper) return result;
    // A zero (or unconverged) singular value has no logarithm and no reciprocal.
    for (int k = 1; k <= n; ++k)
        if (!(kept[k] > 0.0) || !std::isfinite(kept[k])) {
            result.outcome = SubjectOutcome::infeasible;
            return result;
        }
    for (int k = 1; k <= n; ++k) logs[k] = std::log(kept[k]);
    if (n == 1) {
        context.work.single_inverse[static_cast<std::size_t>(i)] = sigma[1][1];
        context.work.single_log[static_cast<std::size_t>(i)] = logs[1];
    }
    return result;
}

// A subject with the same Sigma_i as an earlier, proper subject: the quadratic with that
// subject's inverse (already tested). Nothing reads a copy's own matrices before the moment
// estimates build them afresh, so they are left as they are.
double evaluate_shared_subject(const EvaluationContext& context, int i, SubjectScratch& scratch) {
    const int n = context.subjects.obs_count[i];
    const double* r = context.residuals[i];
    const int first = context.work.source[static_cast<std::size_t>(i)];
    double* g = scratch.g.data();
    if (context.estimation.estimation_covariance.is_structured(first))
        return low_rank_bilinear(context.estimation.estimation_covariance.low_rank(first), r, r);
    if (n == 1) {
        // mat_vec's and dot's sums with the source's inverse kept by subject.
        g[1] = 0.0;
        g[1] += context.work.single_inverse[static_cast<std::size_t>(first)] * r[1];
        double quadratic = 0.0;
        quadratic += r[1] * g[1];
        return quadratic;
    }
    mat_vec(context.estimation.estimation_covariance[first], r, g, n, n);
    return dot(r, g, n);
}

// The log-determinant of subject i (the logarithms of its source's singular values, in order),
// then its quadratic, added to total.
void add_subject(const EvaluationContext& context, int i, double quadratic, double& total) {
    const int first = context.work.source[static_cast<std::size_t>(i)];
    const double* logs = context.work.log_singular.data() + (context.subjects.row_map[first][1] - 1);
    const int n = context.subjects.obs_count[i];
    for (int k = 1; k <= n; ++k) total += logs[k];
    total += quadratic;
}

// The end of an evaluation at a subject that is not proper: a failing U V' test raises its
// error when fatal_if_indefinite is set; otherwise the point is infeasible.
double settle_improper_subject(LikelihoodWork& work, const SubjectResult& result, bool fatal_if_indefinite) {
    if (work.deferring) {
        work.improper = result;
        return infeasible;
    }
    if (result.outcome == SubjectOutcome::nearly_singular && fatal_if_indefinite)
        throw nearly_singular_error("neg_likelihood_for_sigma", result.delta);
    return infeasible;
}

// The claims of one shared evaluation: first those of the own subjects, then, once all of
// those are done, those of the copies (claims own_claims.. of the loop).
struct SharedSchedule {
    int own_claims = 0;
    int copy_claims = 0;
    std::atomic<int> own_done{0};
    std::atomic<bool> failed{false};  // an own claim raised an error: the copies are not needed
};

// The own subjects of one claim.
void evaluate_own_claim(const EvaluationContext& context, SubjectScratch& scratch, int claim) {
    LikelihoodWork& work = context.work;
    const int end = std::min(static_cast<int>(work.own.size()), (claim + 1) * subjects_per_claim);
    for (int k = claim * subjects_per_claim; k < end; ++k) {
        const int i = work.own[static_cast<std::size_t>(k)];
        SubjectResult& result = work.results[static_cast<std::size_t>(i)];
        result = evaluate_own_subject(context, i, scratch, scratch.captured);
        if (result.outcome == SubjectOutcome::proper && context.subjects.obs_count[i] == 1)
            result.single_log = work.log_singular[static_cast<std::size_t>(context.subjects.row_map[i][1])];
        if (!scratch.captured.text().empty()) {
            scratch.texts.emplace_back(i, std::move(scratch.captured));
            scratch.captured.clear();
        }
    }
}

// The copies of one claim; they read their sources' inverses.
void evaluate_copy_claim(const EvaluationContext& context, SubjectScratch& scratch, int claim) {
    LikelihoodWork& work = context.work;
    const int end = std::min(static_cast<int>(work.copies.size()), (claim + 1) * subjects_per_claim);
    for (int k = claim * subjects_per_claim; k < end; ++k) {
        const int i = work.copies[static_cast<std::size_t>(k)];
        SubjectResult& result = work.results[static_cast<std::size_t>(i)];
        result = SubjectResult{};
        // A copy of an improper source is never reached by the sums.
        const int first = work.source[static_cast<std::size_t>(i)];
        if (work.results[static_cast<std::size_t>(first)].outcome != SubjectOutcome::proper) continue;
        result.quadratic = evaluate_shared_subject(context, i, scratch);
        if (context.subjects.obs_count[i] == 1)
            result.single_log = work.log_singular[static_cast<std::size_t>(context.subjects.row_map[first][1])];
    }
}

// Claim `claim` of the shared evaluation's loop, on the worker whose scratch is given.
void run_likelihood_claim(const EvaluationContext& context, SubjectScratch& scratch, SharedSchedule& schedule,
                          int claim) {
    if (claim < schedule.own_claims) {
        try {
            evaluate_own_claim(context, scratch, claim);
        } catch (...) {
            // The copies waiting for the own subjects give up (the loop begins no later claim);
            // the count is pushed past their wait once.
            if (!schedule.failed.exchange(true, std::memory_order_acq_rel)) {
                schedule.own_done.fetch_add(schedule.own_claims, std::memory_order_acq_rel);
                schedule.own_done.notify_all();
            }
            throw;
        }
        if (schedule.own_done.fetch_add(1, std::memory_order_acq_rel) + 1 == schedule.own_claims)
            schedule.own_done.notify_all();
        return;
    }
    // The copies read their sources' inverses: wait until every own subject is done.
    for (int done = schedule.own_done.load(std::memory_order_acquire); done < schedule.own_claims;
         done = schedule.own_done.load(std::memory_order_acquire))
        schedule.own_done.wait(done, std::memory_order_acquire);
    if (schedule.failed.load(std::memory_order_acquire)) return;
    evaluate_copy_claim(context, scratch, claim - schedule.own_claims);
}

// The subjects computed by the worker threads, then the sums and the outcome on the calling
// thread in subject order, exactly as the plain loop forms them: each subject's captured warning
// text is written where the loop would have written it, and the first subject that is not
// proper decides, with nothing after it written.
double shared_evaluation(const EvaluationContext& context, bool fatal_if_indefinite) {
    LikelihoodWork& work = context.work;
    SharedSchedule schedule;
    schedule.own_claims = (static_cast<int>(work.own.size()) + subjects_per_claim - 1) / subjects_per_claim;
    schedule.copy_claims = (static_cast<int>(work.copies.size()) + subjects_per_claim - 1) / subjects_per_claim;
    for (SubjectScratch& scratch : work.scratch) scratch.texts.clear();
    // No more workers than claims of either kind (with one observation per subject every subject
    // may share the first one's Sigma_i: one own claim and many copies).
    const int workers = std::max(
        1, std::min(static_cast<int>(work.scratch.size()), std::max(schedule.own_claims, schedule.copy_claims)));
    parallel_for(workers, IndexRange{0, schedule.own_claims + schedule.copy_claims}, 1, [&](int claim, int, int worker) {
        run_likelihood_claim(context, work.scratch[static_cast<std::size_t>(worker)], schedule, claim);
    });

    std::vector<std::pair<int, TextSink>> texts;
    for (SubjectScratch& scratch : work.scratch)
        for (auto& text : scratch.texts) texts.push_back(std::move(text));
    std::sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    double total = 0.0;
    std::size_t next_text = 0;
    for (int i = 1; i <= context.subjects.subject_count; ++i) {
        while (next_text < texts.size() && texts[next_text].first == i) texts[next_text++].second.replay(context.progress);
        const SubjectResult& result = work.results[static_cast<std::size_t>(i)];
        if (result.outcome != SubjectOutcome::proper) return settle_improper_subject(work, result, fatal_if_indefinite);
        if (context.subjects.obs_count[i] == 1) {
            // add_subject's two additions, with the logarithm the worker read.
            total += result.single_log;
            total += result.quadratic;
        } else {
            add_subject(context, i, result.quadratic, total);
        }
    }
    if (std::isnan(total)) return infeasible;
    return total;
}

// The sums of single_observation_evaluation: subject i (1..S) has the residual r[i] and the
// source source[i], whose inverse and log singular value are inverse[source[i]] and
// log_value[source[i]]. Not inlined: inside the evaluation the compiler keeps the total in
// memory, a store and a load in the chain of additions of every subject.
[[gnu::noinline]] double single_observation_sum(const double* r, int S, const int* source, const double* inverse,
                                                const double* log_value) {
    double total = 0.0;
    for (int i = 1; i <= S; ++i) {
        const int first = source[i];
        double g = 0.0;
        g += inverse[first] * r[i];
        double quadratic = 0.0;
        quadratic += r[i] * g;
        total += log_value[first];
        total += quadratic;
    }
    return total;
}

// The same with one source for every subject.
[[gnu::noinline]] double single_source_sum(const double* r, int S, double inverse, double log_value) {
    double total = 0.0;
    for (int i = 1; i <= S; ++i) {
        double g = 0.0;
        g += inverse * r[i];
        double quadratic = 0.0;
        quadratic += r[i] * g;
        total += log_value;
        total += quadratic;
    }
    return total;
}

// An evaluation on one thread when every subject has one observation. The subjects whose source
// is themselves are decomposed first, in order: the plain loop stops at the first of them that is
// not proper, and the copies between them neither write nor fail, so the outcome and the warnings
// are the plain loop's. Then the sums in subject order with the operations of
// evaluate_shared_subject and add_subject (g = 0 + inverse r, q = 0 + r g; total += ln w, then
// += q), read from contiguous arrays: the residuals by global row (row i is subject i's), the
// sources, and the inverse and logarithm of each source by subject. With one source for every
// subject (no time-dependent term) its two numbers are read once.
double single_observation_evaluation(const EvaluationContext& context, bool fatal_if_indefinite) {
    LikelihoodWork& work = context.work;
    SubjectScratch& scratch = work.scratch[0];
    for (const int i : work.own) {
        const SubjectResult result = evaluate_own_subject(context, i, scratch, context.progress);
        if (result.outcome != SubjectOutcome::proper) return settle_improper_subject(work, result, fatal_if_indefinite);
    }
    const int S = context.subjects.subject_count;
    const double* r = context.residuals.global_data();
    const double total = work.own.size() == 1
                             ? single_source_sum(r, S, work.single_inverse[static_cast<std::size_t>(work.own[0])],
                                                 work.single_log[static_cast<std::size_t>(work.own[0])])
                             : single_observation_sum(r, S, work.source.data(), work.single_inverse.data(),
                                                      work.single_log.data());
    if (std::isnan(total)) return infeasible;
    return total;
}

// sum_i (ln det Sigma_i + r_i' Sigma_i^-1 r_i). A covariance that is not positive definite (the
// U V' test of its decomposition fails) raises its error when fatal_if_indefinite is set; otherwise
// the point is infeasible and scores +infinity, as does any value that is not a number.
// Sigma_i is built and decomposed subject by subject, while its storage is at hand; with more
// than one worker thread (and enough observations) the subjects are shared among the threads
// and the sums formed afterwards in the same order, so the value is the same double.
double own_likelihood_at(const OneBasedVector& x, CovarianceParams& params, const CovarianceTermFlags& flags,
                         const DataSet& data, const SubjectVectors& residuals, EstimationWork& estimation,
                         bool fatal_if_indefinite, LikelihoodWork& work, ProgressSink& progress) {
    params_from_point(x, params, flags);
    const EvaluationContext context{data.subjects, data.time_column(), residuals, params, flags, estimation, work, progress};
    if (work.scratch.size() > 1) return shared_evaluation(context, fatal_if_indefinite);
    if (work.every_subject_single) return single_observation_evaluation(context, fatal_if_indefinite);

    SubjectScratch& scratch = work.scratch[0];
    double total = 0.0;
    for (int i = 1; i <= context.subjects.subject_count; ++i) {
        double quadratic = 0.0;
        if (work.source[static_cast<std::size_t>(i)] != i) {
            // The same Sigma_i as an earlier subject: reuse its inverse and singular values.
            quadratic = evaluate_shared_subject(context, i, scratch);
        } else {
            const SubjectResult result = evaluate_own_subject(context, i, scratch, progress);
            if (result.outcome != SubjectOutcome::proper) return settle_improper_subject(work, result, fatal_if_indefinite);
            quadratic = result.quadratic;
        }
        add_subject(context, i, quadratic, total);
    }
    if (std::isnan(total)) return infeasible;
    return total;
}

// The same over the subjects of every part of a fit: each part's sum over its own subjects,
// added over the parts in their order. The first part with a subject that is not proper settles
// the evaluation as the first such subject would (its subjects come before the later parts').
double likelihood_at(const OneBasedVector& x, CovarianceParams& params, const CovarianceTermFlags& flags,
                     const DataSet& data, const SubjectVectors& residuals, EstimationWork& estimation,
                     bool fatal_if_indefinite, LikelihoodWork& work, ProgressSink& progress) {
    if (work.parts == nullptr || work.parts->part_count() == 1)
        return own_likelihood_at(x, params, flags, data, residuals, estimation, fatal_if_indefinite, work, progress);
    Collective& parts = *work.parts;
    const std::size_t K = static_cast<std::size_t>(parts.part_count());
    const std::size_t me = static_cast<std::size_t>(parts.part_index());
    work.deferring = true;
    work.improper = SubjectResult{};
    double own = 0.0;
    try {
        own = own_likelihood_at(x, params, flags, data, residuals, estimation, fatal_if_indefinite, work, progress);
    } catch (...) {
        work.deferring = false;
        throw;
    }
    work.deferring = false;
    // The total, then per part its outcome (0 proper, 1 infeasible, 2 nearly singular), then
    // the failing entry of a nearly singular subject's test.
    std::vector<double> told(1 + 2 * K, 0.0);
    const SubjectOutcome outcome = work.improper.outcome;
    told[0] = outcome == SubjectOutcome::proper ? own : 0.0;
    told[1 + me] = outcome == SubjectOutcome::proper ? 0.0 : outcome == SubjectOutcome::infeasible ? 1.0 : 2.0;
    told[1 + K + me] = work.improper.delta;
    parts.sum(told.data(), told.size());
    for (std::size_t k = 0; k < K; ++k) {
        if (told[1 + k] == 0.0) continue;
        SubjectResult first;
        first.outcome = told[1 + k] == 1.0 ? SubjectOutcome::infeasible : SubjectOutcome::nearly_singular;
        first.delta = told[1 + K + k];
        return settle_improper_subject(work, first, fatal_if_indefinite);
    }
    if (std::isnan(told[0])) return infeasible;
    return told[0];
}

void write_params(const CovarianceParams& params, const CovarianceTermFlags& flags, ProgressSink& progress) {
    std::string line = fmt_g(params.sigma2) + " ";
    if (flags.use_const1) line += fmt_g(params.const1) + " ";
    if (flags.use_const2) line += fmt_g(params.const2) + " ";
    if (flags.use_const3) line += fmt_g(params.const3) + " ";
    progress.write(line);
}

// The power of two nearest to value (in the logarithm), or 1 when value is not positive and finite.
double nearest_power_of_two(double value) {
    if (!(value > 0.0) || !std::isfinite(value)) return 1.0;
    return std::exp2(std::round(std::log2(value)));
}

// The units of the search: x[k] = scale[k] xi[k]. sigma and sqrt(const1) are in the units of the
// residuals (rho, near their root mean square), sqrt(const2) in rho / sqrt(time), sqrt(const3)
// in rho / time (time near the root mean square of |t|). Powers of two, so that moving between
// x and xi is exact and data in units of a power of two search the same numbers.
OneBasedVector search_units(const SubjectVectors& residuals, const DataSet& data, const CovarianceTermFlags& flags,
                            int n, double& rho, Collective& parts, long long all_rows) {
    const SubjectIndex& subjects = data.subjects;
    const double* time = data.time_column();
    const int N = data.total_obs;
    double squares = 0.0, abs_time = 0.0, time_squares = 0.0;
    for (int i = 1; i <= subjects.subject_count; ++i)
        for (int j = 1; j <= subjects.obs_count[i]; ++j) squares += residuals[i][j] * residuals[i][j];
    for (int g = 1; g <= N; ++g) {
        abs_time += std::fabs(time[g]);
        time_squares += time[g] * time[g];
    }
    if (parts.part_count() > 1) {
        double sums[3] = {squares, abs_time, time_squares};
        parts.sum(sums, 3);
        squares = sums[0];
        abs_time = sums[1];
        time_squares = sums[2];
    }
    const double count = all_rows > 0 ? static_cast<double>(all_rows) : 1.0;
    rho = nearest_power_of_two(std::sqrt(squares / count));
    const double root_time = nearest_power_of_two(std::sqrt(abs_time / count));
    const double time_unit = nearest_power_of_two(std::sqrt(time_squares / count));
    OneBasedVector scale = alloc_vector(n);
    int next = 1;
    scale[next++] = rho;
    if (flags.use_const1) scale[next++] = rho;
    if (flags.use_const2) scale[next++] = rho / root_time;
    if (flags.use_const3) scale[next++] = rho / time_unit;
    return scale;
}

}  // namespace

double neg_likelihood_for_sigma(const OneBasedVector& x, CovarianceParams& params, const CovarianceTermFlags& flags,
                                int max_obs, const DataSet& data, const SubjectVectors& residuals, EstimationWork& work,
                                int worker_threads, ProgressSink& progress) {
    LikelihoodWork likelihood_work = alloc_likelihood_work(data, flags, max_obs, worker_threads, nullptr);
    return likelihood_at(x, params, flags, data, residuals, work, false, likelihood_work, progress);
}

double estimate_sigmas(CovarianceParams& params, const CovarianceTermFlags& flags, int max_obs, const DataSet& data,
                       const SubjectVectors& residuals, EstimationWork& work, int worker_threads,
                       ProgressSink& progress, const std::vector<int>* shared_times, Collective& parts) {
    progress.write("...........estimating the sigmas ...........\n");
    progress.write("    begins with ");
    write_params(params, flags, progress);
    progress.write("\n");

    const int n = 1 + flags.use_const1 + flags.use_const2 + flags.use_const3;
    OneBasedVector x = alloc_vector(n);
    int next = 1;
    x[next++] = std::sqrt(params.sigma2);
    if (flags.use_const1) x[next++] = std::sqrt(params.const1);
    if (flags.use_const2) x[next++] = std::sqrt(params.const2);
    if (flags.use_const3) x[next++] = std::sqrt(params.const3);

    // The start must be a proper covariance; later trial points that are not are merely
    // infeasible and steer the search away.
    LikelihoodWork likelihood_work =
        alloc_likelihood_work(data, flags, max_obs, worker_threads, shared_times);
    likelihood_work.parts = &parts;
    long long all_rows = data.total_obs;
    parts.sum(&all_rows, 1);
    const double start = likelihood_at(x, params, flags, data, residuals, work, true, likelihood_work, progress);
    if (!std::isfinite(start))
        raise_error("neg_likelihood_for_sigma: the likelihood is not finite at the starting point (" + fmt_g(start) + ")");

    // The search runs in units of the data (see search_units), so that its unit first steps,
    // Brent's absolute tolerance and Powell's relative test on the value mean the same whatever
    // the units of the response and the time. In those units the likelihood is
    // sum_i ln det(Sigma_i / rho^2) + r_i' Sigma_i^-1 r_i = L - N ln rho^2.
    double rho = 1.0;
    const OneBasedVector scale = search_units(residuals, data, flags, n, rho, parts, all_rows);
    const double offset = static_cast<double>(all_rows) * std::log(rho * rho);
    OneBasedVector xi = alloc_vector(n);
    for (int k = 1; k <= n; ++k) xi[k] = x[k] / scale[k];
    OneBasedVector trial = alloc_vector(n);
    OneBasedMatrix directions = alloc_matrix(n, n);
    const ObjectiveFunction objective = [&](const OneBasedVector& point) {
        for (int k = 1; k <= n; ++k) trial[k] = scale[k] * point[k];
        // neg_likelihood_for_sigma, with the shared times found once for the whole search.
        return likelihood_at(trial, params, flags, data, residuals, work, false, likelihood_work, progress) - offset;
    };
    const double minimum = minimize_by_powell(directions, xi, n, objective, progress);
    for (int k = 1; k <= n; ++k) x[k] = scale[k] * xi[k];

    progress.write("    ends with ");
    params_from_point(x, params, flags);
    write_params(params, flags, progress);
    progress.write("\n");
    return minimum + offset;
}

EstimationWork alloc_estimation_work(const SubjectIndex& subjects, int structured_from) {
    EstimationWork work;
    work.estimation_covariance = SubjectMatrices(subjects.subject_count, subjects.obs_count, true, structured_from);
    work.estimation_factor = SubjectMatrices(subjects.subject_count, subjects.obs_count, true, structured_from);
    return work;
}

EffectScratch alloc_effect_scratch(int max_obs) {
    EffectScratch scratch;
    scratch.w = alloc_vector(max_obs);
    scratch.scaled = alloc_matrix(max_obs, max_obs);
    scratch.h = alloc_vector(max_obs);
    return scratch;
}

SubjectEffects subject_effects(const double* time, const double* r, int n, OneBasedMatrix& sigma, OneBasedMatrix& v,
                               const OneBasedMatrix* known_inverse, const CovarianceParams& params,
                               const CovarianceTermFlags& flags, EffectScratch& scratch, ProgressSink& progress) {
    if (time[1] == time[n]) {
        SubjectEffects effects;
        effects.intercept = r[1];
        effects.sqrt_time = 0.0;
        effects.time = 0.0;
        return effects;
    }
    return best_linear_effects(time, r, n, sigma, v, known_inverse, params, flags, scratch, progress);
}

SubjectEffects best_linear_effects(const double* time, const double* r, int n, OneBasedMatrix& sigma, OneBasedMatrix& v,
                                   const OneBasedMatrix* known_inverse, const CovarianceParams& params,
                                   const CovarianceTermFlags& flags, EffectScratch& scratch, ProgressSink& progress) {
    if (known_inverse != nullptr) {
        copy_matrix(*known_inverse, sigma, n, n);
    } else {
        svdcmp(sigma, scratch.w, v, n, n, progress);
        inverse_from_decomposition(sigma, scratch.w, v, scratch.scaled, sigma, n);
    }
    OneBasedVector& h = scratch.h;
    mat_vec(sigma, r, h, n, n);
    return effects_of_inverse_times_residual(time, h, n, params, flags);
}

SubjectEffects effects_of_inverse_times_residual(const double* time, const OneBasedVector& h, int n,
                                                 const CovarianceParams& params, const CovarianceTermFlags& flags) {
    SubjectEffects effects;
    double u = 0.0, v1 = 0.0, v2 = 0.0;
    for (int j = 1; j <= n; ++j) {
        const double t = time[j];
        if (flags.use_const1) u += h[j] * params.const1;
        if (flags.use_const2) v1 += std::sqrt(t) * params.const2 * h[j];
        if (flags.use_const3) v2 += t * params.const3 * h[j];
    }
    effects.intercept = u;
    effects.sqrt_time = v1;
    effects.time = v2;
    return effects;
}

SubjectEffects structured_subject_effects(const double* time, const double* r, int n, const CovarianceParams& params,
                                          const CovarianceTermFlags& flags, EffectScratch& scratch) {
    SubjectEffects effects;
    if (time[1] == time[n]) {
        effects.intercept = r[1];
        return effects;
    }
    return structured_best_linear_effects(time, r, n, params, flags, scratch);
}

SubjectEffects structured_best_linear_effects(const double* time, const double* r, int n, const CovarianceParams& params,
                                              const CovarianceTermFlags& flags, EffectScratch& scratch) {
    if (scratch.h.size() < n) scratch.h = alloc_vector(n);
    LowRankSpectrum spectrum;
    structured_spectrum(time, n, params, flags, spectrum);
    LowRankBlock inverse;
    low_rank_inverse(spectrum, params.sigma2, inverse);
    double* h = scratch.h.data();
    for_each_low_rank_product(inverse, r, [h](int j, double value) { h[j] = value; });
    return effects_of_inverse_times_residual(time, scratch.h, n, params, flags);
}

MomentEstimates moment_estimates(const SubjectVectors& subject_residuals, OneBasedVector& random_intercept_predictions,
                                 OneBasedMatrix& random_slope_predictions, SubjectVectors& error_residuals,
                                 const CovarianceParams& params, const CovarianceTermFlags& flags, int max_obs, int N,
                                 const DataSet& data, EstimationWork& work, ProgressSink& progress, int worker_threads,
                                 const std::vector<int>* shared_times, Collective& parts) {
    const SubjectIndex& subjects = data.subjects;
    const double* time = data.time_column();
    // build_covariance's matrices for the subjects that read theirs (subject_effects leaves a
    // single observation's alone).
    for (int i = 1; i <= subjects.subject_count; ++i)
        if (subjects.obs_count[i] > 1 && !work.estimation_covariance.is_structured(i))
            build_subject_covariance(time, subjects.row_map[i], subjects.obs_count[i], work.estimation_covariance[i],
                                     params, flags);

    const int S = subjects.subject_count;
    double* intercepts = random_intercept_predictions.data();
    double* sqrt_slopes = random_slope_predictions[1];
    double* slopes = random_slope_predictions[2];
    std::vector<int> found_source;
    if (shared_times == nullptr) find_shared_times(time, subjects, found_source);
    const std::vector<int>& source = shared_times != nullptr ? *shared_times : found_source;
    std::vector<int> first_row(static_cast<std::size_t>(S) + 1, 0);  // g of subject i's first observation
    for (int i = 1, g = 1; i <= S; g += subjects.obs_count[i], ++i) first_row[static_cast<std::size_t>(i)] = g;
    const int workers = N < shared_moments_min_obs ? 1 : std::max(1, worker_threads);
    std::vector<EffectScratch> scratch(static_cast<std::size_t>(workers));
    // The dense scratch is sized for the largest dense subject; a structured one needs only h.
    int dense_max = 1;
    for (int i = 1; i <= S; ++i)
        if (!work.estimation_covariance.is_structured(i)) dense_max = std::max(dense_max, subjects.obs_count[i]);
    for (EffectScratch& own : scratch) {
        own = alloc_effect_scratch(std::min(max_obs, dense_max));
        own.h = alloc_vector(max_obs);
    }

    // The effects D Z_i' Sigma_i^-1 r_i, one per switched-on term: first of every subject whose
    // times are its own, then of the others, which take the inverse of the first subject with
    // their times (in place by then). Only the first kind decomposes and so writes warnings.
    const auto effects_of = [&](int i, const OneBasedMatrix* known_inverse, EffectScratch& own, ProgressSink& sink) {
        const int n = subjects.obs_count[i];
        const SubjectEffects effects =
            work.estimation_covariance.is_structured(i)
                ? structured_subject_effects(time + (first_row[static_cast<std::size_t>(i)] - 1), subject_residuals[i], n,
                                             params, flags, own)
                : subject_effects(time + (first_row[static_cast<std::size_t>(i)] - 1), subject_residuals[i], n, work.estimation_covariance[i],
                            work.estimation_factor[i], known_inverse, params, flags, own, sink);
        intercepts[i] = effects.intercept;
        sqrt_slopes[i] = effects.sqrt_time;
        slopes[i] = effects.time;
    };
    for_each_subject_block(S, subjects_per_moments_block, workers, progress,
                           [&](int first, int last, int worker, ProgressSink& sink) {
        for (int i = first; i <= last; ++i)
            if (source[static_cast<std::size_t>(i)] == i || work.estimation_covariance.is_structured(i)) effects_of(i, nullptr, scratch[static_cast<std::size_t>(worker)], sink);
    });
    DiscardSink none;  // a copied inverse writes nothing
    for_each_subject_block(S, subjects_per_moments_block, workers, progress,
                           [&](int first, int last, int worker, ProgressSink&) {
        for (int i = first; i <= last; ++i) {
            const int known = source[static_cast<std::size_t>(i)];
            if (known != i && !work.estimation_covariance.is_structured(i)) effects_of(i, &work.estimation_covariance[known], scratch[static_cast<std::size_t>(worker)], none);
        }
    });

    // The within-subject parts e_ij = r_ij - u_i - sqrt(t_ij) v1_i - t_ij v2_i.
    double sum = 0.0, sum_squares = 0.0;
    for (int i = 1; i <= S; ++i) {
        const int* rows = subjects.row_map[i];
        for (int j = 1; j <= subjects.obs_count[i]; ++j) {
            const double t = time[rows[j]];
            double e = subject_residuals[i][j];
            if (flags.use_const1) e = e - intercepts[i];
            if (flags.use_const2) e = e - std::sqrt(t) * sqrt_slopes[i];
            if (flags.use_const3) e = e - t * slopes[i];
            error_residuals[i][j] = e;
            sum += e;
            sum_squares += e * e;
        }
    }
    double subjects_all = S;
    if (parts.part_count() > 1) {
        double sums[3] = {sum, sum_squares, static_cast<double>(S)};
        parts.sum(sums, 3);
        sum = sums[0];
        sum_squares = sums[1];
        subjects_all = sums[2];
    }
    // The sample variance of an effect over the subjects of every part, as sample_variance forms
    // it for one part.
    const auto variance_over_parts = [&](const double* v) {
        if (parts.part_count() == 1) return sample_variance(v, S);
        double sums[2] = {0.0, 0.0};
        for (int i = 1; i <= S; ++i) sums[0] += v[i];
        for (int i = 1; i <= S; ++i) sums[1] += v[i] * v[i];
        parts.sum(sums, 2);
        const double m = sums[0] / subjects_all;
        return (sums[1] - subjects_all * m * m) / (subjects_all - 1.0);
    };

    const double mean_error = sum / N;
    MomentEstimates estimates;
    estimates.sigma2 = sum_squares / N - mean_error * mean_error;
    std::string line = fmt_g(estimates.sigma2) + " ";
    if (flags.use_const1) {
        estimates.const1 = variance_over_parts(intercepts);
        line += fmt_g(estimates.const1);
    }
    // Appended piece by piece (" " + string trips a false -Wrestrict warning of GCC 12 at -O3).
    if (flags.use_const2) {
        estimates.const2 = variance_over_parts(sqrt_slopes);
        line += " ";
        line += fmt_g(estimates.const2);
    }
    if (flags.use_const3) {
        estimates.const3 = variance_over_parts(slopes);
        line += " ";
        line += fmt_g(estimates.const3);
    }
    progress.write("moment estimates of the variances\n");
    progress.write(line + "\n");
    return estimates;
}
