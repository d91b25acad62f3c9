// The parts of a distributed fit as the ranks of an MPI job: the Collective over MPI_COMM_WORLD.
// Every sum is formed in rank order, whatever the library would do: each rank adds up one block
// of the entries over all ranks (their values sent to it, all to all), in rank order, and the
// blocks' sums are then gathered by every rank. MPI_Allreduce is never used, as its order of
// addition is the library's. While a rank waits in an operation it watches for a fault message:
// a rank that cannot go on sends its error line to rank 0, which writes it and ends the job.
// Built only with ORVEN_MPI; only this module's transport and the program's entry point include mpi.h.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/collective.h"

class MpiCollective final : public Collective {
public:
    // After MPI_Init. on_fault (in): writes a fault's text (run on rank 0, before the job ends).
    explicit MpiCollective(std::function<void(const std::string&)> on_fault);
    ~MpiCollective() override;

    int part_count() const override { return size_; }
    int part_index() const override { return rank_; }
    void sum(double* values, std::size_t count) override;
    void sum(long long* values, std::size_t count) override;
    // Every rank's values gathered by rank `to` alone, which adds them in rank order.
    void sum_to(double* values, std::size_t count, int to) override;
    void min(double* values, std::size_t count) override;
    void max(double* values, std::size_t count) override;
    void broadcast(void* bytes, std::size_t count, int from) override;
    std::vector<std::string> gather_all(const std::string& text) override;
    std::string pass(const std::string& text, int from, int to) override;

    // The ranks on this rank's machine (sharing its memory), this one included.
    int parts_on_machine() const { return local_size_; }
    // The bytes this rank has handed to the library for other ranks so far, and the operations.
    unsigned long long bytes_sent() const { return bytes_sent_; }
    unsigned long long operations() const { return operations_; }

    // This rank cannot go on (a shortage of memory, an error outside the points where the ranks
    // agree): its error text goes to rank 0, which writes it and ends every rank with status
    // 255. On rank 0 the text is written here. Does not return.
    [[noreturn]] void fail(const std::string& text);
    // Every rank waits here for the others (watching for faults) before MPI_Finalize.
    void barrier();

private:
    template <typename T, typename Combine>
    void reduce_in_rank_order(T* values, std::size_t count, Combine combine);
    void wait(MPI_Request& request);
    void watch_faults();

    std::function<void(const std::string&)> on_fault_;
    int rank_ = 0;
    int size_ = 1;
    int local_size_ = 1;
    MPI_Comm operations_comm_ = MPI_COMM_NULL;  // the operations above
    MPI_Comm faults_comm_ = MPI_COMM_NULL;      // fault messages to rank 0 only
    unsigned long long bytes_sent_ = 0;
    unsigned long long operations_ = 0;
};
