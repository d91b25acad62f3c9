#include "backward/backward.h"

double gcv_score(double rss, int, int) { return rss; }

int delete_one_term(OneBasedMatrix&, OneBasedVector&, OneBasedVector&, int, double& increase) {
    increase = 0.0;
    return 0;
}

void backward_step(TermTables&, SubjectVectors&, const DataSet&, const SubjectMatrices&, SubjectVectors&, int,
                   const std::string&, double& current_rss, int) {
    current_rss = 0.0;
}
