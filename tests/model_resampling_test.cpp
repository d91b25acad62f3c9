// Resampling by subject: the folds hold whole subjects and every subject once; cross-validation
// and the bootstrap give the same numbers for any worker count; a model planted in simulated
// data survives the CV choice; a given size taken from the backward path is that path model's
// fit; percentile intervals and importance against hand computations; failed replicates counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "model/fit.h"
#include "model/model.h"
#include "model/resampling.h"
#include "model_test_support.h"
#include "support/dataset_builder.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/planted_study.h"
#include "support/progress.h"

namespace {

using test_support::dataset_of_subjects;
using test_support::planted_options;
using test_support::planted_study;

// Equality here is equality of the printed text, so a comparison is only as fine as what fmt_full
// writes for a double.
std::string bits(double x) { return fmt_full(x); }

// Every number of the resampling as text, so two results compare bit for bit.
std::string dump_resampling(const Resampling& r) {
    // Everything is written in stored order, so replicates or rows kept in a different order make
    // the texts differ even when the values are the same.
    std::string out = "seed " + std::to_string(r.seed) + " folds " + fmt_int(r.cv.folds) + " chosen " +
                      fmt_int(r.cv.chosen_size) + "\n";
    for (const CvSize& row : r.cv.table)
        out += fmt_int(row.size) + " " + bits(row.error) + " " + bits(row.standard_error) + " " + bits(row.gcv) + "\n";
    // Subjects are numbered from 1 and element 0 is skipped. Without cross-validation the vector
    // may be empty, and starting at 1 then writes nothing.
    for (std::size_t i = 1; i < r.cv.fold_of_subject.size(); ++i) out += fmt_int(r.cv.fold_of_subject[i]) + " ";
    out += "\nbootstrap " + fmt_int(r.bootstrap.replicates) + " failed " + fmt_int(r.bootstrap.failed) + "\n";
    for (std::size_t b = 0; b < r.bootstrap.fitted.size(); ++b) {
        const BootstrapReplicate& rep = r.bootstrap.fitted[b];
        // fitted_numbers runs parallel to fitted and holds the 1-based number of the draw. Two
        // runs that lose different replicates therefore differ here even if they lose equally
        // many.
        out += "replicate " + fmt_int(r.bootstrap.fitted_numbers[b]) + ":";
        // Terms and coefficients are parallel and 0-based. A term without factors, the intercept,
        // writes only its bracketed coefficient.
        for (std::size_t k = 0; k < rep.terms.size(); ++k) {
            // A hinge in predictor 2 writes "2h" and its knot, a linear factor "2l". The knot of a
            // linear factor is left out because it plays no part in the term's value.
            for (const ModelFactor& f : rep.terms[k].factors)
                out += " " + fmt_int(f.predictor) + (f.hinge ? "h" + bits(f.knot) : "l");
            out += " [" + bits(rep.coefficients[k]) + "]";
        }
        const CovarianceParams& c = rep.likelihood_estimates;
        out += " " + bits(c.sigma2) + " " + bits(c.const1) + " " + bits(c.const2) + " " + bits(c.const3) + "\n";
    }
    for (const PredictorImportance& row : r.importance)
        out += fmt_int(row.predictor) + " " + fmt_int(row.subsets) + " " + bits(row.gcv) + " " + bits(row.rss) + " " +
               bits(row.inclusion) + "\n";
    return out;
}

TEST(Folds, HoldWholeSubjectsEachSubjectOnceInBalancedFolds) {
    struct Case {
        int subjects, folds;
        unsigned long long seed;
    };
    // The cases take in as many folds as subjects (2 of 2 and 10 of 10, one subject per fold),
    // sizes that do not divide evenly, and the largest 64-bit seed.
    const Case cases[] = {{2, 2, 1}, {10, 3, 1}, {10, 10, 7}, {97, 5, 12345}, {300, 10, 18446744073709551615ULL}};
    for (const Case& c : cases) {
        SCOPED_TRACE("S " + fmt_int(c.subjects) + " K " + fmt_int(c.folds));
        const std::vector<int> fold = assign_folds(c.subjects, c.folds, c.seed);
        // The vector is indexed by subject number, so it has one element more than there are
        // subjects and the loop below starts at 1.
        ASSERT_EQ(fold.size(), static_cast<std::size_t>(c.subjects) + 1);
        std::map<int, int> count;
        for (int i = 1; i <= c.subjects; ++i) {
            ASSERT_GE(fold[static_cast<std::size_t>(i)], 1);
            ASSERT_LE(fold[static_cast<std::size_t>(i)], c.folds);
            ++count[fold[static_cast<std::size_t>(i)]];
        }
        // The map holds only folds that occurred, and the range was checked above, so this count
        // proves that no fold is empty.
        ASSERT_EQ(static_cast<int>(count.size()), c.folds);
        for (const auto& [k, n] : count) {
            // The bounds are the quotient rounded down and up: 97 subjects in 5 folds give 97 / 5
            // = 19 and (97 + 4) / 5 = 20, so fold sizes differ by at most one.
            EXPECT_GE(n, c.subjects / c.folds);
            EXPECT_LE(n, (c.subjects + c.folds - 1) / c.folds);
        }
        EXPECT_EQ(assign_folds(c.subjects, c.folds, c.seed), fold) << "the same seed gives the same folds";
    }
    // Another seed shuffles differently.
    EXPECT_NE(assign_folds(100, 5, 1), assign_folds(100, 5, 2));
    // One fold would leave nobody to train on, zero folds hold nobody, and 11 folds of 10 subjects
    // would leave one empty.
    for (const int bad : {1, 0, 11})
        EXPECT_THROW(assign_folds(10, bad, 1), OrvenError) << bad;
}

TEST(Folds, TrainingAndHeldOutDataSetsPartitionTheRowsBySubject) {
    const DataSet data = planted_study(40, 3);
    const std::vector<int> fold = assign_folds(40, 4, 9);
    for (int k = 1; k <= 4; ++k) {
        std::vector<int> training, held;
        // The conditional picks which vector to append to. Both lists come out ascending and
        // without repeats, and together they name the 40 subjects once.
        for (int i = 1; i <= 40; ++i) (fold[static_cast<std::size_t>(i)] == k ? held : training).push_back(i);
        const DataSet train = subjects_data_set(data, training);
        const DataSet test = subjects_data_set(data, held);
        // With the value comparison below, the two counts show that no row is lost or duplicated
        // between the two sets.
        EXPECT_EQ(train.total_obs + test.total_obs, data.total_obs);
        EXPECT_EQ(train.subjects.subject_count + test.subjects.subject_count, 40);
        // Every row of a training subject is the original row, value for value.
        for (int s = 1; s <= train.subjects.subject_count; ++s) {
            // subjects_data_set numbers its subjects from 1 in the order of the list, so subject s
            // of the subset is element s - 1 of training. If the list starts 1, 3, 4, subject 2 of
            // the subset is subject 3 of the data.
            const int i = training[static_cast<std::size_t>(s) - 1];
            ASSERT_EQ(train.subjects.obs_count[s], data.subjects.obs_count[i]);
            // The number changes with the subset but the identifier travels with the subject.
            EXPECT_EQ(train.subject_ids[static_cast<std::size_t>(s)], data.subject_ids[static_cast<std::size_t>(i)]);
            // Rows are reached through each data set's own row_map, since the same reading can sit
            // at different row numbers in the two. Columns 1 to 4 are predictors and column 5 is
            // the response.
            for (int j = 1; j <= train.subjects.obs_count[s]; ++j)
                for (int v = 1; v <= 5; ++v)
                    EXPECT_EQ(train.columns[v][train.subjects.row_map[s][j]], data.columns[v][data.subjects.row_map[i][j]]);
        }
    }
}

TEST(Bootstrap, DrawsAreSeededAndASubjectDrawnTwiceIsTwoSubjects) {
    const std::vector<std::vector<int>> draws = bootstrap_draws(25, 30, 4);
    ASSERT_EQ(draws.size(), 30u);
    bool some_repeat = false;
    for (const std::vector<int>& d : draws) {
        ASSERT_EQ(d.size(), 25u);
        // Sorted draws put repeats next to each other, which the adjacent_find below relies on to
        // see them.
        EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
        for (const int i : d) {
            EXPECT_GE(i, 1);
            EXPECT_LE(i, 25);
        }
        some_repeat = some_repeat || std::adjacent_find(d.begin(), d.end()) != d.end();
    }
    // A draw of 25 from 25 without any repeat has probability 25!/25^25, about 2e-10, so thirty
    // draws without one would mean sampling without replacement.
    EXPECT_TRUE(some_repeat);
    EXPECT_EQ(bootstrap_draws(25, 30, 4), draws);
    EXPECT_NE(bootstrap_draws(25, 30, 5), draws);

    const DataSet data = planted_study(5, 1);
    // The list gives three subjects: 1 and 2 are both copies of the original subject 2, and 3 is
    // the original subject 4.
    const DataSet twice = subjects_data_set(data, {2, 2, 4});
    ASSERT_EQ(twice.subjects.subject_count, 3);
    EXPECT_EQ(twice.total_obs, 2 * data.subjects.obs_count[2] + data.subjects.obs_count[4]);
    // The second copy is compared through its own rows, so a copy that shared or dropped the rows
    // of the first would show.
    for (int j = 1; j <= data.subjects.obs_count[2]; ++j)
        for (int v = 1; v <= 5; ++v)
            EXPECT_EQ(twice.columns[v][twice.subjects.row_map[2][j]], data.columns[v][data.subjects.row_map[2][j]]);
    EXPECT_EQ(twice.row_table[static_cast<std::size_t>(twice.subjects.row_map[2][1])].subject, 2);
}

// Each setting's resampling, fit and progress lines are joined into one text and compared with the
// single-thread text. The rest of the test checks the CV table against the backward path, then the
// fit against one made without resampling.
TEST(CrossValidation, TheSameForOneAndFourThreadsAndTheFitIsThePlainOneButTheChoice) {
    const DataSet data = planted_study(60, 11);
    FitOptions options = planted_options();
    options.cv_folds = 5;
    options.seed = 77;
    options.bootstrap = 6;
    std::string first;
    const std::pair<int, int> counts[] = {{1, 0}, {4, 0}, {4, 2}};  // worker threads, fits side by side
    for (const auto& [threads, side_by_side] : counts) {
        options.worker_threads = threads;
        options.resampling_workers = side_by_side;
        // The progress lines are part of the compared text, so their order must not depend on
        // which worker finishes first.
        TextSink progress;
        const ResampledFit result = fit_resampled(data, options, progress);
        const std::string text = dump_resampling(result.resampling) + model_test::dump_fit(result.fit, progress.text());
        // The single-thread entry has to stay first in counts: it fills the reference that the
        // later entries are compared with.
        if (threads == 1)
            first = text;
        else
            EXPECT_EQ(text, first) << "threads " << threads << ", side by side " << side_by_side;
        const CrossValidation& cv = result.resampling.cv;
        ASSERT_FALSE(cv.table.empty());
        EXPECT_EQ(result.fit.iterations.back().backward.best_size, cv.chosen_size);
        // The table covers the full fit's last path, ascending; the chosen size has the least error.
        const std::vector<BackwardModel>& path = result.fit.iterations.back().backward.path;
        ASSERT_EQ(cv.table.size(), path.size());
        // The path runs from the largest model down and the table from the smallest up, hence the
        // mirrored index: with 5 models, table row 0 is path entry 4.
        for (std::size_t k = 0; k < path.size(); ++k) {
            EXPECT_EQ(cv.table[k].size, path[path.size() - 1 - k].size);
            EXPECT_EQ(cv.table[k].gcv, path[path.size() - 1 - k].gcv);
        }
        for (const CvSize& row : cv.table) {
            if (row.size == cv.chosen_size) continue;
            const auto chosen = std::find_if(cv.table.begin(), cv.table.end(),
                                             [&](const CvSize& r) { return r.size == cv.chosen_size; });
            // Equal errors go to the smaller model, so the choice is unique even when two sizes
            // tie exactly.
            EXPECT_TRUE(chosen->error < row.error || (chosen->error == row.error && chosen->size < row.size));
        }
    }
    // Without the choice the first iteration and the last path are the plain fit's.
    FitOptions plain = planted_options();
    TextSink plain_progress;
    const FitResult plain_fit = fit(data, plain, plain_progress);
    // Back to one worker and the default split. The bootstrap stays on, so this also shows that
    // the replicates leave the main fit alone.
    options.worker_threads = 1;
    options.resampling_workers = 0;
    TextSink progress;
    const ResampledFit result = fit_resampled(data, options, progress);
    ASSERT_EQ(plain_fit.iterations.size(), result.fit.iterations.size());
    EXPECT_EQ(plain_fit.iterations[0].backward.path.size(), result.fit.iterations[0].backward.path.size());
    // Exact equality is meant: the chosen size may act only once the last path has been walked, so
    // the RSS values along it must be the very same doubles.
    for (std::size_t k = 0; k < plain_fit.iterations.back().backward.path.size(); ++k)
        EXPECT_EQ(plain_fit.iterations.back().backward.path[k].rss, result.fit.iterations.back().backward.path[k].rss);
}

TEST(CrossValidation, TheOneStandardErrorRuleTakesTheSmallestSizeWithinOneStandardError) {
    const DataSet data = planted_study(60, 11);
    FitOptions options = planted_options();
    options.cv_folds = 4;
    options.cv_rule = CvRule::one_se;
    options.worker_threads = 3;
    TextSink progress;
    const ResampledFit result = fit_resampled(data, options, progress);
    const CrossValidation& cv = result.resampling.cv;
    // min_element returns the first of equal minima, and as the table ascends by size that is the
    // smallest such model.
    const auto least = std::min_element(cv.table.begin(), cv.table.end(),
                                        [](const CvSize& a, const CvSize& b) { return a.error < b.error; });
    // Zero stands for "none yet". The table ascends, so the first row within the bound is the
    // smallest size allowed. With errors 5, 3.2 and 3 and a standard error of 0.3 at the least,
    // the bound is 3.3 and the second row wins.
    int expected = 0;
    for (const CvSize& row : cv.table)
        if (expected == 0 && row.error <= least->error + least->standard_error) expected = row.size;
    EXPECT_EQ(cv.chosen_size, expected);
    // The row of least error lies within its own bound, so the rule can shrink the model but not
    // enlarge it.
    EXPECT_LE(cv.chosen_size, least->size);
    EXPECT_EQ(result.fit.iterations.back().backward.best_size, expected);
    EXPECT_NE(progress.text().find("cross-validation (1se rule) chose " + fmt_int(expected) + " terms\n"),
              std::string::npos);
}

// The CV error of a size by a slow direct computation: each fold refitted by fit() on its
// training subjects, its path model of that size (from the kept path models) predicting the
// held-out rows term by term.
TEST(CrossValidation, TheTableIsTheHeldOutSubjectsMeanSquaredError) {
    const DataSet data = planted_study(30, 5);
    FitOptions options = planted_options();
    options.max_terms = 9;
    options.cv_folds = 3;
    options.seed = 3;
    TextSink progress;
    const ResampledFit result = fit_resampled(data, options, progress);
    const CrossValidation& cv = result.resampling.cv;
    // One map per fold, from model size to the squared error summed over the held-out rows. Folds
    // are numbered from 1, the vectors from 0.
    std::vector<std::map<int, double>> fold_sse(3);
    std::vector<int> fold_rows(3, 0);
    for (int k = 1; k <= 3; ++k) {
        std::vector<int> training, held;
        for (int i = 1; i <= 30; ++i) (cv.fold_of_subject[static_cast<std::size_t>(i)] == k ? held : training).push_back(i);
        // The inner fit has no resampling of its own, but its max_terms must match the outer
        // options or the fold's path would be a different one.
        FitOptions inner = planted_options();
        inner.max_terms = 9;
        BackwardChoice keep;
        // Without this request there would be no path_models to predict from below.
        keep.keep_path_models = true;
        DiscardSink discard;
        const FitResult f = fit(subjects_data_set(data, training), inner, discard, nullptr, &keep);
        // The table describes the last iteration's path, so the fold's models must come from its
        // last iteration too.
        const IterationResult& last = f.iterations.back();
        for (std::size_t s = 0; s < last.backward.path.size(); ++s) {
            const PathModel& m = last.backward.path_models[s];
            double sse = 0.0;
            int rows = 0;
            for (const int i : held)
                for (int j = 1; j <= data.subjects.obs_count[i]; ++j) {
                    // held has the numbers of the full data set, so rows are looked up in data and
                    // not in the training subset.
                    const int g = data.subjects.row_map[i][j];
                    double fitted = 0.0;
                    for (std::size_t t = 0; t < m.terms.size(); ++t) {
                        // A path model names its terms by their 1-based position in grown_terms,
                        // and its coefficients run parallel to those names.
                        const BasisTerm& term = last.grown_terms[static_cast<std::size_t>(m.terms[t])];
                        // The product starts at 1, so the intercept, which has no factors,
                        // contributes exactly its coefficient.
                        double value = 1.0;
                        for (const TermFactor& factor : term_factors(term)) {
                            const double x = data.columns[factor.variable][g];
                            // A truncated factor is max(0, x - knot): with the knot at 0.5, x =
                            // 0.8 gives 0.3 and x = 0.2 gives 0. Any other factor enters as x
                            // itself.
                            value *= factor.kind == FactorKind::truncated ? std::max(0.0, x - factor.knot) : x;
                        }
                        fitted += value * m.coefficients[t];
                    }
                    sse += (data.columns[5][g] - fitted) * (data.columns[5][g] - fitted);
                    ++rows;
                }
            fold_sse[static_cast<std::size_t>(k) - 1][last.backward.path[s].size] = sse;
            fold_rows[static_cast<std::size_t>(k) - 1] = rows;
        }
    }
    for (const CvSize& row : cv.table) {
        double total = 0.0, means[3];
        for (int k = 0; k < 3; ++k) {
            const std::map<int, double>& by_size = fold_sse[static_cast<std::size_t>(k)];
            auto at = by_size.find(row.size);
            // A fold's path need not contain every size of the full fit's path. A size above the
            // fold's largest uses that largest model, for example size 9 the 7-term model if the
            // fold stopped at 7; otherwise the fold's smallest model stands in.
            if (at == by_size.end()) at = row.size > by_size.rbegin()->first ? std::prev(by_size.end()) : by_size.begin();
            total += at->second;
            // Each fold's mean is over its own rows; these means serve only the standard error.
            means[k] = at->second / fold_rows[static_cast<std::size_t>(k)];
        }
        const double mean = (means[0] + means[1] + means[2]) / 3.0;
        double squares = 0.0;
        for (const double m : means) squares += (m - mean) * (m - mean);
        // The error is pooled, total squared error over total rows, so a fold with more rows
        // weighs more. It is not the average of the three fold means when the folds differ in
        // rows.
        EXPECT_NEAR(row.error, total / data.total_obs, 1e-9 * row.error) << row.size;
        // This is the sample standard deviation of the three fold means (divisor 3 - 1) over the
        // root of 3. Means of 1, 2 and 3 give squares 2, deviation 1 and standard error 0.577.
        EXPECT_NEAR(row.standard_error, std::sqrt(squares / 2.0) / std::sqrt(3.0), 1e-9 * row.error) << row.size;
    }
}

TEST(CrossValidation, KeepsThePlantedHingeAndTraitIn300Subjects) {
    const DataSet data = planted_study(300, 2026);
    FitOptions options = planted_options();
    options.cv_folds = 5;
    options.worker_threads = 4;
    TextSink progress;
    const ResampledFit result = fit_resampled(data, options, progress);
    const IterationResult& last = result.fit.iterations.back();
    bool hinge_x1 = false, trait = false;
    // best_terms is 1-based and holds positions in grown_terms, so the scan sees only terms that
    // survived the backward step.
    for (int j = 1; j <= last.backward.best_size; ++j) {
        const BasisTerm& term = last.grown_terms[static_cast<std::size_t>(last.backward.best_terms[j])];
        for (const TermFactor& factor : term_factors(term)) {
            // The knot is accepted within 0.1 of 0.5, since noise moves the selected knot. The
            // factor may also sit inside an interaction.
            if (factor.variable == 1 && factor.kind == FactorKind::truncated && std::abs(factor.knot - 0.5) < 0.1)
                hinge_x1 = true;
            if (factor.variable == 2) trait = true;
        }
    }
    EXPECT_TRUE(hinge_x1) << progress.text();
    EXPECT_TRUE(trait) << progress.text();
    // The noise predictor x3 matters least by GCV among the planted and the noise.
    const std::vector<PredictorImportance>& imp = result.resampling.importance;
    ASSERT_EQ(imp.size(), 4u);
    // Importance is scaled so that the largest is 100, and imp[0] belongs to predictor 1. One of
    // the two planted predictors must therefore hold exactly 100, whichever it is.
    EXPECT_EQ(std::max({imp[0].gcv, imp[1].gcv}), 100.0);
    EXPECT_LT(imp[2].gcv, imp[0].gcv);
    EXPECT_LT(imp[2].gcv, imp[1].gcv);
}

// For every size on the backward path, asking for that size gives the path model's terms and
// coefficients, the path's RSS and GCV, and the same progress lines as the GCV choice.
TEST(BackwardChoice, AGivenSizeIsThePathModelOfThatSize) {
    const DataSet data = planted_study(50, 8);
    const FitOptions options = planted_options();
    BackwardChoice keep;
    keep.keep_path_models = true;
    TextSink plain_progress;
    const FitResult plain = fit(data, options, plain_progress, nullptr, &keep);
    const BackwardResult& path_fit = plain.iterations.back().backward;
    ASSERT_GE(path_fit.path.size(), 3u);
    ASSERT_EQ(path_fit.path_models.size(), path_fit.path.size());
    // path, path_models and removed_terms are parallel: one index s describes the same step in all
    // three, which the loop below depends on.
    ASSERT_EQ(path_fit.removed_terms.size(), path_fit.path.size());
    for (std::size_t s = 0; s < path_fit.path.size(); ++s) {
        const int size = path_fit.path[s].size;
        SCOPED_TRACE("size " + fmt_int(size));
        BackwardChoice choice;
        // The callback ignores the path it is handed and returns the wanted size, which it holds
        // by value.
        choice.size = [size](const std::vector<BackwardModel>&) { return size; };
        TextSink progress;
        const FitResult chosen = fit(data, options, progress, nullptr, &choice);
        const BackwardResult& b = chosen.iterations.back().backward;
        ASSERT_EQ(b.best_size, size);
        // RSS and GCV must be the path's own doubles, while the coefficients below get a tolerance
        // of 1e-10, absolute near zero and relative for large values.
        EXPECT_EQ(b.best_rss, path_fit.path[s].rss);
        EXPECT_EQ(b.best_gcv, path_fit.path[s].gcv);
        const PathModel& model = path_fit.path_models[s];
        for (int j = 1; j <= size; ++j) {
            EXPECT_EQ(b.best_terms[j], model.terms[static_cast<std::size_t>(j) - 1]);
            EXPECT_NEAR(b.coefficients[j], model.coefficients[static_cast<std::size_t>(j) - 1],
                        1e-10 * (1.0 + std::abs(model.coefficients[static_cast<std::size_t>(j) - 1])));
        }
        // The first iteration and the backward progress lines do not depend on the choice.
        const std::string lines = progress.text();
        // Only the text before the first "backward step completed" is compared. Were that phrase
        // absent, find would give npos and substr the whole text, making the comparison stricter.
        EXPECT_EQ(lines.substr(0, lines.find("backward step completed")),
                  plain_progress.text().substr(0, plain_progress.text().find("backward step completed")));
    }
    // The GCV choice's model is its own path model.
    const std::size_t at = static_cast<std::size_t>(path_fit.path.front().size - path_fit.best_size);
    // The index at works because sizes fall by one along the path: a path starting at 11 with a
    // best size of 8 gives entry 3.
    for (int j = 1; j <= path_fit.best_size; ++j) EXPECT_EQ(path_fit.best_terms[j], path_fit.path_models[at].terms[static_cast<std::size_t>(j) - 1]);
}

TEST(CrossValidation, WithoutResamplingTheFitIsFitsOwnByteForByte) {
    const model_test::FitCase c = model_test::example_case();
    const DataSet data = model_test::read_case(c);
    TextSink a, b;
    const FitResult plain = fit(data, c.options, a);
    const ResampledFit resampled = fit_resampled(data, c.options, b);
    // The progress text is in both dumps, so fit_resampled may not add a single line of its own
    // when no resampling is asked for.
    EXPECT_EQ(model_test::dump_fit(resampled.fit, b.text()), model_test::dump_fit(plain, a.text()));
    EXPECT_FALSE(resampled.resampling.any());
    // Importance comes from the backward path and not from replicates, so there is still one row
    // per predictor.
    EXPECT_EQ(resampled.resampling.importance.size(), static_cast<std::size_t>(data.predictor_count));
}

TEST(Bootstrap, ReplicatesAreTheSameForOneAndFourThreads) {
    const DataSet data = planted_study(40, 21);
    FitOptions options = planted_options();
    options.bootstrap = 12;
    options.seed = 5;
    std::string first;
    for (const int threads : {1, 4}) {
        options.worker_threads = threads;
        TextSink progress;
        const ResampledFit result = fit_resampled(data, options, progress);
        // All 12 must succeed, because the check of fitted[2] further down takes it to be the
        // third draw; a failure before it would shift the positions.
        ASSERT_EQ(result.resampling.bootstrap.fitted.size(), 12u);
        const std::string text = dump_resampling(result.resampling);
        if (threads == 1)
            first = text;
        else
            EXPECT_EQ(text, first);
    }
    // A replicate is the fit of its drawn subjects.
    const std::vector<std::vector<int>> draws = bootstrap_draws(40, 12, 5);
    FitOptions plain = planted_options();
    DiscardSink discard;
    // draws was made with the same subject count, replicate count and seed as the options, so
    // draws[2] is what the third replicate was fitted to.
    const FitResult third = fit(subjects_data_set(data, draws[2]), plain, discard);
    options.worker_threads = 2;
    TextSink progress;
    const ResampledFit result = fit_resampled(data, options, progress);
    const BootstrapReplicate& kept = result.resampling.bootstrap.fitted[2];
    const BackwardResult& b = third.iterations.back().backward;
    ASSERT_EQ(kept.coefficients.size(), static_cast<std::size_t>(b.best_size));
    // Replicate coefficients are stored from 0, those of the backward result from 1. They must
    // agree exactly, since both come from the same fit of the same rows.
    for (int j = 1; j <= b.best_size; ++j) EXPECT_EQ(kept.coefficients[static_cast<std::size_t>(j) - 1], b.coefficients[j]);
    EXPECT_EQ(kept.likelihood_estimates.const1, third.iterations.back().likelihood_estimates.const1);
}

// Replicates of y = a_r + b_r x1 at x1 = 2: the interval is the type-7 quantile of a_r + 2 b_r
// worked out by hand.
TEST(Bootstrap, PercentileIntervalOfATinyCaseIsTheHandComputedOne) {
    Model model;
    model.data.predictor_count = 2;
    const double a[] = {1.0, 0.5, 2.0, 0.0, 3.0};
    const double b[] = {0.0, 1.5, 0.5, 0.5, 3.5};  // a + 2b: 1, 3.5, 3, 1, 10
    for (int r = 0; r < 5; ++r) {
        BootstrapReplicate rep;
        // The first term has no factors and is the intercept; the second is x1 itself, a factor of
        // predictor 1 with no hinge.
        rep.terms = {ModelTerm{}, ModelTerm{{ModelFactor{1, false, 0.0}}}};
        rep.coefficients = {a[r], b[r]};
        model.resampling.bootstrap.fitted.push_back(rep);
    }
    model.resampling.bootstrap.replicates = 5;
    DataSet data = dataset_of_subjects({1}, 2);
    data.columns[1][1] = 2.0;
    // Sorted: 1 1 3 3.5 10. Level 0.9: h = 4 * 0.05 = 0.2 -> 1 + 0.2 * 0 = 1; h = 4 * 0.95 = 3.8
    // -> 3.5 + 0.8 * 6.5 = 8.7. Level 0.5: h = 1 -> 1; h = 3 -> 3.5.
    PredictionInterval wide = bootstrap_interval(model, data, 0.9);
    EXPECT_DOUBLE_EQ(wide.lower[1], 1.0);
    EXPECT_DOUBLE_EQ(wide.upper[1], 8.7);
    PredictionInterval half = bootstrap_interval(model, data, 0.5);
    EXPECT_DOUBLE_EQ(half.lower[1], 1.0);
    EXPECT_DOUBLE_EQ(half.upper[1], 3.5);
    // The input is deliberately unsorted. Sorted it is 1 2 4, h = 2 * 0.25 = 0.5, and halfway from
    // 1 to 2 is 1.5.
    EXPECT_DOUBLE_EQ(sample_quantile({4.0, 1.0, 2.0}, 0.25), 1.5);
    // A level of exactly 1 is refused, so callers must stay below it.
    EXPECT_THROW(bootstrap_interval(model, data, 1.0), OrvenError);
    // A hinge: (x1 - 1.5)+ at 2 is 0.5.
    model.resampling.bootstrap.fitted[0].terms[1].factors[0] = ModelFactor{1, true, 1.5};
    // The replicate now predicts 0 + 4 * 0.5 = 2.
    model.resampling.bootstrap.fitted[0].coefficients = {0.0, 4.0};
    EXPECT_DOUBLE_EQ(replicate_prediction(model.resampling.bootstrap.fitted[0], data)[1], 2.0);
}

TEST(Bootstrap, VarianceIntervalsAreTheReplicatesQuantilesOfTheTermsInForce) {
    Model model;
    model.options.covariance = CovarianceTermFlags{1, 0, 1};
    ModelIteration it;
    it.likelihood_estimates = CovarianceParams{0.5, 2.0, 0.0, 0.1};
    model.iterations.push_back(it);
    for (int r = 1; r <= 4; ++r) {
        BootstrapReplicate rep;
        // Over the four replicates const1 rises 1 to 4 while const3 falls 0.04 to 0.01, so the
        // quantiles of const3 come out right only if its values are sorted by themselves.
        rep.likelihood_estimates = CovarianceParams{0.1 * r, 1.0 * r, 0.0, 0.01 * (5 - r)};
        model.resampling.bootstrap.fitted.push_back(rep);
    }
    const std::vector<VarianceInterval> v = variance_intervals(model, 0.5);
    // The middle flag is 0, so const2 gets no row, while sigma2 is reported although it has no
    // flag.
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].name, "sigma2");
    EXPECT_EQ(v[1].name, "const1");
    EXPECT_EQ(v[2].name, "const3");
    // h = 3 * 0.25 = 0.75 and 2.25: const1 over 1 2 3 4 -> 1.75 and 3.25.
    EXPECT_DOUBLE_EQ(v[1].lower, 1.75);
    EXPECT_DOUBLE_EQ(v[1].upper, 3.25);
    // The estimate is the fitted value in the model's iteration, not a summary of the replicates,
    // whose median would be 2.5.
    EXPECT_DOUBLE_EQ(v[1].estimate, 2.0);
    // Sorted, const3 is 0.01 0.02 0.03 0.04, so h = 0.75 gives 0.01 + 0.75 * 0.01 = 0.0175.
    EXPECT_NEAR(v[2].lower, 0.0175, 1e-15);
}

