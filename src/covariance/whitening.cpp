#include "covariance/whitening.h"

void build_covariance(const double*, SubjectMatrices&, const CovarianceParams&) {}
void prepare_whitening(const DataSet&, SubjectMatrices&, SubjectMatrices&, const CovarianceParams&) {}
void whiten_and_center(SubjectVectors&, const SubjectMatrices&, double& current_rss, TermTables&, int) { current_rss = 0.0; }
double remove_constant_column(const OneBasedVector&, SubjectVectors&) { return 0.0; }
