// The data file reader: turns the user's text file into the program's one DataSet, grouping
// consecutive rows with equal identifiers into subjects and each subject's rows into ascending
// time order. Touches nothing but the file it reads. A distributed fit reads one part of the
// file per process, or one share of several files (shards).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "support/collective.h"

// Raises "cannot open data file NAME" (standard error) when the file cannot be opened for reading.
void check_data_file(const std::string& file_name);

// Opens the file (as check_data_file) and reads the whole of it as rows of column_count numbers.
// A column count below 3, a value that is not a number, a row cut short or an empty file raises
// one line naming the file and the row. The line ends with the likely cause where one shows: for
// a word that is no number and holds a comma, a semicolon or a quote, or a name on the first line
// (a header), the layout the file must have; otherwise, when the first line that holds values
// holds another number of them than column_count, the question whether column_count was right.
// Line ends serve only these hints; the reading takes the numbers in sequence. With workers
// above 1 a regular file is read by blocks of half a MB per worker, each block's words read on
// that many threads (run_tasks); the data are the same, and so is every error: on any word
// that is no plain number (or any other fault) the file is read again from its start, one
// word after another, as with one worker. missing_response: the word NA in the last column
// (the response) is read as a missing response, a NaN (for the rows a prediction forecasts).
DataSet read_data_file(const std::string& file_name, int column_count, int workers = 1, bool missing_response = false);

// read_data_file with blocks of block_bytes (at least 1; a word may reach over any number of
// blocks), for the tests of the reading by blocks; *read_by_blocks, when given, tells whether
// the data came from the blocks (false: from the reading one word after another).
DataSet read_data_file_in_blocks(const std::string& file_name, int column_count, int workers, std::size_t block_bytes,
                                 bool* read_by_blocks = nullptr);

// The warning line (without its line end) for data read from file_name with column_count
// columns whose first line holds another number of values, in the words of the row errors' hint
// ("warning: data file d.txt: the first line holds 5 values; was the number of columns 4
// right?"); "" when it holds column_count values or the data were not read from a file.
std::string column_count_warning(const std::string& file_name, const DataSet& data, int column_count);

// The warning line (without its line end) about identifiers that come back after another
// identifier (in: the reader's record): how many, the first one and the rows of its first two
// blocks, and that the rows of one subject must be consecutive; "" when none comes back.
std::string returning_identifiers_warning(const ReturningIdentifiers& returning);

// Where a part's rows stand among the data of all parts.
struct DataPartPlace {
    long long rows_before = 0;      // the rows of the parts before (in the file, or in the shards before)
    long long subjects_before = 0;  // the subjects of the parts before
    long long total_rows = 0;       // the rows of all parts
    long long total_subjects = 0;
};

// Part r = parts.part_index() of R = parts.part_count() of the data file (each part calls it
// with the same file and column count): the subjects whose first row begins in bytes
// [r S / R, (r + 1) S / R) of the file of S bytes, a row beginning at its identifier. The parts'
// data sets, one after the other, are the data set of read_data_file row for row, subject for
// subject. A part reads its own bytes twice (once counting their words, which numbers every
// word and row of the file once the parts' counts are summed, once reading its rows), and
// beyond them only the rows of its last subject; of the bytes before, only the one before its
// first. Every check and message is the whole file's reader's, naming the row in the file: on
// any fault every part raises the error of the lowest part that met one, which is the fault
// the whole file's reader meets first. The hints of a row error that look at the whole file's
// lines (a line that holds another number of values) read the file again from its start.
// first_line_values is the file's, and the record of identifiers that come back is the whole
// file's, on every part (found without gathering the identifiers where they do not ascend or
// descend: each part looks at those of a share of them). A part whose range begins no subject
// holds no rows (total_obs 0, every_subject_single 1, max_obs 0). place, when given, receives
// where the part's rows stand. One part is read_data_file with workers 1 by other means: the same
// data and errors.
DataSet read_data_file_part(const std::string& file_name, int column_count, Collective& parts, int workers = 1,
                            DataPartPlace* place = nullptr);

// Part r = parts.part_index() of R = parts.part_count() of data held in several files (shards),
// files[0..F - 1] in their order, every part calling with the same list: part r reads the whole
// files f with floor(f R / F) = r (part 0 the first; with fewer files than parts some parts read
// none), each as read_data_file reads it (its messages naming that file and its rows), one after
// another as one data set; the parts' data sets one after the other are the files' rows in
// order. A subject split between two files (the last identifier of one file the first of the
// next) is refused on every part with its identifier and the two files' names, as is any file's
// fault (the lowest part's, which is the first file's in order). first_line_values is the first
// file's; the record of identifiers that come back is that of all files' rows in order, as if
// they were one file, on every part. place as for read_data_file_part, the rows counted over all
// files.
DataSet read_data_shards(const std::vector<std::string>& files, int column_count, Collective& parts, int workers = 1,
                         DataPartPlace* place = nullptr);

// A data set without rows for a part that holds none: p predictors, no subjects.
DataSet empty_data_part(int predictor_count);

// Heapsort of t[1..n] ascending, moving perm[1..n] with it (the exact tie order of the classic
// in-place heapsort with strict comparisons). n >= 2.
void sort_by_time(int n, OneBasedVector& t, OneBasedIntVector& perm);
