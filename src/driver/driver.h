// The program driver: the banner, the console dialogue, the long-lived work arrays and the outer
// iterations that call every subsystem in turn.
#pragma once

// Runs one whole program; returns the exit status of a normal run (0).
int run_orven(int argc, char** argv);

// The threads that score the candidates of a search pass: ORVEN_THREADS when set (a whole
// number from 1 to 64; anything else ends the program with one line), otherwise the processor
// count, at most 2.
int worker_thread_count();
