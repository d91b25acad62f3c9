/*
 * Builds the whole summary as one string, appended line by line, and keeps nothing between calls.
 * model_summary writes the header, the data and the settings, hands the iterations in order to
 * iteration_text, and ends with resampling_text when there is resampling to show. The covariance
 * flags in the model's options decide which constants appear, in the settings as in each
 * iteration's estimates. Columns are aligned by padded and right, which never cut a value: one
 * that is too long shifts its row instead of losing digits.
 */
#include "model/summary.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "forward/basis_term.h"
#include "model/model_file.h"
#include "model/resampling.h"
#include "reports/model_text.h"
#include "support/format.h"

namespace {

// x1 .. x(p-1), and "time" for predictor p.
std::string predictor_name(int v, int p) { return console_predictor_name(v, p); }

// The call inside picks the overload taking factors and names, not this function, because its
// arguments are a factor list and a name list.
std::string term_text(const ModelTerm& term, int p) { return term_text(model_term_factors(term), console_predictor_names(p)); }

// "y = b1 + b2 * x1 - b3 * h(x2 - 0.4) ...", the constant term without "* 1".
std::string formula(const ModelIteration& it, int p) {
    // The factors are collected in the order of it.terms, since coefficient k belongs to term k.
    std::vector<std::vector<TermFactor>> terms;
    for (const ModelTerm& term : it.terms) terms.push_back(model_term_factors(term));
    return "y = " + model_formula(it.coefficients, terms, console_predictor_names(p));
}

// The size test must come first: width - s.size() is unsigned and would wrap to a huge count for a
// longer text. For example "sigma2" in width 8 gets two trailing spaces.
std::string padded(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}
// The mirror of padded, for numbers: "12" in width 5 gets three leading spaces, and a text of 5 or
// more characters comes back whole.
std::string right(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Flags 1, 0, 1 give "const1 (random intercept), const3 (random coefficient of time)"; with all
// three off the text says so instead of leaving the setting blank.
std::string covariance_terms_text(const CovarianceTermFlags& flags) {
    std::vector<std::string> on;
    if (flags.use_const1) on.push_back("const1 (random intercept)");
    if (flags.use_const2) on.push_back("const2 (random coefficient of sqrt(time))");
    if (flags.use_const3) on.push_back("const3 (random coefficient of time)");
    if (on.empty()) return "none (independent errors only)";
    std::string text;
    for (std::size_t k = 0; k < on.size(); ++k) text += (k == 0 ? "" : ", ") + on[k];
    return text;
}

// The labelled estimates: sigma2 and each switched-on constant, one per line.
std::string estimates_text(double sigma2, double const1, double const2, double const3, const CovarianceTermFlags& flags) {
    // One candidate line of the table. The flag on decides whether it is written; sigma2 has no
    // switch, so its flag is fixed to true.
    struct Row {
        const char* name;
        const char* meaning;
        double value;
        bool on;
    };
    const Row rows[] = {{"sigma2", "error variance", sigma2, true},
                        {"const1", "random intercept variance", const1, flags.use_const1 != 0},
                        {"const2", "variance of the sqrt(time) coefficient", const2, flags.use_const2 != 0},
                        {"const3", "variance of the time coefficient", const3, flags.use_const3 != 0}};
    std::string text;
    // The longest meaning has 38 characters, so width 42 leaves at least four spaces before the
    // value, and the values line up under each other.
    for (const Row& r : rows)
        if (r.on) text += "    " + padded(r.name, 8) + padded(r.meaning, 42) + fmt_g(r.value) + "\n";
    return text;
}

// Needs term_numbers, coefficients and standard_errors to hold at least one entry per term of
// it.terms, as all of them are indexed together. final_one changes the heading and may change how
// the choice of size is described.
std::string iteration_text(const Model& model, const ModelIteration& it, bool final_one) {
    const int p = model.data.predictor_count;
    const CovarianceTermFlags& flags = model.options.covariance;
    std::string text = "Iteration " + fmt_int(it.iteration);
    text += final_one ? " (the model that predictions use)\n" : "\n";
    // These are the values the iteration's fit started from; the estimates that came out of it are
    // printed at the end. A constant that is switched off is left out, not shown as zero.
    const CovarianceParams& used = it.covariance_used;
    text += "  Fitted under: sigma2 " + fmt_g(used.sigma2);
    if (flags.use_const1) text += ", const1 " + fmt_g(used.const1);
    if (flags.use_const2) text += ", const2 " + fmt_g(used.const2);
    if (flags.use_const3) text += ", const3 " + fmt_g(used.const3);
    text += "\n";
    text += "  Forward step: " + fmt_int(it.grown_count) + " terms grown; stopped because " +
            forward_stop_text(it.forward_stop) + "\n";
    // Cross-validation is named only for the last iteration; earlier ones are reported as chosen
    // by GCV even when folds were used. With 10 folds and the min rule the last one reads "10-fold
    // cross-validation by subject (min rule)".
    const CrossValidation& cv = model.resampling.cv;
    const std::string chooser = final_one && cv.folds > 0
                                    ? fmt_int(cv.folds) + "-fold cross-validation by subject (" +
                                          (cv.rule == CvRule::min ? "min" : "1se") + " rule)"
                                    : std::string("GCV");
    text += "  Backward step: " + fmt_int(static_cast<long long>(it.terms.size())) + " terms chosen by " + chooser + "; RSS " +
            fmt_g(it.best_rss) + ", GCV " + fmt_g(it.best_gcv) + " (" + fmt_int(static_cast<long long>(it.path.size())) +
            " models met)\n";
    text += "  Model: " + formula(it, p) + "\n";
    text += "  Coefficients:\n";
    std::vector<std::string> numbers, coefficients, errors;
    // The starting widths are the lengths of the headings "term", "coefficient" and "standard
    // error", so a column is never narrower than its title.
    std::size_t wn = 4, wc = 11, we = 14;
    // A first pass formats every number and finds the widest of each column; the rows can only be
    // written afterwards, once the widths are final.
    for (std::size_t k = 0; k < it.terms.size(); ++k) {
        numbers.push_back(fmt_int(it.term_numbers[k]));
        coefficients.push_back(fmt_g(it.coefficients[k]));
        errors.push_back(fmt_g(it.standard_errors[k]));
        wn = std::max(wn, numbers.back().size());
        wc = std::max(wc, coefficients.back().size());
        we = std::max(we, errors.back().size());
    }
    text += "    " + right("term", wn) + "  " + right("coefficient", wc) + "  " + right("standard error", we) +
            "  basis function\n";
    for (std::size_t k = 0; k < it.terms.size(); ++k)
        text += "    " + right(numbers[k], wn) + "  " + right(coefficients[k], wc) + "  " + right(errors[k], we) + "  " +
                term_text(it.terms[k], p) + "\n";
    // Both sets of estimates go through the same function with the same flags, so their lines
    // match one to one and can be compared.
    const CovarianceParams& ml = it.likelihood_estimates;
    text += "  Covariance estimates by maximum likelihood:\n";
    text += estimates_text(ml.sigma2, ml.const1, ml.const2, ml.const3, flags);
    const MomentEstimates& m = it.moment_estimates;
    text += "  Covariance estimates by moments:\n";
    text += estimates_text(m.sigma2, m.const1, m.const2, m.const3, flags);
    text += "  -2 log likelihood: " + fmt_g(it.minus_two_log_likelihood) + "\n";
    return text;
}

// The resampling's tables: the CV table, the bootstrap's variance intervals and the predictors'
// importance (written only for a model fitted with cross-validation or a bootstrap).
std::string resampling_text(const Model& model) {
    // Each of the three sections has its own condition, so a model with only a bootstrap, say,
    // gets no cross-validation table.
    const Resampling& r = model.resampling;
    const int p = model.data.predictor_count;
    std::string text = "\nResampling by subject (seed " + std::to_string(r.seed) + ")\n";
    if (r.cv.folds > 0) {
        text += "  Cross-validation: " + fmt_int(r.cv.folds) + " folds; the " +
                (r.cv.rule == CvRule::min ? "min rule (least CV error)" : "1se rule (smallest size within one standard error)") +
                " chose " + fmt_int(r.cv.chosen_size) + " terms\n";
        text += "    " + right("size", 5) + "  " + right("CV error", 12) + "  " + right("standard error", 14) + "  " +
                right("GCV", 12) + "\n";
        // The row whose size equals the chosen size ends in "  <", which ties the table to the
        // sentence above it.
        for (const CvSize& row : r.cv.table)
            text += "    " + right(fmt_int(row.size), 5) + "  " + right(fmt_g(row.error), 12) + "  " +
                    right(fmt_g(row.standard_error), 14) + "  " + right(fmt_g(row.gcv), 12) +
                    (row.size == r.cv.chosen_size ? "  <" : "") + "\n";
    }
    // With 50 replicates of which 2 failed this reads "48 of 50 replicates fitted; 2 failed, the
    // first with: ...". If none was fitted, the intervals are skipped, as there is nothing to take
    // percentiles of.
    const Bootstrap& b = r.bootstrap;
    if (b.replicates > 0) {
        text += "  Bootstrap: " + fmt_int(static_cast<long long>(b.fitted.size())) + " of " + fmt_int(b.replicates) +
                " replicates fitted";
        if (b.failed > 0) text += "; " + fmt_int(b.failed) + " failed, the first with: " + b.first_failure;
        text += "\n";
        if (!b.fitted.empty()) {
            text += "  Variance components by maximum likelihood, 95% percentile intervals:\n";
            text += "    " + padded("", 8) + right("estimate", 12) + "  " + right("lower", 12) + "  " + right("upper", 12) + "\n";
            // The level 0.95 must agree with the "95%" written in the heading above; change the
            // two together.
            for (const VarianceInterval& v : variance_intervals(model, 0.95))
                text += "    " + padded(v.name, 8) + right(fmt_g(v.estimate), 12) + "  " + right(fmt_g(v.lower), 12) + "  " +
                        right(fmt_g(v.upper), 12) + "\n";
        }
    }
    if (!r.importance.empty()) {
        // The same condition governs the extra column in the heading and in the rows, so they
        // cannot get out of step. It needs at least one fitted replicate.
        const bool inclusion = b.replicates > 0 && !b.fitted.empty();
        text += "  Variable importance (last backward path; GCV and RSS scaled to 100 for the largest):\n";
        text += "    " + padded("predictor", 10) + right("subsets", 8) + "  " + right("GCV", 8) + "  " + right("RSS", 8) +
                (inclusion ? "  " + right("bootstrap inclusion", 19) : std::string()) + "\n";
        // The model is const, so a copy is sorted.
        std::vector<PredictorImportance> rows = r.importance;
        // More subsets come first, then the larger GCV; full ties keep their stored order. For
        // example (3, 80), (5, 20), (3, 100) become (5, 20), (3, 100), (3, 80).
        std::stable_sort(rows.begin(), rows.end(), [](const PredictorImportance& a, const PredictorImportance& c) {
            return a.subsets > c.subsets || (a.subsets == c.subsets && a.gcv > c.gcv);
        });
        for (const PredictorImportance& row : rows)
            text += "    " + padded(predictor_name(row.predictor, p), 10) + right(fmt_int(row.subsets), 8) + "  " +
                    right(fmt_g(row.gcv), 8) + "  " + right(fmt_g(row.rss), 8) +
                    (inclusion ? "  " + right(fmt_g(row.inclusion), 19) : std::string()) + "\n";
    }
    return text;
}

}  // namespace

std::string model_summary(const Model& model, const std::string& model_name) {
    const ModelData& d = model.data;
    const FitOptions& o = model.options;
    const int p = d.predictor_count;
    std::string text = "ORVEN model " + model_name + " (model file version " + fmt_int(model_file_version) + ")\n\n";
    std::string names;
    // Each name brings its own leading comma because the list continues after "identifier": three
    // predictors give "identifier, x1, x2, time, response".
    for (int v = 1; v <= p; ++v) names += ", " + predictor_name(v, p);
    text += "Data: " + d.data_file + "\n";
    text += "  " + fmt_int(d.total_obs) + " observations of " + fmt_int(d.subject_count) + " subjects; " +
            fmt_int(d.column_count) + " columns (identifier" + names + ", response)\n";
    text += "  time from " + fmt_g(d.time_min) + " to " + fmt_g(d.time_max) + "\n";
    // The count covers all returning identifiers, but only the first is described, by the row
    // ranges of its two blocks.
    if (d.returning.count > 0)
        text += "  " + fmt_int(d.returning.count) + " identifier(s) come back after another identifier, each block a subject of its own; the first, " +
                fmt_int(d.returning.first_id) + ", on rows " + fmt_int(d.returning.first_block_begin) + "-" +
                fmt_int(d.returning.first_block_end) + " and " + fmt_int(d.returning.second_block_begin) + "-" +
                fmt_int(d.returning.second_block_end) + "\n";
    text += "Settings:\n";
    text += "  at most " + fmt_int(o.max_terms) + " terms, at most " + fmt_int(o.max_interactions) + " factors per term\n";
    text += "  covariance terms: " + covariance_terms_text(o.covariance) + "\n";
    std::string forced;
    for (const int v : o.forced_predictors) forced += (forced.empty() ? "" : ", ") + predictor_name(v, p);
    text += "  forced predictors: " + (forced.empty() ? std::string("none") : forced) + "\n";
    text += "  outer iterations: " + fmt_int(static_cast<long long>(model.iterations.size())) + "\n";
    // Only the last iteration is marked as final; with a single iteration that is the first one
    // too.
    for (std::size_t k = 0; k < model.iterations.size(); ++k) {
        text += '\n';
        text += iteration_text(model, model.iterations[k], k + 1 == model.iterations.size());
    }
    if (model.resampling.any()) text += resampling_text(model);
    return text;
}
