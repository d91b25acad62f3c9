// The binned knot search against slow direct computations: the criterion at every scanned cut
// value equals the RSS reduction of the truncated column found by whitening and orthogonalising
// it afresh (with and without the candidate's linear column, under the identity and a correlated
// covariance, for coarse and fine bins); with a bin for every distinct value it chooses the knot
// and gain of the exact single-candidate search; lanes side by side and searches that go on from
// kept numbers give to the bit what a lone search of every column gives; and a forward step with
// as many bins as distinct values grows the exact search's model.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
// GCC 12 reports a false "may be used uninitialized" inside std::regex's own std::function
// members when the sanitizers instrument this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>

#include "data/knot_bins.h"
#include "forward/basis.h"
#include "forward/binned_search.h"
#include "forward/forward_step.h"
#include "forward/knot_search.h"
#include "forward_knot_search_support.h"
#include "forward_test_support.h"
#include "support/progress.h"
#include "support/single_knot_search.h"

using namespace forward_test;

namespace {

BinnedBasis binned_basis(const Problem& P) { return BinnedBasis{P.terms.basis_columns, P.packed_whitening}; }

// The method's knot rules, as the exact search's reference applies them.
KnotRules rules() { return knot_rules(MethodConstants{}); }

// Everything one candidate's binned search reads, by global row (entry 0 unused), and the slow
// columns of the direct computation.
struct Candidate {
    std::vector<double> b, linear, back_residual;  // b; W q_{L+1} (empty: none); z = W r'
    Column r;                                      // r', orthogonal to q
    std::vector<Column> q;                         // the candidate's basis (its linear column last)
    double F = 1.0;
    BinnedLane lane() const {
        BinnedLane settings;
        settings.b = b.data();
        settings.linear = linear.empty() ? nullptr : linear.data();
        settings.F = F;
        return settings;
    }
};

// The candidate parent * predictor over the first L basis columns, with its linear column when
// with_linear (then back_basis also holds it as column L + 1, for the exact search).
Candidate make_candidate(Problem& P, int parent, int predictor, int L, bool with_linear, BackBasis& back_basis) {
    const DataSet& d = P.data;
    const int N = d.total_obs;
    Candidate c;
    const BasisTerm& term = P.terms.term_descriptors[static_cast<std::size_t>(parent)];
    c.F = factor_count(term) + 1.0;
    c.b.assign(static_cast<std::size_t>(N) + 1, 0.0);
    evaluate_term(term, d.columns, N, c.b.data());
    for (int l = 1; l <= L; ++l) c.q.push_back(to_column(P.terms.basis_columns[static_cast<std::size_t>(l)], N));
    // The residual of the first L columns.
    c.r = orthogonal_part(to_column(P.response), c.q);
    if (with_linear) {
        Column bx(static_cast<std::size_t>(N));
        for (int g = 1; g <= N; ++g) bx[static_cast<std::size_t>(g - 1)] = c.b[static_cast<std::size_t>(g)] * d.columns[predictor][g];
        Column e = orthogonal_part(whiten(d, P.W, bx), c.q);
        const double length = std::sqrt(dotc(e, e));
        for (double& v : e) v /= length;
        const double along = dotc(c.r, e);
        for (std::size_t g = 0; g < c.r.size(); ++g) c.r[g] -= along * e[g];
        c.q.push_back(e);
        P.terms.basis_columns[static_cast<std::size_t>(L + 1)] = to_vector(e);
        const Column We = whiten(d, P.W, e);
        c.linear.assign(static_cast<std::size_t>(N) + 1, 0.0);
        for (int g = 1; g <= N; ++g) c.linear[static_cast<std::size_t>(g)] = We[static_cast<std::size_t>(g - 1)];
    }
    reset_back_basis(back_basis);
    for (int l = 1; l <= static_cast<int>(c.q.size()); ++l) {
        back_basis.current[l] = 0;
        refresh_back_basis(l, P.W, P.terms.basis_columns, back_basis);
    }
    const Column z = whiten(d, P.W, c.r);
    c.back_residual.assign(static_cast<std::size_t>(N) + 1, 0.0);
    for (int g = 1; g <= N; ++g) c.back_residual[static_cast<std::size_t>(g)] = z[static_cast<std::size_t>(g - 1)];
    return c;
}

// The RSS reduction of adding b (x - knot)+ to the candidate's basis, refitted directly, with
// the search's acceptance bound.
double refitted_criterion(const Problem& P, const Candidate& c, int predictor, double knot) {
    const DataSet& d = P.data;
    const int N = d.total_obs;
    Column column(static_cast<std::size_t>(N));
    for (int g = 1; g <= N; ++g)
        column[static_cast<std::size_t>(g - 1)] = c.b[static_cast<std::size_t>(g)] * std::max(0.0, d.columns[predictor][g] - knot);
    const Column whitened = whiten(d, P.W, column);
    const Column e = orthogonal_part(whitened, c.q);
    const double T = dotc(whitened, whitened), D = dotc(e, e);
    if (!(T > 0.0) || !(D > 0.0) || !(D > 0.015 * c.F * T)) return 0.0;
    const double fit = dotc(c.r, e);
    return fit * fit / D;
}

struct EdgeCase {
    unsigned seed;
    bool correlated;
    bool single;
    int parent;
    int predictor;
    bool with_linear;
    int bins;
};

class BinnedEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(BinnedEdges, EveryScannedCutScoresAsARefit) {
    const EdgeCase ec = GetParam();
    auto P = make_problem(ec.seed, ec.correlated, 40, ec.single);
    const DataSet& d = P->data;
    const int N = d.total_obs;
    BackBasis back_basis = alloc_back_basis(N, 14);
    const Candidate c = make_candidate(*P, ec.parent, ec.predictor, P->L, ec.with_linear, back_basis);
    PredictorBins bins;
    build_predictor_bins(d.columns[ec.predictor], N, ec.bins, bins);
    ASSERT_LE(bins.bin_count(), ec.bins);
    PackedInverse packed;
    pack_inverse_covariance(P->Sinv, packed);
    BinnedScratch scratch;
    const BinnedLane lane = c.lane();
    KnotChoice result;
    std::vector<double> edges;
    binned_knot_search(bins, d.columns[ec.predictor], c.back_residual.data(), packed, binned_basis(*P), P->L, 1, &lane,
                       rules(), scratch, &result, &edges);
    ASSERT_EQ(static_cast<int>(edges.size()), bins.cut_count());
    int scored = 0, positive = 0;
    long long below = 0;
    double best = 0.0;
    for (int t = 1; t <= bins.cut_count(); ++t) {
        below += bins.counts[static_cast<std::size_t>(t - 1)];
        const double knot = bins.cuts[static_cast<std::size_t>(t - 1)];
        const bool counted = below >= 5 && N - below >= 5;
        if (!counted) {
            EXPECT_EQ(edges[static_cast<std::size_t>(t - 1)], 0.0) << "cut " << t;
            continue;
        }
        ++scored;
        const double direct = refitted_criterion(*P, c, ec.predictor, knot);
        if (direct > 0.0) ++positive;
        EXPECT_LE(relative_gap(edges[static_cast<std::size_t>(t - 1)], direct, 1e-9 * P->rss), 1e-7)
            << "cut " << t << " knot " << knot;
        best = std::max(best, edges[static_cast<std::size_t>(t - 1)]);
    }
    EXPECT_GT(scored, 0);
    EXPECT_GT(positive, 0);
    // The choice is at least the best cut's criterion, and is the refit's criterion at its knot.
    EXPECT_GE(result.gain, best * (1.0 - 1e-12));
    if (result.gain > 0.0) {
        EXPECT_LE(relative_gap(result.gain, refitted_criterion(*P, c, ec.predictor, result.knot), 1e-9 * P->rss), 1e-7);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BinnedEdges,
    ::testing::Values(EdgeCase{3, false, false, 1, 1, false, 8}, EdgeCase{3, false, false, 1, 1, true, 8},
                      EdgeCase{5, true, false, 1, 1, false, 8}, EdgeCase{5, true, false, 2, 1, true, 16},
                      EdgeCase{6, true, false, 3, 2, true, 4}, EdgeCase{7, true, false, 1, 4, false, 32},
                      EdgeCase{8, true, false, 2, 3, true, 1000}, EdgeCase{9, false, true, 1, 1, true, 8},
                      EdgeCase{9, false, true, 3, 2, false, 6}, EdgeCase{10, true, false, 1, 4, true, 2}));

// With a bin for every distinct value the cuts are the distinct values and every interval of the
// exact search is searched as there: the same knot and gain as the single-candidate search by
// running sums, but for rounding (the binned sums add in another order).
TEST(BinnedSearch, EveryDistinctValueGivesTheExactSearch) {
    int compared = 0;
    for (const unsigned seed : {11u, 12u, 13u, 14u})
        for (const bool correlated : {false, true})
            for (int predictor = 1; predictor <= 4; ++predictor)
                for (const bool with_linear : {false, true}) {
                    auto P = make_problem(seed, correlated, 30);
                    const DataSet& d = P->data;
                    const int N = d.total_obs;
                    BackBasis back_basis = alloc_back_basis(N, 14);
                    const int parent = 1 + static_cast<int>(seed % 3);
                    const Candidate c = make_candidate(*P, parent, predictor, P->L, with_linear, back_basis);
                    PackedInverse packed;
                    pack_inverse_covariance(P->Sinv, packed);
                    PredictorBins bins;
                    build_predictor_bins(d.columns[predictor], N, N + 1, bins);
                    ASSERT_EQ(bins.cut_count(), P->orderings.distinct_count[predictor]);
                    BinnedScratch scratch;
                    const BinnedLane lane = c.lane();
                    KnotChoice binned;
                    binned_knot_search(bins, d.columns[predictor], c.back_residual.data(), packed, binned_basis(*P), P->L, 1,
                                       &lane, rules(), scratch, &binned);

                    const int nsubj = d.subjects.subject_count;
                    SubjectVectors x = alloc_subject_vectors(nsubj, d.subjects.obs_count), b = x, bx = x, z = x;
                    for (int g = 1; g <= N; ++g) {
                        x.global(g) = d.columns[predictor][g];
                        b.global(g) = c.b[static_cast<std::size_t>(g)];
                        bx.global(g) = b.global(g) * x.global(g);
                        z.global(g) = c.back_residual[static_cast<std::size_t>(g)];
                    }
                    test_support::SingleSearchScratch work = test_support::alloc_single_search_scratch(d, 10);
                    test_support::KnotScratch knot_scratch = work.knot_scratch();
                    const KnotChoice exact = test_support::knot_search(
                        x, b, bx, packed, P->orderings.order[predictor], P->orderings.run_ends[predictor],
                        P->orderings.distinct_count[predictor], back_basis, z, static_cast<int>(c.q.size()), c.F, rules(),
                        d.row_table, knot_scratch);
                    EXPECT_LE(relative_gap(binned.gain, exact.gain, 1e-12 * P->rss), 1e-9)
                        << "seed " << seed << " predictor " << predictor;
                    EXPECT_NEAR(binned.knot, exact.knot, 1e-9 * (1.0 + std::fabs(exact.knot)))
                        << "seed " << seed << " predictor " << predictor;
                    ++compared;
                }
    EXPECT_EQ(compared, 64);
}

// Lanes side by side, and searches that go on from the numbers kept by an earlier search over
// fewer columns, give to the bit what a lone search of every column gives.
TEST(BinnedSearch, LanesAndKeptNumbersChangeNoBit) {
    for (const bool correlated : {false, true}) {
        auto P = make_problem(21, correlated, 40);
        const DataSet& d = P->data;
        const int N = d.total_obs;
        const int predictor = 4;
        PackedInverse packed;
        pack_inverse_covariance(P->Sinv, packed);
        PredictorBins bins;
        build_predictor_bins(d.columns[predictor], N, 12, bins);
        BackBasis back_basis = alloc_back_basis(N, 14);
        std::vector<Candidate> candidates;
        for (int parent = 1; parent <= 3; ++parent)
            candidates.push_back(make_candidate(*P, parent, predictor, P->L, false, back_basis));
        // The same residual for every lane (the lanes of a pass share it).
        for (Candidate& c : candidates) c.back_residual = candidates[0].back_residual;
        BinnedScratch scratch;
        KnotChoice alone[3];
        std::vector<double> alone_edges[3];
        for (int k = 0; k < 3; ++k) {
            const BinnedLane lane = candidates[static_cast<std::size_t>(k)].lane();
            binned_knot_search(bins, d.columns[predictor], candidates[0].back_residual.data(), packed, binned_basis(*P), P->L,
                               1, &lane, rules(), scratch, &alone[k], &alone_edges[k]);
        }
        // Three lanes at once, each keeping its numbers over columns 1..L - 1 first.
        std::vector<std::vector<double>> kept(3, std::vector<double>(binned_kept_per_cut * bins.cut_count()));
        BinnedLane lanes[3];
        for (int k = 0; k < 3; ++k) {
            lanes[k] = candidates[static_cast<std::size_t>(k)].lane();
            lanes[k].kept = kept[static_cast<std::size_t>(k)].data();
        }
        KnotChoice fewer[3];
        binned_knot_search(bins, d.columns[predictor], candidates[0].back_residual.data(), packed, binned_basis(*P), P->L - 1,
                           3, lanes, rules(), scratch, fewer);
        KnotChoice together[3];
        std::vector<double> together_edges[3];
        binned_knot_search(bins, d.columns[predictor], candidates[0].back_residual.data(), packed, binned_basis(*P), P->L, 3,
                           lanes, rules(), scratch, together, together_edges, P->L);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(together[k].gain, alone[k].gain) << k;
            EXPECT_EQ(together[k].knot, alone[k].knot) << k;
            EXPECT_EQ(together_edges[k], alone_edges[k]) << k;
        }
    }
}

// Fewer than ten observations: no cut leaves five on each side; gain 0 at the largest value.
TEST(BinnedSearch, TooFewObservationsScoreNothing) {
    auto P = make_problem(31, false, 9, true);
    const DataSet& d = P->data;
    const int N = d.total_obs;
    ASSERT_EQ(N, 9);
    BackBasis back_basis = alloc_back_basis(N, 14);
    const Candidate c = make_candidate(*P, 1, 1, P->L, false, back_basis);
    PackedInverse packed;
    pack_inverse_covariance(P->Sinv, packed);
    PredictorBins bins;
    build_predictor_bins(d.columns[1], N, 256, bins);
    BinnedScratch scratch;
    const BinnedLane lane = c.lane();
    KnotChoice result;
    binned_knot_search(bins, d.columns[1], c.back_residual.data(), packed, binned_basis(*P), P->L, 1, &lane, rules(), scratch, &result);
    EXPECT_EQ(result.gain, 0.0);
    EXPECT_EQ(result.knot, bins.largest);
}

// The numbers of a console line, and the text between them.
std::vector<std::string> tokens(const std::string& text) {
    std::vector<std::string> out;
    const std::regex token("[^ \n]+|\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it)
        out.push_back(it->str());
    return out;
}

// Printed with six significant digits, two numbers agree when they differ by at most one unit in
// the sixth digit.
bool printed_numbers_agree(const std::string& a, const std::string& b) {
    const std::vector<std::string> ta = tokens(a), tb = tokens(b);
    if (ta.size() != tb.size()) return false;
    for (std::size_t k = 0; k < ta.size(); ++k) {
        if (ta[k] == tb[k]) continue;
        char* end_a = nullptr;
        char* end_b = nullptr;
        const double x = std::strtod(ta[k].c_str(), &end_a), y = std::strtod(tb[k].c_str(), &end_b);
        if (*end_a != '\0' || *end_b != '\0') return false;
        const double unit = std::pow(10.0, std::floor(std::log10(std::max(std::fabs(x), std::fabs(y)))) - 5.0);
        if (std::fabs(x - y) > unit * 1.000001) return false;
    }
    return true;
}

// A forward step with a bin for every distinct value grows the exact search's model: the same
// terms, knots to rounding, and the same console lines to one unit in their sixth digit. With
// coarse bins every knot is one of the cut values or within an interval of the exact search.
TEST(BinnedSearch, ForwardStepWithEveryValueGrowsTheExactModel) {
    for (const bool correlated : {false, true})
      for (const std::vector<int>& forced : {std::vector<int>{}, std::vector<int>{2, 4}}) {
        auto P = make_problem(41, correlated, 120);
        const DataSet& d = P->data;
        std::string console[3];
        TermTables grown[3];
        int L[3] = {};
        std::vector<PredictorBins> coarse;
        for (int run = 0; run < 3; ++run) {
            FitOptions options = forward_options(15, 2, forced, run == 1 ? 1 : 2);
            options.knot_bins = run == 0 ? 0 : run == 1 ? d.total_obs + 1 : 6;
            SubjectVectors response;
            double rss = 0.0;
            grown[run] = start_basis(d, P->W, options.max_terms, response, rss);
            ForwardWorkspace work = alloc_forward_workspace(d, options.max_terms, options.worker_threads, options.knot_bins);
            TextSink progress;
            L[run] = forward_step(d, options, response, P->W, P->Sinv, P->orderings, work, rss, grown[run], progress);
            console[run] = progress.text();
            if (run == 2) coarse = work.knot_bins;
        }
        ASSERT_EQ(L[1], L[0]);
        EXPECT_TRUE(printed_numbers_agree(console[0], console[1])) << console[0] << "\n---\n" << console[1];
        for (int l = 2; l <= L[0]; ++l) {
            const BasisTerm& a = grown[0].term_descriptors[static_cast<std::size_t>(l)];
            const BasisTerm& b = grown[1].term_descriptors[static_cast<std::size_t>(l)];
            ASSERT_EQ(factor_count(a), factor_count(b)) << l;
            for (int f = 1; f <= factor_count(a); ++f) {
                const TermFactor fa = term_factor(a, f);
                const TermFactor fb = term_factor(b, f);
                EXPECT_EQ(fa.variable, fb.variable) << l;
                EXPECT_EQ(fa.kind, fb.kind) << l;
                if (fa.kind == FactorKind::truncated) {
                    EXPECT_NEAR(fa.knot, fb.knot, 1e-9) << l;
                }
            }
        }
        // Coarse bins: each new truncated factor's knot is a cut value or lies in an interval
        // from a cut value to the single value of the bin above it.
        ASSERT_EQ(coarse.size(), static_cast<std::size_t>(d.predictor_count) + 1);
        int hinges = 0;
        for (int l = 2; l <= L[2]; ++l) {
            const BasisTerm& term = grown[2].term_descriptors[static_cast<std::size_t>(l)];
            const int f = factor_count(term);
            const TermFactor last = term_factor(term, f);
            if (last.kind == FactorKind::linear) continue;
            const PredictorBins& bins = coarse[static_cast<std::size_t>(last.variable)];
            const double knot = last.knot;
            bool allowed = false;
            for (int t = 1; t <= bins.cut_count(); ++t) {
                const double cut = bins.cuts[static_cast<std::size_t>(t - 1)];
                const std::size_t above = static_cast<std::size_t>(t);
                if (knot == cut) allowed = true;
                if (bins.lowest[above] == bins.highest[above] && knot > cut && knot <= bins.lowest[above]) allowed = true;
            }
            EXPECT_TRUE(allowed) << "term " << l << " knot " << knot;
            ++hinges;
        }
        EXPECT_GT(hinges, 0);
        EXPECT_GT(L[0], 5);
      }
}

// Coarse bins on 1, 2 and 3 workers: every candidate is scored by one worker with the same
// arithmetic, so the console and the terms are the same to the bit.
TEST(BinnedSearch, TheSameModelForAnyNumberOfWorkers) {
    auto P = make_problem(43, true, 150);
    const DataSet& d = P->data;
    std::string first_console;
    TermTables first_terms;
    int first_L = 0;
    for (const int workers : {1, 2, 3}) {
        FitOptions options = forward_options(13, 2, {}, workers);
        options.knot_bins = 5;
        SubjectVectors response;
        double rss = 0.0;
        TermTables terms = start_basis(d, P->W, options.max_terms, response, rss);
        ForwardWorkspace work = alloc_forward_workspace(d, options.max_terms, workers, options.knot_bins);
        TextSink progress;
        const int L = forward_step(d, options, response, P->W, P->Sinv, P->orderings, work, rss, terms, progress);
        if (workers == 1) {
            first_console = progress.text();
            first_terms = std::move(terms);
            first_L = L;
            EXPECT_GT(L, 5);
            continue;
        }
        EXPECT_EQ(progress.text(), first_console) << workers;
        ASSERT_EQ(L, first_L);
        for (int l = 1; l <= L; ++l) {
            EXPECT_EQ(terms.term_descriptors[static_cast<std::size_t>(l)], first_terms.term_descriptors[static_cast<std::size_t>(l)]);
            for (int g = 1; g <= d.total_obs; ++g)
                ASSERT_EQ(terms.basis_columns[static_cast<std::size_t>(l)][g], first_terms.basis_columns[static_cast<std::size_t>(l)][g]);
        }
    }
}

}  // namespace
