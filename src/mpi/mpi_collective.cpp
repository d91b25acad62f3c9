/*
 * Implements the parts' collective operations over MPI in such a way that rank 0 notices a failed
 * rank while it waits. Operations start a nonblocking MPI call and finish it in wait, which on
 * rank 0 also runs watch_faults; fail is the sending side, and both end the whole job. Data and
 * faults travel on separate communicators, so they cannot be mistaken for each other. Every rank
 * must call the same operations in the same order with the same counts. Sums are formed in rank
 * order, which makes them repeatable for a given number of ranks.
 */
#include "mpi/mpi_collective.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace {

constexpr int fault_tag = 17;
constexpr int pass_tag = 18;
// Pieces of a long operation stay within int counts (and bound the work space).
constexpr std::size_t piece_entries = std::size_t{1} << 22;
// How long a failed rank waits for rank 0 to end the job before it ends it itself.
constexpr int fault_wait_seconds = 20;

// The seconds field is fixed at 0, so the argument must stay below 1000000000. A signal may cut
// the sleep short; the callers loop, so that does no harm.
void pause_briefly(long nanoseconds) {
    timespec pause{0, nanoseconds};
    nanosleep(&pause, nullptr);
}

// Declared without a body: only the types specialised below can be reduced, and another type does
// not build.
template <typename T>
MPI_Datatype datatype_of();
template <>
MPI_Datatype datatype_of<double>() { return MPI_DOUBLE; }
template <>
MPI_Datatype datatype_of<long long>() { return MPI_LONG_LONG; }

}  // namespace

// Collective: every rank must construct its object after MPI has been initialised. on_fault may be
// empty, which is tested before each use.
MpiCollective::MpiCollective(std::function<void(const std::string&)> on_fault) : on_fault_(std::move(on_fault)) {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
    // Private duplicates keep these messages apart from other traffic on MPI_COMM_WORLD, whatever
    // tags that uses.
    MPI_Comm_dup(MPI_COMM_WORLD, &operations_comm_);
    MPI_Comm_dup(MPI_COMM_WORLD, &faults_comm_);
    MPI_Comm local = MPI_COMM_NULL;
    // Groups the ranks that can share memory, which means those on one machine. Only the group's
    // size is kept, so the communicator is freed at once.
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank_, MPI_INFO_NULL, &local);
    if (local != MPI_COMM_NULL) {
        MPI_Comm_size(local, &local_size_);
        MPI_Comm_free(&local);
    }
}

// Freeing a communicator is collective and must happen before MPI_Finalize; main encloses the
// object in a block of its own for this.
MpiCollective::~MpiCollective() {
    MPI_Comm_free(&operations_comm_);
    MPI_Comm_free(&faults_comm_);
}

// Waits for request, rank 0 watching for fault messages meanwhile; the wait spins briefly, then
// yields the processor in short sleeps (ranks may share cores with each other's threads).
void MpiCollective::wait(MPI_Request& request) {
    // Polls without a pause up to spin 2000, then sleeps 20 microseconds per round, and 200 from
    // spin 20001 on. Short operations thus finish quickly while long waits leave the processor to
    // others.
    for (long spins = 0;; ++spins) {
        int done = 0;
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        if (done) return;
        if (rank_ == 0) watch_faults();
        if (spins > 2000) pause_briefly(spins > 20000 ? 200000 : 20000);
    }
}

// Returns at once when no message is waiting; when there is one it does not return at all, but
// ends the job.
void MpiCollective::watch_faults() {
    int waiting = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, fault_tag, faults_comm_, &waiting, &status);
    if (!waiting) return;
    // The probe gives the length before the receive, so the buffer fits exactly. Receiving from
    // the probed source keeps the two matched when several ranks fail at once.
    int length = 0;
    MPI_Get_count(&status, MPI_CHAR, &length);
    std::string text(static_cast<std::size_t>(length), '\0');
    MPI_Recv(text.data(), length, MPI_CHAR, status.MPI_SOURCE, fault_tag, faults_comm_, MPI_STATUS_IGNORE);
    if (on_fault_) on_fault_(text);
    MPI_Abort(MPI_COMM_WORLD, 255);
    // Reached only if MPI_Abort returns. _exit runs no destructors, which might otherwise wait on
    // MPI.
    _exit(255);
}

// Never returns. Rank 0, or a rank on its own, has nobody to report to and hands over the text
// itself.
void MpiCollective::fail(const std::string& text) {
    if (rank_ == 0 || size_ == 1) {
        if (on_fault_) on_fault_(text);
        MPI_Abort(MPI_COMM_WORLD, 255);
        _exit(255);
    }
    MPI_Request request;
    // Nonblocking, because rank 0 may no longer be receiving. The text stays alive as long as the
    // request, since this function ends the process.
    MPI_Isend(text.data(), static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX)), MPI_CHAR, 0, fault_tag,
              faults_comm_, &request);
    // Rank 0 ends the job once it sees the message (at its next operation); should it not
    // (it may itself be gone), the text is written here.
    for (int waited = 0; waited < fault_wait_seconds * 100; ++waited) {
        // The result of the test is not used to leave the loop: delivery does not prove that rank
        // 0 has acted. The call keeps MPI moving, and 2000 rounds of 10 ms make up the 20 seconds.
        int done = 0;
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        pause_briefly(10000000);
    }
    if (on_fault_) on_fault_(text);
    MPI_Abort(MPI_COMM_WORLD, 255);
    _exit(255);
}

