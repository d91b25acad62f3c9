// The binned fit in parts inside one process: the subjects of a data file split into K parts at
// subject boundaries (as even in count as they come), each part fitted on its own thread with
// the test suite's thread transport, against the ordinary binned fit of the whole file. Prints
// the wall time of each, what a part puts into the exchanges (bytes and their number) over the
// fit and per term grown, and how far the parts' numbers are from the whole fit's. No MPI: the
// figures are those of the core's exchanges, whatever the transport.
//
//   orven_parts_in_threads DATA COLUMNS PARTS BINS MAX_TERMS [THREADS_PER_PART]
//
// The covariance terms const1 and const3 are on, 2 interactions, nothing forced.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/reader.h"
#include "model/fit.h"
#include "model/resampling.h"
#include "support/errors.h"
#include "support/progress.h"
#include "support/thread_parts.h"

namespace {

// The part's Collective that counts what the part puts into each exchange, then passes it on.
class CountingPart final : public Collective {
public:
    explicit CountingPart(Collective& inner) : inner_(inner) {}
    int part_count() const override { return inner_.part_count(); }
    int part_index() const override { return inner_.part_index(); }
    void sum(double* values, std::size_t count) override {
        note(8 * count);
        inner_.sum(values, count);
    }
    void sum(long long* values, std::size_t count) override {
        note(8 * count);
        inner_.sum(values, count);
    }
    void sum_to(double* values, std::size_t count, int to) override {
        note(8 * count);
        inner_.sum_to(values, count, to);
    }
    void min(double* values, std::size_t count) override {
        note(8 * count);
        inner_.min(values, count);
    }
    void max(double* values, std::size_t count) override {
        note(8 * count);
        inner_.max(values, count);
    }
    void broadcast(void* bytes, std::size_t count, int from) override {
        note(part_index() == from ? count : 0);
        inner_.broadcast(bytes, count, from);
    }
    std::vector<std::string> gather_all(const std::string& text) override {
        note(text.size());
        return inner_.gather_all(text);
    }
    double bytes = 0.0;
    long long exchanges = 0;

private:
    void note(std::size_t sent) {
        bytes += static_cast<double>(sent);
        ++exchanges;
    }
    Collective& inner_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The largest relative difference between the chosen models' coefficients of the last iteration.
double coefficient_difference(const FitResult& a, const FitResult& b) {
    const BackwardResult& x = a.iterations.back().backward;
    const BackwardResult& y = b.iterations.back().backward;
    if (x.best_size != y.best_size) return INFINITY;
    double largest = 0.0;
    for (int k = 1; k <= x.best_size; ++k)
        if (x.coefficients[k] != y.coefficients[k])
            largest = std::max(largest, std::fabs(x.coefficients[k] - y.coefficients[k]) /
                                            std::max(std::fabs(x.coefficients[k]), std::fabs(y.coefficients[k])));
    return largest;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fputs("usage: orven_parts_in_threads DATA COLUMNS PARTS BINS MAX_TERMS [THREADS_PER_PART]\n", stderr);
        return 255;
    }
    try {
        const DataSet data = read_data_file(argv[1], std::atoi(argv[2]));
        const int K = std::max(1, std::atoi(argv[3]));
        FitOptions options;
        options.knot_bins = std::atoi(argv[4]);
        options.max_terms = std::atoi(argv[5]);
        options.max_interactions = 2;
        options.worker_threads = argc > 6 ? std::max(1, std::atoi(argv[6])) : 1;
        options.covariance = CovarianceTermFlags{1, 0, 1};

        auto start = std::chrono::steady_clock::now();
        TextSink whole_progress;
        const FitResult whole = fit(data, options, whole_progress);
        const double whole_seconds = seconds_since(start);

        const int S = data.subjects.subject_count;
        std::vector<DataSet> parts;
        for (int part = 0; part < K; ++part) {
            std::vector<int> subjects;
            for (int i = part * S / K + 1; i <= (part + 1) * S / K; ++i) subjects.push_back(i);
            parts.push_back(subjects_data_set(data, subjects));
        }
        std::vector<FitResult> results(static_cast<std::size_t>(K));
        std::vector<double> bytes(static_cast<std::size_t>(K));
        std::vector<long long> exchanges(static_cast<std::size_t>(K));
        std::string first_progress;
        start = std::chrono::steady_clock::now();
        run_parts(K, [&](Collective& collective) {
            CountingPart counting(collective);
            FitOptions own = options;
            own.parts = &counting;
            const std::size_t index = static_cast<std::size_t>(collective.part_index());
            TextSink progress;
            results[index] = fit(parts[index], own, progress);
            if (index == 0) first_progress = progress.text();
            bytes[index] = counting.bytes;
            exchanges[index] = counting.exchanges;
        });
        const double parts_seconds = seconds_since(start);

        int grown = 0;
        for (const IterationResult& it : whole.iterations) grown += it.grown_count - 1;
        const double most_bytes = *std::max_element(bytes.begin(), bytes.end());
        std::printf("N %d, subjects %d, bins %d, max terms %d, %d threads per part\n", data.total_obs, S,
                    options.knot_bins, options.max_terms, options.worker_threads);
        std::printf("whole fit: %.2f s; %d parts: %.2f s\n", whole_seconds, K, parts_seconds);
        std::printf("most a part puts into the exchanges: %.0f bytes in %lld exchanges over the fit, %.0f bytes per term "
                    "grown (%d terms over %zu iterations)\n",
                    most_bytes, exchanges[0], most_bytes / std::max(1, grown), grown, whole.iterations.size());
        std::printf("largest relative difference of the last chosen model's coefficients from the whole fit: %.3g\n",
                    coefficient_difference(results[0], whole));
        // The progress lines (every number at 6 significant digits) that differ from the whole fit's.
        const auto lines = [](const std::string& text) {
            std::vector<std::string> out;
            std::size_t from = 0;
            for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
                out.push_back(text.substr(from, end - from));
            return out;
        };
        const std::vector<std::string> a = lines(whole_progress.text()), b = lines(first_progress);
        int differing = 0;
        for (std::size_t k = 0; k < std::max(a.size(), b.size()); ++k)
            if (k >= a.size() || k >= b.size() || a[k] != b[k]) {
                if (differing < 8)
                    std::printf("  progress line %zu: whole \"%s\", parts \"%s\"\n", k + 1, k < a.size() ? a[k].c_str() : "",
                                k < b.size() ? b[k].c_str() : "");
                ++differing;
            }
        std::printf("progress lines differing from the whole fit's: %d of %zu\n", differing, a.size());
        return 0;
    } catch (const OrvenError& error) {
        std::fprintf(stderr, "%s\n", error.diagnostics().back().text.c_str());
        return 255;
    }
}
