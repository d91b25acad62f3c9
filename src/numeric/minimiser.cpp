// Powell's direction-set method with golden-ratio bracketing and Brent's line minimisation.
//
// Every value received from an objective passes through comparable() first, so a value that is
// not a number is +infinity in every comparison and in what is returned: a NaN can neither win
// a comparison nor make a loop undecidable. Infinite values need no such care, and every loop is
// bounded: POWELL by its pass limit, BRENT by its iteration limit, bracket_minimum by a step cap.
#include "numeric/minimiser.h"

#include <cmath>
#include <limits>
#include <utility>

#include "support/errors.h"
#include "support/format.h"

namespace {

constexpr double golden_ratio = 1.618034;       // growth of successive bracketing steps
constexpr double golden_section = 0.381966;     // 2 - golden_ratio: the golden-section fraction
constexpr double parabolic_reach = 100.0;       // farthest parabolic extrapolation, in steps c - b
constexpr double tiny_denominator = 1e-20;      // keeps the parabolic abscissa finite
constexpr double brent_absolute_tolerance = 1e-10;
constexpr int brent_max_iterations = 200;
constexpr int powell_max_passes = 200;
constexpr double powell_tolerance = 1e-5;
constexpr double line_tolerance = 2e-4;

inline double comparable(double value) { return std::isnan(value) ? std::numeric_limits<double>::infinity() : value; }

// |magnitude| carrying the sign of `sign_source`; zero (or NaN) counts as negative.
inline double with_sign(double magnitude, double sign_source) {
    const double m = std::fabs(magnitude);
    return sign_source > 0.0 ? m : -m;
}

}  // namespace

double minimize_by_powell(OneBasedMatrix& directions, OneBasedVector& point, int n, const ObjectiveFunction& objective,
                          ProgressSink& progress) {
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) directions[i][j] = (i == j) ? 1.0 : 0.0;
    int iterations = 0;
    double fret = 0.0;
    POWELL(point, directions, n, powell_tolerance, iterations, fret, objective, progress);
    return fret;
}

void POWELL(OneBasedVector& point, OneBasedMatrix& directions, int n, double ftol, int& iterations, double& fret,
            const ObjectiveFunction& objective, ProgressSink& progress) {
    OneBasedVector pt(n);    // the point at the start of the pass
    OneBasedVector ptt(n);   // the point extrapolated through the pass
    OneBasedVector xit(n);   // the direction being searched
    fret = comparable(objective(point));
    copy_vector(point, pt, n);
    for (iterations = 1;; ++iterations) {
        const double fp = fret;
        int ibig = 0;
        double del = 0.0;  // the largest decrease along one direction in this pass
        for (int i = 1; i <= n; ++i) {
            for (int j = 1; j <= n; ++j) xit[j] = directions[j][i];
            const double before = fret;
            line_minimize(point, xit, n, fret, objective, progress);
            const double decrease = std::fabs(before - fret);
            if (decrease > del) {
                del = decrease;
                ibig = i;
            }
        }
        // Converged when the pass changed the value by a fraction ftol at most; a value of
        // -infinity (for which that test is undefined) cannot be improved on either.
        if (2.0 * std::fabs(fp - fret) <= ftol * (std::fabs(fp) + std::fabs(fret))) return;
        if (fret == -std::numeric_limits<double>::infinity()) return;
        if (iterations == powell_max_passes) raise_error("POWELL exceeding maximum iteration of " + fmt_int(powell_max_passes));

        // Extrapolate through the pass: ptt = 2 point - pt along the average direction xit.
        for (int j = 1; j <= n; ++j) {
            ptt[j] = 2.0 * point[j] - pt[j];
            xit[j] = point[j] - pt[j];
            pt[j] = point[j];
        }
        const double fptt = comparable(objective(ptt));
        if (fptt < fp) {
            const double drop = fp - fret - del;
            const double gap = fp - fptt;
            const double t = 2.0 * (fp - 2.0 * fret + fptt) * drop * drop - del * gap * gap;
            if (t < 0.0) {
                // The average direction replaces the one of the largest decrease.
                // (ibig is 0 only when no direction gave a decrease that is a number.)
                line_minimize(point, xit, n, fret, objective, progress);
                if (ibig > 0)
                    for (int j = 1; j <= n; ++j) directions[j][ibig] = xit[j];
            }
        }
    }
}

void line_minimize(OneBasedVector& point, OneBasedVector& direction, int n, double& fret,
                   const ObjectiveFunction& objective, ProgressSink& progress) {
    LineSearchContext context;
    context.n = n;
    context.base = OneBasedVector(n);
    context.direction = OneBasedVector(n);
    copy_vector(point, context.base, n);
    copy_vector(direction, context.direction, n);
    context.objective = &objective;
    const LineFunction along = [&context](double x) { return eval_along_line(x, context); };

    double a = 0.0;
    double b = 1.0;
    double c = 0.0, fa = 0.0, fb = 0.0, fc = 0.0;
    bracket_minimum(a, b, c, fa, fb, fc, along);
    double xmin = 0.0;
    fret = BRENT(a, b, c, along, line_tolerance, xmin, progress);
    for (int j = 1; j <= n; ++j) {
        direction[j] *= xmin;
        point[j] += direction[j];
    }
}

