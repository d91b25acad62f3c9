// The R boundary of the ORVEN core: the fit, prediction and the model file called in process
// through .Call. Every C++ exception (an OrvenError, a bad allocation, anything else) is caught
// here and becomes an R error with the core's message; R's own jumps (an error or an interrupt
// inside message()) pass through C++ frames only as exceptions (Rcpp's unwind protection).
// Progress lines go to message() as they are completed, the core's warnings (diagnostics of
// severity warning) are collected for warning(), and Ctrl-C is noticed between passes, never by a
// jump through the core. The model is kept as the model file's JSON text (the attribute "json"
// of the fit's model list) and read back through the model file's codec; the list is a view of
// it for the R code.
#include <Rcpp.h>

#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "data/assemble.h"
#include "data/reader.h"
#include "model/fit.h"
#include "model/model.h"
#include "model/resampling.h"
#include "support/errors.h"
#include "support/progress.h"
#include "support/workers.h"
#include "model/model_file.h"

namespace {

// Raised from the progress sink when the user pressed Ctrl-C; ends the fit like an error.
class FitInterrupted : public std::exception {
public:
    const char* what() const noexcept override { return "the fit was interrupted"; }
};

void check_interrupt_at_top_level(void*) { R_CheckUserInterrupt(); }

// Collects the core's text and hands out complete lines: progress lines to message() (unless
// quiet), warnings (by their severity) to a list the R side turns into warnings, every line to
// the log. Text
// written by another thread than the one that called (the core's workers buffer their own, so
// this is only a guard) waits in the buffer until the calling thread writes again.
class RSink : public ProgressSink {
public:
    explicit RSink(bool quiet) : quiet_(quiet), main_(std::this_thread::get_id()) {}

    void write(std::string_view text) override {
        buffer_.append(text);
        if (std::this_thread::get_id() != main_) return;
        std::size_t start = 0;
        for (std::size_t end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n', start)) {
            emit(buffer_.substr(start, end - start));
            start = end + 1;
        }
        buffer_.erase(0, start);
    }

    void report(const Diagnostic& d) override {
        // Another thread's diagnostic waits in the buffer as text, like its writes.
        if (d.severity != Severity::warning || std::this_thread::get_id() != main_) {
            write(d.text);
            write("\n");
            return;
        }
        log.push_back(d.text);
        warnings.push_back(d.text);
    }

    // What is left without a line end.
    void finish() {
        if (!buffer_.empty()) emit(buffer_);
        buffer_.clear();
    }

    std::vector<std::string> log;
    std::vector<std::string> warnings;

private:
    void emit(const std::string& line) {
        log.push_back(line);
        // Progress lines are written between passes, on the calling thread, with no worker
        // running: the one place where R may be called and a Ctrl-C taken.
        if (!R_ToplevelExec(check_interrupt_at_top_level, nullptr)) throw FitInterrupted();
        if (!quiet_) message_(line);
    }

