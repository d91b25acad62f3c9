/*
 * Surrounds one full fit with refits of the whole procedure on parts or resamples of the subjects,
 * and turns what they leave into a size choice, importance figures and percentile intervals.
 * fit_resampled is the hub: it draws the folds and replicates first, runs them as one task list
 * where a task writes only the slots of its own index, then runs the full fit, whose size callback
 * reads the fold errors already gathered. Folds and replicates alike take their data from
 * subjects_data_set. The interval functions work later, from the replicates stored in a Model.
 * Vectors looked up by subject, data row or grown-term number leave entry 0 unused.
 */
#include "model/resampling.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "forward/basis.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/workers.h"

namespace {

// What a fold leaves for the CV table: per size on its last path, the squared errors of the
// population predictions summed over its held-out rows.
struct FoldErrors {
    std::vector<int> sizes;                 // the path's sizes, as on the path (descending)
    std::vector<double> squared_errors;     // beside sizes
    long long rows = 0;                     // held-out rows
};

// The fold's error at size m: its path model of that size, else the nearest size it has.
double fold_error_at(const FoldErrors& fold, int m) {
    int smallest = std::numeric_limits<int>::max(), largest = 0;
    std::size_t at_smallest = 0, at_largest = 0;
    for (std::size_t k = 0; k < fold.sizes.size(); ++k) {
        if (fold.sizes[k] == m) return fold.squared_errors[k];
        if (fold.sizes[k] < smallest) smallest = fold.sizes[k], at_smallest = k;
        if (fold.sizes[k] > largest) largest = fold.sizes[k], at_largest = k;
    }
    // Backward deletion drops one term per step, so a size missing from the fold lies above or
    // below all of its sizes. With sizes 5, 4, 3, asking for 8 gives the error at 5 and asking for
    // 2 gives the error at 3. The fold must hold at least one size.
    return m > largest ? fold.squared_errors[at_largest] : fold.squared_errors[at_smallest];
}

// The same options for a fit inside the resampling: no resampling of its own, one thread.
FitOptions inner_options(const FitOptions& options) {
    FitOptions inner = options;
    inner.cv_folds = 0;
    inner.bootstrap = 0;
    // The folds and replicates themselves already fill the workers, so threads inside each fit
    // would multiply the thread count.
    inner.worker_threads = 1;
    inner.resampling_workers = 0;
    return inner;
}

// The error lines of error with prefix in front of the last one.
OrvenError prefixed(const OrvenError& error, const std::string& prefix) {
    // Edits a copy and leaves error as it was; error must hold at least one line for back() to be
    // valid.
    std::vector<ErrorLine> lines = error.lines();
    lines.back().text = prefix + lines.back().text;
    return OrvenError(std::move(lines));
}

// Runs one fold: the whole procedure on the other folds' subjects, then the held-out subjects'
// population predictions by every model of its last backward path.
FoldErrors run_fold(const DataSet& data, const FitOptions& options, const std::vector<int>& fold_of_subject, int fold) {
    const int S = data.subjects.subject_count;
    std::vector<int> training, held_out;
    // The conditional picks one of the two vectors by reference, so each subject lands in exactly
    // one of them, and both stay in ascending order.
    for (int i = 1; i <= S; ++i) (fold_of_subject[static_cast<std::size_t>(i)] == fold ? held_out : training).push_back(i);
    const DataSet train = subjects_data_set(data, training);
    DiscardSink discard;
    BackwardChoice keep;
    // Makes the backward step keep the terms and coefficients of each model on the path; the loop
    // over backward.path below reads them from path_models.
    keep.keep_path_models = true;
    const FitResult result = fit(train, inner_options(options), discard, nullptr, &keep);
    const IterationResult& last = result.iterations.back();

    // The held-out rows, subject after subject, and every grown term's values there.
    std::vector<int> rows;
    for (const int i : held_out) {
        // These are row numbers of data, not of train, and they rely on a subject's rows being
        // contiguous from its first one.
        const int first = data.subjects.row_map[i][1];
        for (int j = 0; j < data.subjects.obs_count[i]; ++j) rows.push_back(first + j);
    }
    const std::size_t R = rows.size();
    const int grown = last.grown_count;
    // Each grown term is evaluated once here and then shared by the path models, which differ only
    // in which terms they hold and with what coefficients.
    std::vector<std::vector<double>> values(static_cast<std::size_t>(grown) + 1);
    // A scratch column indexed by data row, hence the full length even though only held-out rows
    // are used. It is reused from term to term, and the rows read back are the ones just
    // evaluated.
    std::vector<double> full(static_cast<std::size_t>(data.total_obs) + 1, 0.0);
    for (int k = 1; k <= grown; ++k) {
        std::vector<double>& v = values[static_cast<std::size_t>(k)];
        v.assign(R, 1.0);
        const BasisTerm& term = last.grown_terms[static_cast<std::size_t>(k)];
        // A term without factors is the constant, so its column stays at the 1.0 assigned above.
        if (term.empty() || factor_count(term) == 0) continue;
        for (const int i : held_out) {
            const int first = data.subjects.row_map[i][1];
            const int end = first + data.subjects.obs_count[i] - 1;
            evaluate_term_rows(term, data.columns, first, end, full.data());
        }
        for (std::size_t r = 0; r < R; ++r) v[r] = full[static_cast<std::size_t>(rows[r])];
    }
    const double* response = data.response_column();
    FoldErrors out;
    out.rows = static_cast<long long>(R);
    const BackwardResult& backward = last.backward;
    for (std::size_t s = 0; s < backward.path.size(); ++s) {
        // path and path_models run in parallel: entry s of one gives the size, entry s of the
        // other the terms and coefficients. model.terms holds grown-term numbers, which index
        // values directly.
        const PathModel& model = backward.path_models[s];
        double sum = 0.0;
        for (std::size_t r = 0; r < R; ++r) {
            double fitted = 0.0;
            for (std::size_t j = 0; j < model.terms.size(); ++j)
                fitted += values[static_cast<std::size_t>(model.terms[j])][r] * model.coefficients[j];
            const double e = response[rows[r]] - fitted;
            sum += e * e;
        }
        out.sizes.push_back(backward.path[s].size);
        out.squared_errors.push_back(sum);
    }
    return out;
}

// The CV table over the sizes of path (the full fit's last backward path), ascending.
std::vector<CvSize> cv_table(const std::vector<FoldErrors>& folds, const std::vector<BackwardModel>& path) {
    long long total_rows = 0;
    for (const FoldErrors& f : folds) total_rows += f.rows;
    const double K = static_cast<double>(folds.size());
    std::vector<CvSize> table;
    // The path runs from the largest model to the smallest, so walking it backwards gives the
    // ascending sizes that cv_choice relies on.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        CvSize row;
        row.size = it->size;
        row.gcv = it->gcv;
        double sum = 0.0, mean_of_means = 0.0;
        std::vector<double> means;
        for (const FoldErrors& f : folds) {
            const double e = fold_error_at(f, row.size);
            sum += e;
            // The error pools all rows, while its standard error comes from the spread of the
            // per-fold means. With squared errors 10 over 5 rows and 6 over 2 rows, the error is
            // 16/7, about 2.29; the means are 2 and 3, their standard deviation about 0.707, and
            // the standard error 0.707/sqrt(2) = 0.5.
            means.push_back(f.rows > 0 ? e / static_cast<double>(f.rows) : 0.0);
        }
        for (const double m : means) mean_of_means += m;
        mean_of_means /= K;
        double squares = 0.0;
        for (const double m : means) squares += (m - mean_of_means) * (m - mean_of_means);
        row.error = sum / static_cast<double>(total_rows);
        // A single fold has no spread to measure, and K - 1 would divide by zero.
        row.standard_error = folds.size() > 1 ? std::sqrt(squares / (K - 1.0)) / std::sqrt(K) : 0.0;
        table.push_back(row);
    }
    return table;
}

