// The MPI transport under mpirun (tests/mpi/ranks.sh runs it with 1 to 4 ranks).
//   transport_probe operations: every operation of the Collective against what it must give:
//     sums in rank order to the bit (1e16 + 1 + 1 ... depends on the order), over more entries
//     than one piece of the transport, on every rank and on one rank alone; least and largest; broadcasts from every rank; texts
//     gathered; a text passed between every pair of ranks. Rank 0 prints "operations ok" or the
//     first failure; status 0 or 1.
//   transport_probe fault: the last rank fails while the others wait in a sum: rank 0 writes the
//     failing rank's line and the job ends with status 255.
#include <mpi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mpi/mpi_collective.h"

namespace {

int failures = 0;
void expect(bool condition, const std::string& what, int rank) {
    if (condition) return;
    ++failures;
    std::fprintf(stderr, "rank %d: %s\n", rank, what.c_str());
}

void check_operations(MpiCollective& parts) {
    const int R = parts.part_count(), me = parts.part_index();
    // Longer than one piece (4 Mi entries), so that the blocks and the pieces both show.
    const std::size_t n = (std::size_t{1} << 22) + 1000;
    std::vector<double> values(n);
    for (std::size_t e = 0; e < n; ++e) values[e] = me == 0 ? 1e16 : 1.0 + static_cast<double>(e % 7);
    parts.sum(values.data(), n);
    for (std::size_t e = 0; e < n; e += 4099) {
        double expected = 1e16;
        for (int p = 1; p < R; ++p) expected += 1.0 + static_cast<double>(e % 7);
        expect(values[e] == expected, "sum in rank order at entry " + std::to_string(e), me);
    }
    // The same sums on one rank alone, for every rank.
    for (int to = 0; to < R; ++to) {
        std::vector<double> mine(n);
        for (std::size_t e = 0; e < n; ++e) mine[e] = me == 0 ? 1e16 : 1.0 + static_cast<double>(e % 7);
        parts.sum_to(mine.data(), n, to);
        if (me != to) continue;
        bool same = true;
        for (std::size_t e = 0; e < n; ++e) same = same && mine[e] == values[e];
        expect(same, "sums on rank " + std::to_string(to) + " alone", me);
    }
    long long counts[3] = {me + 1, 10LL * me, -me};
    parts.sum(counts, 3);
    expect(counts[0] == R * (R + 1) / 2 && counts[1] == 10LL * R * (R - 1) / 2 && counts[2] == -R * (R - 1) / 2, "whole sums", me);
    double low[2] = {static_cast<double>(10 - me), static_cast<double>(me)}, high[2] = {low[0], low[1]};
    parts.min(low, 2);
    parts.max(high, 2);
    expect(low[0] == 10 - (R - 1) && low[1] == 0 && high[0] == 10 && high[1] == R - 1, "least and largest", me);
    for (int from = 0; from < R; ++from) {
        std::vector<char> bytes(100000, static_cast<char>(me));
        parts.broadcast(bytes.data(), bytes.size(), from);
        expect(bytes.front() == from && bytes.back() == from, "broadcast from " + std::to_string(from), me);
    }
    const std::vector<std::string> texts = parts.gather_all(std::string(static_cast<std::size_t>(me) * 3, 'a' + static_cast<char>(me)));
    expect(static_cast<int>(texts.size()) == R, "gathered texts", me);
    for (int p = 0; p < R && p < static_cast<int>(texts.size()); ++p)
        expect(texts[static_cast<std::size_t>(p)] == std::string(static_cast<std::size_t>(p) * 3, 'a' + static_cast<char>(p)),
               "gathered text of rank " + std::to_string(p), me);
    for (int from = 0; from < R; ++from)
        for (int to = 0; to < R; ++to) {
            const std::string got = parts.pass("rows of rank " + std::to_string(me), from, to);
            expect(got == (me == to ? "rows of rank " + std::to_string(from) : ""),
                   "pass from " + std::to_string(from) + " to " + std::to_string(to), me);
        }
    long long failed[1] = {failures};
    parts.sum(failed, 1);
    if (me == 0) std::printf(failed[0] == 0 ? "operations ok\n" : "operations FAILED\n");
    failures = static_cast<int>(failed[0]);
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int status = 0;
    {
        MpiCollective parts([](const std::string& text) {
            int writer = -1;
            MPI_Comm_rank(MPI_COMM_WORLD, &writer);
            std::printf("%s (written by rank %d)\n", text.c_str(), writer);
            std::fflush(stdout);
        });
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "fault") {
            if (parts.part_index() == parts.part_count() - 1)
                parts.fail("rank " + std::to_string(parts.part_index()) + " ran out of memory");
            for (;;) {
                double x[1] = {1.0};
                parts.sum(x, 1);
            }
        }
        check_operations(parts);
        status = failures == 0 ? 0 : 1;
        parts.barrier();
    }
    MPI_Finalize();
    return status;
}
