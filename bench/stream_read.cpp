// The machine's memory bandwidth as the forward step meets it: T threads each read their own
// 64 MB array (far beyond the caches) from start to end 20 times, four sums in flight, and the
// wall time and the total rate are printed. The time one thread takes alone against the time
// each takes with T - 1 others beside it is what a thread of a memory-bound phase loses to the
// others.
//
//   orven_stream_read [T ...]     (default: 1 2 4 8)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t numbers = std::size_t{1} << 23;  // 64 MB of doubles per thread
constexpr int sweeps = 20;

double read_all(const std::vector<double>& values) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const double* p = values.data();
    for (int sweep = 0; sweep < sweeps; ++sweep)
        for (std::size_t i = 0; i + 3 < values.size(); i += 4) {
            s0 += p[i];
            s1 += p[i + 1];
            s2 += p[i + 2];
            s3 += p[i + 3];
        }
    return s0 + s1 + s2 + s3;
}

void measure(int threads) {
    std::vector<std::vector<double>> arrays(static_cast<std::size_t>(threads), std::vector<double>(numbers, 1.0));
    std::vector<double> sums(static_cast<std::size_t>(threads), 0.0);
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] { sums[static_cast<std::size_t>(t)] = read_all(arrays[static_cast<std::size_t>(t)]); });
    for (std::thread& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double check = 0.0;
    for (const double s : sums) check += s;
    const double bytes = static_cast<double>(threads) * sweeps * static_cast<double>(numbers) * sizeof(double);
    std::printf("threads %d  %.3f s  %.1f GB/s in all  %.1f GB/s a thread  (sum %.0f)\n", threads, seconds,
                bytes / seconds / 1e9, bytes / seconds / 1e9 / threads, check);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int k = 1; k < argc; ++k) {
        const int t = std::atoi(argv[k]);
        if (t < 1 || t > 64) {
            std::fprintf(stderr, "usage: orven_stream_read [threads 1..64 ...]\n");
            return 255;
        }
        counts.push_back(t);
    }
    if (counts.empty()) counts = {1, 2, 4, 8};
    for (const int t : counts) measure(t);
    return 0;
}