// The size the rule takes from table (ascending sizes).
int cv_choice(const std::vector<CvSize>& table, CvRule rule) {
    // The table must not be empty. The strict comparison below keeps the earlier row on a tie,
    // which is the smaller size.
    std::size_t best = 0;
    for (std::size_t k = 1; k < table.size(); ++k)
        if (table[k].error < table[best].error) best = k;
    if (rule == CvRule::min) return table[best].size;
    // Suppose sizes 1 to 4 have errors 5.0, 3.2, 3.0 and 3.1, with standard error 0.3 at size 3.
    // The bound is 3.3 and the first row within it is size 2, where the min rule would have given
    // 3.
    const double bound = table[best].error + table[best].standard_error;
    for (const CvSize& row : table)
        if (row.error <= bound) return row.size;
    // Reached only when the bound is NaN, since otherwise the best row itself satisfies the test
    // in the loop.
    return table[best].size;
}

// Copies the chosen model out of an iteration so that it stands without the fit. best_terms and
// coefficients share the position j from 1; best_terms[j] is a number into grown_terms, and the
// term behind it is converted to the stored form with its factors spelled out.
BootstrapReplicate replicate_from(const IterationResult& last) {
    BootstrapReplicate kept;
    for (int j = 1; j <= last.backward.best_size; ++j) {
        kept.terms.push_back(model_term_from_basis(last.grown_terms[static_cast<std::size_t>(last.backward.best_terms[j])]));
        kept.coefficients.push_back(last.backward.coefficients[j]);
    }
    kept.likelihood_estimates = last.likelihood_estimates;
    return kept;
}

