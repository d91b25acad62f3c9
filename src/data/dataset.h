// The longitudinal data set: the values of every variable by global row, the grouping of rows
// into subjects and the time order within each subject. Built once by assemble_dataset (which
// the file reader and the R package call) and read-only afterwards. Global rows run subject by
// subject, each subject's rows in ascending time.
#pragma once

#include <string>
#include <vector>

#include "numeric/arrays.h"

// Where a global row sits: subject i and position j with row_map(i, j) = the row.
struct RowPosition {
    int subject = 0;
    int position = 0;
};

struct SubjectIndex {
    int subject_count = 0;         // nsubj
    OneBasedIntVector obs_count;   // n_i, 1..nsubj
    SubjectIntVectors row_map;     // row_map[i][j] = global row of subject i's j-th observation
};

// An identifier that comes back after another identifier: its rows form two (or more) subjects,
// since a change of identifier starts a subject. The reader records how many identifiers come
// back and where the first one's first two blocks begin and end (rows of the file, from 1).
struct ReturningIdentifiers {
    int count = 0;            // identifiers that come back; 0: every subject's rows are consecutive
    long long first_id = 0;   // the first identifier that comes back
    long long first_block_begin = 0, first_block_end = 0;    // its first block of rows
    long long second_block_begin = 0, second_block_end = 0;  // the block where it comes back
};

struct DataSet {
    OneBasedMatrix columns;        // columns[k][a]: k = 1..p predictors (k = p is time), p + 1 response
    int predictor_count = 0;       // p = ncol - 2
    int total_obs = 0;             // N
    int max_obs = 0;               // largest n_i
    int every_subject_single = 0;  // 1 when every n_i is 1
    SubjectIndex subjects;
    std::vector<RowPosition> row_table;  // row_table[a], a = 1..N (entry 0 unused)
    std::vector<long long> subject_ids;  // subject_ids[i], i = 1..nsubj: the identifier in the file
    ReturningIdentifiers returning;
    // Read from a file: the number of values on its first line that holds any (-1 otherwise).
    long long first_line_values = -1;

    const double* time_column() const { return columns[predictor_count]; }       // [1..N]
    const double* response_column() const { return columns[predictor_count + 1]; }
};
