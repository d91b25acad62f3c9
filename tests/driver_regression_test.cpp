// Golden runs: the built program on four fixed studies must print exactly what it printed when
// the fixtures were recorded, to the byte, on the console (standard output and standard error)
// and in every file it writes (the output file, .res, .uve, .s, .model). Any change to the summation
// order of a fit, a decomposition or a likelihood, or to a tie decision, shows here as a changed
// digit; speed work on the hot paths must leave these files alone.
//
// The studies (tests/fixtures/regression/<case>/, answers.txt holds the console answers):
// - example: the bundled example, answers of examples/answers.txt (const1 and const3);
// - longitudinal: 2,500 generated observations of subjects of 1 to 10 observations at irregular
//   times, max_terms 21, 2 factors, const1 and const2;
// - grid: the same rows with the times replaced by 1, 2, ... within each subject, so that all
//   subjects of one size share one time vector; max_terms 15, 3 factors, all three covariance
//   terms, predictor 3 forced;
// - single: 3,000 generated subjects of one observation each (one iteration, identity
//   covariance), max_terms 41, 2 factors.
//
// Each study is run with the default number of workers and with ORVEN_THREADS=1, 3 and 6: the
// candidates of a pass are shared out among the workers (from six on, with one observation per
// subject, the walks evaluate the parents themselves), and none of that may show. It is run
// once more with ORVEN_KERNELS=baseline: on a processor with AVX2 the default runs use the
// kernels compiled for it, and the baseline ones must print the same.
//
// After a deliberate change of a printed number, rerun with ORVEN_REGRESSION_UPDATE=1 to record
// the new outputs, and review the diff of the fixtures before committing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "covariance/whitening.h"
#include "forward/knot_search.h"
#include "driver_process.h"

using namespace driver_test;

namespace {

const fs::path regression_dir = fs::path(ORVEN_TEST_DIR) / "fixtures" / "regression";

struct GoldenCase {
    const char* name;
    const char* data;  // relative to the source tree, or empty for the case's own data.txt
};

const GoldenCase golden_cases[] = {
    {"example", "examples/longitudinal.txt"},
    {"longitudinal", ""},
    {"grid", ""},
    {"single", ""},
};

// The files a run leaves in its directory, beside the data file it was given.
const char* const written_files[] = {"out.txt", "out.res", "out.uve", "out.s", "out.model"};

bool updating() {
    const char* flag = std::getenv("ORVEN_REGRESSION_UPDATE");
    return flag != nullptr && std::string(flag) == "1";
}

// Where two texts first differ: the line number and both lines, for a readable failure.
std::string first_difference(const std::string& expected, const std::string& actual) {
    const std::vector<std::string> want = split_lines(expected);
    const std::vector<std::string> got = split_lines(actual);
    const std::size_t common = std::min(want.size(), got.size());
    for (std::size_t k = 0; k < common; ++k)
        if (want[k] != got[k])
            return "line " + std::to_string(k + 1) + ":\n  expected: " + want[k] + "\n  actual:   " + got[k];
    if (want.size() != got.size())
        return "expected " + std::to_string(want.size()) + " lines, got " + std::to_string(got.size());
    return "the line ends differ";
}

void expect_same(const fs::path& golden, const std::string& actual, const std::string& what) {
    if (updating()) {
        write_file(golden, actual);
        return;
    }
    ASSERT_TRUE(fs::exists(golden)) << "missing fixture " << golden;
    const std::string expected = read_file(golden);
    EXPECT_TRUE(expected == actual) << what << " differs from " << golden << " at "
                                    << first_difference(expected, actual);
}

class Regression : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Regression, EveryPrintedNumberAndFileIsUnchanged) {
    const GoldenCase& c = GetParam();
    const fs::path case_dir = regression_dir / c.name;
    const fs::path data = std::string(c.data).empty() ? case_dir / "data.txt" : fs::path(ORVEN_SOURCE_DIR) / c.data;
    ASSERT_TRUE(fs::exists(data)) << data;

    for (const char* workers : {"", "ORVEN_THREADS=1", "ORVEN_THREADS=3", "ORVEN_THREADS=6", "ORVEN_KERNELS=baseline"}) {
        SCOPED_TRACE(std::string("workers: ") + (*workers != '\0' ? workers : "default"));
        std::vector<std::string> environment;
        if (*workers != '\0') environment.push_back(workers);
        ScratchDir dir;
        fs::copy_file(data, dir / "data.txt");
        const RunResult run =
            run_program({"data.txt", "out.txt"}, read_file(case_dir / "answers.txt"), dir.path, 0, environment);
        ASSERT_EQ(run.status, 0) << run.out << run.err;

        expect_same(case_dir / "stdout.txt", run.out, "standard output");
        expect_same(case_dir / "stderr.txt", run.err, "standard error");
        for (const char* name : written_files) {
            ASSERT_TRUE(fs::exists(dir / name)) << name << " was not written";
            expect_same(case_dir / name, read_file(dir / name), name);
        }

        // Nothing else is written, and the data file is left as it was.
        std::vector<std::string> present;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path))
            present.push_back(entry.path().filename().string());
        std::sort(present.begin(), present.end());
        EXPECT_EQ(present, (std::vector<std::string>{"data.txt", "out.model", "out.res", "out.s", "out.txt", "out.uve"}));
        EXPECT_TRUE(read_file(dir / "data.txt") == read_file(data));
        if (updating()) break;
    }
}