bool holds_predictor(const ModelTerm& term, int v) {
    for (const ModelFactor& f : term.factors)
        if (f.predictor == v) return true;
    return false;
}

bool holds_predictor(const BasisTerm& term, int v) {
    // An empty BasisTerm is tested first, so factor_count is not called on it; it holds no
    // predictor.
    const int factors = term.empty() ? 0 : factor_count(term);
    for (int f = 1; f <= factors; ++f)
        if (factor_variable(term, f) == v) return true;
    return false;
}

void check_level(double level) {
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!(level > 0.0 && level < 1.0)) raise_error("the interval's level must lie between 0 and 1, not " + fmt_g(level));
}

}  // namespace

SubjectDraws::SubjectDraws(unsigned long long seed, unsigned purpose) {
    // seed_seq keeps 32 bits of each word, so the seed goes in as two halves; seeds that differ
    // only in their high half still give different words. The purpose keeps the fold draws apart
    // from the bootstrap draws under one seed.
    std::seed_seq words{static_cast<std::uint32_t>(seed & 0xffffffffULL), static_cast<std::uint32_t>(seed >> 32),
                        static_cast<std::uint32_t>(purpose)};
    engine_.seed(words);
}

long long SubjectDraws::below(long long n) {
    const std::uint64_t range = static_cast<std::uint64_t>(n);
    // 2^64 mod n draws at the top are refused so that every remainder is equally likely.
    const std::uint64_t refused = (std::numeric_limits<std::uint64_t>::max() % range + 1) % range;
    const std::uint64_t last_accepted = std::numeric_limits<std::uint64_t>::max() - refused;
    for (;;) {
        const std::uint64_t x = engine_();
        if (x <= last_accepted) return static_cast<long long>(x % range);
    }
}

