// The console program's command line: the two file names, the options that answer the
// dialogue's questions (and set the worker threads), --help and --version. Parsing only: nothing
// is read or written here, so a bad option ends the run before anything is shown, read or written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/fit_options.h"

// What the command line gives; an option not given leaves its answer to the dialogue.
struct CommandLine {
    bool help = false;                                  // --help or -h
    bool version = false;                               // --version
    std::vector<std::string> names;                     // the arguments that are not options, in order:
                                                        // the data file, the output file (more are ignored)
    std::optional<int> max_terms;                       // --max-terms N, 1 .. 2147483647
    std::optional<int> max_interactions;                // --max-interactions N, 1 .. 2147483647
    std::optional<int> columns;                         // --columns N, 3 .. 2147483647
    std::optional<CovarianceTermFlags> covariance;      // --covariance DDD, each D 0 or 1 (const1, const2, const3)
    std::optional<std::vector<int>> forced_predictors;  // --force V,V,... (each V >= 1) or --force none (empty)
    std::optional<int> threads;                         // --threads N, 1 .. 64 (instead of ORVEN_THREADS)
    std::optional<int> search_memory_mb;                // --search-memory MB, 0 .. 1048576 (MiB)
    std::optional<int> knot_bins;                       // --knot-bins B, 0 or 2 .. 65536
    std::optional<int> cv_folds;                        // --cv-folds K, 2 .. 2147483647 (checked against the subjects later)
    std::optional<unsigned long long> seed;             // --seed S, 0 .. 18446744073709551615
    std::optional<CvRule> cv_rule;                      // --cv-rule min|1se
    std::optional<int> bootstrap;                       // --bootstrap B, 1 .. 1000000
    std::optional<std::vector<std::string>> shards;     // --shards FILE,FILE,... (the distributed program only)
};

// The program whose command line is read: the console program, or the distributed program
// orven-mpi, which also takes --shards and names itself in the unknown-option line.
enum class CommandLineProgram { console, distributed };

// Reads argv[1 .. argc - 1] (in). An argument that starts with '-' and is not "-" itself is an
// option, wherever it stands; "--" ends the options, every later argument being a name. A value
// follows its option as the next argument or after '=' (--max-terms=8). --help, -h or --version
// anywhere before "--" sets help or version (the first one given) and nothing else is looked at.
// Otherwise an unknown option, an option without its value or given twice, or a value that is
// not of its option's form raises one line on standard error. Predictor numbers are checked
// against the data only when the data have been read, as typed answers are.
CommandLine parse_command_line(int argc, char** argv, CommandLineProgram program = CommandLineProgram::console);
