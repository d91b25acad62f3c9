// The data of one part of a distributed fit: the part's whole subjects read from the data file
// (or from its share of the shard files), and what the parts know together of all the data (the
// counts, the subjects before each part, the time range), for the checks, the reports and the
// model file. Every function here is called by every part at the same point.
#pragma once

#include <string>
#include <vector>

#include "data/dataset.h"
#include "support/collective.h"
#include "support/errors.h"

struct PartData {
    DataSet data;                      // the part's subjects, in the file's order, rows 1..n of the part
    std::vector<int> subject_counts;   // subject_counts[r]: the subjects of part r (every part's, on every part)
    std::vector<long long> row_counts; // row_counts[r]: the observations of part r
    int subjects_before = 0;           // the subjects of the parts below this one
    long long rows_before = 0;         // their observations
    // Of all the data:
    long long total_obs = 0;
    int subject_count = 0;
    int max_obs = 0;
    bool every_subject_single = true;
    double time_min = 0.0, time_max = 0.0;
    ReturningIdentifiers returning;    // identifiers that come back, in all the data
    long long first_line_values = -1;  // of the (first) data file's first line that holds values
};

// Every part tells whether it failed at this point (error, or null); when any did, every part
// raises the lowest failing part's error, its lines on the streams they had.
void agree_on_error(Collective& parts, const OrvenError* error);

// Part r of R (parts) reads its subjects of the data file file_name with column_count columns
// (read_data_file_part: the subjects whose first row begins in the part's share of the bytes).
// The errors of the whole-file reader (the file's rows); a part that cannot read its part stops
// every part with the lowest failing part's error.
PartData read_part_of_file(const std::string& file_name, int column_count, Collective& parts, int workers);

// Each part reads whole shard files (read_data_shards): part r of R the files f (of F, in the
// order given) with floor(f R / F) = r. A subject whose rows reach from one shard into the next
// (the last identifier of a file is the first of the next) is refused on every part with its
// identifier and the two files.
PartData read_part_of_shards(const std::vector<std::string>& file_names, int column_count, Collective& parts, int workers);

// The counts and ranges of all the parts together, into part (in/out: data set and the part's
// first_line_values and returning filled).
void combine_parts(PartData& part, Collective& parts);