// Uses the nonblocking barrier with wait, so that rank 0 still sees faults while others are on
// their way.
void MpiCollective::barrier() {
    MPI_Request request;
    MPI_Ibarrier(operations_comm_, &request);
    wait(request);
}

// Entries [0, count) are cut into one block per rank; rank q receives every rank's values of
// block q, combines them in rank order and every rank then gathers the blocks' results. Each
// rank sends (count - own block) entries and its own block R - 1 times: about 2 (R - 1) / R of
// count, as an allreduce would.
template <typename T, typename Combine>
void MpiCollective::reduce_in_rank_order(T* values, std::size_t count, Combine combine) {
    ++operations_;
    // With one rank the values are already the result; the operation is counted all the same.
    if (size_ == 1) return;
    const MPI_Datatype type = datatype_of<T>();
    const std::size_t R = static_cast<std::size_t>(size_);
    std::vector<int> counts(R), displacements(R), receive_counts(R), receive_displacements(R);
    std::vector<T> received;
    std::vector<T> block;
    // Handles at most 4194304 entries at a time. All ranks must pass the same count, or they would
    // make different numbers of MPI calls.
    for (std::size_t begin = 0; begin < count; begin += piece_entries) {
        const std::size_t n = std::min(piece_entries, count - begin);
        // Cutting at q * n / R covers every entry once even when R does not divide n: 10 entries
        // on 4 ranks are cut at 0, 2, 5, 7, 10, giving blocks of 2, 3, 2, 3. With fewer entries
        // than ranks some blocks are empty.
        for (std::size_t q = 0; q < R; ++q) {
            displacements[q] = static_cast<int>(q * n / R);
            counts[q] = static_cast<int>((q + 1) * n / R - q * n / R);
        }
        const int mine = counts[static_cast<std::size_t>(rank_)];
        // This rank receives R copies of its own block; the copy from rank p starts at p * mine.
        for (std::size_t p = 0; p < R; ++p) {
            receive_counts[p] = mine;
            receive_displacements[p] = static_cast<int>(p) * mine;
        }
        received.resize(R * static_cast<std::size_t>(mine));
        MPI_Request request;
        MPI_Ialltoallv(values + begin, counts.data(), displacements.data(), type, received.data(),
                       receive_counts.data(), receive_displacements.data(), type, operations_comm_, &request);
        wait(request);
        // A rank's own block does not leave it and is not counted.
        bytes_sent_ += (n - static_cast<std::size_t>(mine)) * sizeof(T);
        // Starts from rank 0's values and adds ranks 1, 2, ... in turn, as ((v0 + v1) + v2) + v3.
        // Floating-point addition depends on the order, so a fixed one gives the same bits on each
        // run with the same ranks.
        block.assign(received.begin(), received.begin() + mine);
        for (std::size_t p = 1; p < R; ++p)
            for (int e = 0; e < mine; ++e)
                block[static_cast<std::size_t>(e)] =
                    combine(block[static_cast<std::size_t>(e)], received[p * static_cast<std::size_t>(mine) + static_cast<std::size_t>(e)]);
        // The finished blocks overwrite values in place. Each block was computed on one rank only,
        // so all ranks end with identical numbers.
        MPI_Iallgatherv(block.data(), mine, type, values + begin, counts.data(), displacements.data(), type,
                        operations_comm_, &request);
        wait(request);
        bytes_sent_ += static_cast<std::size_t>(mine) * (R - 1) * sizeof(T);
    }
}

void MpiCollective::sum(double* values, std::size_t count) {
    reduce_in_rank_order(values, count, [](double a, double b) { return a + b; });
}
void MpiCollective::sum(long long* values, std::size_t count) {
    reduce_in_rank_order(values, count, [](long long a, long long b) { return a + b; });
}
// Only rank to gets the sum; on the others values is left unchanged. This saves sending the result
// back to ranks that do not need it.
void MpiCollective::sum_to(double* values, std::size_t count, int to) {
    ++operations_;
    if (size_ == 1) return;
    const std::size_t R = static_cast<std::size_t>(size_);
    // Pieces whose R copies on rank `to` stay within one piece of entries.
    const std::size_t piece = std::max<std::size_t>(1, piece_entries / R);
    std::vector<double> received;
    for (std::size_t begin = 0; begin < count; begin += piece) {
        const std::size_t n = std::min(piece, count - begin);
        // Only the receiving rank needs room for the R copies; MPI ignores the receive buffer on
        // the others.
        if (rank_ == to) received.resize(R * n);
        MPI_Request request;
        MPI_Igather(values + begin, static_cast<int>(n), MPI_DOUBLE, rank_ == to ? received.data() : nullptr,
                    static_cast<int>(n), MPI_DOUBLE, to, operations_comm_, &request);
        wait(request);
        if (rank_ != to) {
            bytes_sent_ += n * sizeof(double);
            continue;
        }
        // Adds in rank order from rank 0, as reduce_in_rank_order does, so the result equals that
        // of sum.
        for (std::size_t e = 0; e < n; ++e) {
            double v = received[e];
            for (std::size_t p = 1; p < R; ++p) v += received[p * n + e];
            values[begin + e] = v;
        }
    }
}

