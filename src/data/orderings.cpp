#include "data/orderings.h"

void build_orderings(const OneBasedMatrix& /*columns*/, PredictorOrderings& /*orderings*/, int /*p*/, int /*N*/) {}

void index_heapsort(const double* /*values*/, int* /*idx*/, int /*n*/) {}
