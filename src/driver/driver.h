// The program driver: the banner, the console dialogue, the long-lived work arrays and the outer
// iterations that call every subsystem in turn.
#pragma once

// Runs one whole program; returns the exit status of a normal run (0).
int run_orven(int argc, char** argv);
