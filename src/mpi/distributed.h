// The distributed program orven-mpi: one fit of the binned model with the data spread over the
// parts (the ranks of an MPI job), every answer from the command line, part 0 writing the
// console and every file. The transport is the Collective given (MPI in the program, threads in
// the tests), so everything here runs the same on either.
#pragma once

#include "support/collective.h"

// Runs the program as part parts.part_index() of parts.part_count(); every part calls it with
// the same command line (argv[1 .. argc - 1], in). parts_on_machine (in): the parts sharing
// this machine's processors and memory, which share its threads and memory out by default.
// Returns the exit status of a normal run (0). A condition that ends the run leaves as an
// OrvenError raised on every part alike.
int run_orven_mpi(int argc, char** argv, Collective& parts, int parts_on_machine);

// run_orven_mpi, with an error written by part 0 alone (its lines and streams) and status 255
// on every part.
int orven_mpi_main(int argc, char** argv, Collective& parts, int parts_on_machine);
