// The binned fit in parts: the subjects of one data set split at subject boundaries among k parts
// (threads of this process, each with its Collective), each part fitting its own subjects' rows.
// Every part must find the model of the fit of the whole data: the same terms and knots in every
// iteration, the first model grown and pruned (knots, RSS, GCV, coefficients, standard errors)
// within 1e-9 relative, the covariance estimates and what follows them within the minimiser's
// reach (1e-6), and its per-subject arrays those of its subjects in the whole fit; every part
// the same global numbers to the bit; one part bit for bit the ordinary fit; 1 and 3 worker
// threads per part the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "forward/basis_term.h"
#include "model/fit.h"
#include "model/resampling.h"
#include "model_test_support.h"
#include "support/dataset_builder.h"
#include "support/errors.h"
#include "support/progress.h"
#include "support/thread_parts.h"

namespace {

// Subjects of 1 to 6 observations (or all of one) with a random intercept and slope in time:
// three predictors with ties, time ascending within each subject, and the response.
DataSet longitudinal_data(int subjects, bool several, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size(1, 6), coarse(0, 30);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int> sizes(static_cast<std::size_t>(subjects));
    for (int& n : sizes) n = several ? size(rng) : 1;
    DataSet data = test_support::dataset_of_sizes(sizes, 4);
    data.subject_ids.assign(static_cast<std::size_t>(subjects) + 1, 0);
    for (int i = 1; i <= subjects; ++i) {
        data.subject_ids[static_cast<std::size_t>(i)] = 100 + 3 * i;
        const double intercept = 0.7 * noise(rng), slope = 0.2 * noise(rng);
        double t = std::round(unit(rng) * 20.0) / 10.0;
        for (int j = 1; j <= data.subjects.obs_count[i]; ++j) {
            const int g = data.subjects.row_map[i][j];
            const double x1 = std::round(unit(rng) * 200.0) / 200.0;
            const double x2 = 0.1 * coarse(rng);
            const double x3 = unit(rng);
            data.columns[1][g] = x1;
            data.columns[2][g] = x2;
            data.columns[3][g] = x3;
            data.columns[4][g] = t;
            data.columns[5][g] = 3.0 * std::max(0.0, x1 - 0.45) + 0.8 * x2 * std::max(0.0, x3 - 0.3) + 0.3 * t +
                                 intercept + slope * t + 0.4 * noise(rng);
            t += 0.5 + std::round(unit(rng) * 10.0) / 10.0;
        }
    }
    return data;
}

// Subjects 1..S shared among k parts in order, as even in count as they come.
std::vector<DataSet> split_by_subjects(const DataSet& data, int k) {
    const int S = data.subjects.subject_count;
    std::vector<DataSet> parts;
    for (int part = 0; part < k; ++part) {
        std::vector<int> subjects;
        for (int i = part * S / k + 1; i <= (part + 1) * S / k; ++i) subjects.push_back(i);
        parts.push_back(subjects_data_set(data, subjects));
    }
    return parts;
}

struct PartRun {
    FitResult result;
    std::string progress;
};

// The fit of every part, each on its own thread.
std::vector<PartRun> fit_in_parts(const std::vector<DataSet>& parts, FitOptions options) {
    std::vector<PartRun> runs(parts.size());
    run_parts(static_cast<int>(parts.size()), [&](Collective& collective) {
        FitOptions own = options;
        own.parts = &collective;
        const std::size_t index = static_cast<std::size_t>(collective.part_index());
        TextSink progress;
        runs[index].result = fit(parts[index], own, progress);
        runs[index].progress = progress.text();
    });
    return runs;
}

// A fit's numbers that do not belong to a subject, in a fixed order: with grown_only those of the
// first iteration's forward and backward steps (the model grown and pruned under the starting
// covariance, before any estimate), otherwise every one.
std::vector<double> global_numbers(const FitResult& result, bool grown_only = false) {
    std::vector<double> out;
    for (const IterationResult& it : result.iterations) {
        if (!grown_only)
            for (const CovarianceParams* p : {&it.covariance_used, &it.likelihood_estimates})
                out.insert(out.end(), {p->sigma2, p->const1, p->const2, p->const3});
        for (int k = 1; k <= it.grown_count; ++k) {
            const BasisTerm& term = it.grown_terms[static_cast<std::size_t>(k)];
            for (int f = 1; f <= factor_count(term); ++f) out.push_back(term_factor(term, f).knot);
        }
        const BackwardResult& b = it.backward;
        out.insert(out.end(), {b.initial_rss, b.best_rss, b.best_gcv, b.residual_sum_of_squares, b.without_last_rss,
                               b.without_last_gcv});
        for (const BackwardModel& m : b.path) out.insert(out.end(), {m.rss, m.gcv});
        for (int k = 1; k <= b.best_size; ++k) out.insert(out.end(), {b.coefficients[k], b.standard_errors[k]});
        if (grown_only) break;
        out.push_back(it.minus_two_log_likelihood);
        out.insert(out.end(), {it.moment_estimates.sigma2, it.moment_estimates.const1, it.moment_estimates.const2,
                               it.moment_estimates.const3});
    }
    return out;
}

// What must agree exactly: the iterations, each term's factors (predictor and kind), the forward
// step's stop, the backward path's sizes and removals, the chosen terms.
std::string model_shape(const FitResult& result) {
    std::string out;
    for (const IterationResult& it : result.iterations) {
        out += "iteration " + std::to_string(it.iteration) + " stop " + std::to_string(static_cast<int>(it.forward_stop)) +
               " grown " + std::to_string(it.grown_count) + ":";
        for (int k = 1; k <= it.grown_count; ++k) {
            const BasisTerm& term = it.grown_terms[static_cast<std::size_t>(k)];
            out += " [";
            for (int f = 1; f <= factor_count(term); ++f) {
                const TermFactor factor = term_factor(term, f);
                out += std::to_string(factor.variable) + (factor.kind == FactorKind::linear ? "l" : "h");
            }
            out += "]";
        }
        out += " removed";
        for (const int term : it.backward.removed_terms) out += " " + std::to_string(term);
        out += " chosen";
        for (int k = 1; k <= it.backward.best_size; ++k) out += " " + std::to_string(it.backward.best_terms[k]);
        out += " last " + std::to_string(it.backward.last_deletable_term) + "\n";
    }
    return out;
}

// A fit's per-subject numbers of subjects first..last (response scale), iteration by iteration.
std::vector<std::vector<double>> subject_numbers(const FitResult& result, int first, int last) {
    std::vector<std::vector<double>> out;
    for (const IterationResult& it : result.iterations) {
        std::vector<double> residuals, effects, errors;
        for (int i = first; i <= last; ++i) {
            for (int j = 1; j <= it.residuals.count(i); ++j) {
                residuals.push_back(it.residuals[i][j]);
                errors.push_back(it.error_residuals[i][j]);
            }
            effects.insert(effects.end(), {it.random_intercept_predictions[i], it.random_slope_predictions[1][i],
                                           it.random_slope_predictions[2][i]});
        }
        out.push_back(residuals);
        out.push_back(effects);
        out.push_back(errors);
    }
    return out;
}

// The largest |a - b| relative to max(|a|, |b|) over two lists of the same length (0 for equal
// entries, zeros included).
double largest_relative_difference(const std::vector<double>& a, const std::vector<double>& b) {
    double largest = 0.0;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
        if (a[k] == b[k]) continue;
        largest = std::max(largest, std::fabs(a[k] - b[k]) / std::max(std::fabs(a[k]), std::fabs(b[k])));
    }
    return largest;
}

