// The text reports on the model: the basis listing, the backward-step report and the TeX model
// (appended to the output file), the residual file, the decomposed residuals and the plotting
// script (rewritten), and the file-stem rule that names the derived files in the current
// directory. A file that cannot be opened raises an error (standard error).
#pragma once

#include <string>
#include <vector>

#include "backward/backward.h"
#include "data/dataset.h"
#include "forward/basis_term.h"
#include "numeric/arrays.h"
#include "support/method_settings.h"
#include "support/progress.h"

// The longest file name, stem or derived name supported.
constexpr int max_file_name_length = 99;

// Refuses (an error, standard error) an output name longer than
// max_file_name_length, or one whose stem or derived names (stem + ".res", ".uve", ".s") would
// be longer. Every writer here checks first, before any file is touched; a client calls it as
// soon as it has the name, so that a bad name fails before any work is done.
void check_output_name(const std::string& output_name);

// The output name after its last '/' or '\', cut at its first '.'. A name over the limit is
// refused as by check_output_name.
std::string file_stem(const std::string& output_name);

// The stem followed by suffix (".res", ".uve", ".s"): a file in the current directory.
std::string derived_file_name(const std::string& output_name, const std::string& suffix);

// Appends one line per term 1..term_count: "i: " then per factor "v " and, if truncated, "knot; ".
void write_basis_listing(int term_count, const std::string& output_name, const std::vector<BasisTerm>& terms);

// Appends the backward step's report of the chosen model: "initial RSS <rss> best RSS <rss>",
// its term numbers and "beta's " with its coefficients.
void write_backward_report(const std::string& output_name, const BackwardResult& result);

// Appends "SE: " with the chosen model's standard errors.
void write_standard_errors(const std::string& output_name, const BackwardResult& result);

// Rewrites stem.res: the observation counts, then "time residual" per observation.
// time_column (in: global rows 1..N), subject_residuals (in). The text of blocks of subjects is
// formed on up to `workers` threads (the same bytes).
void write_residual_file(const std::string& output_name, const double* time_column, const SubjectIndex& subjects,
                         const SubjectVectors& subject_residuals, int workers = 1);

// Appends "Final model in TeX format:" and the chosen model. best_terms[1..m_best] (term
// numbers), coefficients[1..m_best], terms (all records, looked up by term number).
void write_tex_model(int m_best, const std::string& output_name, const OneBasedIntVector& best_terms,
                     const OneBasedVector& coefficients, const std::vector<BasisTerm>& terms);

// Writes stem.uve (per-subject predictions of the switched-on terms, then fitted value and
// error residual per observation) and the plotting script stem.s, after the line naming them
// (to progress). The text of blocks of subjects is formed on up to `workers` threads (the same
// bytes).
void write_decomposed_residuals(const std::string& output_name, const SubjectIndex& subjects,
                                const CovarianceTermFlags& flags, const OneBasedVector& random_intercept_predictions,
                                const OneBasedMatrix& random_slope_predictions, const SubjectVectors& error_residuals,
                                const SubjectVectors& response, const SubjectVectors& subject_residuals,
                                ProgressSink& progress, int workers = 1);

// ---- The reports' text, for a client that puts it into files itself (the distributed program
// writes each file under a temporary name and receives the subjects' rows part by part). The
// writers above write exactly these texts.

// The basis listing, the backward-step report, the standard errors and the TeX model as the
// writers above append them (each line with its line end).
std::string basis_listing_text(int term_count, const std::vector<BasisTerm>& terms);
std::string backward_report_text(const BackwardResult& result);
std::string standard_errors_text(const BackwardResult& result);
std::string tex_model_text(int m_best, const OneBasedIntVector& best_terms, const OneBasedVector& coefficients,
                           const std::vector<BasisTerm>& terms);

// The plotting script stem.s for the values file values_name of subject_count subjects.
std::string plotting_script_text(const std::string& values_name, int subject_count, const CovarianceTermFlags& flags);

// Pieces of the residual file and the decomposed residuals for subjects first..last (of the
// arrays given, which may hold a part of the subjects), appended to out. number_offset (in): the
// subjects before the arrays' first one, so that a line ends after the same subjects as when all
// are written at once (after every fifth subject of a block of values, after each observation of
// every third subject in the rows).
// The first line of stem.res: "n_i " per subject (without its line end).
void append_observation_counts(const SubjectIndex& subjects, int first, int last, std::string& out);
// "time residual" lines: time_column (in: rows of the arrays' data set), subject_residuals (in).
void append_residual_rows(const double* time_column, const SubjectVectors& subject_residuals, int first, int last,
                          std::string& out);
// One block of stem.uve: values[first..last], each followed by a blank.
void append_subject_values(const double* values, int first, int last, int number_offset, std::string& out);
// The rows of stem.uve: "fitted error " per observation (fitted = response - residual).
void append_decomposed_rows(const SubjectVectors& error_residuals, const SubjectVectors& response,
                            const SubjectVectors& subject_residuals, int first, int last, int number_offset,
                            std::string& out);