// Subjects that share their times share one decomposition; the grid study above checks that the
// shared results are those computed one subject at a time. Here: which subject each one takes
// its decomposition from.
struct SharedTimesCase {
    const char* what;
    std::vector<std::vector<double>> times;  // per subject, in time order
    std::vector<int> expected;               // the first subject with the same times, per subject
};

TEST(SharedTimes, EachSubjectFindsTheFirstWithItsTimes) {
    const SharedTimesCase cases[] = {
        {"all different", {{1, 2}, {1, 3}, {2}}, {1, 2, 3}},
        {"consecutive equal", {{1, 2}, {1, 2}, {1, 2}}, {1, 1, 1}},
        {"apart", {{1, 2}, {5}, {1, 2}, {5}, {1, 2, 3}}, {1, 2, 1, 2, 5}},
        {"same start, other length", {{1, 2, 3}, {1, 2}, {1, 2, 3, 4}, {1, 2}}, {1, 2, 3, 2}},
        {"zero and minus zero compare equal", {{0.0, 1}, {-0.0, 1}}, {1, 1}},
        {"a missing time matches nothing", {{std::nan(""), 1}, {std::nan(""), 1}}, {1, 2}},
    };
    for (const SharedTimesCase& c : cases) {
        const int S = static_cast<int>(c.times.size());
        SubjectIndex subjects;
        subjects.subject_count = S;
        subjects.obs_count = OneBasedIntVector(S);
        int N = 0;
        for (int i = 1; i <= S; ++i) {
            subjects.obs_count[i] = static_cast<int>(c.times[static_cast<std::size_t>(i - 1)].size());
            N += subjects.obs_count[i];
        }
        subjects.row_map = SubjectIntVectors(S, subjects.obs_count);
        std::vector<double> time(static_cast<std::size_t>(N) + 1, 0.0);
        int g = 0;
        for (int i = 1; i <= S; ++i)
            for (int j = 1; j <= subjects.obs_count[i]; ++j) {
                subjects.row_map[i][j] = ++g;
                time[static_cast<std::size_t>(g)] = c.times[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
            }
        std::vector<int> source;
        find_shared_times(time.data(), subjects, source);
        ASSERT_EQ(source.size(), static_cast<std::size_t>(S) + 1) << c.what;
        EXPECT_EQ(std::vector<int>(source.begin() + 1, source.end()), c.expected) << c.what;
    }
}

// The forward step whitens from one packed block of the W_i; each entry must be the plain
// per-subject product, bit for bit.
TEST(PackedWhitening, SameNumbersAsThePerSubjectProduct) {
    const int counts_of[] = {1, 3, 1, 2, 5, 4};
    const int S = 6;
    OneBasedIntVector counts(S);
    int N = 0;
    for (int i = 1; i <= S; ++i) N += counts[i] = counts_of[i - 1];
    SubjectMatrices whitening(S, counts);
    SubjectVectors c(S, counts);
    unsigned state = 12345u;
    auto next = [&state]() {
        state = state * 1103515245u + 12345u;
        return static_cast<double>(state >> 8) / 16777216.0 - 0.5;
    };
    for (int i = 1; i <= S; ++i)
        for (int j = 1; j <= counts[i]; ++j) {
            c[i][j] = next() * 1e3;
            for (int m = 1; m <= counts[i]; ++m) whitening[i][j][m] = next();
        }
    PackedInverse packed;
    pack_whitening(whitening, packed);
    std::vector<double> out(static_cast<std::size_t>(N) + 1, 0.0);
    whiten_packed(c.global_data(), packed, out.data());
    int g = 0;
    for (int i = 1; i <= S; ++i)
        for (int j = 1; j <= counts[i]; ++j) {
            double sum = 0.0;
            for (int m = 1; m <= counts[i]; ++m) sum += whitening[i][j][m] * c[i][m];
            ++g;
            EXPECT_EQ(out[static_cast<std::size_t>(g)], sum) << "subject " << i << " row " << j;
        }
}

INSTANTIATE_TEST_SUITE_P(GoldenRuns, Regression, ::testing::ValuesIn(golden_cases),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

}  // namespace
