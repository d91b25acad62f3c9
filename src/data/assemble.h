// Assembling a DataSet from values already in memory: grouping consecutive rows with equal
// identifiers into subjects, putting each subject's rows into ascending time order, and building
// the row map, the row table, the subjects' identifiers and the record of identifiers that come
// back. The file reader and the R package share it; it reads and writes nothing else.
#pragma once

#include <cstddef>
#include <vector>

#include "data/dataset.h"

// Where variable k (1..p + 1: predictors, time at p, response at p + 1) of row r (0..N-1, the
// order given) sits: values[r * row_stride + (k - 1) * variable_stride]. Row-major rows of p + 1
// values: {p + 1, 1}; one column after another: {1, N}.
struct ValueLayout {
    std::size_t row_stride = 0;
    std::size_t variable_stride = 0;
};

// row_ids (in: N >= 1 identifiers, one per row; a change of identifier starts a subject, so the
// rows of one subject must be consecutive; an identifier seen again after another one starts a
// second subject and is recorded in DataSet::returning, its rows numbered 1..N in the order
// given), values (in: N rows of p + 1 values as laid out by layout), predictor_count (in: p >= 1,
// the time included). The values are widened to double as they are; each subject's rows are
// sorted by time with sort_by_time (its fixed tie order) and copied, all variables together, into
// global rows subject after subject. Raises an error when there are no rows or p < 1. From
// shared_assembly_min_rows rows on, the work is shared among up to `workers` threads, blocks of
// whole subjects at a time; the data set does not depend on the count.
DataSet assemble_dataset(const std::vector<long long>& row_ids, const float* values, ValueLayout layout,
                         int predictor_count, int workers = 1);
DataSet assemble_dataset(const std::vector<long long>& row_ids, const double* values, ValueLayout layout,
                         int predictor_count, int workers = 1);

// Below this many rows a data set is assembled on the calling thread alone.
constexpr int shared_assembly_min_rows = 20000;
