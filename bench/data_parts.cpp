// The data layer of a distributed fit, timed on one machine with its parts as threads: reading a
// data file whole and in k parts, and the knot bins of the whole data against those of k parts,
// with the bytes each part hands to the collective operations of the bins' merge and their count.
//
//   orven_data_parts FILE COLUMNS [BINS] [PARTS...]
//
// Prints one line per measurement; the bins of the parts are checked against the whole data's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/knot_bins.h"
#include "data/reader.h"
#include "support/errors.h"
#include "support/thread_parts.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A part's collective operations passed on, their bytes and calls counted.
class CountingPart final : public Collective {
public:
    explicit CountingPart(Collective& inner) : inner_(inner) {}
    int part_count() const override { return inner_.part_count(); }
    int part_index() const override { return inner_.part_index(); }
    void sum(double* v, std::size_t n) override { note(n * sizeof(double)); inner_.sum(v, n); }
    void sum(long long* v, std::size_t n) override { note(n * sizeof(long long)); inner_.sum(v, n); }
    void min(double* v, std::size_t n) override { note(n * sizeof(double)); inner_.min(v, n); }
    void max(double* v, std::size_t n) override { note(n * sizeof(double)); inner_.max(v, n); }
    void broadcast(void* b, std::size_t n, int from) override { note(n); inner_.broadcast(b, n, from); }
    std::vector<std::string> gather_all(const std::string& text) override {
        note(text.size());
        return inner_.gather_all(text);
    }
    long long bytes = 0, calls = 0;

private:
    void note(std::size_t n) {
        bytes += static_cast<long long>(n);
        ++calls;
    }
    Collective& inner_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: orven_data_parts FILE COLUMNS [BINS] [PARTS...]\n", stderr);
        return 255;
    }
    const std::string file = argv[1];
    const int ncol = std::atoi(argv[2]);
    const int bins = argc > 3 ? std::atoi(argv[3]) : 256;
    std::vector<int> part_counts;
    for (int a = 4; a < argc; ++a) part_counts.push_back(std::atoi(argv[a]));
    if (part_counts.empty()) part_counts = {2, 4};
    try {
        auto start = std::chrono::steady_clock::now();
        const DataSet whole = read_data_file(file, ncol);
        std::printf("read whole file: %.3f s, %d rows, %d subjects\n", seconds_since(start), whole.total_obs,
                    whole.subjects.subject_count);
        start = std::chrono::steady_clock::now();
        std::vector<PredictorBins> reference;
        build_knot_bins(whole, bins, reference, 1);
        std::printf("bins of the whole data (%d bins, 1 worker): %.3f s\n", bins, seconds_since(start));
        for (const int k : part_counts) {
            std::vector<DataSet> data(static_cast<std::size_t>(k));
            start = std::chrono::steady_clock::now();
            run_parts(k, [&](Collective& parts) {
                data[static_cast<std::size_t>(parts.part_index())] = read_data_file_part(file, ncol, parts);
            });
            std::printf("read in %d parts: %.3f s\n", k, seconds_since(start));
            std::vector<long long> bytes(static_cast<std::size_t>(k)), calls(static_cast<std::size_t>(k));
            std::vector<std::vector<PredictorBins>> got(static_cast<std::size_t>(k));
            start = std::chrono::steady_clock::now();
            run_parts(k, [&](Collective& parts) {
                CountingPart counting(parts);
                const auto me = static_cast<std::size_t>(parts.part_index());
                build_knot_bins(data[me], bins, got[me], 1, counting);
                bytes[me] = counting.bytes;
                calls[me] = counting.calls;
            });
            const double elapsed = seconds_since(start);
            bool same = true;
            for (const auto& mine : got)
                for (std::size_t v = 1; v < reference.size(); ++v)
                    same = same && mine[v].cuts == reference[v].cuts && mine[v].counts == reference[v].counts;
            std::printf("bins of %d parts (1 worker each): %.3f s, part 0 sends %lld bytes in %lld collective calls; %s\n", k,
                        elapsed, bytes[0], calls[0], same ? "the whole data's bins" : "NOT the whole data's bins");
        }
    } catch (const OrvenError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 255;
    }
    return 0;
}
