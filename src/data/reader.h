// The data file reader: turns the user's text file into the program's one DataSet, grouping
// consecutive rows with equal identifiers into subjects and each subject's rows into ascending
// time order. Touches nothing but the file it reads.
#pragma once

#include <cstddef>
#include <string>

#include "data/dataset.h"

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

// Heapsort of t[1..n] ascending, moving perm[1..n] with it (the exact tie order of the classic
// in-place heapsort with strict comparisons). n >= 2.
void sort_by_time(int n, OneBasedVector& t, OneBasedIntVector& perm);
