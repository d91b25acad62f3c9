// The program driver: the banner, the console dialogue, the long-lived work arrays and the outer
// iterations that call every subsystem in turn.
#pragma once

// Runs one whole program; returns the exit status of a normal run (0). A condition that ends
// the run leaves as an OrvenError.
int run_orven(int argc, char** argv);

// run_orven, with an error written to the console (its lines and streams) and status 255.
int orven_main(int argc, char** argv);

struct DataSet;

#include <string>

// The banner every fitting run opens with.
void write_banner();

// Before the data are read: a run whose output file is the data file, or whose derived files
// (stem.res, stem.uve, stem.s, stem.model) would replace the output or the data file, is
// refused; so is one whose output file could not be appended to or whose derived files could
// not be created. Nothing is created or changed.
void check_run_files(const std::string& data_name, const std::string& output_name);

// The threads that score the candidates of a search pass and share the likelihood evaluations:
// ORVEN_THREADS when set (a whole number from 1 to 64; anything else raises one line), otherwise
// 0, which means the count is chosen for the data once they are read (default_worker_threads).
int worker_thread_count();

// ORVEN_THREADS when it holds a whole number from 1 to 64, otherwise 0: for the model commands,
// which do not refuse another value.
int worker_thread_count_if_valid();

// The threads that read the data file, before the data can decide the fit's count: asked when
// positive (--threads or ORVEN_THREADS), otherwise the processor count, at most 8 (the reading
// needs little memory and gains little beyond).
int reading_threads(int asked);

// The default thread count for a fit of data (in: read) with max_terms and the forward search's
// memory: the machine's processors (at most 64), fewer when the fit's estimated memory
// (estimate_fit_bytes) with that many would exceed half of the physical memory; the largest
// count within that budget, at least 1.
int default_worker_threads(const DataSet& data, int max_terms, double search_memory_bytes, int knot_bins = 0);

// The folds and bootstrap replicates fitted side by side, each on one thread with a whole fit's
// memory: `workers` (in), fewer when that many fits of data (estimate_fit_bytes with one worker)
// would exceed half of memory_available_bytes(); at least 1.
int default_resampling_workers(const DataSet& data, int max_terms, double search_memory_bytes, int workers);

// The memory this process can have, in bytes: the physical memory, or less where the address
// space, the data segment or the control group is limited.
double memory_available_bytes();
