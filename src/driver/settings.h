// Program-wide settings: written once at start-up by the driver (or by a test's fixture) and
// read-only afterwards. Every subsystem reads the subject index, the predictor count, the
// covariance flags, the forced terms and the row table from here instead of passing them around.
#pragma once

#include <vector>

#include "covariance/covariance_params.h"
#include "data/dataset.h"

struct RunSettings {
    const DataSet* data = nullptr;      // subjects, row_table, predictor_count
    CovarianceTermFlags flags;
    OneBasedIntVector forced_terms = OneBasedIntVector(0);  // entry 0 holds the count, 1..count the predictors
    int forcing_answer = 0;             // the answer to the forcing prompt
    int max_terms = 0;
    int max_interactions = 0;
    int worker_threads = 1;             // threads that score the candidates of a search pass
};

void install_run_settings(const RunSettings& settings);
const RunSettings& run_settings();

// Shorthands for what nearly every routine reads.
inline const SubjectIndex& subject_index() { return run_settings().data->subjects; }
inline const CovarianceTermFlags& covariance_flags() { return run_settings().flags; }
inline int forced_count() { return run_settings().forced_terms[0]; }
