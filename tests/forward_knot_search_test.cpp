// The knot search against a slow direct computation: every interval's criterion at its ends
// and at its interior stationary point equals the RSS reduction found by whitening and
// orthogonalising the truncated column directly, and the chosen knot and gain of the
// single-candidate search by running sums equal those of a direct scan of every interval. The
// forward step's walk in sorted order, several candidates side by side, gives to the bit what
// that single-candidate search gives each of them.
#include <gtest/gtest.h>

#include <iomanip>
#include <memory>
#include <random>

#include "forward/kernel_choice.h"
#include "forward_knot_search_support.h"
#include "support/worker_counts.h"

using namespace forward_test;

namespace {

struct CandidateCase {
    unsigned seed;
    bool correlated;
    int parent;
    int predictor;
    bool with_linear;
};

class KnotSearchAgainstDirect : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(KnotSearchAgainstDirect, EveryIntervalAndTheChoiceMatch) {
    const CandidateCase cc = GetParam();
    auto P = make_problem(cc.seed, cc.correlated);
    DataSet& d = P->data;
    const int N = d.total_obs, L = P->L, nsubj = d.subjects.subject_count;
    const OneBasedIntVector& counts = d.subjects.obs_count;

    SubjectVectors b = alloc_subject_vectors(nsubj, counts), x = b, bx = b, rw = b;
    const BasisTerm& parent = P->terms.term_descriptors[static_cast<std::size_t>(cc.parent)];
    const double F = factor_count(parent) + 1.0;
    evaluate_term(parent, d.columns, b);
    spread_to_subjects(d.columns[cc.predictor], x);
    multiply_subject_vectors(b, x, bx, nsubj, counts);

    std::vector<Column> q;
    for (int l = 1; l <= L; ++l) q.push_back(to_column(P->terms.basis_columns[static_cast<std::size_t>(l)], N));
    Column r = to_column(P->response);
    if (cc.with_linear) {
        Column e = orthogonal_part(whiten(d, P->W, to_column(bx)), q);
        const double len = std::sqrt(dotc(e, e));
        ASSERT_GT(len, 1e-6);
        for (double& v : e) v /= len;
        P->terms.basis_columns[static_cast<std::size_t>(L + 1)] = to_vector(e);
        const double a = dotc(r, e);
        for (std::size_t g = 0; g < r.size(); ++g) r[g] -= a * e[g];
        q.push_back(e);
    }
    const int K = static_cast<int>(q.size());
    to_subject_vectors(r, rw);

    test_support::SingleSearchScratch work = test_support::alloc_single_search_scratch(d, 10);
    prepare_knot_search(rw, P->W, P->terms.basis_columns, work.back_basis, L, cc.with_linear ? 1 : 0,
                        work.subject_scratch);
    // Rows L - 1, L (and L + 1) were refreshed; fill the older ones as the forward step would have.
    for (int l = 1; l <= K; ++l) refresh_back_basis(l, P->W, P->terms.basis_columns, work.back_basis);
    for (int l = 1; l <= K; ++l) {
        const Column g = whiten(d, P->W, q[static_cast<std::size_t>(l - 1)]);
        for (int row = 1; row <= N; ++row)
            ASSERT_NEAR(work.back_basis.values[row][l], g[static_cast<std::size_t>(row - 1)], 1e-12);
    }
    const Column z = whiten(d, P->W, r);
    for (int row = 1; row <= N; ++row) ASSERT_NEAR(rw.global(row), z[static_cast<std::size_t>(row - 1)], 1e-12);

