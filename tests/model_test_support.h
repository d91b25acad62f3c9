// The model tests' shared cases: the bundled example and the regression fixture's larger data
// set, each with the answers its console run is given, read and fitted in this process.
#pragma once

#include <filesystem>
#include <string>

#include "data/dataset.h"
#include "data/reader.h"
#include "model/fit.h"
#include "support/fit_options.h"
#include "support/progress.h"

namespace model_test {

namespace fs = std::filesystem;

struct FitCase {
    std::string data_file;
    int columns = 0;
    FitOptions options;
};

// examples/longitudinal.txt with examples/answers.txt: 15 terms, 2 interactions, 5 columns,
// const1 and const3, nothing forced.
inline FitCase example_case() {
    FitCase c;
    c.data_file = (fs::path(ORVEN_SOURCE_DIR) / "examples" / "longitudinal.txt").string();
    c.columns = 5;
    c.options.max_terms = 15;
    c.options.max_interactions = 2;
    c.options.covariance = CovarianceTermFlags{1, 0, 1};
    return c;
}

// The regression fixture's 2500 rows of 12 columns: 21 terms, 2 interactions, const1 and const2.
inline FitCase longitudinal_case() {
    FitCase c;
    c.data_file = (fs::path(ORVEN_TEST_DIR) / "fixtures" / "regression" / "longitudinal" / "data.txt").string();
    c.columns = 12;
    c.options.max_terms = 21;
    c.options.max_interactions = 2;
    c.options.covariance = CovarianceTermFlags{1, 1, 0};
    return c;
}

inline DataSet read_case(const FitCase& c) { return read_data_file(c.data_file, c.columns); }

}  // namespace model_test