// The largest |a - b| relative to the largest |a| of the list.
double largest_scaled_difference(const std::vector<double>& a, const std::vector<double>& b) {
    double scale = 0.0, largest = 0.0;
    for (const double x : a) scale = std::max(scale, std::fabs(x));
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) largest = std::max(largest, std::fabs(a[k] - b[k]));
    return scale > 0.0 ? largest / scale : largest;
}

// estimate_tolerance: how far (relative) the numbers from the covariance estimates on may be from
// the whole fit's. The likelihood and the moments are sums over the subjects formed part by part
// (their rounding differs from one sum in subject order by a few units in the last place), and
// Powell's and Brent's searches stop anywhere within their tolerances, so their end points
// differ by more than the sums; the later iterations are grown under those estimates. Below 0:
// an estimate at the boundary (a variance of 1e-17 where the data hold none), which the searches
// leave anywhere near 0; only the model's terms are compared then.
struct PartsCase {
    const char* name;
    bool several;
    CovarianceTermFlags covariance;
    int subjects;
    int knot_bins;
    double estimate_tolerance;
};

const PartsCase parts_cases[] = {
    {"several observations, const1 and const3", true, CovarianceTermFlags{1, 0, 1}, 240, 16, 1e-6},
    {"several observations, const1", true, CovarianceTermFlags{1, 0, 0}, 200, 64, 1e-6},
    {"one observation per subject", false, CovarianceTermFlags{}, 700, 32, 1e-6},
    {"several observations, every covariance term (const2 at 0)", true, CovarianceTermFlags{1, 1, 1}, 200, 64, -1.0},
};

