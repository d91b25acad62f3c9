// The text reports on the model: the basis listing and the TeX model (appended to the output
// file), the residual file, the decomposed residuals and the plotting script (rewritten), and
// the file-stem rule that names the derived files in the current directory.
#pragma once

#include <string>
#include <vector>

#include "forward/basis_term.h"
#include "numeric/arrays.h"

// The longest file name, stem or derived name supported.
constexpr int max_file_name_length = 99;

// Refuses (one line on standard error, exit status 255) an output name longer than
// max_file_name_length, or one whose stem or derived names (stem + ".res", ".uve", ".s") would
// be longer. Every writer here checks first, before any file is touched; the driver calls it as
// soon as it has the name, so that a bad name fails before any work is done.
void check_output_name(const std::string& output_name);

// The output name after its last '/' or '\', cut at its first '.'. A name over the limit is
// refused as by check_output_name.
std::string file_stem(const std::string& output_name);

// The stem followed by suffix (".res", ".uve", ".s"): a file in the current directory.
std::string derived_file_name(const std::string& output_name, const std::string& suffix);

// Appends one line per term 1..term_count: "i: " then per factor "v " and, if truncated, "knot; ".
void write_basis_listing(int term_count, const std::string& output_name, const std::vector<BasisTerm>& terms);

// Rewrites stem.res: the observation counts, then "time residual" per observation.
// time_column (in: global rows 1..N), subject_residuals (in).
void write_residual_file(const std::string& output_name, const double* time_column,
                         const SubjectVectors& subject_residuals);

// Appends "Final model in TeX format:" and the chosen model. best_terms[1..m_best] (term
// numbers), coefficients[1..m_best], terms (all records, looked up by term number).
void write_tex_model(int m_best, const std::string& output_name, const OneBasedIntVector& best_terms,
                     const OneBasedVector& coefficients, const std::vector<BasisTerm>& terms);

// Writes stem.uve (per-subject predictions of the switched-on terms, then fitted value and
// error residual per observation) and the plotting script stem.s.
void write_decomposed_residuals(const std::string& output_name, const OneBasedVector& random_intercept_predictions,
                                const OneBasedMatrix& random_slope_predictions, const SubjectVectors& error_residuals,
                                const SubjectVectors& response, const SubjectVectors& subject_residuals);