double eval_along_line(double x, const LineSearchContext& context) {
    OneBasedVector trial(context.n);
    for (int j = 1; j <= context.n; ++j) trial[j] = context.base[j] + x * context.direction[j];
    return (*context.objective)(trial);
}

void bracket_minimum(double& a, double& b, double& c, double& fa, double& fb, double& fc, const LineFunction& f) {
    fa = comparable(f(a));
    fb = comparable(f(b));
    if (fb > fa) {
        std::swap(a, b);
        std::swap(fa, fb);
    }
    c = b + golden_ratio * (b - a);
    fc = comparable(f(c));
    // At the top of each step fa >= fb > fc: c is the best point so far.
    for (int step = 1; fb > fc; ++step) {
        if (step > bracket_step_cap) {
            // Still descending: end on the degenerate triple (b, c, c) around the best point.
            a = b;
            fa = fb;
            b = c;
            fb = fc;
            return;
        }
        // Abscissa of the parabola through (a, fa), (b, fb), (c, fc).
        const double r = (b - a) * (fb - fc);
        const double q = (b - c) * (fb - fa);
        const double s = with_sign(std::fmax(std::fabs(q - r), tiny_denominator), q - r);
        double u = b - ((b - c) * q - (b - a) * r) / (2.0 * s);
        const double ulim = b + parabolic_reach * (c - b);
        double fu = 0.0;
        // A NaN abscissa satisfies none of the tests below and takes the golden step.
        if ((b - u) * (u - c) > 0.0) {
            fu = comparable(f(u));
            if (fu < fc) {
                a = b;
                b = u;
                fa = fb;
                fb = fu;
                return;
            }
            if (fu > fb) {
                c = u;
                fc = fu;
                return;
            }
            u = c + golden_ratio * (c - b);
            fu = comparable(f(u));
        } else if ((c - u) * (u - ulim) > 0.0) {
            fu = comparable(f(u));
            if (fu < fc) {
                b = c;
                c = u;
                u = c + golden_ratio * (c - b);
                fb = fc;
                fc = fu;
                fu = comparable(f(u));
            }
        } else if ((u - ulim) * (ulim - c) >= 0.0) {
            u = ulim;
            fu = comparable(f(u));
        } else {
            u = c + golden_ratio * (c - b);
            fu = comparable(f(u));
        }
        a = b;
        b = c;
        c = u;
        fa = fb;
        fb = fc;
        fc = fu;
    }
}

double BRENT(double a, double b, double c, const LineFunction& f, double tol, double& xmin, ProgressSink& progress) {
    double lo = a < c ? a : c;
    double hi = a > c ? a : c;
    double x = b, w = b, v = b;  // best, second best, previous second best
    double fx = comparable(f(x));
    double fw = fx, fv = fx;
    double d = 0.0;
    double e = 0.0;  // the step before last
    for (int iteration = 1; iteration <= brent_max_iterations; ++iteration) {
        const double middle = 0.5 * (lo + hi);
        const double tol1 = tol * std::fabs(x) + brent_absolute_tolerance;
        const double tol2 = 2.0 * tol1;
        if (std::fabs(x - middle) <= tol2 - 0.5 * (hi - lo)) {
            xmin = x;
            return fx;
        }
        bool parabolic = false;
        if (std::fabs(e) > tol1) {
            // Parabola through (x, fx), (w, fw), (v, fv): its vertex is at x + p / q.
            const double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            q = std::fabs(q);
            const double step_before_last = e;
            e = d;
            // Accepted only when shorter than half the step before last and strictly inside
            // (lo, hi); written so that a NaN fails and falls back to golden section.
            if (std::fabs(p) < std::fabs(0.5 * q * step_before_last) && p > q * (lo - x) && p < q * (hi - x)) {
                parabolic = true;
                d = p / q;
                const double u = x + d;
                if (u - lo < tol2 || hi - u < tol2) d = with_sign(tol1, middle - x);
            }
        }
        if (!parabolic) {
            e = (x >= middle) ? lo - x : hi - x;
            d = golden_section * e;
        }
        const double u = (std::fabs(d) >= tol1) ? x + d : x + with_sign(tol1, d);
        const double fu = comparable(f(u));
        if (fu <= fx) {
            if (u >= x)
                lo = x;
            else
                hi = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x)
                lo = u;
            else
                hi = u;
            if (fu <= fw || w == x) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
    report_warning(progress, DiagnosticCode::minimiser_iterations, "Too many iterations in BRENT");
    xmin = x;
    return fx;
}
