// Basis maintenance: term evaluation, the records of a chosen candidate, whitening with
// classical Gram-Schmidt against a direct computation, and the invariants after each addition.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "forward/basis.h"
#include "forward/knot_search.h"
#include "forward_test_support.h"
#include "support/error_lines.h"
#include "support/format.h"
#include "support/progress.h"

using namespace forward_test;

namespace {

// What a basis test starts from. After make_problem, terms holds the starting basis with the
// intercept alone at position 1, so the tests begin with L = 1, and response and rss hold what
// start_basis left there for that basis.
struct Problem {
    DataSet data;
    SubjectMatrices W, Sinv;
    TermTables terms;
    SubjectVectors response;
    double rss = 0.0;
};

// Six predictors (the last the time), correlated subjects of 1 to 5 observations (or of one
// each when `single`).
std::unique_ptr<Problem> make_problem(unsigned seed, bool correlated, int subjects = 14, bool single = false) {
    auto P = std::make_unique<Problem>();
    // All randomness comes from the seed, so two calls with equal arguments build equal problems.
    // The comparison between one thread and several workers depends on this.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    P->data = make_dataset(subject_sizes(rng, subjects, 5, single), 6);
    DataSet& d = P->data;
    // g is the global row. It runs on from subject to subject and starts at 1, so entry 0 of a
    // column stays unused.
    int g = 0;
    for (int i = 1; i <= d.subjects.subject_count; ++i)
        for (int j = 1; j <= d.subjects.obs_count[i]; ++j) {
            ++g;
            for (int v = 1; v <= 5; ++v) d.columns[v][g] = 6.0 * unit(rng);
            // The time lies between j and j + 0.3, so within a subject it increases by at least
            // about 0.7 from one observation to the next and has no ties.
            d.columns[6][g] = j + 0.3 * unit(rng);
            // Column 7, one past the six predictors, is x1 plus a hinge in x2 at 3 plus noise.
            // With x1 = 2, x2 = 4.5 and noise 0.3 it is 2 + 1.5 + 0.3 = 3.8.
            d.columns[7][g] = d.columns[1][g] + std::max(0.0, d.columns[2][g] - 3.0) + unit(rng);
        }
    // This must come before start_basis, which reads the W filled here.
    make_covariance(d, correlated, seed, P->W, P->Sinv);
    P->terms = start_basis(d, P->W, 12, P->response, P->rss);
    return P;
}

// Evaluates hand-made terms on four rows and compares them with products worked out by hand. Row 1
// has x5 = 3.5, exactly the knot, and row 4 has x2 = 0.5, exactly the other knot, so both equality
// cases of the truncation are covered.
TEST(EvaluateTerm, FactorsMultiplyAndTruncationIsZeroAtTheKnot) {
    DataSet d = make_dataset({2, 2}, 5);
    // The leading 0 fills the unused entry 0, so x2[g] and x5[g] can be read with the same g as
    // the columns.
    const double x2[] = {0, 1.5, -2.0, 3.0, 0.5};
    const double x5[] = {0, 3.5, 5.0, 4.0, 1.0};
    for (int g = 1; g <= 4; ++g) d.columns[2][g] = x2[g], d.columns[5][g] = x5[g];
    SubjectVectors values = alloc_subject_vectors(2, d.subjects.obs_count);
    struct Case {
        BasisTerm term;
        double expected[4];
    };
    // In row 3, x2 = 3 and x5 = 4. The mixed term gives 3 * (4 - 3.5) = 1.5, and the product of
    // two hinges gives (4 - 3.5) * (3 - 0.5) = 1.25. Row 2 of the mixed term is -2 * 1.5 = -3: a
    // linear factor keeps its sign, and only the hinge is cut off at zero.
    const Case cases[] = {
        {make_basis_term({}), {1, 1, 1, 1}},
        {make_basis_term({{2, FactorKind::linear}}), {1.5, -2.0, 3.0, 0.5}},
        {make_basis_term({{5, FactorKind::truncated, 3.5}}), {0.0, 1.5, 0.5, 0.0}},
        {make_basis_term({{2, FactorKind::linear}, {5, FactorKind::truncated, 3.5}}), {0.0, -3.0, 1.5, 0.0}},
        {make_basis_term({{5, FactorKind::truncated, 3.5}, {2, FactorKind::truncated, 0.5}}), {0.0, 0.0, 1.25, 0.0}},
    };
    for (const Case& c : cases) {
        // The same vector receives every case, so evaluate_term has to overwrite the values of the
        // previous term and not multiply into them.
        evaluate_term(c.term, d.columns, values);
        for (int g = 1; g <= 4; ++g) EXPECT_DOUBLE_EQ(values.global(g), c.expected[g - 1]) << "row " << g;
    }
}

// The typed view reads and writes the record's layout: F at 0, factor f's variable, kind and
// knot at 3f - 2, 3f - 1 and 3f; a linear factor's knot is never written.
TEST(BasisTermRecord, AccessorsFollowTheLayout) {
    // Entry 0 says three factors, followed by the triples (2, 0, 7), (5, 1, 3.5) and (1, 1,
    // -0.25). The 7 sits in the knot slot of a linear factor, where it has no effect on the term
    // but is still read back as stored.
    const BasisTerm stored{3, 2, 0, 7, 5, 1, 3.5, 1, 1, -0.25};
    EXPECT_EQ(factor_count(stored), 3);
    // A record without entries counts as no factors, just like one holding a single 0, so the
    // count must not be read from an empty vector.
    EXPECT_EQ(factor_count(BasisTerm{}), 0);
    EXPECT_EQ(factor_count(BasisTerm{0.0}), 0);
    struct Expected {
        int variable;
        FactorKind kind;
        double knot;
    };
    const Expected expected[] = {{2, FactorKind::linear, 7}, {5, FactorKind::truncated, 3.5}, {1, FactorKind::truncated, -0.25}};
    for (int f = 1; f <= 3; ++f) {
        const TermFactor factor = term_factor(stored, f);
        EXPECT_EQ(factor.variable, expected[f - 1].variable) << f;
        EXPECT_EQ(factor.kind, expected[f - 1].kind) << f;
        EXPECT_EQ(factor.knot, expected[f - 1].knot) << f;
    }
    EXPECT_EQ(term_factors(stored).size(), 3u);

    // Ten entries (1 + 3 * 3), all preset to 7, so a slot that the setters skip remains visible.
    // The 99 passed as the linear factor's knot must be dropped, leaving the 7 that the stored
    // record also has in entry 3.
    BasisTerm written(basis_term_size(3), 7.0);
    set_factor_count(written, 3);
    set_term_factor(written, 1, {2, FactorKind::linear, 99.0});
    set_term_factor(written, 2, {5, FactorKind::truncated, 3.5});
    set_term_factor(written, 3, {1, FactorKind::truncated, -0.25});
    EXPECT_EQ(written, stored);
    EXPECT_EQ(make_basis_term({}), BasisTerm{0.0});
    // make_basis_term begins with zeros instead, so here the skipped knot slot of the linear
    // factor reads 0 and not 99.
    EXPECT_EQ(make_basis_term({{2, FactorKind::linear, 99.0}, {5, FactorKind::truncated, 3.5}}),
              (BasisTerm{2, 2, 0, 0, 5, 1, 3.5}));
}

// Checks which positions append_terms writes for codes 0 to 3, and that the parent's factors are
// copied in front of the new one.
TEST(AppendTerms, RecordsOfEachCode) {
    DataSet d = make_dataset({3}, 6);
    TermTables terms = alloc_term_tables(8);
    terms.term_descriptors[1] = BasisTerm{0.0};
    terms.term_descriptors[2] = BasisTerm{2, 2, 0, 0, 5, 1, 3.5, 0, 0, 0};
    int reserved = 2;
    // With L = 2 and two positions already reserved, the counter has to reach L + 2 = 4, enough
    // for a pair. A record has room for three factors, 1 + 3 * 3 = 10 entries.
    reserve_term_slots(2, 3, d.predictor_count, reserved, terms, 3);
    EXPECT_EQ(reserved, 4);
    EXPECT_EQ(terms.term_descriptors[3].size(), 10u);

    // Code 3 after x2 (x5 - 3.5)+ with predictor 1 and knot 0.25.
    append_terms(terms.term_descriptors, 2, 2, 1, 0.25, 3);
    // A pair puts the linear term at L + 1 = 3 and the truncated one at L + 2 = 4. Both carry the
    // parent's two factors, with the count raised from 2 to 3 and the new factor in entries 7 to
    // 9.
    const BasisTerm& lin = terms.term_descriptors[3];
    const BasisTerm& trunc = terms.term_descriptors[4];
    // Only nine entries are compared: the tenth is the knot slot of a linear factor, whose content
    // means nothing.
    EXPECT_EQ(std::vector<double>(lin.begin(), lin.begin() + 9), (std::vector<double>{3, 2, 0, 0, 5, 1, 3.5, 1, 0}));
    EXPECT_EQ(std::vector<double>(trunc.begin(), trunc.begin() + 10),
              (std::vector<double>{3, 2, 0, 0, 5, 1, 3.5, 1, 1, 0.25}));

    // Code 1 on the intercept: 1, v, 0; code 2: 1, v, 1, knot; code 0 writes nothing.
    append_terms(terms.term_descriptors, 4, 1, 6, 9.0, 1);
    EXPECT_EQ(terms.term_descriptors[5][0], 1.0);
    EXPECT_EQ(terms.term_descriptors[5][1], 6.0);
    EXPECT_EQ(terms.term_descriptors[5][2], 0.0);
    // L is still 4, so this writes position 5 again. The earlier linear record must be replaced by
    // the truncated one and not extended.
    append_terms(terms.term_descriptors, 4, 1, 6, 9.0, 2);
    EXPECT_EQ(std::vector<double>(terms.term_descriptors[5].begin(), terms.term_descriptors[5].begin() + 4),
              (std::vector<double>{1, 6, 1, 9}));
    // A copy and not a reference, since a reference would compare the record with itself after the
    // call with code 0.
    const BasisTerm before = terms.term_descriptors[5];
    append_terms(terms.term_descriptors, 4, 2, 3, 1.0, 0);
    EXPECT_EQ(terms.term_descriptors[5], before);
}

TEST(AppendTerms, UnknownCodesRaiseAnError) {
    // The two values next to the valid range 0 to 3, one on either side.
    for (int code : {4, -1}) {
        std::vector<BasisTerm> records(4, BasisTerm{0.0});
        test_support::expect_error_line(test_support::error_from([&] { append_terms(records, 1, 1, 1, 0.0, code); }),
                                        "no such iter", Stream::err);
    }
}

// Follows the counter through repeated calls. A call tops the reserved positions up to L + 2, so
// it adds two, one or no positions, depending on what earlier calls left.
TEST(ReserveTermSlots, PositionsAndRecordSizeFollowTheCounter) {
    DataSet d = make_dataset({2}, 2);
    // An enormous max_interactions is capped by p = 2.
    TermTables terms = alloc_term_tables(1);  // fewer slots than needed: the tables grow
    int reserved = 1;
    // From 1 the counter goes to L + 2 = 3, adding positions 2 and 3. Records hold min(1000000, 2)
    // = 2 factors, so 1 + 3 * 2 = 7 entries. Sizing them by the uncapped limit would ask for about
    // three million entries a term.
    reserve_term_slots(1, 1000000, d.predictor_count, reserved, terms, 2);
    EXPECT_EQ(reserved, 3);
    EXPECT_EQ(terms.term_descriptors[2].size(), 7u);
    EXPECT_EQ(terms.basis_columns[3].size(), 2);
    reserve_term_slots(2, 1000000, d.predictor_count, reserved, terms, 2);  // reserved = L + 1: one more position
    EXPECT_EQ(reserved, 4);
    EXPECT_EQ(terms.basis_columns[4].size(), 2);
    reserve_term_slots(2, 1000000, d.predictor_count, reserved, terms, 2);  // already L + 2: nothing
    EXPECT_EQ(reserved, 4);

    // Spare columns of N entries are taken from the back, one of another size never.
    std::vector<OneBasedVector> spares;
    spares.push_back(alloc_vector(2));
    spares.push_back(alloc_vector(5));
    spares.push_back(alloc_vector(2));
    // The address is taken before the call, because the column leaves the list there. Finding the
    // same address in the table shows that the storage itself was handed over and not copied.
    const double* last_spare = spares.back().data();
    reserve_term_slots(4, 1000000, d.predictor_count, reserved, terms, 2, &spares);  // two positions
    EXPECT_EQ(reserved, 6);
    EXPECT_EQ(terms.basis_columns[5].data(), last_spare);
    EXPECT_EQ(spares.size(), 2u);  // the column of 5 stopped the taking
    EXPECT_EQ(terms.basis_columns[6].size(), 2);
    // Position 6 got a newly allocated column, which must be zero throughout, including the unused
    // entry 0.
    for (int g = 0; g <= 2; ++g) EXPECT_EQ(terms.basis_columns[6].data()[g], 0.0);
}

// Compares the routine with a separate whitening followed by a projection. The return value nu is
// the length of the part orthogonal to the basis, tau is the squared length of the whole whitened
// column, and the target receives the orthogonal part divided by nu.
TEST(WhitenAndOrthogonalise, MatchesTheDirectProjection) {
    for (unsigned seed : {3u, 4u, 5u}) {
        auto P = make_problem(seed, true);
        DataSet& d = P->data;
        const int N = d.total_obs;
        int reserved = 1;
        // Column 2 is the target below, so its storage must exist before the call.
        reserve_term_slots(1, 3, d.predictor_count, reserved, P->terms, N);
        SubjectVectors c = alloc_subject_vectors(d.subjects.subject_count, d.subjects.obs_count), whitened = c;
        OneBasedVector coefficients(14);
        for (int g = 1; g <= N; ++g) c.global(g) = d.columns[3][g] * d.columns[4][g];
        // A squared length cannot be negative, so a tau that the routine failed to set would show
        // up.
        double tau = -1.0;
        const double nu = whiten_and_orthogonalise(c, 1, P->W, P->terms.basis_columns, whitened, P->terms.basis_columns[2],
                                                   coefficients, &tau);
        const Column w = whiten(d, P->W, to_column(c));
        // With L = 1 the intercept's column is the only one to project out, although the table
        // passed to the routine already holds more positions.
        const Column e = orthogonal_part(w, {to_column(P->terms.basis_columns[1], N)});
        EXPECT_NEAR(tau, dotc(w, w), 1e-10 * dotc(w, w));
        EXPECT_NEAR(nu, std::sqrt(dotc(e, e)), 1e-10 * nu);
        for (int g = 1; g <= N; ++g) {
            EXPECT_NEAR(whitened.global(g), w[static_cast<std::size_t>(g - 1)], 1e-12);
            EXPECT_NEAR(P->terms.basis_columns[2][g], e[static_cast<std::size_t>(g - 1)] / nu, 1e-10);
        }
    }
}

// Two ways to get nu = 0, told apart by tau: a constant column has length but lies within the
// basis, while a zero column has no length at all. The result must be exactly 0, even where
// rounding leaves a tiny remainder after the projection.
TEST(WhitenAndOrthogonalise, DependentAndEmptyColumnsGiveZero) {
    auto P = make_problem(8, true);
    DataSet& d = P->data;
    const int N = d.total_obs;
    int reserved = 1;
    reserve_term_slots(1, 3, d.predictor_count, reserved, P->terms, N);
    SubjectVectors c = alloc_subject_vectors(d.subjects.subject_count, d.subjects.obs_count), whitened = c;
    OneBasedVector coefficients(14);
    double tau = -1.0;
    for (int g = 1; g <= N; ++g) c.global(g) = -2.5;  // a multiple of the intercept
    EXPECT_EQ(whiten_and_orthogonalise(c, 1, P->W, P->terms.basis_columns, whitened, P->terms.basis_columns[2],
                                       coefficients, &tau),
              0.0);
    EXPECT_GT(tau, 0.0);
    // For a zero column both squared lengths are 0, so the share nu^2 / tau does not exist. The
    // routine has to return 0 without producing a NaN.
    for (int g = 1; g <= N; ++g) c.global(g) = 0.0;
    EXPECT_EQ(whiten_and_orthogonalise(c, 1, P->W, P->terms.basis_columns, whitened, P->terms.basis_columns[2],
                                       coefficients, &tau),
              0.0);
    EXPECT_EQ(tau, 0.0);
}

// Pins down the boundary of the dependence rule: a column counts as dependent when nu^2 <= 1e-10 *
// tau, equality included, and the nearest representable column above the bound is accepted.
TEST(WhitenAndOrthogonalise, OrthogonalShareOfExactlyOneInTenBillionIsDependent) {
    // Two observations, identity whitening, basis q_1 = (1, 0): the column (a, 1) has tau =
    // a^2 + 1 and nu^2 = 1. Find a with 1e-10 tau == 1 exactly, and one just below.
    DataSet d = make_dataset({1, 1}, 1);
    SubjectMatrices W, Sinv;
    make_covariance(d, false, 1, W, Sinv);
    // Position 0 is unused, position 1 holds q_1 and position 2 is the target.
    std::vector<OneBasedVector> basis(3);
    basis[1] = OneBasedVector(2);
    basis[1][1] = 1.0;
    basis[1][2] = 0.0;
    basis[2] = OneBasedVector(2);
    SubjectVectors c = alloc_subject_vectors(2, d.subjects.obs_count), whitened = c;
    OneBasedVector coefficients(3);
    // The search repeats the routine's own arithmetic: tau = a*a + b*b, nu^2 = 0 + b*b.
    double a_at = 0.0, b_at = 0.0;
    double b = 1.0;
    // For a given b there may be no double a that satisfies the equality exactly, so up to 16
    // neighbouring values of b are tried. a_at = 0 means that nothing has been found yet, and it
    // also ends this loop, since the break below leaves only the inner one.
    for (int k = 0; k < 16 && a_at == 0.0; ++k, b = std::nextafter(b, 2.0)) {
        // Solving b^2 = 1e-10 (a^2 + b^2) for a gives this centre, about 99999.999995 for b = 1.
        // Doubles there are about 1.5e-11 apart, so the window of 2e-6 on either side holds
        // roughly 275000 candidates.
        const double centre = std::sqrt(1e10 * b * b - b * b);
        for (double a = centre - 2e-6; a < centre + 2e-6; a = std::nextafter(a, 1e300))
            if (b * b == 1e-10 * (a * a + b * b)) {
                a_at = a;
                b_at = b;
                break;
            }
    }
    // Without a pair the calls below would test a zero column, which also returns 0 and would
    // prove nothing about the boundary.
    ASSERT_NE(a_at, 0.0);
    c.global(1) = a_at, c.global(2) = b_at;
    EXPECT_EQ(whiten_and_orthogonalise(c, 1, W, basis, whitened, basis[2], coefficients), 0.0);
    // A smaller a lowers tau and leaves nu^2 = b^2 alone, so stepping a towards 0 soon puts the
    // column just over the bound. The projection removes a along q_1 and leaves (0, b), hence the
    // exact result b_at.
    double inside = a_at;
    while (!(b_at * b_at > 1e-10 * (inside * inside + b_at * b_at))) inside = std::nextafter(inside, 0.0);
    c.global(1) = inside;
    EXPECT_EQ(whiten_and_orthogonalise(c, 1, W, basis, whitened, basis[2], coefficients), b_at);
}

// Grows a basis by single terms and pairs. After each addition it checks that the columns are
// orthonormal, that the residual is orthogonal to them, and that the RSS kept by subtraction
// equals both the residual's squared length and an independent count.
TEST(AddNewTerms, InvariantsAfterEveryAddition) {
    for (bool correlated : {true, false}) {
        auto P = make_problem(21, correlated);
        DataSet& d = P->data;
        const int N = d.total_obs;
        SubjectVectors raw = alloc_subject_vectors(d.subjects.subject_count, d.subjects.obs_count), whitened = raw;
        OneBasedVector coefficients(14);
        struct Step {
            int parent, variable;
            double knot;
            int code;
        };
        // L runs 1, 2, 3, 5, 7, 8. A parent must already be in the basis: step 3 multiplies term 2
        // (x1) by x4 and its hinge, and step 4 multiplies term 3, the hinge in x2, by x6 and its
        // hinge.
        const Step steps[] = {{1, 1, 0.0, 1}, {1, 2, 3.0, 2}, {2, 4, 2.5, 3}, {3, 6, 1.7, 3}, {1, 5, 0.0, 1}};
        int L = 1, reserved = 1;
        TextSink progress;
        for (const Step& s : steps) {
            reserve_term_slots(L, 3, d.predictor_count, reserved, P->terms, N);
            append_terms(P->terms.term_descriptors, L, s.parent, s.variable, s.knot, s.code);
            // Taken before the call, because add_new_terms replaces the response by the new
            // residual.
            const Column r_before = to_column(P->response);
            double expected_rss = dotc(r_before, r_before);
            add_new_terms(L, s.code, P->terms, P->response, P->W, d.columns, raw, whitened, coefficients, P->rss,
                          progress);
            const int added = s.code == 3 ? 2 : 1;
            for (int k = 1; k <= added; ++k) {
                // Both columns of a pair can use the residual from before the addition: they are
                // orthogonal to one another, so removing the first fit does not change the product
                // with the second. Each lowers the RSS by its own squared fit.
                const double fit = dotc(r_before, to_column(P->terms.basis_columns[static_cast<std::size_t>(L + k)], N));
                expected_rss -= fit * fit;
            }
            L += added;
            const Column r = to_column(P->response);
            EXPECT_NEAR(P->rss, dotc(r, r), 1e-10 * P->rss);
            EXPECT_NEAR(P->rss, expected_rss, 1e-10 * P->rss);
            for (int l = 1; l <= L; ++l) {
                const Column ql = to_column(P->terms.basis_columns[static_cast<std::size_t>(l)], N);
                // The columns have length 1, so the rounding error of this product scales with the
                // residual's length, which is sqrt(rss).
                EXPECT_NEAR(dotc(r, ql), 0.0, 1e-10 * std::sqrt(P->rss)) << "term " << l;
                for (int m = 1; m <= l; ++m) {
                    const Column qm = to_column(P->terms.basis_columns[static_cast<std::size_t>(m)], N);
                    EXPECT_NEAR(dotc(ql, qm), l == m ? 1.0 : 0.0, 1e-10) << l << ", " << m;
                }
            }
            // The column of each new term spans its whitened evaluation together with the old basis.
            std::vector<Column> q;
            // The new columns are included, so nothing of the newest term should remain outside q.
            for (int l = 1; l <= L; ++l) q.push_back(to_column(P->terms.basis_columns[static_cast<std::size_t>(l)], N));
            evaluate_term(P->terms.term_descriptors[static_cast<std::size_t>(L)], d.columns, raw);
            const Column rest = orthogonal_part(whiten(d, P->W, to_column(raw)), q);
            // These are squared lengths, so 1e-18 allows a remainder of 1e-9 of the column's own
            // length.
            EXPECT_LT(dotc(rest, rest), 1e-18 * dotc(whiten(d, P->W, to_column(raw)), whiten(d, P->W, to_column(raw))));
        }
        const std::string text = progress.text();
        // rfind with start position 0 is a prefix test: the output must open with an RSS line. The
        // next check looks for a line with the final RSS, printed the way fmt_g formats it.
        EXPECT_EQ(text.rfind("                the current RSS ", 0), 0u);
        EXPECT_NE(text.find("                the current RSS " + fmt_g(P->rss) + "\n"), std::string::npos);
    }
}

// With enough observations the new columns are formed on the workers (the evaluation, a
// whitening by scales, the coefficients and the fit by blocks) and normalised in the sweep of the
// projection: every column, the residual and the RSS must be those of one thread, to the bit, for
// subjects of one observation (whitened by a scale) and of several, with the packed whitening
// and without it (several with the packed whitening: the knot search's tests).
TEST(AddNewTerms, SharedAmongWorkersAsOnOneThread) {
    struct Case {
        const char* what;
        bool single, packed;
    };
    const Case cases[] = {
        {"one observation each, packed whitening", true, true},
        {"one observation each, per-subject whitening", true, false},
        {"several each, per-subject whitening", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Equal arguments give two identical problems. One is advanced with the default arguments
        // and the other with three workers, so any difference comes from how the work is done.
        auto one = make_problem(41, true, c.single ? 24000 : 8000, c.single);
        auto shared = make_problem(41, true, c.single ? 24000 : 8000, c.single);
        const DataSet& d = one->data;
        const int N = d.total_obs;
        // On a small problem the work might not be shared out at all, and the comparison would
        // pass without testing anything.
        ASSERT_GE(N, 20000);
        PackedInverse packed;
        // Built from the shared problem's own W, and handed over only in the cases marked packed.
        // The others pass a null pointer and whiten subject by subject.
        pack_whitening(shared->W, packed);
        SubjectVectors raw = alloc_subject_vectors(d.subjects.subject_count, d.subjects.obs_count), whitened = raw;
        OneBasedVector coefficients(14);
        TextSink one_progress, shared_progress;
        struct Step {
            int parent, variable;
            double knot;
            int code;
        };
        const Step steps[] = {{1, 1, 0.0, 1}, {1, 2, 3.0, 2}, {2, 4, 2.5, 3}, {3, 3, 1.7, 3}, {1, 5, 0.0, 1}};
        int L = 1, one_reserved = 1, shared_reserved = 1;
        for (const Step& s : steps) {
            reserve_term_slots(L, 3, d.predictor_count, one_reserved, one->terms, N);
            reserve_term_slots(L, 3, d.predictor_count, shared_reserved, shared->terms, N);
            append_terms(one->terms.term_descriptors, L, s.parent, s.variable, s.knot, s.code);
            append_terms(shared->terms.term_descriptors, L, s.parent, s.variable, s.knot, s.code);
            add_new_terms(L, s.code, one->terms, one->response, one->W, d.columns, raw, whitened, coefficients,
                          one->rss, one_progress);
            add_new_terms(L, s.code, shared->terms, shared->response, shared->W, d.columns, raw, whitened,
                          coefficients, shared->rss, shared_progress, 3, c.packed ? &packed : nullptr);
            L += s.code == 3 ? 2 : 1;
            EXPECT_EQ(shared->rss, one->rss) << L << " terms";
            // Differences are counted and reported once, as one expectation per entry could print
            // well over a hundred thousand failures. Older columns are compared again at every
            // step, so a later addition that disturbed them would be noticed.
            int differing = 0;
            for (int l = 1; l <= L; ++l)
                for (int g = 1; g <= N; ++g)
                    differing += shared->terms.basis_columns[static_cast<std::size_t>(l)][g] !=
                                 one->terms.basis_columns[static_cast<std::size_t>(l)][g];
            for (int g = 1; g <= N; ++g) differing += shared->response.global(g) != one->response.global(g);
            EXPECT_EQ(differing, 0) << L << " terms";
        }
        EXPECT_EQ(shared_progress.text(), one_progress.text());
    }
}

// The search passes orthogonalise four candidates at once, and keep each candidate's
// coefficients from pass to pass. Both must give, to the bit, what whiten_and_orthogonalise gives
// one candidate at a time: the same coefficients, column, tau and nu.
TEST(OrthogonaliseWhitened, SideBySideAndFromKeptCoefficientsAsOneAtATime) {
    auto P = make_problem(33, true);
    DataSet& d = P->data;
    const int N = d.total_obs;
    const int nsubj = d.subjects.subject_count;
    SubjectVectors raw = alloc_subject_vectors(nsubj, d.subjects.obs_count), whitened = raw;
    OneBasedVector scratch(14);
    TextSink quiet;
    int L = 1, reserved = 1;
    // Parent, variable and code of each step, with the knots kept apart because they are not
    // integers. L runs 1, 2, 4, 6, 8, 9.
    const int steps[][3] = {{1, 1, 1}, {1, 2, 3}, {2, 4, 3}, {1, 3, 3}, {1, 5, 1}};
    const double knots[] = {0.0, 3.0, 2.5, 1.2, 0.0};
    for (int k = 0; k < 5; ++k) {
        reserve_term_slots(L, 3, d.predictor_count, reserved, P->terms, N);
        append_terms(P->terms.term_descriptors, L, steps[k][0], steps[k][1], knots[k], steps[k][2]);
        add_new_terms(L, steps[k][2], P->terms, P->response, P->W, d.columns, raw, whitened, scratch, P->rss, quiet);
        L += steps[k][2] == 3 ? 2 : 1;
    }
    ASSERT_EQ(L, 9);

    // Four candidates b x: parents 1, 2, 4, 7 times predictors 6, 5, 1, 6.
    const int parents[4] = {1, 2, 4, 7}, predictors[4] = {6, 5, 1, 6};
    // Whitened candidates with N + 1 entries, entry 0 unused, so that their raw pointers can be
    // indexed by global row.
    std::vector<std::vector<double>> w(4, std::vector<double>(static_cast<std::size_t>(N) + 1));
    std::vector<OneBasedVector> one_target, one_coefficients;
    double one_tau[4], one_nu[4];
    for (int c = 0; c < 4; ++c) {
        // raw first holds the parent's values b and is then multiplied by the predictor. Candidate
        // 2, for example, has parent 4 and predictor 1, which gives (x2 - 3)+ * x1.
        evaluate_term(P->terms.term_descriptors[static_cast<std::size_t>(parents[c])], d.columns, raw);
        for (int g = 1; g <= N; ++g) raw.global(g) *= d.columns[predictors[c]][g];
        one_target.push_back(alloc_vector(N));
        one_coefficients.push_back(alloc_vector(L + 1));
        // The target lies outside the basis table, so the basis stays at nine columns and all four
        // candidates are projected against the same one.
        one_nu[c] = whiten_and_orthogonalise(raw, L, P->W, P->terms.basis_columns, whitened, one_target.back(),
                                             one_coefficients.back(), &one_tau[c]);
        // Saved now because the next candidate overwrites whitened. orthogonalise_whitened starts
        // from these values and does no whitening itself.
        for (int g = 1; g <= N; ++g) w[static_cast<std::size_t>(c)][static_cast<std::size_t>(g)] = whitened.global(g);
    }

    // known[c] says how many leading coefficients of candidate c are already valid. The sets cover
    // none kept, all nine kept (the last candidate of the second set), and unequal counts among
    // candidates that are handled together.
    for (const std::vector<int>& known : {std::vector<int>{0, 0, 0, 0}, std::vector<int>{0, 3, 8, 9},
                                          std::vector<int>{5, 1, 0, 4}}) {
        SCOPED_TRACE("known " + std::to_string(known[0]) + " " + std::to_string(known[1]) + " " +
                     std::to_string(known[2]) + " " + std::to_string(known[3]));
        std::vector<std::vector<double>> targets(4, std::vector<double>(static_cast<std::size_t>(N) + 1));
        std::vector<std::vector<double>> coefficients(4, std::vector<double>(static_cast<std::size_t>(L) + 2));
        const double* in[4];
        double* target[4];
        double* a[4];
        for (int c = 0; c < 4; ++c) {
            in[c] = w[static_cast<std::size_t>(c)].data();
            target[c] = targets[static_cast<std::size_t>(c)].data();
            a[c] = coefficients[static_cast<std::size_t>(c)].data();
            // Kept coefficients as an earlier pass left them; the rest must be computed afresh.
            for (int l = 1; l <= L; ++l)
                a[c][l] = l <= known[static_cast<std::size_t>(c)] ? one_coefficients[static_cast<std::size_t>(c)][l]
                                                                  : std::nan("");
        }
        double tau[4], nu[4];
        // The coefficient arrays are input up to known[c] and output beyond it. Even with all nine
        // kept, the target, tau and nu still have to be produced.
        orthogonalise_whitened(4, in, N, L, P->terms.basis_columns, target, a, known.data(), tau, nu);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(tau[c], one_tau[c]) << "candidate " << c;
            EXPECT_EQ(nu[c], one_nu[c]) << "candidate " << c;
            int differing = 0;
            // Coefficients beyond the kept ones were preset to NaN, which compares unequal to
            // everything. One that was left uncomputed is therefore counted here, and one read too
            // early would spoil the target and nu.
            for (int l = 1; l <= L; ++l) differing += a[c][l] != one_coefficients[static_cast<std::size_t>(c)][l] ? 1 : 0;
            for (int g = 1; g <= N; ++g) differing += target[c][g] != one_target[static_cast<std::size_t>(c)][g] ? 1 : 0;
            EXPECT_EQ(differing, 0) << "candidate " << c;
        }
    }
}

// A column with no part outside the basis: the pair's second column, or a linear term repeated
// (a predictor forced twice would give one), raises the three lines and writes no RSS line.
TEST(AddNewTerms, ADependentColumnRaisesAnError) {
    struct Case {
        const char* what;
        int L, step_code;
        const char* first_line;
    };
    const Case cases[] = {
        {"the intercept times x1, twice in one pair", 1, 3, "cannot add term 3"},
        {"x1 again after x1", 2, 1, "cannot add linear term 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto P = make_problem(9, true);
        DataSet& d = P->data;
        const int N = d.total_obs;
        SubjectVectors raw = alloc_subject_vectors(d.subjects.subject_count, d.subjects.obs_count), whitened = raw;
        OneBasedVector coefficients(14);
        TextSink progress;
        int reserved = 1;
        reserve_term_slots(1, 3, d.predictor_count, reserved, P->terms, N);
        // The records are written directly, since a pair from append_terms would be a linear and a
        // truncated term and not the same term twice. In the first case column 2 is accepted and
        // column 3 then has nothing left outside the basis.
        P->terms.term_descriptors[2] = make_basis_term({{1, FactorKind::linear}});
        P->terms.term_descriptors[3] = make_basis_term({{1, FactorKind::linear}});
        // The second case first adds x1 properly as term 2, so that term 3 repeats a column
        // already in the basis. The output of that successful addition is cleared, because the
        // last check expects none from the failing one.
        if (c.L == 2) {
            add_new_terms(1, 1, P->terms, P->response, P->W, d.columns, raw, whitened, coefficients, P->rss, progress);
            reserve_term_slots(2, 3, d.predictor_count, reserved, P->terms, N);
            P->terms.term_descriptors[3] = make_basis_term({{1, FactorKind::linear}});
            progress.clear();
        }
        test_support::expect_error_lines(test_support::error_from([&] {
                                             add_new_terms(c.L, c.step_code, P->terms, P->response, P->W, d.columns,
                                                           raw, whitened, coefficients, P->rss, progress);
                                         }),
                                         {{Stream::out, c.first_line}, {Stream::out, "nP 0"},
                                          {Stream::err, "must be positive"}});
        // In the first case this also shows that the pair's accepted first column prints no RSS
        // line of its own before the second one fails.
        EXPECT_EQ(progress.text(), "");
    }
}

}  // namespace
