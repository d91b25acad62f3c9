// The program driver: the banner, the console dialogue, the long-lived work arrays and the outer
// iterations that call every subsystem in turn.
#pragma once

// Runs one whole program; returns the exit status of a normal run (0). A condition that ends
// the run leaves as an OrvenError.
int run_orven(int argc, char** argv);

// run_orven, with an error written to the console (its lines and streams) and status 255.
int orven_main(int argc, char** argv);

// The threads that score the candidates of a search pass: ORVEN_THREADS when set (a whole
// number from 1 to 64; anything else raises one line), otherwise the processor
// count, at most 2.
int worker_thread_count();
