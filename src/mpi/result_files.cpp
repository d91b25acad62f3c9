/*
 * Part 0 builds the run's files under temporary names, and commit renames them once the parts have
 * agreed that nothing failed. One stream serves all the files in turn, so a file is opened, filled
 * and closed with close_checked before the next. The first failure stays on part 0, turns its
 * later writes into no-ops and is raised on every part by the next agree. Methods that pass text
 * or call agree must be entered by every part in the same order.
 */
#include "mpi/result_files.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "driver/commands.h"
#include "reports/reports.h"
#include "support/format.h"

namespace {

// Subjects per piece of text handed from a part to part 0.
constexpr int subjects_per_piece = 2048;

// Appended to the full result name, so the temporary file lies in the same directory and rename
// need not cross file systems.
const char* const temporary_suffix = ".orven-mpi.tmp";

// The temporary files written so far, for remove_temporary_files_now: fixed storage that a
// signal handler may read.
constexpr int most_temporaries = 8;
constexpr std::size_t longest_temporary = 4096;
char temporaries[most_temporaries][longest_temporary];
volatile std::sig_atomic_t temporary_count = 0;

void remember_temporary(const std::string& name) {
    // The size test leaves room for the terminating zero: a name of 4095 characters still fits.
    if (temporary_count >= most_temporaries || name.size() >= longest_temporary) return;
    const int slot = temporary_count;
    std::memcpy(temporaries[slot], name.c_str(), name.size() + 1);
    // Raised only after the copy, so a handler that interrupts this function never reads a
    // half-written name.
    temporary_count = slot + 1;
}

}  // namespace

void remove_temporary_files_now() {
    const int count = temporary_count;
    for (int k = 0; k < count; ++k) unlink(temporaries[k]);
}

// Both references are kept, so part and parts must outlive this object.
ResultFiles::ResultFiles(const std::string& output_name, const PartData& part, Collective& parts)
    : parts_(parts), part_(part), writer_(parts.part_index() == 0) {
    output_.name = output_name;
    residuals_.name = derived_file_name(output_name, ".res");
    values_.name = derived_file_name(output_name, ".uve");
    script_.name = derived_file_name(output_name, ".s");
    model_.name = model_file_name(output_name);
    for (File* file : {&output_, &residuals_, &values_, &script_, &model_}) file->temporary = file->name + temporary_suffix;
}

ResultFiles::~ResultFiles() {
    temporary_count = 0;
    if (!writer_ || committed_) return;
    stream_.close();
    for (File* file : {&output_, &residuals_, &values_, &script_, &model_}) {
        // The error_code form reports a failed removal without throwing, which a destructor must
        // not do.
        std::error_code ignored;
        if (file->started) std::filesystem::remove(file->temporary, ignored);
    }
}

// Part 0 only. The output file's copy starts as the file is (it is only ever appended to); a
// derived file is written anew each time.
std::ofstream& ResultFiles::open(File& file, bool append_to_existing, const std::string& refusal) {
    // The stream is reused, and close does not reset error flags left by the file before.
    stream_.close();
    stream_.clear();
    // Callers insert into the result unchecked; after a failure the stream is closed, so their
    // text goes nowhere.
    if (failure_) return stream_;
    std::ios::openmode mode = std::ios::out | std::ios::binary | std::ios::trunc;
    if (append_to_existing && !file.started) {
        // Recorded before the copy creates the file, so a signal during the copy still finds the
        // name. If there is no output file yet, a leftover temporary is removed instead, as append
        // mode would add to it.
        remember_temporary(file.temporary);
        std::error_code error;
        if (std::filesystem::exists(file.name, error))
            std::filesystem::copy_file(file.name, file.temporary, std::filesystem::copy_options::overwrite_existing, error);
        else
            std::filesystem::remove(file.temporary, error);
        if (error) {
            failure_ = OrvenError(Stream::err, refusal);
            return stream_;
        }
        mode = std::ios::out | std::ios::binary | std::ios::app;
    } else if (append_to_existing) {
        mode = std::ios::out | std::ios::binary | std::ios::app;
    }
    if (!file.started) remember_temporary(file.temporary);
    stream_.open(file.temporary, mode);
    if (!stream_.is_open()) failure_ = OrvenError(Stream::err, refusal);
    file.started = true;
    return stream_;
}

void ResultFiles::close_checked(const std::string& refusal) {
    if (!writer_ || failure_) return;
    // Flushing first brings errors of buffered text into the stream state before it is read.
    stream_.flush();
    const bool good = stream_.good();
    stream_.close();
    if (!good) failure_ = OrvenError(Stream::err, refusal);
}