    bool quiet_;
    std::thread::id main_;
    std::string buffer_;
    Rcpp::Function message_{"message", R_BaseEnv};
};

// ---- Data ---------------------------------------------------------------------------------

// ids (integer codes, rows of one subject consecutive), values (N x (p + 1) numeric matrix,
// column-major: predictors, time last, then the response), single (round every value to single
// precision as the console program's reader does).
DataSet data_from_r(SEXP ids_in, SEXP values_in, SEXP single_in) {
    Rcpp::IntegerVector ids(ids_in);
    Rcpp::NumericMatrix values(values_in);
    const bool single = Rcpp::as<bool>(single_in);
    const std::size_t N = static_cast<std::size_t>(values.nrow());
    if (static_cast<std::size_t>(ids.size()) != N) raise_error("the identifiers and the values differ in length");
    if (values.ncol() < 2) raise_error("the data need a time and a response");
    const int p = values.ncol() - 1;
    std::vector<long long> row_ids(ids.begin(), ids.end());
    const ValueLayout layout{1, N};
    if (single) {
        std::vector<float> rounded(N * static_cast<std::size_t>(p + 1));
        // The response column (the last) may hold NaN: a missing response, a row to forecast.
        const std::size_t response_start = N * static_cast<std::size_t>(p);
        for (std::size_t k = 0; k < rounded.size(); ++k) {
            const double value = values[static_cast<R_xlen_t>(k)];
            rounded[k] = static_cast<float>(value);
            if (!std::isfinite(rounded[k]) && !(k >= response_start && std::isnan(value)))
                raise_error("a value is out of range for single precision: " + std::to_string(value));
        }
        return assemble_dataset(row_ids, rounded.data(), layout, p);
    }
    return assemble_dataset(row_ids, values.begin(), layout, p);
}

// ---- The model: its JSON text, and a list view of it for the R code --------------------------

// The name that the codec's messages give a model that R holds.
const char* const held_model = "(held by R)";

Rcpp::NumericVector covariance_vector(const CovarianceParams& c) {
    return Rcpp::NumericVector::create(Rcpp::Named("sigma2") = c.sigma2, Rcpp::Named("const1") = c.const1,
                                       Rcpp::Named("const2") = c.const2, Rcpp::Named("const3") = c.const3);
}

// The resampling in the view: the seed as text (all 64 bits), the CV table, the bootstrap's
// replicates as two long tables (factors, coefficients) and a matrix of estimates, the importance.

Rcpp::List resampling_to_r(const Resampling& r) {
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("seed") = std::to_string(r.seed));
    if (r.cv.folds > 0) {
        std::vector<int> size;
        std::vector<double> error, se, gcv;
        for (const CvSize& row : r.cv.table) {
            size.push_back(row.size);
            error.push_back(row.error);
            se.push_back(row.standard_error);
            gcv.push_back(row.gcv);
        }
        out["cv"] = Rcpp::List::create(
            Rcpp::Named("folds") = r.cv.folds, Rcpp::Named("rule") = r.cv.rule == CvRule::min ? "min" : "1se",
            Rcpp::Named("chosen_size") = r.cv.chosen_size,
            Rcpp::Named("table") = Rcpp::DataFrame::create(Rcpp::Named("size") = size, Rcpp::Named("cv_error") = error,
                                                           Rcpp::Named("standard_error") = se, Rcpp::Named("gcv") = gcv),
            Rcpp::Named("fold_of_subject") = std::vector<int>(r.cv.fold_of_subject.begin() + (r.cv.fold_of_subject.empty() ? 0 : 1),
                                                              r.cv.fold_of_subject.end()));
    }
    if (r.bootstrap.replicates > 0) {
        const Bootstrap& b = r.bootstrap;
        std::vector<int> f_rep, f_term, f_pred, c_rep, c_term;
        std::vector<bool> f_hinge;
        std::vector<double> f_knot, c_value;
        Rcpp::NumericMatrix estimates(static_cast<int>(b.fitted.size()), 4);
        for (std::size_t k = 0; k < b.fitted.size(); ++k) {
            const BootstrapReplicate& rep = b.fitted[k];
            for (std::size_t t = 0; t < rep.terms.size(); ++t) {
                for (const ModelFactor& f : rep.terms[t].factors) {
                    f_rep.push_back(b.fitted_numbers[k]);
                    f_term.push_back(static_cast<int>(t) + 1);
                    f_pred.push_back(f.predictor);
                    f_hinge.push_back(f.hinge);
                    f_knot.push_back(f.knot);
                }
                c_rep.push_back(b.fitted_numbers[k]);
                c_term.push_back(static_cast<int>(t) + 1);
                c_value.push_back(rep.coefficients[t]);
            }
            const CovarianceParams& e = rep.likelihood_estimates;
            const int row = static_cast<int>(k);
            estimates(row, 0) = e.sigma2;
            estimates(row, 1) = e.const1;
            estimates(row, 2) = e.const2;
            estimates(row, 3) = e.const3;
        }
        Rcpp::colnames(estimates) = Rcpp::CharacterVector::create("sigma2", "const1", "const2", "const3");
        out["bootstrap"] = Rcpp::List::create(
            Rcpp::Named("replicates") = b.replicates, Rcpp::Named("failed") = b.failed,
            Rcpp::Named("first_failure") = b.first_failure, Rcpp::Named("fitted") = b.fitted_numbers,
            Rcpp::Named("factors") = Rcpp::DataFrame::create(Rcpp::Named("replicate") = f_rep, Rcpp::Named("term") = f_term,
                                                             Rcpp::Named("predictor") = f_pred, Rcpp::Named("hinge") = f_hinge,
                                                             Rcpp::Named("knot") = f_knot),
            Rcpp::Named("coefficients") = Rcpp::DataFrame::create(Rcpp::Named("replicate") = c_rep,
                                                                  Rcpp::Named("term") = c_term,
                                                                  Rcpp::Named("coefficient") = c_value),
            Rcpp::Named("likelihood") = estimates);
    }
    std::vector<int> predictor, subsets;
    std::vector<double> gcv, rss, inclusion;
    for (const PredictorImportance& row : r.importance) {
        predictor.push_back(row.predictor);
        subsets.push_back(row.subsets);
        gcv.push_back(row.gcv);
        rss.push_back(row.rss);
        inclusion.push_back(row.inclusion);
    }
    out["importance"] = Rcpp::DataFrame::create(Rcpp::Named("predictor") = predictor, Rcpp::Named("subsets") = subsets,
                                                Rcpp::Named("gcv") = gcv, Rcpp::Named("rss") = rss,
                                                Rcpp::Named("inclusion") = inclusion);
    return out;
}

