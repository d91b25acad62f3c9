#include "numeric/minimiser.h"

#include "driver/console.h"

double minimize_by_powell(OneBasedMatrix&, OneBasedVector&, int, const ObjectiveFunction&) {
    fatal("not yet built: minimize_by_powell");
}
void POWELL(OneBasedVector&, OneBasedMatrix&, int, double, int&, double&, const ObjectiveFunction&) {
    fatal("not yet built: POWELL");
}
void line_minimize(OneBasedVector&, OneBasedVector&, int, double&, const ObjectiveFunction&) {
    fatal("not yet built: line_minimize");
}
double eval_along_line(double, const LineSearchContext&) { fatal("not yet built: eval_along_line"); }
void bracket_minimum(double&, double&, double&, double&, double&, double&, const LineFunction&) {
    fatal("not yet built: bracket_minimum");
}
double BRENT(double, double, double, const LineFunction&, double, double&) { fatal("not yet built: BRENT"); }