    // Replay the walk with the updating operations, checking each interval against the direct values.
    KnotScratch scratch = work.knot_scratch();
    fill_subject_vectors(work.run_u, 0.0, nsubj, counts);
    fill_subject_vectors(work.run_w, 0.0, nsubj, counts);
    fill_subject_vectors(work.upper_u, 0.0, nsubj, counts);
    fill_subject_vectors(work.upper_w, 0.0, nsubj, counts);
    fill_matrix(work.projection_sums, 0.0, 4, K);
    KnotSums sums;
    PackedInverse packed;
    pack_inverse_covariance(P->Sinv, packed);
    const int* order = P->orderings.order[cc.predictor];
    const int* ends = P->orderings.run_ends[cc.predictor];
    const int R = P->orderings.distinct_count[cc.predictor];
    const Column bc = to_column(b), xc = to_column(x);
    double hi = xc[static_cast<std::size_t>(order[N] - 1)];
    double direct_best = 0.0, direct_knot = hi;
    int checked = 0;
    for (int j = R - 1; j >= 1; --j) {
        const int count = collect_run(order, ends[j] + 1, ends[j + 1], d.row_table, work.run_members);
        for (int k = 0; k < count; ++k) {
            const int g = work.run_members[static_cast<std::size_t>(k)].row;
            work.run_u.global(g) = b.global(g);
            work.run_w.global(g) = bx.global(g);
        }
        // The one-sweep increments in update_knot_sums are those of the single-form routine.
        const double uu = sums.uu + quadratic_form_increment(work.run_u, work.upper_u,
                                                             work.run_u, work.upper_u, P->Sinv,
                                                             work.run_members, count);
        const double uw = sums.uw + quadratic_form_increment(work.run_u, work.upper_u, work.run_w,
                                                             work.upper_w, P->Sinv, work.run_members, count);
        const double ww = sums.ww + quadratic_form_increment(work.run_w, work.upper_w, work.run_w, work.upper_w,
                                                             P->Sinv, work.run_members, count);
        update_knot_sums(sums, rw, work.back_basis, K, packed, count, scratch);
        EXPECT_EQ(sums.uu, uu);
        EXPECT_EQ(sums.uw, uw);
        EXPECT_EQ(sums.ww, ww);
        const double lo = xc[static_cast<std::size_t>(order[ends[j]] - 1)];
        const DirectInterval direct = direct_interval(d, P->W, bc, xc, hi, r, q);
        // Gains below 1e-14 RSS are rounding noise (a column that is zero but for cancellation).
        const double scale = 1e-6 * P->rss;
        const double share = method_rules.collinearity_share;

        const KnotChoice fast = best_knot_in_interval(sums, lo, hi, F, method_rules);
        std::vector<double> knots{lo, hi, fast.knot};
        for (double k : knots) {
            bool near = false;
            const double expected = direct.criterion(k, F, share, &near);
            if (near) continue;
            EXPECT_LE(relative_gap(knot_criterion(sums, k, F, method_rules), expected, scale), 1e-8)
                << "interval " << j << " knot " << k << " lo " << lo << " hi " << hi << " fast "
                << knot_criterion(sums, k, F, method_rules) << " direct " << expected << " D/T "
                << (direct.A - 2 * k * direct.B + k * k * direct.C) / (direct.tw - 2 * k * direct.tuw + k * k * direct.tu);
            ++checked;
        }
        // The direct interval optimum: ends first (lower end on ties), then its own stationary point.
        const KnotChoice direct_choice = direct.best(lo, hi, F, share);
        // No point of the interval does better than the closed form (where the bound is inactive).
        bool bound_active = false;
        double grid_best = 0.0;
        for (int s = 1; s < 64; ++s) {  // inner points; the ends are checked above
            const double k = lo + (hi - lo) * s / 64.0;
            const double T = direct.tw - 2.0 * k * direct.tuw + k * k * direct.tu;
            const double D = direct.A - 2.0 * k * direct.B + k * k * direct.C;
            if (T > 0.0 && D <= share * F * T * (1.0 + 1e-6)) bound_active = true;
            grid_best = std::max(grid_best, direct.criterion(k, F, share));
        }
        if (!bound_active) {
            EXPECT_LE(grid_best, direct_choice.gain * (1.0 + 1e-7) + scale)
                << std::setprecision(17) << "interval " << j << " lo " << lo << " hi " << hi << " choice "
                << direct_choice.knot;
        }

        const int side = method_rules.min_obs_beside_knot;
        if (ends[j] >= side && N - ends[j] >= side && improves_on(direct_choice.gain, direct_best)) {
            direct_best = direct_choice.gain;
            direct_knot = direct_choice.knot;
        }
        for (int k = 0; k < count; ++k) {
            const int g = work.run_members[static_cast<std::size_t>(k)].row;
            work.run_u.global(g) = work.run_w.global(g) = 0.0;
            work.upper_u.global(g) = b.global(g);
            work.upper_w.global(g) = bx.global(g);
        }
        hi = lo;
    }
    EXPECT_GT(checked, 10);