// The view: read only; every computation goes back to the JSON text (attribute "json").
Rcpp::List model_view(const Model& model, const std::string& json) {
    Rcpp::List iterations;
    for (const ModelIteration& it : model.iterations) {
        std::vector<int> term, predictor;
        std::vector<bool> hinge;
        std::vector<double> knot;
        for (std::size_t k = 0; k < it.terms.size(); ++k)
            for (const ModelFactor& f : it.terms[k].factors) {
                term.push_back(static_cast<int>(k) + 1);
                predictor.push_back(f.predictor);
                hinge.push_back(f.hinge);
                knot.push_back(f.knot);
            }
        std::vector<int> size;
        std::vector<double> rss, gcv;
        for (const BackwardModel& m : it.path) {
            size.push_back(m.size);
            rss.push_back(m.rss);
            gcv.push_back(m.gcv);
        }
        const MomentEstimates& me = it.moment_estimates;
        iterations.push_back(Rcpp::List::create(
            Rcpp::Named("iteration") = it.iteration, Rcpp::Named("covariance_used") = covariance_vector(it.covariance_used),
            Rcpp::Named("grown_count") = it.grown_count, Rcpp::Named("forward_stop") = forward_stop_text(it.forward_stop),
            Rcpp::Named("term_numbers") = it.term_numbers,
            Rcpp::Named("factors") = Rcpp::DataFrame::create(Rcpp::Named("term") = term, Rcpp::Named("predictor") = predictor,
                                                              Rcpp::Named("hinge") = hinge, Rcpp::Named("knot") = knot),
            Rcpp::Named("coefficients") = it.coefficients, Rcpp::Named("standard_errors") = it.standard_errors,
            Rcpp::Named("path") = Rcpp::DataFrame::create(Rcpp::Named("size") = size, Rcpp::Named("rss") = rss,
                                                          Rcpp::Named("gcv") = gcv),
            Rcpp::Named("best_rss") = it.best_rss, Rcpp::Named("best_gcv") = it.best_gcv,
            Rcpp::Named("likelihood") = covariance_vector(it.likelihood_estimates),
            Rcpp::Named("minus_two_log_likelihood") = it.minus_two_log_likelihood,
            Rcpp::Named("moments") = covariance_vector(CovarianceParams{me.sigma2, me.const1, me.const2, me.const3})));
    }
    const ModelData& d = model.data;
    const FitOptions& o = model.options;
    Rcpp::List view = Rcpp::List::create(
        Rcpp::Named("data") = Rcpp::List::create(
            Rcpp::Named("data_file") = d.data_file, Rcpp::Named("column_count") = d.column_count,
            Rcpp::Named("total_obs") = d.total_obs, Rcpp::Named("subject_count") = d.subject_count,
            Rcpp::Named("predictor_count") = d.predictor_count, Rcpp::Named("time_min") = d.time_min,
            Rcpp::Named("time_max") = d.time_max),
        Rcpp::Named("options") = Rcpp::List::create(
            Rcpp::Named("max_terms") = o.max_terms, Rcpp::Named("max_interactions") = o.max_interactions,
            Rcpp::Named("forced") = o.forced_predictors,
            Rcpp::Named("covariance") = Rcpp::LogicalVector::create(
                Rcpp::Named("intercept") = o.covariance.use_const1 != 0,
                Rcpp::Named("sqrt_time") = o.covariance.use_const2 != 0,
                Rcpp::Named("time") = o.covariance.use_const3 != 0)),
        Rcpp::Named("iterations") = iterations);
    view["resampling"] = resampling_to_r(model.resampling);
    view.attr("json") = json;
    return view;
}