void MpiCollective::min(double* values, std::size_t count) {
    reduce_in_rank_order(values, count, [](double a, double b) { return std::min(a, b); });
}
void MpiCollective::max(double* values, std::size_t count) {
    reduce_in_rank_order(values, count, [](double a, double b) { return std::max(a, b); });
}

// Sends raw bytes without conversion, so the ranks must lay out the data alike. count is in bytes,
// which makes a piece 4 MiB here against 32 MiB for doubles.
void MpiCollective::broadcast(void* bytes, std::size_t count, int from) {
    ++operations_;
    if (size_ == 1) return;
    char* at = static_cast<char*>(bytes);
    for (std::size_t begin = 0; begin < count; begin += piece_entries) {
        const std::size_t n = std::min(piece_entries, count - begin);
        MPI_Request request;
        MPI_Ibcast(at + begin, static_cast<int>(n), MPI_BYTE, from, operations_comm_, &request);
        wait(request);
        // A broadcast tree sends about one copy per receiving rank, spread over the senders.
        if (rank_ == from) bytes_sent_ += n;
    }
}

// Works in two rounds, because a rank must know every length before it can place the texts. The
// result has one entry per rank in rank order, with an empty string where a rank had nothing.
std::vector<std::string> MpiCollective::gather_all(const std::string& text) {
    ++operations_;
    if (size_ == 1) return {text};
    const std::size_t R = static_cast<std::size_t>(size_);
    long long length = static_cast<long long>(text.size());
    std::vector<long long> lengths(R);
    MPI_Request request;
    MPI_Iallgather(&length, 1, MPI_LONG_LONG, lengths.data(), 1, MPI_LONG_LONG, operations_comm_, &request);
    wait(request);
    std::vector<int> counts(R), displacements(R);
    long long total = 0;
    // Each text starts where the previous ones end: lengths 3, 0, 5 give displacements 0, 3, 3.
    // MPI takes these as int, so all the texts together must stay within the int range.
    for (std::size_t p = 0; p < R; ++p) {
        counts[p] = static_cast<int>(lengths[p]);
        displacements[p] = static_cast<int>(total);
        total += lengths[p];
    }
    std::string all(static_cast<std::size_t>(total), '\0');
    MPI_Iallgatherv(text.data(), static_cast<int>(text.size()), MPI_CHAR, all.data(), counts.data(),
                    displacements.data(), MPI_CHAR, operations_comm_, &request);
    wait(request);
    bytes_sent_ += (R - 1) * (sizeof length + text.size());
    std::vector<std::string> texts(R);
    for (std::size_t p = 0; p < R; ++p)
        texts[p] = all.substr(static_cast<std::size_t>(displacements[p]), static_cast<std::size_t>(counts[p]));
    return texts;
}

// May be called by all ranks: rank to returns the text, the others an empty string. When from and
// to are the same no message is sent.
std::string MpiCollective::pass(const std::string& text, int from, int to) {
    ++operations_;
    if (from == to) return rank_ == to ? text : std::string();
    if (rank_ == from) {
        // The length goes ahead so that the receiver can size its buffer and work out the same
        // pieces. MPI keeps messages between two ranks with one tag in order, so the length cannot
        // be overtaken.
        long long length = static_cast<long long>(text.size());
        MPI_Request request;
        MPI_Isend(&length, 1, MPI_LONG_LONG, to, pass_tag, operations_comm_, &request);
        wait(request);
        for (std::size_t begin = 0; begin < text.size(); begin += piece_entries) {
            const std::size_t n = std::min(piece_entries, text.size() - begin);
            MPI_Isend(text.data() + begin, static_cast<int>(n), MPI_CHAR, to, pass_tag, operations_comm_, &request);
            wait(request);
        }
        bytes_sent_ += sizeof length + text.size();
        return std::string();
    }
    if (rank_ != to) return std::string();
    long long length = 0;
    MPI_Request request;
    MPI_Irecv(&length, 1, MPI_LONG_LONG, from, pass_tag, operations_comm_, &request);
    wait(request);
    // A length of 0 skips the loop here as on the sending side, so the two stay matched.
    std::string received(static_cast<std::size_t>(length), '\0');
    for (std::size_t begin = 0; begin < received.size(); begin += piece_entries) {
        const std::size_t n = std::min(piece_entries, received.size() - begin);
        MPI_Irecv(received.data() + begin, static_cast<int>(n), MPI_CHAR, from, pass_tag, operations_comm_, &request);
        wait(request);
    }
    return received;
}
