// The data file reader: turns the user's text file into the program's one DataSet, grouping
// consecutive rows with equal identifiers into subjects and each subject's rows into ascending
// time order. Reads the column count from the console.
#pragma once

#include <string>

#include "data/dataset.h"

// Opens the file (fatal "cannot open data file NAME" on standard error when it cannot), then
// prompts "Enter the number of columns in your data: " and reads the whole file.
DataSet read_data_file(const std::string& file_name);

// Heapsort of t[1..n] ascending, moving perm[1..n] with it (the exact tie order of the classic
// in-place heapsort with strict comparisons). n >= 2.
void sort_by_time(int n, OneBasedVector& t, OneBasedIntVector& perm);