// The model JSON text and its view: json (in) read through the codec (name: for its messages).
Rcpp::List model_to_r(const std::string& json, const std::string& name) {
    return model_view(model_from_text(json, name), json);
}

// The model of a view (or of its JSON text itself), through the codec.
Model model_from_r(SEXP x) {
    SEXP json = Rf_isString(x) ? x : Rf_getAttrib(x, Rf_install("json"));
    if (!Rf_isString(json) || Rf_length(json) != 1)
        raise_error("the model holds no JSON text (attribute \"json\"): it was not made by orven() or read_orven_model()");
    return model_from_text(Rcpp::as<std::string>(json), held_model);
}

// Per global row g (from 1) the value of v[g] at out[source[g] - 1].
Rcpp::NumericVector by_source_row(const std::vector<double>& v, const std::vector<int>& source) {
    Rcpp::NumericVector out(static_cast<R_xlen_t>(source.size()));
    for (std::size_t g = 0; g < source.size(); ++g) out[source[g] - 1] = v[g + 1];
    return out;
}

Rcpp::NumericVector subject_values_by_source(const SubjectVectors& v, const DataSet& data, const std::vector<int>& source) {
    std::vector<double> global(static_cast<std::size_t>(data.total_obs) + 1, 0.0);
    for (int i = 1; i <= data.subjects.subject_count; ++i)
        for (int j = 1; j <= data.subjects.obs_count[i]; ++j)
            global[static_cast<std::size_t>(data.subjects.row_map[i][j])] = v[i][j];
    return by_source_row(global, source);
}

// The source row of every global row. Rows of one subject keep their given order among equal
// times as the heapsort leaves them; to know which given row went where, the sort is run again
// on the given times (as assemble_dataset runs it).
std::vector<int> source_of_rows(const DataSet& data, const Rcpp::NumericMatrix& values, bool single) {
    const int p = data.predictor_count;
    std::vector<int> source(static_cast<std::size_t>(data.total_obs));
    int offset = 0;
    for (int i = 1; i <= data.subjects.subject_count; ++i) {
        const int n = data.subjects.obs_count[i];
        OneBasedVector times(n);
        OneBasedIntVector perm(n);
        for (int j = 1; j <= n; ++j) {
            const double t = values(offset + j - 1, p - 1);
            times[j] = single ? static_cast<double>(static_cast<float>(t)) : t;
            perm[j] = j;
        }
        if (n > 1) sort_by_time(n, times, perm);
        for (int j = 1; j <= n; ++j) source[static_cast<std::size_t>(offset + j - 1)] = offset + perm[j];
        offset += n;
    }
    return source;
}

Rcpp::List prediction_to_r(const Prediction& prediction, const DataSet& data, const std::vector<int>& source) {
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("population") = by_source_row(prediction.population, source));
    if (!prediction.subject.empty()) {
        out["subject"] = by_source_row(prediction.subject, source);
        const int S = data.subjects.subject_count;
        Rcpp::NumericMatrix effects(S, 3);
        for (int i = 1; i <= S; ++i) {
            effects(i - 1, 0) = prediction.random_intercepts[static_cast<std::size_t>(i)];
            effects(i - 1, 1) = prediction.sqrt_time_effects[static_cast<std::size_t>(i)];
            effects(i - 1, 2) = prediction.time_effects[static_cast<std::size_t>(i)];
        }
        out["effects"] = effects;
    }
    return out;
}

// The console program's choice of threads for a fit: the processors, at most cap (64, or 2
// under R's check), fewer while the fit's estimated memory exceeds half of the physical memory.
int default_threads(const DataSet& data, const FitOptions& options, int cap) {
    const unsigned processors = std::thread::hardware_concurrency();
    const int most = static_cast<int>(std::clamp<unsigned>(processors, 1, static_cast<unsigned>(std::max(cap, 1))));
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return most;
    const double budget = 0.5 * static_cast<double>(pages) * static_cast<double>(page_size);
    int threads = most;
    while (threads > 1 && estimate_fit_bytes(data, options.max_terms, threads, options.search_memory_bytes) > budget)
        --threads;
    return threads;
}

