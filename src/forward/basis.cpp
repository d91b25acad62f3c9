#include "forward/basis.h"

void evaluate_term(const BasisTerm& term, const OneBasedMatrix& columns, SubjectVectors& values) {
    const int n = values.total();
    double* value = values.global_data();
    for (int g = 1; g <= n; ++g) value[g] = 1.0;
    const int factors = term.empty() ? 0 : factor_count(term);
    for (int f = 1; f <= factors; ++f) {
        const double* x = columns[factor_variable(term, f)];
        if (factor_kind(term, f) == 0.0) {
            for (int g = 1; g <= n; ++g) value[g] *= x[g];
        } else {
            const double knot = factor_knot(term, f);
            for (int g = 1; g <= n; ++g) {
                const double d = x[g] - knot;
                if (d > 0.0)
                    value[g] *= d;
                else
                    value[g] = 0.0;
            }
        }
    }
}
