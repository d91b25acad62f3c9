/*
 * Checks a numerical minimiser at each of its levels: bracketing a minimum on a line, narrowing
 * the bracket, moving a point along a direction, and searching in several variables. The tests
 * feed in lambdas whose minima are known by hand, then compare the position, the returned value
 * and often the number of evaluations, counted through a captured reference. Warnings are
 * collected in a TextSink, while running out of Powell passes arrives as a raised error that
 * error_from catches. Later tests use objectives that are flat, unbounded, noisy or not a number,
 * where the main demand is that the search ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "numeric/minimiser.h"
#include "support/error_lines.h"
#include "support/errors.h"
#include "support/progress.h"

namespace {

// Both constants sit at namespace scope so that lambdas without captures can return them.
const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

using test_support::error_from;
using test_support::expect_error_lines;

OneBasedVector point_of(std::initializer_list<double> values) {
    OneBasedVector p(static_cast<int>(values.size()));
    int i = 0;
    // The index is raised before use because the vector counts from 1: the first value goes to
    // p[1], the last to p[size].
    for (double v : values) p[++i] = v;
    return p;
}

// Runs minimize_by_powell from `start`; returns the final value, `start` becomes the minimiser.
// Warnings go to progress.
double run_powell(OneBasedVector& start, const ObjectiveFunction& f, ProgressSink& progress) {
    const int n = start.size();
    // Handed over without being filled, unlike the direct POWELL call below, which has to supply
    // its own starting directions.
    OneBasedMatrix directions(n, n);
    return minimize_by_powell(directions, start, n, f, progress);
}

}  // namespace

TEST(Powell, SeparableQuadraticIsSolvedInTwoPasses) {
    const ObjectiveFunction f = [](const OneBasedVector& x) {
        return (x[1] - 1.0) * (x[1] - 1.0) + (x[2] - 2.0) * (x[2] - 2.0);
    };
    OneBasedVector point = point_of({0.0, 0.0});
    OneBasedMatrix directions(2, 2);
    // POWELL starts from the directions it is given, so the unit axes are set up here.
    for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j) directions[i][j] = (i == j) ? 1.0 : 0.0;
    int iterations = 0;
    // A sum of squares cannot be -1, so the comparison with f(point) below fails if fret is never
    // written.
    double fret = -1.0;
    TextSink captured;
    POWELL(point, directions, 2, 1e-5, iterations, fret, f, captured);
    EXPECT_NEAR(point[1], 1.0, 1e-6);
    EXPECT_NEAR(point[2], 2.0, 1e-6);
    EXPECT_LT(fret, 1e-12);
    // Exact equality on purpose: the value must belong to the returned point itself, not to some
    // nearby trial.
    EXPECT_EQ(fret, f(point));
    // The two coordinates do not interact, so one pass along the axes reaches (1, 2); the second
    // finds that the value has stopped falling.
    EXPECT_EQ(iterations, 2);
    EXPECT_EQ(captured.text(), "");
}

struct PowellCase {
    const char* name;
    ObjectiveFunction f;
    // An initializer_list only refers to its elements, which live as long as the table built from
    // the braces; a copied case must not outlive that table.
    std::initializer_list<double> start;
    std::initializer_list<double> minimiser;
    // Checked to 1e-6 in every case, even where coordinates may be off by 1e-3: near a smooth
    // minimum an error e in position changes the value by the order of e squared.
    double minimum;
    double tolerance;  // on each coordinate
};

TEST(Powell, ReachesPlantedMinimaOfSmoothFunctions) {
    const PowellCase cases[] = {
        {"one variable", [](const OneBasedVector& x) { return (x[1] - 3.0) * (x[1] - 3.0) + 1.0; }, {-5.0}, {3.0}, 1.0,
         1e-6},
        {"narrow curved valley",
         [](const OneBasedVector& x) {
             // The valley floor follows x[2] = x[1]^2. At the start (-1.2, 1), a = -0.44 and b =
             // 2.2, giving 19.36 + 4.84 = 24.2; both terms vanish only at (1, 1).
             const double a = x[2] - x[1] * x[1];
             const double b = 1.0 - x[1];
             return 100.0 * a * a + b * b;
         },
         {-1.2, 1.0}, {1.0, 1.0}, 0.0, 1e-3},
        {"correlated quadratic in four variables",
         [](const OneBasedVector& x) {
             // Distances from the planted minimum. All of them are zero there, which leaves the
             // constant 7; the products of different distances couple the variables, so the axes
             // cannot be solved independently.
             const double d1 = x[1] - 0.5, d2 = x[2] + 1.0, d3 = x[3] - 2.0, d4 = x[4] - 0.25;
             return 3.0 * d1 * d1 + 2.0 * d2 * d2 + d3 * d3 + 4.0 * d4 * d4 + 1.5 * d1 * d2 + 0.8 * d2 * d3 -
                    0.6 * d1 * d4 + 7.0;
         },
         {1.0, 1.0, 1.0, 1.0}, {0.5, -1.0, 2.0, 0.25}, 7.0, 1e-3},
        {"positive parameters through their square roots",
         [](const OneBasedVector& x) {
             // The slope in s is 1/s - 4/s^2, zero at s = 4, where the value is log(4) + 1.
             // Squaring makes x[1] = 2 and x[1] = -2 equally good answers.
             const double s = x[1] * x[1];
             return std::log(s) + 4.0 / s;  // minimum at s = 4
         },
         {1.0}, {2.0}, std::log(4.0) + 1.0, 1e-3},
    };
    for (const auto& c : cases) {
        OneBasedVector point = point_of(c.start);
        TextSink captured;
        const double value = run_powell(point, c.f, captured);
        EXPECT_NEAR(value, c.minimum, 1e-6) << c.name;
        int i = 0;
        for (double expected : c.minimiser) {
            ++i;
            // Magnitudes are compared so that either square root passes; the sign is checked
            // separately for the other cases.
            EXPECT_NEAR(std::fabs(point[i]), std::fabs(expected), c.tolerance) << c.name << " coordinate " << i;
            // The square-root case is recognised by its name, so rewording that name would switch
            // the sign check on for it.
            if (expected != 0.0 && std::string(c.name).find("square roots") == std::string::npos) {
                EXPECT_EQ(std::signbit(point[i]), std::signbit(expected)) << c.name;
            }
        }
        EXPECT_EQ(captured.text(), "") << c.name;
    }
}

TEST(Powell, DirectionSetIsResetToTheIdentityAndFunctionConstantAlongOneAxis) {
    int calls = 0;
    const ObjectiveFunction f = [&calls](const OneBasedVector& x) {
        ++calls;
        return (x[1] - 2.0) * (x[1] - 2.0);  // x[2] plays no part
    };
    OneBasedVector point = point_of({0.0, 5.0});
    OneBasedMatrix directions(2, 2);
    // With every entry equal, both directions are the same and do not span the plane, so this is a
    // poor set to start from.
    directions[1][1] = 9.0;
    directions[1][2] = 9.0;
    directions[2][1] = 9.0;
    directions[2][2] = 9.0;
    TextSink captured;
    const double value = minimize_by_powell(directions, point, 2, f, captured);
    EXPECT_LT(value, 1e-12);
    EXPECT_NEAR(point[1], 2.0, 1e-6);
    // Every x[2] gives the same value, so no particular position can be expected, only that the
    // flat axis does not carry it off to infinity.
    EXPECT_TRUE(std::isfinite(point[2]));
    EXPECT_LT(calls, 500);
    EXPECT_EQ(captured.text(), "");
}

TEST(BracketMinimum, ConstantFunctionStopsAtOnceWithoutExchange) {
    int calls = 0;
    const LineFunction f = [&calls](double) {
        ++calls;
        return 4.0;
    };
    double a = 0.0, b = 1.0, c = 0.0, fa = 0.0, fb = 0.0, fc = 0.0;
    bracket_minimum(a, b, c, fa, fb, fc, f);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 1.0);
    // The third point lies one golden step past b: 1 + 1.618034 * (1 - 0). Equal values already
    // meet f(b) <= f(c), so the three opening evaluations suffice.
    EXPECT_EQ(c, 1.0 + 1.618034);
    EXPECT_EQ(fa, 4.0);
    EXPECT_EQ(fb, 4.0);
    EXPECT_EQ(fc, 4.0);
    EXPECT_EQ(calls, 3);
}

// A valid triple: b between a and c (inclusive), f(b) <= f(a), f(b) <= f(c), values matching f.
void expect_valid_bracket(double a, double b, double c, double fa, double fb, double fc, const LineFunction& f,
                          const char* name) {
    // The triple may run downwards, as it does when the first step from a to b goes uphill and the
    // search turns round.
    EXPECT_TRUE((a <= b && b <= c) || (c <= b && b <= a)) << name << ": " << a << " " << b << " " << c;
    EXPECT_LE(fb, fa) << name;
    EXPECT_LE(fb, fc) << name;
    EXPECT_EQ(fa, f(a)) << name;
    EXPECT_EQ(fb, f(b)) << name;
    EXPECT_EQ(fc, f(c)) << name;
}

TEST(BracketMinimum, BracketsTheMinimumFromEitherSide) {
    struct Case {
        const char* name;
        LineFunction f;
        double lower, upper;  // the minimum must lie in [lower, upper] of the triple's span
    };
    // For the minimum at 0.4, f(0) = 0.16 is below f(1) = 0.36, so the roles swap: a = 1, b = 0, c
    // = -1.618034. There f is about 4.07, which closes the bracket with 0.4 inside it.
    const Case cases[] = {
        {"downhill from 0 to 1, minimum far beyond", [](double x) { return (x - 40.0) * (x - 40.0); }, 40.0, 40.0},
        {"uphill from 0 to 1: searched the other way", [](double x) { return (x + 7.0) * (x + 7.0); }, -7.0, -7.0},
        {"minimum between the first two points", [](double x) { return (x - 0.4) * (x - 0.4); }, 0.4, 0.4},
        {"quartic", [](double x) { return std::pow(x - 3.0, 4.0) + 1.0; }, 3.0, 3.0},
        {"infinite beyond 2", [](double x) { return x > 2.0 ? infinity : -x; }, 2.0, 2.0},
        {"not a number beyond 2", [](double x) { return x > 2.0 ? nan_value : -x; }, 2.0, 2.0},
    };
    for (const auto& c : cases) {
        double a = 0.0, b = 1.0, cc = 0.0, fa = 0.0, fb = 0.0, fc = 0.0;
        bracket_minimum(a, b, cc, fa, fb, fc, c.f);
        // The triple is expected to hold infinity where the function gives not a number. The raw
        // function would not do for the check, since not a number never compares equal, even to
        // itself.
        const auto comparable = [&c](double x) {
            const double v = c.f(x);
            return std::isnan(v) ? infinity : v;
        };
        expect_valid_bracket(a, b, cc, fa, fb, fc, comparable, c.name);
        // The ends are sorted first because a may be the larger one.
        EXPECT_LE(std::fmin(a, cc), c.lower) << c.name;
        EXPECT_GE(std::fmax(a, cc), c.upper) << c.name;
    }
}

TEST(BracketMinimum, EndlessDescentStopsAtTheStepCapWithAValidTriple) {
    // Decreasing without bound, yet so slowly that golden steps never overflow within the cap.
    int calls = 0;
    const LineFunction f = [&calls](double x) {
        ++calls;
        // Adding e keeps the inner logarithm at 1 or more, so the outer one is defined everywhere
        // and the value at 0 is zero.
        return -std::log(std::log(std::fabs(x) + std::exp(1.0)));
    };
    double a = 0.0, b = 1.0, c = 0.0, fa = 0.0, fb = 0.0, fc = 0.0;
    bracket_minimum(a, b, c, fa, fb, fc, f);
    EXPECT_GE(calls, bracket_step_cap);
    // Leaves room for two evaluations in each step besides the three that open the search.
    EXPECT_LE(calls, 2 * bracket_step_cap + 3);
    EXPECT_GT(b, 1e100);
    // No rising third point was found, so the best point stands in for both b and c; the tie still
    // satisfies f(b) <= f(c).
    EXPECT_EQ(b, c);
    EXPECT_LT(a, b);
    EXPECT_LT(fb, fa);
    EXPECT_EQ(fb, f(b));
    EXPECT_EQ(fa, f(a));

    // Brent accepts the degenerate triple and stays with its best point.
    double xmin = 0.0;
    TextSink captured;
    const double value = BRENT(a, b, c, f, 2e-4, xmin, captured);
    EXPECT_LE(value, fb);
    EXPECT_GE(xmin, a);
    EXPECT_LE(xmin, c);
}

TEST(Brent, LocatesTheMinimumOfAParabolaWithinItsTolerance) {
    int calls = 0;
    const LineFunction f = [&calls](double x) {
        ++calls;
        return (x - 0.3) * (x - 0.3);
    };
    double xmin = -1.0;
    TextSink captured;
    const double value = BRENT(0.0, 0.5, 2.0, f, 2e-4, xmin, captured);
    // The allowed miss is 2 * (0.00006 + 1e-10), about 1.2e-4. Squared, that is 1.44e-8, which
    // fits under the 1e-7 allowed for the value.
    EXPECT_LE(std::fabs(xmin - 0.3), 2.0 * (2e-4 * 0.3 + 1e-10));
    EXPECT_LT(value, 1e-7);
    EXPECT_EQ(value, f(xmin));
    EXPECT_LT(calls, 40);
    EXPECT_EQ(captured.text(), "");
}

TEST(Brent, AcceptsTheBracketInEitherOrderAndNonSmoothFunctions) {
    struct Case {
        const char* name;
        LineFunction f;
        double a, b, c, expected;
    };
    const Case cases[] = {
        {"descending bracket", [](double x) { return (x + 2.0) * (x + 2.0); }, 1.0, -1.0, -5.0, -2.0},
        {"absolute value", [](double x) { return std::fabs(x - 1.25); }, 0.0, 1.0, 3.0, 1.25},
        {"infinite outside (0.5, 1.5)",
         [](double x) { return (x <= 0.5 || x >= 1.5) ? infinity : (x - 0.7) * (x - 0.7); }, 0.0, 1.0, 2.0, 0.7},
        {"not a number outside (0.5, 1.5)",
         [](double x) { return (x <= 0.5 || x >= 1.5) ? nan_value : (x - 0.7) * (x - 0.7); }, 0.0, 1.0, 2.0, 0.7},
    };
    for (const auto& c : cases) {
        double xmin = 0.0;
        TextSink captured;
        const double value = BRENT(c.a, c.b, c.c, c.f, 2e-4, xmin, captured);
        EXPECT_NEAR(xmin, c.expected, 2.0 * (2e-4 * std::fabs(c.expected) + 1e-10) + 1e-9) << c.name;
        // This also rules out an xmin in the region that is not a number, as the comparison would
        // then fail.
        EXPECT_EQ(value, c.f(xmin)) << c.name;
        EXPECT_EQ(captured.text(), "") << c.name;
    }
}

TEST(Brent, WarnsAndReturnsItsBestPointWhenTheIterationsAreUsedUp) {
    // A negative tolerance can never be met, so all 200 iterations run.
    int calls = 0;
    const LineFunction f = [&calls](double x) {
        ++calls;
        return (x - 0.3) * (x - 0.3);
    };
    double xmin = 0.0;
    TextSink captured;
    const double value = BRENT(0.0, 0.5, 2.0, f, -1.0, xmin, captured);
    // Running out of iterations here is only a warning in the sink, and the call still returns a
    // result.
    EXPECT_EQ(captured.text(), "Too many iterations in BRENT\n");
    // One evaluation at the middle point, then one in each of the 200 iterations.
    EXPECT_EQ(calls, 201);
    EXPECT_EQ(value, f(xmin));
    EXPECT_LE(value, f(0.5));
}

TEST(LineMinimize, MovesThePointAndReturnsTheDisplacement) {
    const ObjectiveFunction f = [](const OneBasedVector& x) {
        return (x[1] - 1.0) * (x[1] - 1.0) + (x[2] - 3.0) * (x[2] - 3.0);
    };
    OneBasedVector point = point_of({0.0, 0.0});
    OneBasedVector direction = point_of({1.0, 2.0});  // the minimum along it is at step 7/5
    double fret = 0.0;
    TextSink captured;
    line_minimize(point, direction, 2, fret, f, captured);
    // The direction is overwritten with the distance moved. Along (t, 2t) the slope is 10t - 14,
    // so t = 1.4 and the move is (1.4, 2.8).
    EXPECT_NEAR(direction[1], 1.4, 1e-6);
    EXPECT_NEAR(direction[2], 2.8, 1e-6);
    // Starting from the origin makes the new point equal to the displacement, with no rounding
    // between them.
    EXPECT_EQ(point[1], direction[1]);
    EXPECT_EQ(point[2], direction[2]);
    EXPECT_EQ(fret, f(point));
    EXPECT_NEAR(fret, 0.16 + 0.04, 1e-9);
}

TEST(EvalAlongLine, EvaluatesBasePlusStepTimesDirection) {
    // The weight of 100 keeps the coordinates apart, so swapping them would show in the result.
    const ObjectiveFunction f = [](const OneBasedVector& x) { return 100.0 * x[1] + x[2]; };
    LineSearchContext context;
    context.n = 2;
    context.base = point_of({1.0, 2.0});
    context.direction = point_of({0.5, -4.0});
    // The context holds a pointer, so the objective has to outlive it.
    context.objective = &f;
    EXPECT_EQ(eval_along_line(0.0, context), 102.0);
    // Step 2 gives the point (1 + 1, 2 - 8) = (2, -6), hence 200 - 6.
    EXPECT_EQ(eval_along_line(2.0, context), 200.0 - 6.0);
}

// ---- objectives that misbehave must still let the search end

TEST(Powell, NotANumberRegionIsAvoided) {
    const ObjectiveFunction f = [](const OneBasedVector& x) {
        // Start (0, 0) and minimum (1, 2) both lie where the function has real values; only trials
        // that overshoot meet the refused region.
        if (x[1] > 1.5 || x[2] < -0.5) return nan_value;
        return (x[1] - 1.0) * (x[1] - 1.0) + (x[2] - 2.0) * (x[2] - 2.0);
    };
    OneBasedVector point = point_of({0.0, 0.0});
    TextSink captured;
    const double value = run_powell(point, f, captured);
    EXPECT_NEAR(point[1], 1.0, 1e-5);
    EXPECT_NEAR(point[2], 2.0, 1e-5);
    EXPECT_LT(value, 1e-9);
}

TEST(Powell, MinimumOnTheEdgeOfAnInfeasibleRegionEnds) {
    for (double outside : {infinity, nan_value}) {
        const ObjectiveFunction f = [outside](const OneBasedVector& x) {
            // The edge itself is allowed, so the lowest value is -2 at (2, 1), right beside the
            // jump.
            if (x[1] > 2.0) return outside;
            return -x[1] + (x[2] - 1.0) * (x[2] - 1.0);
        };
        OneBasedVector point = point_of({0.0, 0.0});
        TextSink captured;
        const double value = run_powell(point, f, captured);
        EXPECT_FALSE(std::isnan(value));
        // Needed besides the nearness check, which alone would accept a point slightly past the
        // edge.
        EXPECT_LE(point[1], 2.0);
        EXPECT_NEAR(point[1], 2.0, 1e-3);
        EXPECT_NEAR(point[2], 1.0, 1e-3);
        EXPECT_EQ(value, f(point));
    }
}

TEST(Powell, UnboundedDescentAlongARayEnds) {
    struct Case {
        const char* name;
        ObjectiveFunction f;
    };
    const Case cases[] = {
        {"linear", [](const OneBasedVector& x) { return -x[1] + (x[2] - 1.0) * (x[2] - 1.0); }},
        {"slow", [](const OneBasedVector& x) {
             return -std::log(std::log(std::fabs(x[1]) + std::exp(1.0))) + (x[2] - 1.0) * (x[2] - 1.0);
         }},
    };
    for (const auto& c : cases) {
        OneBasedVector point = point_of({0.0, 0.0});
        TextSink captured;
        const double start = c.f(point);
        const double value = run_powell(point, c.f, captured);
        // There is no minimum to reach, so even minus infinity would pass; both objectives start
        // at 1 and must end lower.
        EXPECT_FALSE(std::isnan(value)) << c.name;
        EXPECT_LT(value, start) << c.name;
    }
}

TEST(Powell, PassLimitRaisesAnError) {
    // Deterministic noise: no pass ever agrees with the one before to five digits.
    std::uint64_t state = 12345;
    const ObjectiveFunction noise = [&state](const OneBasedVector&) {
        // Unsigned overflow wraps round, which the generator relies on. The state is captured by
        // reference, so it moves on with each evaluation, and its fixed start makes every run the
        // same.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the top 53 bits, which a double holds exactly; dividing by 2^53 gives a
        // value in [0, 1).
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    OneBasedVector point = point_of({0.0, 0.0});
    OneBasedMatrix directions(2, 2);
    TextSink captured;
    expect_error_lines(error_from([&] { minimize_by_powell(directions, point, 2, noise, captured); }),
                       {{Stream::out, "POWELL exceeding maximum iteration of 200"}});
}

TEST(Powell, ObjectiveThatIsNeverANumberEndsAtThePassLimit) {
    // Ordered comparisons with not a number are false, and the difference of two infinities is not
    // a number either, so no pass can be seen to agree with the one before.
    const ObjectiveFunction f = [](const OneBasedVector&) { return nan_value; };
    OneBasedVector point = point_of({0.0, 0.0});
    OneBasedMatrix directions(2, 2);
    TextSink captured;
    expect_error_lines(error_from([&] { minimize_by_powell(directions, point, 2, f, captured); }),
                       {{Stream::out, "POWELL exceeding maximum iteration of 200"}});
}

// Ties move to the new point: on a constant function every trial is accepted, each golden step
// lands beyond the middle, and the search drifts to the upper end of (0, 2.618034).
TEST(Brent, TiesMoveToTheNewPoint) {
    const LineFunction f = [](double) { return 1.0; };
    double xmin = 0.0;
    TextSink captured;
    const double value = BRENT(0.0, 1.0, 1.0 + 1.618034, f, 2e-4, xmin, captured);
    EXPECT_EQ(value, 1.0);
    // Keeping the old point on a tie would leave xmin at the middle, 1, so this bound tells the
    // two rules apart.
    EXPECT_GT(xmin, 2.6);
    EXPECT_LE(xmin, 1.0 + 1.618034);
    EXPECT_EQ(captured.text(), "");
}