// Runs body, turning every C++ exception into an R error with its message (the core's lines).
template <class Body>
SEXP at_boundary(Body body) {
    BEGIN_RCPP
    try {
        return body();
    } catch (const OrvenError& error) {
        throw Rcpp::exception(error.message().c_str(), false);
    }
    END_RCPP
}

// R's registration table holds every routine as DL_FUNC; the cast goes through void (*)(void),
// the function type that stands for any other.
template <class Function>
DL_FUNC routine(Function* f) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

extern "C" {

// ids, values as data_from_r; options: a list of max_terms, max_interactions, forced (predictor
// numbers), covariance (three logicals), threads; quiet, single (logicals).
SEXP orven_fit_c(SEXP ids, SEXP values, SEXP options_in, SEXP quiet, SEXP single) {
    return at_boundary([&]() -> SEXP {
        const DataSet data = data_from_r(ids, values, single);
        Rcpp::List o(options_in);
        FitOptions options;
        options.max_terms = Rcpp::as<int>(o["max_terms"]);
        options.max_interactions = Rcpp::as<int>(o["max_interactions"]);
        options.forced_predictors = Rcpp::as<std::vector<int>>(o["forced"]);
        const std::vector<int> flags = Rcpp::as<std::vector<int>>(o["covariance"]);
        options.covariance = CovarianceTermFlags{flags.at(0), flags.at(1), flags.at(2)};
        // 0: as the console program chooses, the processors (at most thread_cap) within half of
        // the physical memory by the fit's estimate.
        const int asked = Rcpp::as<int>(o["threads"]);
        options.worker_threads = asked > 0 ? asked : default_threads(data, options, Rcpp::as<int>(o["thread_cap"]));
        if (o.containsElementNamed("cv_folds")) options.cv_folds = Rcpp::as<int>(o["cv_folds"]);
        if (o.containsElementNamed("cv_rule"))
            options.cv_rule = Rcpp::as<std::string>(o["cv_rule"]) == "1se" ? CvRule::one_se : CvRule::min;
        if (o.containsElementNamed("bootstrap")) options.bootstrap = Rcpp::as<int>(o["bootstrap"]);
        if (o.containsElementNamed("seed")) options.seed = std::stoull(Rcpp::as<std::string>(o["seed"]));

        RSink sink(Rcpp::as<bool>(quiet));
        const ResampledFit resampled = fit_resampled(data, options, sink, nullptr);
        const FitResult& result = resampled.fit;
        sink.finish();
        const std::string json = model_file_text(model_from_resampled_fit(data, "", options, resampled));
        const Model model = model_from_text(json, held_model);
        const std::vector<int> source = source_of_rows(data, Rcpp::NumericMatrix(values), Rcpp::as<bool>(single));
        const IterationResult& last = result.iterations.back();
        const Prediction prediction = predict(model, data, true, &sink);
        sink.finish();

        // The decomposition's effects (those of stem.uve); the prediction's (the best linear
        // unbiased predictor) are in prediction$effects.
        const int S = data.subjects.subject_count;
        Rcpp::NumericMatrix effects(S, 3);
        for (int i = 1; i <= S; ++i) {
            effects(i - 1, 0) = last.random_intercept_predictions[i];
            effects(i - 1, 1) = last.random_slope_predictions[1][i];
            effects(i - 1, 2) = last.random_slope_predictions[2][i];
        }
        return Rcpp::List::create(Rcpp::Named("threads") = options.worker_threads,
            Rcpp::Named("model") = model_view(model, json), Rcpp::Named("prediction") = prediction_to_r(prediction, data, source),
            Rcpp::Named("residuals") = subject_values_by_source(last.residuals, data, source),
            Rcpp::Named("error_residuals") = subject_values_by_source(last.error_residuals, data, source),
            Rcpp::Named("effects") = effects, Rcpp::Named("log") = sink.log, Rcpp::Named("warnings") = sink.warnings,
            // The importance, also of a fit without resampling, whose file text does not hold it.
            Rcpp::Named("importance") = resampling_to_r(resampled.resampling)["importance"]);
    });
}

// model (the R list with its JSON text), ids and values as data_from_r, subject_level, single
// (logicals).
SEXP orven_predict_c(SEXP model_in, SEXP ids, SEXP values, SEXP subject_level, SEXP single) {
    return at_boundary([&]() -> SEXP {
        const Model model = model_from_r(model_in);
        const DataSet data = data_from_r(ids, values, single);
        RSink sink(true);
        const Prediction prediction = predict(model, data, Rcpp::as<bool>(subject_level), &sink);
        sink.finish();
        const std::vector<int> source = source_of_rows(data, Rcpp::NumericMatrix(values), Rcpp::as<bool>(single));
        Rcpp::List out = prediction_to_r(prediction, data, source);
        out["warnings"] = sink.warnings;
        return out;
    });
}

// model (the R list with its JSON text), ids and values as data_from_r, level (in (0, 1)), single (logical): the
// bootstrap's percentile interval of the population prediction at every row, in the rows' order.
SEXP orven_bootstrap_interval_c(SEXP model_in, SEXP ids, SEXP values, SEXP level, SEXP single) {
    return at_boundary([&]() -> SEXP {
        const Model model = model_from_r(model_in);
        const DataSet data = data_from_r(ids, values, single);
        const PredictionInterval interval = bootstrap_interval(model, data, Rcpp::as<double>(level));
        const std::vector<int> source = source_of_rows(data, Rcpp::NumericMatrix(values), Rcpp::as<bool>(single));
        return Rcpp::List::create(Rcpp::Named("lower") = by_source_row(interval.lower, source),
                                  Rcpp::Named("upper") = by_source_row(interval.upper, source));
    });
}

// path (a file name): the model file written by the console program, read through the codec, as
// the R list with the file's text.
SEXP orven_read_model_c(SEXP path) {
    return at_boundary([&]() -> SEXP {
        const std::string name = Rcpp::as<std::string>(path);
        const Model model = read_model_file(name);
        return model_view(model, model_file_text(model));
    });
}

// model (the R list, or a JSON text) through the codec and back, for checking both directions.
SEXP orven_model_roundtrip_c(SEXP model_in) {
    return at_boundary([&]() -> SEXP {
        const std::string json = model_file_text(model_from_r(model_in));
        return model_to_r(json, held_model);
    });
}

// pieces (character): written one after the other to the sink a fit uses, then finished; warning
// (logical, one per piece): the piece is reported as a warning instead; quiet (logical). The
// lines as the sink sorted them: for checking the sink alone.
SEXP orven_sink_c(SEXP pieces_in, SEXP warning_in, SEXP quiet) {
    return at_boundary([&]() -> SEXP {
        const std::vector<std::string> pieces = Rcpp::as<std::vector<std::string>>(pieces_in);
        const std::vector<int> warning = Rcpp::as<std::vector<int>>(warning_in);
        if (warning.size() != pieces.size()) raise_error("one kind per piece");
        RSink sink(Rcpp::as<bool>(quiet));
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            if (warning[k] != 0)
                report_warning(sink, DiagnosticCode::svd_not_converged, pieces[k]);
            else
                sink.write(pieces[k]);
        }
        sink.finish();
        return Rcpp::List::create(Rcpp::Named("log") = sink.log, Rcpp::Named("warnings") = sink.warnings);
    });
}

// threads (integer): a pass of that many workers in which every helper thread (worker 1 on)
// runs out of memory; what reaches the caller, for checking that a helper's exception becomes
// an R error.
SEXP orven_worker_failure_c(SEXP threads) {
    return at_boundary([&]() -> SEXP {
        run_workers(Rcpp::as<int>(threads), [](int worker) {
            if (worker > 0) throw std::bad_alloc();
        });
        return R_NilValue;
    });
}

static const R_CallMethodDef call_methods[] = {
    {"orven_fit_c", routine(&orven_fit_c), 5},
    {"orven_predict_c", routine(&orven_predict_c), 5},
    {"orven_bootstrap_interval_c", routine(&orven_bootstrap_interval_c), 5},
    {"orven_read_model_c", routine(&orven_read_model_c), 1},
    {"orven_model_roundtrip_c", routine(&orven_model_roundtrip_c), 1},
    {"orven_sink_c", routine(&orven_sink_c), 3},
    {"orven_worker_failure_c", routine(&orven_worker_failure_c), 1},
    {nullptr, nullptr, 0}};

void R_init_orven(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}

}  // extern "C"
