// The basis while the model grows: evaluating a BasisTerm on every observation, reserving the
// record and column slots of the next terms, writing the records of a chosen candidate, and
// whitening a column and orthogonalising it against the basis. Adding terms updates the
// whitened residual and its RSS. Touches only the term tables, the residual and its scratch.
#pragma once

#include <vector>

#include "forward/basis_term.h"
#include "numeric/arrays.h"
#include "support/collective.h"
#include "support/progress.h"

// values (out: one entry per observation, per subject) = the term's value, not whitened: the
// product over its factors of x_v (linear) or (x_v - knot)+ (truncated); 1 for the intercept.
// columns (in): the data columns, columns[v][g] over global rows g = 1..values.total().
void evaluate_term(const BasisTerm& term, const OneBasedMatrix& columns, SubjectVectors& values);
// The same into value[1..n] (global rows).
void evaluate_term(const BasisTerm& term, const OneBasedMatrix& columns, int n, double* value);
// The same for the rows first..last only (each entry is formed on its own, so blocks of rows
// may be evaluated apart, at the same time).
void evaluate_term_rows(const BasisTerm& term, const OneBasedMatrix& columns, int first, int last, double* value);

// Makes positions L + 1 and L + 2 of both tables exist. reserved_terms (in/out) counts the
// positions that hold a record and a column; it is L + 2 afterwards. New records have room for
// min(max_interactions, predictor_count) factors, new columns N entries. The tables grow when
// they have fewer than L + 3 slots. A new column is taken from spare_columns (columns of N
// zeros made ahead, from the back) while it holds one.
void reserve_term_slots(int L, int max_interactions, int predictor_count, int& reserved_terms, TermTables& terms,
                        int N, std::vector<OneBasedVector>* spare_columns = nullptr);

// Writes the record(s) of a chosen candidate after position L: parent (in: 1..L), variable
// (in: predictor number), knot (in), step_code 0 (nothing), 1 (parent x_v at L + 1),
// 2 (parent (x_v - knot)+ at L + 1), 3 (both, the linear one first). Any other code raises
// "no such iter" (standard error).
void append_terms(std::vector<BasisTerm>& term_descriptors, int L, int parent, int variable, double knot,
                  int step_code);

// c (in: raw column per subject), L (in: columns 1..L of basis_columns are orthonormal),
// whitening (in: W_i), whitened (out: W c per subject), target (out: N entries, must not be one
// of columns 1..L), coefficients (out: a_1..a_L), tau (out, optional: |W c|^2, 0 when not
// positive). Classical Gram-Schmidt in one pass: every a_l = q_l . w first, then
// e = w - sum_l a_l q_l. Returns nu = |e| and leaves e / nu in target, or returns 0 (target
// holding e unnormalised) when tau <= 0 or |e|^2 <= 1e-10 tau.
double whiten_and_orthogonalise(const SubjectVectors& c, int L, const SubjectMatrices& whitening,
                                const std::vector<OneBasedVector>& basis_columns, SubjectVectors& whitened,
                                OneBasedVector& target, OneBasedVector& coefficients, double* tau = nullptr,
                                Collective& parts = single_part());

// Up to four candidates at once, for the search passes: whitened[c] (in: W c over global rows
// 1..N) made orthogonal to columns 1..L of basis_columns as whiten_and_orthogonalise does it,
// every sum in the same order, with the basis columns read once for all of them. targets[c]
// (out: e / nu, or e when nu is 0), coefficients[c] (in: a_1..a_known[c], computed before for
// the same whitened column and the same first basis columns; out: a_1..a_L), tau[c] (out), and
// the returned nu in nu[c]. known may be nullptr (nothing known). Each a_l sums its terms in row
// order on its own, so a coefficient kept from an earlier pass is the one computed now.
// fits (optional) keeps each candidate's fit sum_l a_l q_l from pass to pass: fits[c] (nullptr
// for none; in: the fit over columns 1..fits_known[c], 0 for none yet, formed by an earlier call
// for the same whitened column; out: over 1..L, N + 1 numbers by global row). The fit adds its
// columns one by one from 0, so going on from a kept fit gives the numbers of forming it anew.
// With normalise false targets[c] keeps e and the caller forms e / nu (nu > 0) itself.
// In a fit of several parts (each holding some subjects' rows of every column) each sum over
// the rows is formed over the part's rows and added over the parts before it is used.
void orthogonalise_whitened(int count, const double* const* whitened, int N, int L,
                            const std::vector<OneBasedVector>& basis_columns, double* const* targets,
                            double* const* coefficients, const int* known, double* tau, double* nu,
                            double* const* fits = nullptr, const int* fits_known = nullptr, bool normalise = true,
                            Collective& parts = single_part());

// a_l += sum over g = start..end of q_l[g] w[g], g ascending, for l = first..L (w and the basis
// columns by global row), four columns per sweep: the coefficients of a column over the rows at
// hand, continued block after block.
void add_projection_rows(const double* w, int start, int end, int first, int L,
                         const std::vector<OneBasedVector>& basis_columns, double* a);

// orthogonalise_whitened in its three steps, for callers that add each step's sums over the
// parts of a fit themselves: the coefficients a_l (l = known[c] + 1..L) over the rows at hand;
// with them e = w - sum_l a_l q_l in targets[c] (fits as there) and lengths2[c] = |w|^2,
// rests2[c] = |e|^2 over the rows at hand; and from the lengths tau[c], nu[c] and e / nu.
void projection_parts(int count, const double* const* whitened, int N, int L,
                      const std::vector<OneBasedVector>& basis_columns, double* const* coefficients, const int* known);
void orthogonal_parts(int count, const double* const* whitened, int N, int L,
                      const std::vector<OneBasedVector>& basis_columns, double* const* targets,
                      double* const* coefficients, double* const* fits, const int* fits_known, double* lengths2,
                      double* rests2);
void normalise_orthogonal_parts(int count, double* const* targets, int N, const double* lengths2,
                                const double* rests2, double* tau, double* nu, bool normalise);

// r (in/out, per subject) <- r - (r . q) q, q (in) a column over the global rows (r . q added
// over the parts of a fit).
void remove_projection(SubjectVectors& r, const OneBasedVector& q, Collective& parts = single_part());

// Adds the term at L + 1 (step_code 1 or 2) or the terms at L + 1 and L + 2 (step_code 3),
// whose records append_terms wrote: their whitened orthonormal columns join terms.basis_columns,
// residual (in/out) loses its projection on them, current_rss (out) = sum of residual^2, and
// the line "                the current RSS <rss>" is written to progress. raw and whitened are
// scratch per subject, coefficients scratch of at least L + 1 entries. A column with no part
// outside the basis raises "cannot add linear term " / "cannot add term " with the position,
// "nP " with its length (both standard output) and "must be positive" (standard error). With
// workers > 1 (and enough observations) the orthogonalisation is shared among that many
// threads, and the whitening formed from packed_whitening (the same matrices packed by
// pack_whitening) when given, with the same numbers. In a fit of several parts every sum over
// the rows (the coefficients, the lengths, r . q and the RSS) is added over the parts.
struct PackedInverse;
void add_new_terms(int L, int step_code, TermTables& terms, SubjectVectors& residual, const SubjectMatrices& whitening,
                   const OneBasedMatrix& columns, SubjectVectors& raw, SubjectVectors& whitened,
                   OneBasedVector& coefficients, double& current_rss, ProgressSink& progress, int workers = 1,
                   const PackedInverse* packed_whitening = nullptr, Collective& parts = single_part());
