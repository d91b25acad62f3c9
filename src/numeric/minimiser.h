// Minimisation without derivatives of a smooth function of a few variables: Powell's
// direction-set method, whose line searches bracket by golden-ratio steps with parabolic
// extrapolation and then locate the minimum by Brent's method. Knows nothing of the objective.
//
// Function values: +infinity is an ordinary value (an objective may score infeasible points so).
// A value that is not a number (NaN) is taken as +infinity in every comparison and in every value
// these routines store or return, so it never wins and never stalls a loop. Every loop ends:
// POWELL after 200 passes (raising an error), BRENT after 200 iterations (with a warning to the
// progress sink), and
// bracket_minimum after bracket_step_cap steps.
#pragma once

#include <functional>

#include "numeric/arrays.h"
#include "support/progress.h"

// The objective: a point (entries 1..n) to a value. Whatever it needs is captured by the caller.
using ObjectiveFunction = std::function<double(const OneBasedVector& point)>;
using LineFunction = std::function<double(double x)>;

// The line minimisation in progress: base + x * direction.
struct LineSearchContext {
    int n = 0;
    OneBasedVector base;
    OneBasedVector direction;
    const ObjectiveFunction* objective = nullptr;
};

// directions (out: n x n, set to the identity), point (in: start, out: minimiser). Runs POWELL
// with fractional tolerance 1e-5 and returns the final function value.
double minimize_by_powell(OneBasedMatrix& directions, OneBasedVector& point, int n, const ObjectiveFunction& objective,
                          ProgressSink& progress);

// point (in/out), directions (in/out: column i is direction i), iterations (out: passes used),
// fret (out: value at the final point). Raises "POWELL exceeding maximum iteration of 200" after
// 200 passes without convergence.
void POWELL(OneBasedVector& point, OneBasedMatrix& directions, int n, double ftol, int& iterations, double& fret,
            const ObjectiveFunction& objective, ProgressSink& progress);

// point (in/out) moves to the minimum along direction; direction (in/out) becomes the
// displacement made; fret (out) the value there.
void line_minimize(OneBasedVector& point, OneBasedVector& direction, int n, double& fret,
                   const ObjectiveFunction& objective, ProgressSink& progress);

// The objective at base + x * direction of the context.
double eval_along_line(double x, const LineSearchContext& context);

// Steps after which bracket_minimum stops extending a search that is still going downhill (an
// objective decreasing without bound along the line, say).
constexpr int bracket_step_cap = 1000;

// a, b (in/out), c (out) with f(b) <= f(a), f(b) <= f(c), b between a and c; fa, fb, fc (out).
// When bracket_step_cap steps have not found a rise, it returns the best point found as b with
// the point before it as a and c = b (a degenerate but valid triple).
void bracket_minimum(double& a, double& b, double& c, double& fa, double& fb, double& fc, const LineFunction& f);

// Brent's method on the bracket (a, b, c): returns the minimum value, xmin (out) its abscissa.
// Writes "Too many iterations in BRENT" to progress after 200 iterations.
double BRENT(double a, double b, double c, const LineFunction& f, double tol, double& xmin, ProgressSink& progress);