FitOptions options_for(const PartsCase& c) {
    FitOptions options;
    options.max_terms = 11;
    options.max_interactions = 2;
    options.covariance = c.covariance;
    options.knot_bins = c.knot_bins;
    return options;
}

TEST(FitInParts, EveryPartCountFindsTheModelOfTheWholeData) {
    for (const PartsCase& c : parts_cases) {
        SCOPED_TRACE(c.name);
        const DataSet data = longitudinal_data(c.subjects, c.several, 11u);
        const FitOptions options = options_for(c);
        TextSink whole_progress;
        const FitResult whole = fit(data, options, whole_progress);
        ASSERT_FALSE(whole.iterations.empty());
        ASSERT_GE(whole.iterations.back().grown_count, 5);  // the search found terms to compare
        const std::vector<double> whole_numbers = global_numbers(whole);
        for (int k = 1; k <= 4; ++k) {
            SCOPED_TRACE("parts " + std::to_string(k));
            const std::vector<DataSet> parts = split_by_subjects(data, k);
            const std::vector<PartRun> runs = fit_in_parts(parts, options);
            int first = 1;
            double grown_difference = 0.0, global_difference = 0.0, subject_difference = 0.0;
            for (std::size_t part = 0; part < runs.size(); ++part) {
                const FitResult& result = runs[part].result;
                // Every part the same global numbers, to the bit, and the same progress text.
                EXPECT_EQ(global_numbers(result), global_numbers(runs[0].result));
                EXPECT_EQ(runs[part].progress, runs[0].progress);
                EXPECT_EQ(model_shape(result), model_shape(whole));
                grown_difference = std::max(grown_difference, largest_relative_difference(global_numbers(result, true),
                                                                                          global_numbers(whole, true)));
                global_difference = std::max(global_difference, largest_relative_difference(global_numbers(result), whole_numbers));
                const int S = parts[part].subjects.subject_count;
                const auto own = subject_numbers(result, 1, S);
                const auto of_whole = subject_numbers(whole, first, first + S - 1);
                ASSERT_EQ(own.size(), of_whole.size());
                for (std::size_t list = 0; list < own.size(); ++list) {
                    ASSERT_EQ(own[list].size(), of_whole[list].size());
                    subject_difference = std::max(subject_difference, largest_scaled_difference(of_whole[list], own[list]));
                }
                first += S;
            }
            EXPECT_LE(grown_difference, 1e-9);
            if (c.estimate_tolerance >= 0.0) {
                EXPECT_LE(global_difference, c.estimate_tolerance);
                EXPECT_LE(subject_difference, c.estimate_tolerance);
            }
            if (k == 1) {
                // One part: the ordinary fit, bit for bit, progress included.
                EXPECT_EQ(model_test::dump_fit(runs[0].result, runs[0].progress), model_test::dump_fit(whole, whole_progress.text()));
            }
            std::printf("[ parts %d ] %s: largest relative difference from the whole fit %.3g (first model grown and "
                        "pruned), %.3g (every global number), %.3g (per-subject numbers, relative to their largest)\n",
                        k, c.name, grown_difference, global_difference, subject_difference);
        }
    }
}

