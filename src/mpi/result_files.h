// The files of a distributed run, written by part 0 alone: the output file (appended to) and
// stem.res, stem.uve, stem.s and stem.model, each written under a temporary name beside it
// (NAME.orven-mpi.tmp; the output file's temporary copy starts with what the file held) and
// renamed to its name only when the whole run has completed, so that a run that ends early
// leaves every result file as it was. The rows of the per-observation files come from the parts
// in turn, part after part, a piece of subjects at a time: no part holds more than a piece of
// another part's rows.
#pragma once

#include <fstream>
#include <optional>
#include <string>

#include "covariance/covariance_params.h"
#include "mpi/part_data.h"
#include "numeric/arrays.h"
#include "support/collective.h"
#include "support/errors.h"
#include "support/progress.h"

// Removes the temporary files of the run in progress; async-signal-safe, for a handler of the
// signal that ends a rank (mpirun ends the other ranks with SIGTERM when one has died).
void remove_temporary_files_now();

class ResultFiles {
public:
    // output_name (in: checked as the console program checks it), part (in), parts.
    ResultFiles(const std::string& output_name, const PartData& part, Collective& parts);
    // Removes the temporary files of a run that did not commit.
    ~ResultFiles();
    ResultFiles(const ResultFiles&) = delete;
    ResultFiles& operator=(const ResultFiles&) = delete;

    // Part 0 appends text to the output file; the other parts do nothing. A failure to write
    // is raised, on every part, at the next call below.
    void append_output(const std::string& text);
    // Every part: stem.res from the parts' residuals (in: the part's subjects).
    void write_residuals(const SubjectVectors& residuals);
    // Every part: stem.uve and stem.s from the parts' last-iteration arrays (in: the part's
    // subjects), after the line naming them (part 0, to progress).
    void write_decomposed_residuals(const CovarianceTermFlags& flags, const OneBasedVector& random_intercept_predictions,
                                    const OneBasedMatrix& random_slope_predictions,
                                    const SubjectVectors& error_residuals, const SubjectVectors& response,
                                    const SubjectVectors& subject_residuals, ProgressSink& progress);
    // Part 0 writes the model file's text (in).
    void write_model(const std::string& name, const std::string& text);
    // Every part: once every file is complete, part 0 renames them to their names.
    void commit();

private:
    struct File {
        std::string name;       // the result's name
        std::string temporary;  // where it is written meanwhile
        bool started = false;
    };
    std::ofstream& open(File& file, bool append_to_existing, const std::string& refusal);
    void close_checked(const std::string& refusal);
    void agree();
    // Streams text from every part's subjects, in part order, to part 0's open file: piece(first,
    // last, number_offset, out) appends the text of the part's subjects first..last.
    template <class Piece>
    void stream_subjects(const Piece& piece);

    Collective& parts_;
    const PartData& part_;
    bool writer_ = false;
    File output_, residuals_, values_, script_, model_;
    std::ofstream stream_;
    std::optional<OrvenError> failure_;  // part 0's first failure, not yet told to the others
    bool committed_ = false;
};
