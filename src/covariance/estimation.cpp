#include "covariance/estimation.h"

double neg_likelihood_for_sigma(const OneBasedVector&, CovarianceParams&, int, const DataSet&, const SubjectVectors&,
                                EstimationWork&) { return 0.0; }
void estimate_sigmas(CovarianceParams&, int, const DataSet&, const SubjectVectors&, EstimationWork&) {}
void moment_estimates(const SubjectVectors&, OneBasedVector&, OneBasedMatrix&, SubjectVectors&, const CovarianceParams&,
                      int, int, const DataSet&, EstimationWork&) {}