TEST(FitInParts, OneAndThreeWorkersPerPartGiveTheSameBits) {
    const PartsCase& c = parts_cases[0];
    const DataSet data = longitudinal_data(c.subjects, c.several, 5u);
    const std::vector<DataSet> parts = split_by_subjects(data, 3);
    FitOptions options = options_for(c);
    options.worker_threads = 1;
    const std::vector<PartRun> one = fit_in_parts(parts, options);
    options.worker_threads = 3;
    const std::vector<PartRun> three = fit_in_parts(parts, options);
    for (std::size_t part = 0; part < parts.size(); ++part)
        EXPECT_EQ(model_test::dump_fit(one[part].result, one[part].progress),
                  model_test::dump_fit(three[part].result, three[part].progress))
            << "part " << part;
}

// A part's Collective that notes every exchange (its kind and, for the sums, its count of
// numbers) and the bytes the part puts into them, then passes it on.
class RecordingPart final : public Collective {
public:
    explicit RecordingPart(Collective& inner) : inner_(inner) {}
    int part_count() const override { return inner_.part_count(); }
    int part_index() const override { return inner_.part_index(); }
    void sum(double* values, std::size_t count) override {
        note("sum", count, 8 * count);
        inner_.sum(values, count);
    }
    void sum(long long* values, std::size_t count) override {
        note("count", count, 8 * count);
        inner_.sum(values, count);
    }
    void sum_to(double* values, std::size_t count, int to) override {
        note("sum to " + std::to_string(to), count, 8 * count);
        inner_.sum_to(values, count, to);
    }
    void min(double* values, std::size_t count) override {
        note("min", count, 8 * count);
        inner_.min(values, count);
    }
    void max(double* values, std::size_t count) override {
        note("max", count, 8 * count);
        inner_.max(values, count);
    }
    void broadcast(void* bytes, std::size_t count, int from) override {
        note("broadcast from " + std::to_string(from), count, part_index() == from ? count : 0);
        inner_.broadcast(bytes, count, from);
    }
    std::vector<std::string> gather_all(const std::string& text) override {
        note("gather", 0, text.size());  // texts of any lengths
        return inner_.gather_all(text);
    }
    std::string log;
    std::size_t bytes = 0;
    std::size_t exchanges = 0;

private:
    void note(const std::string& kind, std::size_t count, std::size_t sent) {
        log += kind + " " + std::to_string(count) + "\n";
        bytes += sent;
        ++exchanges;
    }
    Collective& inner_;
};

// Every part makes the same exchanges in the same order, each of the same size (what keeps the
// parts of a distributed fit in step), and the bytes a part puts into them are reported.
TEST(FitInParts, EveryPartMakesTheSameExchanges) {
    for (const PartsCase& c : parts_cases) {
        SCOPED_TRACE(c.name);
        const DataSet data = longitudinal_data(c.subjects, c.several, 11u);
        const FitOptions options = options_for(c);
        for (const int k : {2, 4}) {
            const std::vector<DataSet> parts = split_by_subjects(data, k);
            std::vector<std::string> logs(parts.size());
            std::vector<std::size_t> bytes(parts.size()), exchanges(parts.size());
            std::vector<int> passes(parts.size());
            run_parts(k, [&](Collective& collective) {
                RecordingPart recording(collective);
                FitOptions own = options;
                own.parts = &recording;
                const std::size_t index = static_cast<std::size_t>(collective.part_index());
                DiscardSink progress;
                const FitResult result = fit(parts[index], own, progress);
                logs[index] = recording.log;
                bytes[index] = recording.bytes;
                exchanges[index] = recording.exchanges;
                for (const IterationResult& it : result.iterations) passes[index] += it.grown_count;
            });
            for (std::size_t part = 1; part < parts.size(); ++part) EXPECT_EQ(logs[part], logs[0]) << "part " << part;
            std::printf("[ exchanges ] %s, %d parts: part 0 puts %zu bytes into %zu exchanges (%d terms grown over the "
                        "iterations, %d observations, %d bins)\n",
                        c.name, k, bytes[0], exchanges[0], passes[0], data.total_obs, c.knot_bins);
        }
    }
}