    const KnotChoice found =
        knot_search(x, b, bx, packed, order, ends, R, work.back_basis, rw, K, F, method_rules, d.row_table, scratch);
    EXPECT_LE(relative_gap(found.gain, direct_best, 1e-6 * P->rss), 1e-8);
    EXPECT_NEAR(found.knot, direct_knot, 1e-8);
    // The tests' direct search of every interval (the oracle of the rules' test below) chooses
    // as the replay above.
    const KnotChoice direct = direct_knot_search(d, P->W, bc, xc, r, q, F, method_rules);
    EXPECT_EQ(direct.gain, direct_best);
    EXPECT_EQ(direct.knot, direct_knot);
    if (cc.parent == 1 && !cc.with_linear) {
        EXPECT_GT(found.gain, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    RandomProblems, KnotSearchAgainstDirect,
    ::testing::Values(CandidateCase{11, true, 1, 1, false}, CandidateCase{11, true, 1, 1, true},
                      CandidateCase{12, true, 1, 2, false}, CandidateCase{12, true, 1, 2, true},
                      CandidateCase{13, true, 2, 4, false}, CandidateCase{13, true, 2, 2, true},
                      CandidateCase{14, true, 3, 2, false}, CandidateCase{14, true, 3, 4, true},
                      CandidateCase{15, true, 3, 3, false}, CandidateCase{16, false, 1, 2, false},
                      CandidateCase{16, false, 3, 4, true}, CandidateCase{17, true, 2, 1, true}));

// ---- the walk in sorted order against the single-candidate search

// Up to walk_lanes candidates of one predictor, each with or without its linear column, walked
// side by side: every lane's gain and knot are those of the single search of its candidate,
// bit for bit, whichever lanes run beside it, in both kernel builds; and so are those of a walk
// that resumes from the partial sums a walk over the first columns of the basis kept (the next
// pass of a forward step, which reads only the columns added since).
TEST(WalkKnots, EveryLaneEqualsTheSingleSearchToTheBit) {
    for (const KernelSet kernels : {KernelSet::avx2, KernelSet::baseline}) {
        override_kernel_set(kernels);
        struct Lane {
            int parent;
            bool with_linear;
        };
        const std::vector<std::vector<Lane>> groups = {
            {{1, false}},
            {{1, true}},
            {{2, false}, {3, true}},
            {{3, false}, {1, true}, {2, true}},
            {{1, false}, {2, true}, {3, false}, {1, true}},
            {{3, true}, {3, false}, {2, false}, {2, true}},
        };
        int compared = 0, positive = 0;
        for (const unsigned seed : {21u, 22u, 23u}) {
            for (const bool correlated : {true, false}) {
                auto P = make_problem(seed, correlated, 24);
                DataSet& d = P->data;
                const int N = d.total_obs, L = P->L, nsubj = d.subjects.subject_count;
                const OneBasedIntVector& counts = d.subjects.obs_count;
                PackedInverse packed;
                pack_inverse_covariance(P->Sinv, packed);
                test_support::SingleSearchScratch single = test_support::alloc_single_search_scratch(d, 10);
                for (int l = 1; l <= L; ++l) refresh_back_basis(l, P->W, P->terms.basis_columns, single.back_basis);
                for (int v = 1; v <= d.predictor_count; ++v) {
                    auto [order, ends, R, sorted, basis] = sorted_candidate(*P, v, packed, single.back_basis, L);
                    SubjectVectors x = alloc_subject_vectors(nsubj, counts);
                    spread_to_subjects(d.columns[v], x);
                    for (const std::vector<Lane>& group : groups) {
                        const int lanes = static_cast<int>(group.size());
                        KnotWalk walk = alloc_knot_walk(N, L + 1, sorted.several_in_a_subject);
                        WalkLane settings[walk_lanes];
                        KnotChoice expected[walk_lanes];
                        std::vector<SubjectVectors> b(walk_lanes), bx(walk_lanes), z(walk_lanes);
                        std::vector<std::vector<double>> linear(walk_lanes, std::vector<double>(static_cast<std::size_t>(N) + 1));
                        for (int c = 0; c < lanes; ++c) {
                            const Lane& lane = group[static_cast<std::size_t>(c)];
                            const BasisTerm& parent = P->terms.term_descriptors[static_cast<std::size_t>(lane.parent)];
                            b[c] = alloc_subject_vectors(nsubj, counts);
                            bx[c] = b[c];
                            evaluate_term(parent, d.columns, b[c]);
                            multiply_subject_vectors(b[c], x, bx[c], nsubj, counts);
                            settings[c] = WalkLane{factor_count(parent) + 1.0, lane.with_linear ? 1 : 0};
                            // The residual the candidate's knots are searched for: r, or r less its
                            // projection on the candidate's linear column q_{L+1}.
                            // A column b x inside the basis (x3 from the intercept) has no linear column.
                            Column r = to_column(P->response);
                            std::vector<Column> q;
                            for (int l = 1; l <= L; ++l)
                                q.push_back(to_column(P->terms.basis_columns[static_cast<std::size_t>(l)], N));
                            Column e = orthogonal_part(whiten(d, P->W, to_column(bx[c])), q);
                            const double length = std::sqrt(dotc(e, e));
                            if (length < 1e-6) settings[c].with_linear = 0;
                            if (settings[c].with_linear != 0) {
                                for (double& value : e) value /= length;
                                P->terms.basis_columns[static_cast<std::size_t>(L + 1)] = to_vector(e);
                                const double along = dotc(r, e);
                                for (std::size_t g = 0; g < r.size(); ++g) r[g] -= along * e[g];
                            }
                            z[c] = alloc_subject_vectors(nsubj, counts);
                            to_subject_vectors(r, z[c]);
                            prepare_knot_search(z[c], P->W, P->terms.basis_columns, single.back_basis, L,
                                                settings[c].with_linear, single.subject_scratch);
                            for (int g = 1; g <= N; ++g)
                                linear[static_cast<std::size_t>(c)][static_cast<std::size_t>(g)] = single.back_basis.values[g][L + 1];
                            KnotScratch scratch = single.knot_scratch();
                            expected[c] = knot_search(x, b[c], bx[c], packed, order, ends, R, single.back_basis, z[c],
                                                      L + settings[c].with_linear, settings[c].F, method_rules, d.row_table, scratch);
                            load_walk_lane_values(sorted, c, b[c].global_data(), bx[c].global_data(), walk);
                            load_walk_lane_residual(sorted, c, z[c].global_data(),
                                                    settings[c].with_linear != 0 ? linear[static_cast<std::size_t>(c)].data()
                                                                                 : nullptr,
                                                    walk);
                        }
                        KnotChoice found[walk_lanes];
                        walk_knots(sorted, ends, R, packed, basis, L, method_rules, lanes, settings, walk, found);
                        for (int c = 0; c < lanes; ++c) {
                            EXPECT_EQ(found[c].gain, expected[c].gain)
                                << "seed " << seed << " predictor " << v << " lane " << c << " of " << lanes;
                            EXPECT_EQ(found[c].knot, expected[c].knot)
                                << "seed " << seed << " predictor " << v << " lane " << c << " of " << lanes;
                            ++compared;
                            positive += expected[c].gain > 0.0 ? 1 : 0;
                        }
                        // The same walk with the lanes' values formed window by window from their
                        // by-row copies: windows of one position (widened to the longest run of
                        // ties), of a few, and of all; and with u and w evaluated in the window
                        // from the lanes' parent terms and the data rows laid out in this
                        // predictor's sorted order (built here from the columns and the
                        // ordering), the by-row copies then serving only the other rows of
                        // subjects of several observations.
                        const int p = d.predictor_count;
                        std::vector<double> sorted_rows(static_cast<std::size_t>(N) * static_cast<std::size_t>(p));
                        for (int s = 0; s < N; ++s)
                            for (int f = 1; f <= p; ++f)
                                sorted_rows[static_cast<std::size_t>(s) * static_cast<std::size_t>(p) + static_cast<std::size_t>(f - 1)] =
                                    d.columns[f][order[s + 1]];
                        for (const bool from_parents : {false, true})
                            for (const int window : {1, 5, N}) {
                                KnotWalk windowed = alloc_windowed_knot_walk(N, L + 1);
                                double* rows = windowed.lanes[0].by_row;
                                WalkLaneSource source;
                                source.lanes = lanes;
                                source.by_row = rows;
                                source.window_positions = window;
                                source.from_parents = from_parents;
                                source.sorted_data = sorted_rows.data();
                                source.data_row_stride = static_cast<std::size_t>(p);
                                source.x_column = v - 1;
                                for (int c = 0; c < lanes; ++c) {
                                    for (int g = 1; g <= N; ++g) {
                                        rows[walk_row_stride * g + c] = b[c].global_data()[g];
                                        rows[walk_row_stride * g + walk_lanes + c] = bx[c].global_data()[g];
                                    }
                                    const BasisTerm& parent =
                                        P->terms.term_descriptors[static_cast<std::size_t>(group[static_cast<std::size_t>(c)].parent)];
                                    WalkParent& evaluated = source.parents[c];
                                    evaluated.factors = parent.empty() ? 0 : factor_count(parent);
                                    for (int f = 1; f <= evaluated.factors; ++f) {
                                        const TermFactor factor = term_factor(parent, f);
                                        evaluated.column[f - 1] = factor.variable - 1;
                                        evaluated.hinged[f - 1] = factor.kind == FactorKind::truncated;
                                        evaluated.knot[f - 1] = factor.knot;
                                    }
                                    source.z[c] = z[c].global_data();
                                    source.linear[c] =
                                        settings[c].with_linear != 0 ? linear[static_cast<std::size_t>(c)].data() : nullptr;
                                }
                                KnotChoice got[walk_lanes];
                                walk_knots(sorted, ends, R, packed, sorted_basis_rows(basis), L, method_rules, lanes, settings, windowed, got,
                                           1, &source);
                                for (int c = 0; c < lanes; ++c) {
                                    EXPECT_EQ(got[c].gain, expected[c].gain)
                                        << (from_parents ? "parents, " : "") << "window " << window << " seed " << seed
                                        << " predictor " << v << " lane " << c;
                                    EXPECT_EQ(got[c].knot, expected[c].knot)
                                        << (from_parents ? "parents, " : "") << "window " << window << " seed " << seed
                                        << " predictor " << v << " lane " << c;
                                }
                            }
                        // An earlier pass's walk over columns 1..kept_columns keeps its partial sums;
                        // this pass's walk reads only the later columns (a sorted basis holding
                        // nothing else) and finds the same, and leaves the sums over all L columns.
                        for (const int kept_columns : {1, L - 1}) {
                            std::vector<std::vector<double>> partials(walk_lanes,
                                                                      std::vector<double>(3 * static_cast<std::size_t>(R), 0.0));
                            WalkLane earlier[walk_lanes], resumed[walk_lanes];
                            for (int c = 0; c < lanes; ++c) {
                                earlier[c] = WalkLane{settings[c].F, 0, partials[static_cast<std::size_t>(c)].data()};
                                resumed[c] = settings[c];
                                resumed[c].partials = partials[static_cast<std::size_t>(c)].data();
                            }
                            KnotChoice ignored[walk_lanes], again[walk_lanes];
                            walk_knots(sorted, ends, R, packed, basis, kept_columns, method_rules, lanes, earlier, walk, ignored);
                            SortedBasis later = alloc_sorted_basis(N, L + 1);
                            gather_sorted_basis(sorted, single.back_basis, kept_columns + 1, L, later, 0, N);
                            if (L - kept_columns <= max_recent_back_columns) {
                                // Gathered from the copies of the newest columns (rows shared
                                // among three workers): the same numbers.
                                set_recent_back_columns(single.back_basis, kept_columns + 1, L, 3);
                                ASSERT_EQ(single.back_basis.recent_count, L - kept_columns);
                                SortedBasis from_recent = alloc_sorted_basis(N, L + 1);
                                gather_sorted_basis(sorted, single.back_basis, kept_columns + 1, L, from_recent, 0, N);
                                set_recent_back_columns(single.back_basis, 0, -1);
                                for (int s = 0; s < N; ++s)
                                    for (int l = kept_columns + 1; l <= L; ++l)
                                        ASSERT_EQ(from_recent.values.data()[static_cast<std::size_t>(s) * static_cast<std::size_t>(from_recent.stride) + static_cast<std::size_t>(l)],
                                                  later.values.data()[static_cast<std::size_t>(s) * static_cast<std::size_t>(later.stride) + static_cast<std::size_t>(l)])
                                            << "sorted position " << s << " column " << l;
                            }
                            walk_knots(sorted, ends, R, packed, later, L, method_rules, lanes, resumed, walk, again, kept_columns + 1);
                            std::vector<std::vector<double>> full_partials(
                                walk_lanes, std::vector<double>(3 * static_cast<std::size_t>(R), 0.0));
                            WalkLane full[walk_lanes];
                            for (int c = 0; c < lanes; ++c) {
                                full[c] = settings[c];
                                full[c].partials = full_partials[static_cast<std::size_t>(c)].data();
                            }
                            KnotChoice from_scratch[walk_lanes];
                            walk_knots(sorted, ends, R, packed, basis, L, method_rules, lanes, full, walk, from_scratch);
                            for (int c = 0; c < lanes; ++c) {
                                EXPECT_EQ(again[c].gain, expected[c].gain)
                                    << "resumed after " << kept_columns << " columns, seed " << seed << " predictor " << v
                                    << " lane " << c << " of " << lanes;
                                EXPECT_EQ(again[c].knot, expected[c].knot)
                                    << "resumed after " << kept_columns << " columns, seed " << seed << " predictor " << v
                                    << " lane " << c << " of " << lanes;
                                EXPECT_EQ(from_scratch[c].gain, expected[c].gain);
                                EXPECT_TRUE(partials[static_cast<std::size_t>(c)] == full_partials[static_cast<std::size_t>(c)])
                                    << "kept sums after " << kept_columns << " columns, lane " << c << " of " << lanes;
                            }
                        }
                    }
                }
            }
        }
        EXPECT_GT(positive, compared / 2);
    }
    override_kernel_set(avx2_kernels_available() ? KernelSet::avx2 : KernelSet::baseline);
}

// ---- the rules a knot must meet

// The walk applies the rules it is given: under every collinearity share and observation count
// of the table, three candidates walked side by side (in both kernel builds) find the gains of a
// direct search that whitens and orthogonalises every interval's columns itself, at knots that
// score those gains directly under the same rules; and every rule but the method's own moves
// some knot or gain away from where the method's rules put it.
TEST(KnotRules, TheWalkFindsTheKnotsOfTheRulesItIsGiven) {
    struct RuleCase {
        double share;
        int side;
    };
    const RuleCase rules_table[] = {{method_rules.collinearity_share, method_rules.min_obs_beside_knot},
                                    {0.1, 5}, {0.4, 5}, {0.4, 3}, {0.015, 3}, {0.015, 9}};
    for (const KernelSet kernels : {KernelSet::avx2, KernelSet::baseline}) {
        override_kernel_set(kernels);
        std::vector<KnotChoice> by_method;  // the method's rules' choices, in the order visited
        for (const RuleCase& rc : rules_table) {
            const KnotRules rules{rc.share, rc.side};
            const bool method = rc.share == method_rules.collinearity_share && rc.side == method_rules.min_obs_beside_knot;
            int visited = 0, moved = 0;
            for (const unsigned seed : {11u, 14u}) {
                for (const bool correlated : {true, false}) {
                    auto P = make_problem(seed, correlated, 24);
                    DataSet& d = P->data;
                    const int N = d.total_obs, L = P->L;
                    PackedInverse packed;
                    pack_inverse_covariance(P->Sinv, packed);
                    BackBasis back = alloc_back_basis(N, 14);
                    for (int l = 1; l <= L; ++l) refresh_back_basis(l, P->W, P->terms.basis_columns, back);
                    std::vector<Column> q;
                    for (int l = 1; l <= L; ++l)
                        q.push_back(to_column(P->terms.basis_columns[static_cast<std::size_t>(l)], N));
                    const Column r = to_column(P->response);
                    const Column z = whiten(d, P->W, r);
                    std::vector<double> z_by_row(static_cast<std::size_t>(N) + 1, 0.0);
                    std::copy(z.begin(), z.end(), z_by_row.begin() + 1);
                    for (int v = 1; v <= d.predictor_count; ++v) {
                        auto [order, ends, R, sorted, basis] = sorted_candidate(*P, v, packed, back, L);
                        KnotWalk walk = alloc_knot_walk(N, L + 1, sorted.several_in_a_subject);
                        WalkLane settings[walk_lanes];
                        std::vector<Column> b(3), bx(3);
                        Column x(static_cast<std::size_t>(N));
                        for (int g = 1; g <= N; ++g) x[static_cast<std::size_t>(g - 1)] = d.columns[v][g];
                        for (int c = 0; c < 3; ++c) {
                            const BasisTerm& parent = P->terms.term_descriptors[static_cast<std::size_t>(c + 1)];
                            std::vector<double> values(static_cast<std::size_t>(N) + 1, 0.0);
                            evaluate_term(parent, d.columns, N, values.data());
                            b[c].assign(values.begin() + 1, values.end());
                            bx[c] = b[c];
                            for (int g = 0; g < N; ++g) bx[c][static_cast<std::size_t>(g)] *= x[static_cast<std::size_t>(g)];
                            std::vector<double> b_row(b[c]), bx_row(bx[c]);
                            b_row.insert(b_row.begin(), 0.0);
                            bx_row.insert(bx_row.begin(), 0.0);
                            settings[c] = WalkLane{factor_count(parent) + 1.0, 0};
                            load_walk_lane_values(sorted, c, b_row.data(), bx_row.data(), walk);
                            load_walk_lane_residual(sorted, c, z_by_row.data(), nullptr, walk);
                        }
                        KnotChoice found[walk_lanes];
                        walk_knots(sorted, ends, R, packed, basis, L, rules, 3, settings, walk, found);
                        for (int c = 0; c < 3; ++c) {
                            const KnotChoice direct =
                                direct_knot_search(d, P->W, b[c], x, r, q, settings[c].F, rules);
                            EXPECT_LE(relative_gap(found[c].gain, direct.gain, 1e-6 * P->rss), 1e-8)
                                << "share " << rc.share << " side " << rc.side << " seed " << seed << " predictor " << v
                                << " parent " << c + 1;
                            // The walk's knot scores that gain directly: it meets the rules and is a
                            // best knot (where an interval's criterion is flat, rounding may pick
                            // another of its points than the direct search's).
                            EXPECT_LE(relative_gap(direct_gain_at(d, P->W, b[c], x, r, q, settings[c].F, rules,
                                                                  found[c].knot),
                                                   direct.gain, 1e-6 * P->rss),
                                      1e-8)
                                << "share " << rc.share << " side " << rc.side << " seed " << seed << " predictor " << v
                                << " parent " << c + 1 << " knot " << found[c].knot << " direct " << direct.knot;
                            if (method) {
                                by_method.push_back(found[c]);
                            } else {
                                const KnotChoice& before = by_method[static_cast<std::size_t>(visited)];
                                moved += found[c].knot != before.knot || found[c].gain != before.gain ? 1 : 0;
                            }
                            ++visited;
                        }
                    }
                }
            }
            if (!method) {
                EXPECT_GT(moved, 0) << "share " << rc.share << " side " << rc.side << ": no knot follows the rule";
            }
        }
    }
    override_kernel_set(avx2_kernels_available() ? KernelSet::avx2 : KernelSet::baseline);
}

// ---- small planted problems with the identity covariance

struct Line {
    DataSet data;
    SubjectMatrices W, Sinv;
    PredictorOrderings orderings;
};

// n independent observations, x = values, y = response; one predictor.
std::unique_ptr<Line> make_line(const std::vector<double>& x, const std::vector<double>& y) {
    auto P = std::make_unique<Line>();
    P->data = make_dataset(std::vector<int>(x.size(), 1), 1);
    for (std::size_t g = 0; g < x.size(); ++g) {
        P->data.columns[1][static_cast<int>(g) + 1] = x[g];
        P->data.columns[2][static_cast<int>(g) + 1] = y[g];
    }
    make_covariance(P->data, false, 1, P->W, P->Sinv);
    P->orderings = make_orderings(P->data);
    return P;
}

// The intercept-only search on a line: b = 1, K = 1.
KnotChoice search_line(Line& P) {
    const int N = P.data.total_obs;
    SubjectVectors response;
    double rss = 0.0;
    TermTables terms = start_basis(P.data, P.W, 5, response, rss);
    int reserved = 1;
    reserve_term_slots(1, 1, P.data.predictor_count, reserved, terms, N);
    test_support::SingleSearchScratch work = test_support::alloc_single_search_scratch(P.data, 5);
    SubjectVectors b = work.parent_values, x = b, bx = b;
    fill_subject_vectors(b, 1.0, P.data.subjects.subject_count, P.data.subjects.obs_count);
    spread_to_subjects(P.data.columns[1], x);
    bx = x;
    prepare_knot_search(response, P.W, terms.basis_columns, work.back_basis, 1, 0, work.subject_scratch);
    KnotScratch scratch = work.knot_scratch();
    PackedInverse packed;
    pack_inverse_covariance(P.Sinv, packed);
    return knot_search(x, b, bx, packed, P.orderings.order[1], P.orderings.run_ends[1], P.orderings.distinct_count[1],
                       work.back_basis, response, 1, 1.0, method_rules, P.data.row_table, scratch);
}

TEST(KnotSearch, OneDistinctValueGivesNoGainAndThatValue) {
    auto P = make_line(std::vector<double>(12, 0.7), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const KnotChoice c = search_line(*P);
    EXPECT_EQ(c.gain, 0.0);
    EXPECT_EQ(c.knot, 0.7);
}

TEST(KnotSearch, FewerThanTenObservationsExcludeEveryInterval) {
    auto P = make_line({1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 0, 0, 0, 0, 1, 3, 5, 7});
    const KnotChoice c = search_line(*P);
    EXPECT_EQ(c.gain, 0.0);
    EXPECT_EQ(c.knot, 9.0);
}

TEST(KnotSearch, FiveObservationsMustRemainOnEachSide) {
    // A hinge at 10 of 12 values would be best without the rule; with it the knot lies in [v5, v8].
    std::vector<double> x, y;
    for (int g = 1; g <= 12; ++g) {
        x.push_back(g);
        y.push_back(g > 10 ? 5.0 * (g - 10) : 0.0);
    }
    auto P = make_line(x, y);
    const KnotChoice c = search_line(*P);
    EXPECT_GT(c.gain, 0.0);
    EXPECT_GE(c.knot, 5.0);
    EXPECT_LE(c.knot, 8.0);
}

TEST(KnotSearch, FindsAPlantedHingeBetweenDataValues) {
    // y = (x - 2.25)+ on x = 0, 0.5, ..., 7.5 (16 values): the best knot is 2.25, inside [2, 2.5].
    std::vector<double> x, y;
    for (int g = 0; g < 16; ++g) {
        x.push_back(0.5 * g);
        y.push_back(std::max(0.0, 0.5 * g - 2.25));
    }
    auto P = make_line(x, y);
    const KnotChoice c = search_line(*P);
    EXPECT_NEAR(c.knot, 2.25, 1e-9);
}

TEST(KnotSearch, CriterionAndIntervalRules) {
    // Sums of a single observation above the knot at x = 3 with b = 1 and the identity: the
    // column is (x - k)+ at one row; with an empty basis D = T, so the bound is inactive.
    KnotSums s;
    s.zw = 6.0, s.zu = 2.0, s.uu = 1.0, s.uw = 3.0, s.ww = 9.0;
    s.puu = 1.0, s.pwu = 3.0, s.pww = 9.0;
    // criterion(k) = (6 - 2k)^2 / (3 - k)^2 = 4 for every k < 3: ends and interior tie, lo wins.
    const KnotChoice c = best_knot_in_interval(s, 1.0, 2.0, 1.0, method_rules);
    EXPECT_NEAR(c.gain, 4.0, 1e-12);
    EXPECT_EQ(c.knot, 1.0);
    EXPECT_EQ(knot_criterion(s, 3.0, 1.0, method_rules), 0.0);  // T = 0
    KnotSums dependent = s;
    dependent.pww = 0.015 * 9.0, dependent.pwu = 0.015 * 3.0, dependent.puu = 0.015;
    EXPECT_EQ(knot_criterion(dependent, 0.0, 1.0, method_rules), 0.0);  // D not above 0.015 F T
}

// Shared among worker threads, the recomputation of the back-transformed basis and the
// orthogonalisation of a new pair of terms (whitened from the packed matrices) give the numbers
// of one thread, bit for bit, on a problem large enough to be shared (over 4096 subjects, over
// 20000 observations).
TEST(SharedBasisWork, EveryWorkerCountGivesTheOneThreadNumbers) {
    std::unique_ptr<Problem> one = make_problem(31, true, 9000);
    ASSERT_GE(one->data.total_obs, 20000);
    for (const int workers : test_support::shared_worker_counts) {
        std::unique_ptr<Problem> many = make_problem(31, true, 9000);
        DataSet& d = one->data;
        const int N = d.total_obs;
        DiscardSink quiet;
        std::vector<double> rss;
        for (Problem* P : {one.get(), many.get()}) {
            SubjectVectors raw = alloc_subject_vectors(d.subjects.subject_count, d.subjects.obs_count);
            SubjectVectors whitened = raw;
            OneBasedVector coefficients(12);
            Problem& Q = *P;
            append_terms(Q.terms.term_descriptors, 3, 2, 1, 0.5, 3);
            PackedInverse packed;
            pack_whitening(Q.W, packed);
            const bool alone = P == one.get();
            add_new_terms(3, 3, Q.terms, Q.response, Q.W, Q.data.columns, raw, whitened, coefficients, Q.rss, quiet,
                          alone ? 1 : workers, alone ? nullptr : &packed);
            rss.push_back(Q.rss);
        }
        EXPECT_EQ(rss[0], rss[1]) << workers << " workers";
        for (int l = 1; l <= 5; ++l)
            for (int g = 1; g <= N; ++g)
                ASSERT_EQ(one->terms.basis_columns[static_cast<std::size_t>(l)][g],
                          many->terms.basis_columns[static_cast<std::size_t>(l)][g])
                    << "column " << l << " row " << g << ", " << workers << " workers";
        for (int g = 1; g <= N; ++g) ASSERT_EQ(one->response.global(g), many->response.global(g)) << "row " << g;

        BackBasis alone = alloc_back_basis(N, 8), shared = alloc_back_basis(N, 8);
        set_back_basis_subjects(one->W, shared);
        for (int l = 1; l <= 5; ++l) {
            refresh_back_basis(l, one->W, one->terms.basis_columns, alone, 1);
            refresh_back_basis(l, one->W, one->terms.basis_columns, shared, workers);
        }
        for (int g = 1; g <= N; ++g)
            for (int l = 1; l <= 5; ++l)
                ASSERT_EQ(alone.values[g][l], shared.values[g][l]) << "row " << g << " column " << l;
        // The pass's refresh together with the copies of its newest columns: the numbers of the two
        // steps apart, whether the newest columns are stale or current and for every range of
        // copies (too wide a range or none holds no copies).
        for (const int recent_first : {5, 4, 3, 0}) {
            for (const bool stale : {true, false}) {
                BackBasis fused = alloc_back_basis(N, 8);
                set_back_basis_subjects(one->W, fused);
                for (int l = 1; l <= 3; ++l) refresh_back_basis(l, one->W, one->terms.basis_columns, fused, 1);
                if (!stale) refresh_back_basis(5, one->W, one->terms.basis_columns, fused, 1);
                refresh_back_basis_and_recent(5, one->W, one->terms.basis_columns, fused, recent_first, workers);
                set_recent_back_columns(alone, recent_first, 5, 1);
                ASSERT_EQ(fused.recent_first, alone.recent_first) << recent_first;
                ASSERT_EQ(fused.recent_count, alone.recent_count) << recent_first;
                int differing = 0;
                for (int g = 1; g <= N; ++g) {
                    for (int l = 1; l <= 5; ++l) differing += fused.values[g][l] != alone.values[g][l];
                    for (int c = 0; c < alone.recent_count; ++c)
                        differing += fused.recent[static_cast<std::size_t>(alone.recent_count * g + c)] !=
                                     alone.recent[static_cast<std::size_t>(alone.recent_count * g + c)];
                }
                EXPECT_EQ(differing, 0) << "copies from " << recent_first << (stale ? ", stale" : ", current");
            }
        }
        // The next round starts from the one-thread problem again.
        one = make_problem(31, true, 9000);
    }
}

}  // namespace