std::vector<int> assign_folds(int subject_count, int folds, unsigned long long seed) {
    // More folds than subjects would leave a fold with nobody held out, and a single fold would
    // leave nobody to train on.
    if (folds < 2 || folds > subject_count)
        raise_error("cross-validation needs from 2 to " + fmt_int(subject_count) + " folds (one subject each at most), not " +
                    fmt_int(folds));
    std::vector<int> order(static_cast<std::size_t>(subject_count) + 1);
    for (int i = 1; i <= subject_count; ++i) order[static_cast<std::size_t>(i)] = i;
    SubjectDraws draws(seed, 1);
    // below(j) can return j - 1, which swaps the position with itself; a uniform shuffle needs
    // that case. Changing the direction or the number of draws would change the folds that a given
    // seed produces.
    for (int j = subject_count; j >= 2; --j) std::swap(order[static_cast<std::size_t>(j)], order[static_cast<std::size_t>(1 + draws.below(j))]);
    std::vector<int> fold_of(static_cast<std::size_t>(subject_count) + 1, 0);
    // Dealing the shuffled positions out in turn keeps the folds even: 7 subjects in 3 folds get
    // 1, 2, 3, 1, 2, 3, 1, so the folds hold 3, 2 and 2 subjects.
    for (int j = 1; j <= subject_count; ++j) fold_of[static_cast<std::size_t>(order[static_cast<std::size_t>(j)])] = (j - 1) % folds + 1;
    return fold_of;
}

std::vector<std::vector<int>> bootstrap_draws(int subject_count, int replicates, unsigned long long seed) {
    SubjectDraws draws(seed, 2);
    // A negative count gives an empty list instead of wrapping to a huge size.
    std::vector<std::vector<int>> out(static_cast<std::size_t>(std::max(0, replicates)));
    for (std::vector<int>& replicate : out) {
        replicate.resize(static_cast<std::size_t>(subject_count));
        for (int& subject : replicate) subject = 1 + static_cast<int>(draws.below(subject_count));
        // Sorting puts repeats side by side, as {3, 1, 3} becomes {1, 3, 3}, without changing who
        // was drawn. It follows all draws of the replicate, so the stream is unaffected.
        std::sort(replicate.begin(), replicate.end());
    }
    return out;
}

DataSet subjects_data_set(const DataSet& data, const std::vector<int>& subjects) {
    const int p = data.predictor_count;
    // Summed in long long because repeated subjects can push the total beyond int, which the test
    // below checks before narrowing.
    long long rows = 0;
    for (const int i : subjects) rows += data.subjects.obs_count[i];
    if (subjects.empty() || rows > std::numeric_limits<int>::max()) raise_error("a resample holds no rows");
    const int N = static_cast<int>(rows);
    const int S = static_cast<int>(subjects.size());
    DataSet out;
    out.predictor_count = p;
    out.total_obs = N;
    // One column more than there are predictors; the copy loop below runs to p + 1 and fills that
    // one as well.
    out.columns = OneBasedMatrix(p + 1, N);
    out.subjects.subject_count = S;
    out.subjects.obs_count = OneBasedIntVector(S);
    for (int s = 1; s <= S; ++s) {
        const int n = data.subjects.obs_count[subjects[static_cast<std::size_t>(s) - 1]];
        out.subjects.obs_count[s] = n;
        out.max_obs = std::max(out.max_obs, n);
    }
    out.every_subject_single = out.max_obs == 1 ? 1 : 0;
    // The row map takes its shape from obs_count, so the counts have to be complete before this
    // line. The same first pass also supplies max_obs for the flag above.
    out.subjects.row_map = SubjectIntVectors(S, out.subjects.obs_count);
    out.row_table.assign(static_cast<std::size_t>(N) + 1, RowPosition{});
    out.subject_ids.assign(static_cast<std::size_t>(S) + 1, 0);
    int row = 0;
    for (int s = 1; s <= S; ++s) {
        const int i = subjects[static_cast<std::size_t>(s) - 1];
        // Copies of one subject keep the same id and are told apart by their new number s. For
        // subjects {2, 2, 5}, new subjects 1 and 2 both carry the id of subject 2.
        out.subject_ids[static_cast<std::size_t>(s)] = data.subject_ids[static_cast<std::size_t>(i)];
        for (int j = 1; j <= data.subjects.obs_count[i]; ++j) {
            ++row;
            const int source = data.subjects.row_map[i][j];
            for (int k = 1; k <= p + 1; ++k) out.columns[k][row] = data.columns[k][source];
            // row_table and row_map are inverses: the one leads from a row to its subject and
            // position, the other back to the row. Both must be set together.
            out.row_table[static_cast<std::size_t>(row)] = RowPosition{s, j};
            out.subjects.row_map[s][j] = row;
        }
    }
    return out;
}