// Only part 0 ever sets failure_; the others pass null and learn of the failure through the
// gathered text.
void ResultFiles::agree() {
    const std::optional<OrvenError> failure = failure_;
    agree_on_error(parts_, failure ? &*failure : nullptr);
}

void ResultFiles::append_output(const std::string& text) {
    if (!writer_ || failure_) return;
    open(output_, true, "cannot open " + output_.name) << text;
    close_checked("cannot write " + output_.name);
}

// All parts run the same loops over the shared subject_counts, so their passes pair up. A part of
// 5000 subjects sends 1..2048, 2049..4096 and 4097..5000; before is the offset that carries
// subject numbering across parts.
template <class Piece>
void ResultFiles::stream_subjects(const Piece& piece) {
    const int R = parts_.part_count();
    const int me = parts_.part_index();
    int before = 0;  // the subjects of the parts before p
    std::string text;
    for (int p = 0; p < R; ++p) {
        const int count = part_.subject_counts[static_cast<std::size_t>(p)];
        for (int first = 1; first <= count; first += subjects_per_piece) {
            text.clear();
            if (me == p) piece(first, std::min(count, first + subjects_per_piece - 1), before, text);
            // Reached even when part 0 has failed: it must go on receiving, and drops the text, to
            // stay in step with the senders.
            const std::string received = parts_.pass(text, p, 0);
            if (writer_ && !failure_) stream_ << received;
        }
        before += count;
    }
}

void ResultFiles::write_residuals(const SubjectVectors& residuals) {
    const std::string refusal = "cannot open file: " + residuals_.name;
    if (writer_) open(residuals_, false, refusal);
    const SubjectIndex& subjects = part_.data.subjects;
    stream_subjects([&](int first, int last, int, std::string& out) { append_observation_counts(subjects, first, last, out); });
    if (writer_ && !failure_) stream_ << '\n';
    const double* time = part_.data.total_obs > 0 ? part_.data.time_column() : nullptr;
    stream_subjects([&](int first, int last, int, std::string& out) { append_residual_rows(time, residuals, first, last, out); });
    close_checked("cannot write " + residuals_.name);
    agree();
}

void ResultFiles::write_decomposed_residuals(const CovarianceTermFlags& flags,
                                             const OneBasedVector& random_intercept_predictions,
                                             const OneBasedMatrix& random_slope_predictions,
                                             const SubjectVectors& error_residuals, const SubjectVectors& response,
                                             const SubjectVectors& subject_residuals, ProgressSink& progress) {
    if (writer_)
        progress.write("output decomposited residuals to " + values_.name + " and " + "Splus code to " + script_.name + "\n");
    const std::string refusal = "cannot open file: " + values_.name;
    if (writer_) open(values_, false, refusal);
    // One run of values over the subjects of all parts, then a newline. The flags must be equal on
    // every part, or the number of passes would differ.
    const auto block = [&](const double* values) {
        stream_subjects([&](int first, int last, int offset, std::string& out) {
            append_subject_values(values, first, last, offset, out);
        });
        if (writer_ && !failure_) stream_ << '\n';
    };
    if (flags.use_const1) block(random_intercept_predictions.data());
    if (flags.use_const2) block(random_slope_predictions[1]);
    if (flags.use_const3) block(random_slope_predictions[2]);
    stream_subjects([&](int first, int last, int offset, std::string& out) {
        append_decomposed_rows(error_residuals, response, subject_residuals, first, last, offset, out);
    });
    if (writer_ && !failure_) stream_ << '\n';
    close_checked("cannot write " + values_.name);
    // The script needs no text from other parts, so part 0 writes it alone, with the subject count
    // of all the data.
    if (writer_ && !failure_) {
        open(script_, false, "cannot open file: " + script_.name) << plotting_script_text(values_.name, part_.subject_count, flags);
        close_checked("cannot write " + script_.name);
    }
    agree();
}

void ResultFiles::write_model(const std::string& name, const std::string& text) {
    if (!writer_ || failure_) return;
    // Replaces the name set by the constructor; commit renames to this one.
    model_.name = name;
    model_.temporary = name + temporary_suffix;
    open(model_, false, "cannot write model file " + name) << text;
    close_checked("cannot write model file " + name);
}

void ResultFiles::commit() {
    // A failure throws here, before any rename, with committed_ still false, so the destructor
    // removes the temporaries.
    agree();
    if (writer_) {
        for (File* file : {&output_, &residuals_, &values_, &script_, &model_}) {
            if (!file->started || failure_) continue;
            if (std::rename(file->temporary.c_str(), file->name.c_str()) != 0)
                failure_ = OrvenError(Stream::err, "cannot write " + file->name);
        }
    }
    committed_ = true;
    temporary_count = 0;
    // Tells the other parts of a failed rename, which only part 0 can see.
    agree();
}
