// orven-mpi: the distributed program's entry point. Every rank runs the program on its part;
// a rank that cannot go on outside the points where the ranks agree (a shortage of memory, an
// internal error) hands its error line to rank 0, which writes it and ends every rank with
// status 255 (MpiCollective::fail).
#include <mpi.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "mpi/distributed.h"
#include "mpi/mpi_collective.h"
#include "mpi/result_files.h"
#include "support/console.h"
#include "support/errors.h"

namespace {

// A fault's text: its lines, each "o" or "e" (standard output or error) and the line.
std::string fault_text(const OrvenError& error) {
    std::string text;
    for (const ErrorLine& line : error.lines()) text += (line.stream == Stream::err ? "e" : "o") + line.text + '\n';
    return text;
}

void write_fault(const std::string& text) {
    std::vector<ErrorLine> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) lines.push_back(ErrorLine{text[at] == 'e' ? Stream::err : Stream::out, text.substr(at + 1, end - at - 1)});
        at = end + 1;
    }
    write_error(OrvenError(lines));
    std::fflush(nullptr);
}

// mpirun ends the other ranks with SIGTERM when one has died: rank 0's unfinished files go.
extern "C" void end_on_signal(int signal_number) {
    remove_temporary_files_now();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

int main(int argc, char** argv) {
    // The fit's reductions come from one thread at a time, not always the first.
    int provided = 0;
    if (MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS) {
        std::fputs("orven-mpi: MPI could not be started\n", stderr);
        return 255;
    }
    int status = 255;
    std::signal(SIGTERM, end_on_signal);
    std::signal(SIGINT, end_on_signal);
    {
        MpiCollective parts(write_fault);
        try {
            status = orven_mpi_main(argc, argv, parts, parts.parts_on_machine());
        } catch (const std::bad_alloc&) {
            parts.fail(fault_text(memory_shortage_error()));
        } catch (const std::exception& error) {
            parts.fail(fault_text(OrvenError(Stream::out, std::string("internal error: ") + error.what())));
        }
        std::cout.flush();
        std::cerr.flush();
        parts.barrier();
        // ORVEN_MPI_TRAFFIC=1: each rank tells what it sent (bench/compare-ranks reads it).
        const char* traffic = std::getenv("ORVEN_MPI_TRAFFIC");
        if (traffic != nullptr && std::string(traffic) == "1")
            std::fprintf(stderr, "orven-mpi traffic: rank %d sent %llu bytes in %llu operations\n", parts.part_index(),
                         parts.bytes_sent(), parts.operations());
    }
    MPI_Finalize();
    return status;
}