// Takes its values by copy, so the sort leaves the caller's vector alone. For {1, 2, 4, 8} and
// probability 0.5, h is 1.5, and the result lies halfway between 2 and 4, at 3.
double sample_quantile(std::vector<double> values, double probability) {
    if (values.empty()) raise_error("a quantile of no values");
    std::sort(values.begin(), values.end());
    const double h = static_cast<double>(values.size() - 1) * probability;
    const double below = std::floor(h);
    const std::size_t k = static_cast<std::size_t>(below);
    // At probability 1, or with a single value, there is no next element to interpolate towards.
    if (k + 1 >= values.size()) return values.back();
    return values[k] + (h - below) * (values[k + 1] - values[k]);
}

std::vector<PredictorImportance> variable_importance(const IterationResult& last, int predictor_count,
                                                     const Bootstrap* bootstrap) {
    const BackwardResult& b = last.backward;
    const int M = last.grown_count;
    std::vector<PredictorImportance> rows(static_cast<std::size_t>(predictor_count));
    // The walk starts from the full set of grown terms, the first model of the path, and strikes
    // one out per step, so present always describes model s when the subsets are counted.
    std::vector<bool> present(static_cast<std::size_t>(M) + 1, true);
    const auto term = [&](int k) -> const BasisTerm& { return last.grown_terms[static_cast<std::size_t>(k)]; };
    for (std::size_t s = 0; s < b.path.size(); ++s) {
        // The first model came from no deletion; removed_terms[s] is the term whose removal led
        // from model s - 1 to model s.
        if (s > 0) {
            const int removed = b.removed_terms[s];
            present[static_cast<std::size_t>(removed)] = false;
            const double rss_increase = b.path[s].rss - b.path[s - 1].rss;
            const double gcv_increase = b.path[s].gcv - b.path[s - 1].gcv;
            // A term with several predictors credits its whole increase to each of them, not a
            // share.
            for (int v = 1; v <= predictor_count; ++v) {
                if (!holds_predictor(term(removed), v)) continue;
                PredictorImportance& row = rows[static_cast<std::size_t>(v) - 1];
                if (std::isfinite(rss_increase)) row.rss += rss_increase;
                if (std::isfinite(gcv_increase)) row.gcv += gcv_increase;
            }
        }
        for (int v = 1; v <= predictor_count; ++v) {
            // A model counts once for a predictor however many of its terms hold it.
            bool holds = false;
            for (int k = 1; k <= M && !holds; ++k) holds = present[static_cast<std::size_t>(k)] && holds_predictor(term(k), v);
            if (holds) ++rows[static_cast<std::size_t>(v) - 1].subsets;
        }
    }
    // The smallest model's last deletable term counts with the removal the step stops before.
    if (b.last_deletable_term > 0 && !b.path.empty()) {
        const double rss_increase = b.without_last_rss - b.path.back().rss;
        const double gcv_increase = b.without_last_gcv - b.path.back().gcv;
        for (int v = 1; v <= predictor_count; ++v) {
            if (!holds_predictor(term(b.last_deletable_term), v)) continue;
            PredictorImportance& row = rows[static_cast<std::size_t>(v) - 1];
            if (std::isfinite(rss_increase)) row.rss += rss_increase;
            if (std::isfinite(gcv_increase)) row.gcv += gcv_increase;
        }
    }
    double most_rss = 0.0, most_gcv = 0.0;
    for (const PredictorImportance& row : rows) {
        most_rss = std::max(most_rss, row.rss);
        most_gcv = std::max(most_gcv, row.gcv);
    }
    for (int v = 1; v <= predictor_count; ++v) {
        PredictorImportance& row = rows[static_cast<std::size_t>(v) - 1];
        row.predictor = v;
        // RSS and GCV are scaled separately, each by its own largest sum: sums of 40, 10 and -4
        // become 100, 25 and -10.
        row.rss = most_rss > 0.0 ? 100.0 * (row.rss / most_rss) : 0.0;
        row.gcv = most_gcv > 0.0 ? 100.0 * (row.gcv / most_gcv) : 0.0;
        if (bootstrap != nullptr && !bootstrap->fitted.empty()) {
            int holding = 0;
            for (const BootstrapReplicate& r : bootstrap->fitted) {
                bool holds = false;
                for (const ModelTerm& t : r.terms) holds = holds || holds_predictor(t, v);
                holding += holds ? 1 : 0;
            }
            // The share is over the fitted replicates only, failed ones left out of both counts:
            // held in 3 of 4 fitted gives 0.75.
            row.inclusion = static_cast<double>(holding) / static_cast<double>(bootstrap->fitted.size());
        }
    }
    return rows;
}