// A forced predictor that is zero but for subject 1 cannot be fitted in a replicate that lacks
// subject 1: exactly those replicates fail, are counted, and the fit goes on; two such
// predictors (subjects 1 and 2) make most replicates fail, which ends the fit.
TEST(Bootstrap, FailedReplicatesAreCountedAndFatalOnlyWhenMostFail) {
    const int S = 10, B = 20;
    DataSet data = planted_study(S, 4);
    for (int g = 1; g <= data.total_obs; ++g) {
        const int subject = data.row_table[static_cast<std::size_t>(g)].subject;
        // Off subject 1 the column is zero throughout, so a draw without that subject has an
        // all-zero forced column.
        data.columns[3][g] = subject == 1 ? data.columns[4][g] + 1.0 : 0.0;
        data.columns[2][g] = subject == 2 ? data.columns[4][g] * data.columns[4][g] + 1.0 : 0.0;
    }
    const unsigned long long seed = 3;
    const std::vector<std::vector<int>> draws = bootstrap_draws(S, B, seed);
    int lacking_one = 0, lacking_either = 0;
    for (const std::vector<int>& d : draws) {
        const bool has1 = std::find(d.begin(), d.end(), 1) != d.end();
        const bool has2 = std::find(d.begin(), d.end(), 2) != d.end();
        // A draw of 10 misses a given subject with probability 0.9^10, about 0.35, and misses at
        // least one of two with about 0.59. That puts one forced predictor below half the
        // replicates and two above it.
        lacking_one += has1 ? 0 : 1;
        lacking_either += has1 && has2 ? 0 : 1;
    }
    // These two hold the test's own premise: some replicate must fail, yet no more than half. A
    // changed seed, S or B can break them without any fault in the fit.
    ASSERT_GT(lacking_one, 0);
    ASSERT_LE(2 * lacking_one, B);
    FitOptions options = planted_options();
    options.max_terms = 6;
    options.bootstrap = B;
    options.seed = seed;
    options.worker_threads = 3;
    options.forced_predictors = {3};
    TextSink progress;
    const ResampledFit result = fit_resampled(data, options, progress);
    EXPECT_EQ(result.resampling.bootstrap.failed, lacking_one);
    EXPECT_EQ(static_cast<int>(result.resampling.bootstrap.fitted.size()), B - lacking_one);
    EXPECT_FALSE(result.resampling.bootstrap.first_failure.empty());
    EXPECT_NE(progress.text().find(fmt_int(lacking_one) + " failed"), std::string::npos);
    for (std::size_t k = 0; k < result.resampling.bootstrap.fitted_numbers.size(); ++k) {
        const std::vector<int>& d = draws[static_cast<std::size_t>(result.resampling.bootstrap.fitted_numbers[k]) - 1];
        // Each kept replicate contains subject 1. Together with the failure count this shows that
        // the failed ones are exactly the draws lacking it.
        EXPECT_NE(std::find(d.begin(), d.end(), 1), d.end());
    }

    // The fatal case is tried only if this seed really leaves more than half of the draws without
    // subject 1 or 2.
    if (2 * lacking_either > B) {
        options.forced_predictors = {3, 2};
        TextSink more;
        try {
            fit_resampled(data, options, more);
            ADD_FAILURE() << "most replicates failed, and the fit went on";
        } catch (const OrvenError& error) {
            // The total in the expected message is written out as 20 and has to follow B if that
            // changes.
            EXPECT_NE(std::string(error.what()).find("the bootstrap failed: " + fmt_int(lacking_either) + " of 20"),
                      std::string::npos)
                << error.what();
        }
    }
}

