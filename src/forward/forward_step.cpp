#include "forward/forward_step.h"

ForwardWorkspace alloc_forward_workspace(int, int) { return ForwardWorkspace{}; }

void validate_forced_terms(const OneBasedIntVector&, int, int, int) {}

int forward_step(const DataSet&, SubjectVectors&, const SubjectMatrices&, const SubjectMatrices&,
                 const PredictorOrderings&, ForwardWorkspace&, SubjectVectors&, double&, TermTables&) {
    return 1;
}