ResampledFit fit_resampled(const DataSet& data, const FitOptions& options, ProgressSink& progress, FitObserver* observer) {
    ResampledFit out;
    Resampling& resampling = out.resampling;
    const int S = data.subjects.subject_count;
    const int K = options.cv_folds;
    const int B = options.bootstrap;
    // A value of 1 passes here and is refused by assign_folds below.
    if (K < 0) raise_error("cv_folds must be 0 (GCV) or from 2 up, not " + fmt_int(K));
    if (B < 0) raise_error("bootstrap must be 0 or a number of replicates, not " + fmt_int(B));
    if (K > 0 || B > 0) {
        // Done before any task starts, because an option error raised inside one would be reported
        // as a fold's failure or counted as a failed replicate.
        check_fit_options(data, options);
        resampling.seed = options.seed;
    }
    if (K > 0) {
        resampling.cv.folds = K;
        resampling.cv.rule = options.cv_rule;
        resampling.cv.fold_of_subject = assign_folds(S, K, options.seed);
    }
    // All draws are made here, on one thread and from one stream, so the order in which the
    // workers finish cannot change them.
    std::vector<std::vector<int>> draws = bootstrap_draws(S, B, options.seed);
    resampling.bootstrap.replicates = B;

    // The folds and the replicates, side by side: the folds first (each fold's failure ends the
    // fit, naming the fold), every replicate's failure counted.
    std::vector<FoldErrors> folds(static_cast<std::size_t>(K));
    std::vector<BootstrapReplicate> replicates(static_cast<std::size_t>(B));
    std::vector<std::string> failures(static_cast<std::size_t>(B));
    // char rather than bool, because std::vector<bool> packs flags into shared words and
    // neighbouring tasks would then race.
    std::vector<char> failed(static_cast<std::size_t>(B), 0);
    const int side_by_side = options.resampling_workers > 0 ? options.resampling_workers : options.worker_threads;
    // Tasks 0 to K - 1 are folds and the next B are replicates. With K = 5, task 7 is replicate
    // index 2, reported as number 3.
    run_tasks(std::max(1, side_by_side), K + B, [&](int task) {
        if (task < K) {
            try {
                folds[static_cast<std::size_t>(task)] = run_fold(data, options, resampling.cv.fold_of_subject, task + 1);
            } catch (const OrvenError& error) {
                throw prefixed(error, "cross-validation fold " + fmt_int(task + 1) + " of " + fmt_int(K) + ": ");
            }
            return;
        }
        const std::size_t b = static_cast<std::size_t>(task - K);
        // Nothing derived from std::exception leaves this branch, so one bad resample does not end
        // the run. The std::bad_alloc handler has to stand before the std::exception one, its base
        // class, or it would never be chosen.
        try {
            const DataSet resample = subjects_data_set(data, draws[b]);
            DiscardSink discard;
            const FitResult fitted = fit(resample, inner_options(options), discard);
            // Only the chosen model and its estimates outlive the task; the resample and the full
            // fit result are released as it ends.
            replicates[b] = replicate_from(fitted.iterations.back());
        } catch (const OrvenError& error) {
            failed[b] = 1;
            failures[b] = error.message();
        } catch (const std::bad_alloc&) {
            failed[b] = 1;
            failures[b] = "out of memory";
        } catch (const std::exception& error) {
            failed[b] = 1;
            failures[b] = error.what();
        }
    });
    draws.clear();
    if (K > 0) progress.write("cross-validation by subject: " + fmt_int(K) + " folds fitted\n");
    if (B > 0) {
        Bootstrap& boot = resampling.bootstrap;
        for (int b = 0; b < B; ++b) {
            // Collected in replicate order after all tasks are done, so first_failure belongs to
            // the lowest-numbered failure, not to the earliest in time.
            if (failed[static_cast<std::size_t>(b)]) {
                if (boot.failed == 0) boot.first_failure = failures[static_cast<std::size_t>(b)];
                ++boot.failed;
                continue;
            }
            boot.fitted.push_back(std::move(replicates[static_cast<std::size_t>(b)]));
            // fitted closes the gaps that failures leave, so the original numbers are kept beside
            // it: if replicate 2 of 3 fails, they are 1 and 3.
            boot.fitted_numbers.push_back(b + 1);
        }
        std::string line = "bootstrap by subject: " + fmt_int(B - boot.failed) + " of " + fmt_int(B) + " replicates fitted";
        if (boot.failed > 0) line += "; " + fmt_int(boot.failed) + " failed, the first with: " + boot.first_failure;
        progress.write(line + "\n");
        // Exactly half may fail: of 10 replicates, 5 failures pass and 6 raise. Past this test at
        // least one replicate is fitted. The progress line above is written either way.
        if (2 * boot.failed > B)
            raise_error("the bootstrap failed: " + fmt_int(boot.failed) + " of " + fmt_int(B) +
                        " replicates could not be fitted; the first: " + boot.first_failure);
    }

    // Only the resampling is switched off; the caller's thread settings stay in force for this
    // fit.
    FitOptions full = options;
    full.cv_folds = 0;
    full.bootstrap = 0;
    BackwardChoice by_cv;
    if (K > 0)
        by_cv.size = [&](const std::vector<BackwardModel>& path) {
            // Runs inside fit() below, once the full fit has its path, so the table covers that
            // path's sizes. It refers to folds and resampling by reference, and both outlive the
            // call.
            resampling.cv.table = cv_table(folds, path);
            resampling.cv.chosen_size = cv_choice(resampling.cv.table, options.cv_rule);
            return resampling.cv.chosen_size;
        };
    // Without folds no chooser is passed, and the size is left to the fit's own GCV choice.
    out.fit = fit(data, full, progress, observer, K > 0 ? &by_cv : nullptr);
    if (K > 0)
        progress.write("cross-validation (" + std::string(options.cv_rule == CvRule::min ? "min" : "1se") +
                       " rule) chose " + fmt_int(resampling.cv.chosen_size) + " terms\n");
    resampling.importance = variable_importance(out.fit.iterations.back(), data.predictor_count,
                                                B > 0 ? &resampling.bootstrap : nullptr);
    return out;
}