// Forced linear terms (added before the search, by the same sums over the parts) and a part that
// holds no subject between two that do.
TEST(FitInParts, ForcedTermsAndAPartWithoutSubjects) {
    const PartsCase& c = parts_cases[0];
    const DataSet data = longitudinal_data(120, true, 9u);
    FitOptions options = options_for(c);
    options.forced_predictors = {2, 4};
    TextSink whole_progress;
    const FitResult whole = fit(data, options, whole_progress);
    std::vector<DataSet> parts = split_by_subjects(data, 2);
    DataSet empty = test_support::dataset_of_sizes({}, data.predictor_count);
    empty.subject_ids.assign(1, 0);
    parts.insert(parts.begin() + 1, std::move(empty));
    const std::vector<PartRun> runs = fit_in_parts(parts, options);
    for (const PartRun& run : runs) {
        EXPECT_EQ(model_shape(run.result), model_shape(whole));
        EXPECT_LE(largest_relative_difference(global_numbers(run.result, true), global_numbers(whole, true)), 1e-9);
        EXPECT_LE(largest_relative_difference(global_numbers(run.result), global_numbers(whole)), c.estimate_tolerance);
        EXPECT_EQ(global_numbers(run.result), global_numbers(runs[0].result));
    }
    EXPECT_EQ(runs[1].result.iterations.back().residuals.total(), 0);
}

// Options a fit in parts cannot honour, refused on every part with one line.
TEST(FitInParts, RefusesWhatNeedsTheWholeData) {
    struct Refusal {
        const char* name;
        int knot_bins, cv_folds, bootstrap;
        const char* line;
    };
    const Refusal refusals[] = {
        {"no bins", 0, 0, 0,
         "a fit in 2 parts needs the binned knot search: the number of knot bins must be a whole number from 2 to "
         "65536, not 0"},
        {"cross-validation", 16, 5, 0,
         "a fit in 2 parts cannot resample subjects: cross-validation and the bootstrap need the whole data in one process"},
        {"bootstrap", 16, 0, 10,
         "a fit in 2 parts cannot resample subjects: cross-validation and the bootstrap need the whole data in one process"},
    };
    const DataSet data = longitudinal_data(60, true, 3u);
    const std::vector<DataSet> parts = split_by_subjects(data, 2);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        FitOptions options = options_for(parts_cases[0]);
        options.knot_bins = r.knot_bins;
        options.cv_folds = r.cv_folds;
        options.bootstrap = r.bootstrap;
        std::vector<std::string> errors(2);
        run_parts(2, [&](Collective& collective) {
            FitOptions own = options;
            own.parts = &collective;
            DiscardSink progress;
            try {
                fit(parts[static_cast<std::size_t>(collective.part_index())], own, progress);
            } catch (const OrvenError& error) {
                errors[static_cast<std::size_t>(collective.part_index())] = error.diagnostics().back().text;
            }
        });
        EXPECT_EQ(errors[0], r.line);
        EXPECT_EQ(errors[1], r.line);
    }
}

// A check that fails on one part only (a negative time under the sqrt-time term in the last
// part's subjects) stops every part with that part's line, none left waiting in a sum.
TEST(FitInParts, AnErrorOfOnePartStopsEveryPart) {
    DataSet data = longitudinal_data(60, true, 3u);
    const int last_row = data.total_obs;
    data.columns[4][last_row] = -1.0;
    // Still ascending within the last subject.
    const int n = data.subjects.obs_count[data.subjects.subject_count];
    for (int j = 1; j < n; ++j) data.columns[4][last_row - n + j] = -10.0 + j;
    const std::vector<DataSet> parts = split_by_subjects(data, 3);
    FitOptions options = options_for(parts_cases[0]);
    options.covariance = CovarianceTermFlags{1, 1, 0};
    std::vector<std::string> errors(3);
    run_parts(3, [&](Collective& collective) {
        FitOptions own = options;
        own.parts = &collective;
        DiscardSink progress;
        try {
            fit(parts[static_cast<std::size_t>(collective.part_index())], own, progress);
        } catch (const OrvenError& error) {
            errors[static_cast<std::size_t>(collective.part_index())] = error.diagnostics().back().text;
        }
    });
    EXPECT_NE(errors[2].find("negative time"), std::string::npos) << errors[2];
    EXPECT_EQ(errors[0], errors[2]);
    EXPECT_EQ(errors[1], errors[2]);
}

}  // namespace
