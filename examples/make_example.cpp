// The example data generator: a small longitudinal data set with a planted structure, written in
// the data-file format (identifier, x1, x2, time, response). Deterministic: its own random
// number generator and normal deviates, so every platform writes the same file.
//
//   response = 1 + 4 (x1 - 0.4)+ + 0.5 x2 time + b0_i + b1_i time + e
//   b0_i ~ N(0, 1), b1_i ~ N(0, 0.15^2), e ~ N(0, 0.3^2)
//
// x1 varies from observation to observation, x2 is a fixed characteristic of each subject.
//
// Usage: make_example [OUTPUT_FILE]   (standard output without an argument)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

// splitmix64: a small, well-mixed generator with a fixed seed.
struct Generator {
    std::uint64_t state = 20261222u;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform on [0, 1) with 53 random bits.
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    // Standard normal by the Box-Muller transform (one deviate per call, the cosine branch).
    double normal() {
        const double u1 = 1.0 - uniform();  // (0, 1]
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

double round_to(double x, double unit) { return std::round(x / unit) * unit; }

}  // namespace

int main(int argc, char** argv) {
    std::FILE* out = stdout;
    if (argc >= 2) {
        out = std::fopen(argv[1], "w");
        if (!out) {
            std::fprintf(stderr, "cannot open %s\n", argv[1]);
            return 1;
        }
    }

    Generator gen;
    const int subject_count = 60;
    for (int id = 1; id <= subject_count; ++id) {
        const int n = 3 + static_cast<int>(gen.next() % 6);  // 3..8 observations
        const double x2 = round_to(gen.uniform(), 0.01);
        const double b0 = gen.normal();
        const double b1 = 0.15 * gen.normal();

        // Irregular times in (0, 10], in ascending order, at least 0.01 apart.
        std::vector<double> times;
        while (static_cast<int>(times.size()) < n) {
            const double t = round_to(10.0 * (1.0 - gen.uniform()), 0.01);
            bool taken = t < 0.01;
            for (double s : times) taken = taken || std::fabs(s - t) < 0.005;
            if (!taken) times.push_back(t);
        }
        for (std::size_t a = 1; a < times.size(); ++a)
            for (std::size_t b = a; b > 0 && times[b - 1] > times[b]; --b) std::swap(times[b - 1], times[b]);

        for (double t : times) {
            const double x1 = round_to(gen.uniform(), 0.001);
            const double hinge = x1 > 0.4 ? x1 - 0.4 : 0.0;
            const double y = 1.0 + 4.0 * hinge + 0.5 * x2 * t + b0 + b1 * t + 0.3 * gen.normal();
            std::fprintf(out, "%d %.3f %.2f %.2f %.4f\n", id, x1, x2, t, y);
        }
    }
    if (out != stdout) std::fclose(out);
    return 0;
}