Model model_from_resampled_fit(const DataSet& data, const std::string& data_file, const FitOptions& options,
                               const ResampledFit& result) {
    Model model = model_from_fit(data, data_file, options, result.fit);
    model.resampling = result.resampling;
    return model;
}

std::vector<double> replicate_prediction(const BootstrapReplicate& replicate, const DataSet& data) {
    const int N = data.total_obs;
    std::vector<double> out(static_cast<std::size_t>(N) + 1, 0.0);
    std::vector<double> values(static_cast<std::size_t>(N) + 1, 0.0);
    for (std::size_t k = 0; k < replicate.terms.size(); ++k) {
        // Predictor numbers select columns of data, so they are checked before the term is
        // evaluated.
        for (const ModelFactor& factor : replicate.terms[k].factors)
            if (factor.predictor < 1 || factor.predictor > data.predictor_count)
                raise_error("a bootstrap replicate's term uses predictor " + fmt_int(factor.predictor) + " of " +
                            fmt_int(data.predictor_count));
        const BasisTerm term = basis_term_from_model(replicate.terms[k]);
        // A term without factors is the constant, whose column is 1 in every row. The else branch
        // overwrites values for rows 1 to N, so nothing carries over between terms.
        if (replicate.terms[k].factors.empty())
            std::fill(values.begin() + 1, values.end(), 1.0);
        else
            evaluate_term(term, data.columns, N, values.data());
        const double beta = replicate.coefficients[k];
        for (int g = 1; g <= N; ++g) out[static_cast<std::size_t>(g)] += values[static_cast<std::size_t>(g)] * beta;
    }
    return out;
}

