// The console program's model commands and its model file: `orven predict MODEL DATA [OUTPUT]`
// (population and subject-specific predictions as CSV), `orven summary MODEL` (the model as
// readable text), and the stem.model file that every console run writes. Reads and writes only
// the files named on the command line (and stem.model).
#pragma once

#include <string>

#include "data/dataset.h"
#include "model/fit.h"
#include "model/model.h"
#include "model/resampling.h"
#include "support/fit_options.h"

// True when argv[1] (in: the command line, argc entries) is "predict" or "summary".
bool is_model_command(int argc, char** argv);

// Runs the command of argv[1]; returns the exit status of a normal run (0). A bad command line,
// a model file that cannot be read, or data that do not fit the model leave as an OrvenError of
// one line (standard error).
int run_model_command(int argc, char** argv);

// The model file of a console run: the output file's stem + ".model", in the current directory.
// Unlike the other derived names it may exceed the 99-character limit. output_name (in).
std::string model_file_name(const std::string& output_name);

// Writes the model of a finished console run to model_file_name(output_name): data_name (in: the
// data file as given), data (in), options (in: the answers), result (in: the fit). A model file
// that would replace the output file or the data file raises one line and writes nothing.
void write_run_model_file(const std::string& output_name, const std::string& data_name, const DataSet& data,
                          const FitOptions& options, const ResampledFit& result);

// The summary text of model (in), read from model_name (in: named in the first line).
std::string model_summary(const Model& model, const std::string& model_name);