// A path of three models by hand: the grown model {1, x1, h(x2 - 0.5), x1 x2}, then x1 x2
// removed (RSS +2, GCV -1), then h(x2 - 0.5) (RSS +8, GCV +11); the last deletable term, x1,
// would add RSS 30 and GCV 40.
TEST(Importance, CountsSubsetsAndSumsTheDeletionsIncreasesScaledTo100) {
    IterationResult it;
    it.grown_count = 4;
    // Element 0 is a filler because terms count from 1. A term is its number of factors followed
    // by variable, kind and knot for each, so {1, 2, 1, 0.5} is the hinge in x2 at 0.5; the
    // constant is {0.0}.
    it.grown_terms = {BasisTerm{}, BasisTerm{0.0}, BasisTerm{1, 1, 0, 0}, BasisTerm{1, 2, 1, 0.5},
                      BasisTerm{2, 1, 0, 0, 2, 0, 0}};
    // Each entry is size, RSS and GCV, and the increases are differences of neighbours: RSS 10,
    // 12, 20 gives 2 and 8, GCV 15, 14, 25 gives -1 and 11.
    it.backward.path = {BackwardModel{4, 10.0, 15.0}, BackwardModel{3, 12.0, 14.0}, BackwardModel{2, 20.0, 25.0}};
    // removed_terms[s] is the term whose deletion led to path[s]. The first entry is 0 because the
    // full model was reached without a deletion.
    it.backward.removed_terms = {0, 4, 3};
    it.backward.last_deletable_term = 2;
    // The step past the end of the path is given as totals: 50 - 20 = 30 for RSS and 65 - 25 = 40
    // for GCV.
    it.backward.without_last_rss = 50.0;
    it.backward.without_last_gcv = 65.0;
    Bootstrap boot;
    BootstrapReplicate with_x2, without;
    with_x2.terms = {ModelTerm{}, ModelTerm{{ModelFactor{2, true, 0.4}}}};
    without.terms = {ModelTerm{}};
    boot.fitted = {with_x2, without, without, with_x2};
    const std::vector<PredictorImportance> rows = variable_importance(it, 3, &boot);
    ASSERT_EQ(rows.size(), 3u);
    // x1 is in the models of 4, 3 and 2 terms. x2 is in the first two, in the second through its
    // hinge alone, and x3 is in none.
    EXPECT_EQ(rows[0].subsets, 3);
    EXPECT_EQ(rows[1].subsets, 2);
    EXPECT_EQ(rows[2].subsets, 0);
    // Deleting x1 x2 counts in full for both predictors. The raw RSS sums are 32 for x1 and 10 for
    // x2, and the larger becomes 100.
    EXPECT_DOUBLE_EQ(rows[0].rss, 100.0);          // 2 + 30
    EXPECT_DOUBLE_EQ(rows[1].rss, 100.0 * 10 / 32);  // 2 + 8
    // A GCV decrease enters the sum with its sign, so x1 has 39 and x2 has 10 before scaling.
    EXPECT_DOUBLE_EQ(rows[0].gcv, 100.0);          // -1 + 40
    EXPECT_DOUBLE_EQ(rows[1].gcv, 100.0 * 10 / 39);  // -1 + 11
    EXPECT_DOUBLE_EQ(rows[2].gcv, 0.0);
    EXPECT_DOUBLE_EQ(rows[0].inclusion, 0.0);
    // Two of the four replicates use x2. The knot of 0.4 instead of 0.5 does not matter, since
    // inclusion asks only whether the predictor appears.
    EXPECT_DOUBLE_EQ(rows[1].inclusion, 0.5);
    // Without a bootstrap the share is -1, which tells "not computed" from a true share of 0.
    EXPECT_DOUBLE_EQ(variable_importance(it, 3)[1].inclusion, -1.0);
}

}  // namespace