PredictionInterval bootstrap_interval(const Model& model, const DataSet& data, double level) {
    check_level(level);
    const Bootstrap& boot = model.resampling.bootstrap;
    if (boot.fitted.empty()) raise_error("the model holds no bootstrap replicates (fit it with a bootstrap for intervals)");
    if (data.predictor_count != model.data.predictor_count)
        raise_error("the data have " + fmt_int(data.predictor_count) + " predictors; the model was fitted to " +
                    fmt_int(model.data.predictor_count));
    const int N = data.total_obs;
    // Holds all predictions at once, one column per replicate: 200 replicates at 10000 rows take
    // about 16 MB.
    std::vector<std::vector<double>> predictions;
    predictions.reserve(boot.fitted.size());
    for (const BootstrapReplicate& r : boot.fitted) predictions.push_back(replicate_prediction(r, data));
    PredictionInterval out;
    out.lower.assign(static_cast<std::size_t>(N) + 1, 0.0);
    out.upper.assign(static_cast<std::size_t>(N) + 1, 0.0);
    std::vector<double> at_row(boot.fitted.size());
    for (int g = 1; g <= N; ++g) {
        for (std::size_t b = 0; b < predictions.size(); ++b) at_row[b] = predictions[b][static_cast<std::size_t>(g)];
        // With level 0.5 the probabilities are 0.25 and 0.75; for 5 replicates h is 1 and 3, so
        // the limits are the second and fourth smallest predictions. at_row is refilled for each
        // row and copied by the call.
        out.lower[static_cast<std::size_t>(g)] = sample_quantile(at_row, (1.0 - level) / 2.0);
        out.upper[static_cast<std::size_t>(g)] = sample_quantile(at_row, (1.0 + level) / 2.0);
    }
    return out;
}

std::vector<VarianceInterval> variance_intervals(const Model& model, double level) {
    check_level(level);
    const Bootstrap& boot = model.resampling.bootstrap;
    if (boot.fitted.empty()) raise_error("the model holds no bootstrap replicates (fit it with a bootstrap for intervals)");
    const CovarianceTermFlags& flags = model.options.covariance;
    const CovarianceParams& full = model.final_iteration().likelihood_estimates;
    std::vector<VarianceInterval> out;
    // The pointer to member lets one helper read the same component from every replicate. The
    // estimate is passed separately, from the full fit, and is not forced to lie inside the
    // interval.
    const auto add = [&](const char* name, double estimate, double CovarianceParams::*field) {
        std::vector<double> values;
        for (const BootstrapReplicate& r : boot.fitted) values.push_back(r.likelihood_estimates.*field);
        out.push_back(VarianceInterval{name, estimate, sample_quantile(values, (1.0 - level) / 2.0),
                                       sample_quantile(values, (1.0 + level) / 2.0)});
    };
    add("sigma2", full.sigma2, &CovarianceParams::sigma2);
    // A component that is switched off is left out of the list, not reported as zero, so callers
    // must go by name and not by position.
    if (flags.use_const1) add("const1", full.const1, &CovarianceParams::const1);
    if (flags.use_const2) add("const2", full.const2, &CovarianceParams::const2);
    if (flags.use_const3) add("const3", full.const3, &CovarianceParams::const3);
    return out;
}
