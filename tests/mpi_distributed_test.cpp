// The distributed program with its parts as threads of the test (no MPI): the model and every
// file of 1 to 4 parts, with 1 or 3 threads per part, against the console program's binned run
// on the same data; shard files; the refusals before any data are read; a part that cannot read
// its data; and the result files left as they were by a run that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "mpi/distributed.h"
#include "mpi/part_data.h"
#include "support/console.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/thread_parts.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_program;
using test_support::RunResult;
using test_support::ScratchDir;
using test_support::write_file;

// Longitudinal data with a planted hinge: y = 1 + 2 (x1 - 0.4)+ + 0.3 x2 + 0.5 t + a subject
// shift + noise, subjects of 1 to 6 visits (two of them at one time), in subject order.
std::vector<std::string> subject_rows(int subjects) {
    std::vector<std::string> rows;
    unsigned long long state = 12345;
    const auto uniform = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (int i = 1; i <= subjects; ++i) {
        const int visits = 1 + (i * 7) % 6;
        const double x2 = uniform(), shift = 0.4 * (uniform() - 0.5);
        std::string text;
        for (int j = 1; j <= visits; ++j) {
            const double x1 = uniform();
            const double t = j == 2 ? 1.0 : 0.5 * j;  // visits 1 and 2 at one time
            const double y = 1 + 2 * std::max(x1 - 0.4, 0.0) + 0.3 * x2 + 0.5 * t + shift + 0.1 * (uniform() - 0.5);
            char line[160];
            std::snprintf(line, sizeof line, "%d %.4f %.4f %.2f %.4f\n", 100 + i, x1, x2, t, y);
            text += line;
        }
        rows.push_back(text);
    }
    return rows;
}

std::string joined(const std::vector<std::string>& rows, std::size_t first, std::size_t last) {
    std::string text;
    for (std::size_t k = first; k < last; ++k) text += rows[k];
    return text;
}

const std::vector<std::string> fit_options = {"--max-terms", "9", "--max-interactions", "2", "--columns", "5",
                                              "--covariance", "101", "--force", "none", "--knot-bins", "12"};

struct PartsRun {
    std::string out, err;
    std::vector<int> statuses;
};

// orven-mpi with args, its parts as k threads, in dir.
PartsRun run_distributed(int k, const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> text = {"orven-mpi"};
    text.insert(text.end(), args.begin(), args.end());
    std::ostringstream out, err;
    PartsRun run;
    run.statuses.assign(static_cast<std::size_t>(k), -1);
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    set_console_streams(&out, &err, nullptr);
    run_parts(k, [&](Collective& parts) {
        std::vector<std::string> own = text;  // argv of its own on each part
        std::vector<char*> argv;
        for (std::string& a : own) argv.push_back(a.data());
        argv.push_back(nullptr);
        run.statuses[static_cast<std::size_t>(parts.part_index())] =
            orven_mpi_main(static_cast<int>(own.size()), argv.data(), parts, k);
    });
    set_console_streams(&std::cout, &std::cerr, nullptr);
    fs::current_path(previous);
    run.out = out.str();
    run.err = err.str();
    return run;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const char* const result_files[] = {"out.txt", "out.res", "out.uve", "out.s", "out.model"};

// Every file of dir (name and bytes).
std::vector<std::pair<std::string, std::string>> files_of(const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back({entry.path().filename().string(), read_file(entry.path())});
    std::sort(files.begin(), files.end());
    return files;
}

class DistributedProgram : public ::testing::Test {
protected:
    void SetUp() override {
        rows_ = subject_rows(70);
        write_file(data_dir_ / "data.txt", joined(rows_, 0, rows_.size()));
        reference_ = run_program(with(fit_options, {(data_dir_ / "data.txt").string(), "out.txt"}), "", reference_dir_.path);
        ASSERT_EQ(reference_.status, 0) << reference_.err;
    }
    std::vector<std::string> rows_;
    ScratchDir data_dir_{"orven-mpi-data"};
    ScratchDir reference_dir_{"orven-mpi-reference"};
    RunResult reference_;
};

// The same console and the same files, byte for byte, for any number of parts and threads.
TEST_F(DistributedProgram, EveryPartCountAndThreadCountWritesTheBinnedRunsFiles) {
    for (const int k : {1, 2, 3, 4})
        for (const char* threads : {"1", "3"}) {
            ScratchDir dir("orven-mpi-run");
            const PartsRun run =
                run_distributed(k, with(fit_options, {"--threads", threads, (data_dir_ / "data.txt").string(), "out.txt"}), dir.path);
            for (const int status : run.statuses) EXPECT_EQ(status, 0) << k << " parts: " << run.err;
            EXPECT_EQ(run.out, reference_.out) << k << " parts, " << threads << " threads";
            EXPECT_EQ(run.err, reference_.err);
            EXPECT_EQ(files_of(dir.path), files_of(reference_dir_.path)) << k << " parts, " << threads << " threads";
        }
}

// Shards cut at subject boundaries give the files of the one data file; the model file names
// the shards it was fitted to.
TEST_F(DistributedProgram, ShardsGiveTheFilesOfTheWholeFile) {
    const std::size_t S = rows_.size();
    std::string list;
    for (int f = 0; f < 3; ++f) {
        const std::string name = (data_dir_ / ("shard" + std::to_string(f) + ".txt")).string();
        write_file(name, joined(rows_, S * static_cast<std::size_t>(f) / 3, S * static_cast<std::size_t>(f + 1) / 3));
        list += (f ? "," : "") + name;
    }
    for (const int k : {1, 2, 4}) {
        ScratchDir dir("orven-mpi-shards");
        const PartsRun run = run_distributed(k, with(fit_options, {"--shards", list, "out.txt"}), dir.path);
        for (const int status : run.statuses) EXPECT_EQ(status, 0) << run.err;
        EXPECT_EQ(run.out, reference_.out) << k << " parts";
        for (const char* name : {"out.txt", "out.res", "out.uve", "out.s"})
            EXPECT_EQ(read_file(dir / name), read_file(reference_dir_ / name)) << name << ", " << k << " parts";
        EXPECT_NE(read_file(dir / "out.model").find("shard0.txt,"), std::string::npos);
    }
}

// Refusals: one line on standard error from part 0, status 255 on every part, nothing read
// (the data file does not exist) and nothing written.
TEST_F(DistributedProgram, AMissingOrBadAnswerIsRefusedBeforeAnyDataAreRead) {
    const std::vector<std::string> required = fit_options;
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--max-interactions", "2", "--columns", "5", "--covariance", "101", "--force", "none", "--knot-bins", "12"},
         "orven-mpi needs --max-terms N: every answer comes from the options"},
        {{"--max-terms", "9", "--max-interactions", "2", "--columns", "5", "--covariance", "101", "--knot-bins", "12"},
         "orven-mpi needs --force LIST: every answer comes from the options"},
        {{"--max-terms", "9", "--max-interactions", "2", "--columns", "5", "--covariance", "101", "--force", "none"},
         "orven-mpi needs --knot-bins B (from 2 to 65536): every answer comes from the options"},
        {with(required, {"--knot-bins", "0"}), "--knot-bins is given twice"},
        {{"--max-terms", "9", "--max-interactions", "2", "--columns", "5", "--covariance", "101", "--force", "none",
          "--knot-bins", "0"},
         "orven-mpi needs --knot-bins B (from 2 to 65536): every answer comes from the options"},
        {with(required, {"--cv-folds", "5"}), "--cv-folds is not available in orven-mpi: resampling is orven's"},
        {with(required, {"--max-term", "5"}), "unknown option --max-term (orven-mpi --help lists the options)"},
        {with(required, {"--shards", "a.txt,,b.txt"}),
         "--shards must be data file names separated by commas (such as part1.txt,part2.txt), not a.txt,,b.txt"},
    };
    for (const auto& c : cases)
        for (const int k : {1, 3}) {
            ScratchDir dir("orven-mpi-refused");
            const PartsRun run = run_distributed(k, with(c.args, {"missing.txt", "out.txt"}), dir.path);
            for (const int status : run.statuses) EXPECT_EQ(status, 255);
            EXPECT_EQ(run.err, c.line + "\n");
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(fs::is_empty(dir.path));
        }
    ScratchDir dir("orven-mpi-refused");
    const PartsRun names = run_distributed(2, with(required, {"data.txt"}), dir.path);
    EXPECT_EQ(names.err, "orven-mpi needs the data file and the output file names\n");
}

// A part that cannot read its part of the data (a row cut short in the last subject, which part
// 3 of 3 holds) stops every part with one line from part 0; an output file that was there
// keeps its bytes and no other file is made, temporary ones included.
TEST_F(DistributedProgram, APartThatCannotReadItsDataStopsEveryPartAndChangesNothing) {
    std::string text = joined(rows_, 0, rows_.size());
    text.resize(text.size() - 8);  // the last row loses its response
    write_file(data_dir_ / "cut.txt", text + "\n");
    RunResult whole = run_program(with(fit_options, {(data_dir_ / "cut.txt").string(), "out.txt"}), "", data_dir_.path);
    ASSERT_EQ(whole.status, 255);
    for (const int k : {1, 3}) {
        ScratchDir dir("orven-mpi-cut");
        write_file(dir / "out.txt", "kept\n");
        const PartsRun run = run_distributed(k, with(fit_options, {(data_dir_ / "cut.txt").string(), "out.txt"}), dir.path);
        for (const int status : run.statuses) EXPECT_EQ(status, 255);
        EXPECT_EQ(run.out, whole.out) << k << " parts";
        EXPECT_EQ(run.err, whole.err) << k << " parts";
        // The banner's 20 lines, then the one error line.
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n') + std::count(run.err.begin(), run.err.end(), '\n'), 21);
        EXPECT_EQ(files_of(dir.path), (std::vector<std::pair<std::string, std::string>>{{"out.txt", "kept\n"}}));
    }
}

// A subject whose rows reach from one shard file into the next is refused with its identifier.
TEST_F(DistributedProgram, AShardThatSplitsASubjectIsRefusedWithItsIdentifier) {
    const std::string all = joined(rows_, 0, rows_.size());
    // Subject 105 has 6 visits (1 + 35 % 6): cut after its first row.
    const std::size_t start = all.find("\n105 ") + 1;
    const std::size_t cut = all.find('\n', start) + 1;
    write_file(data_dir_ / "a.txt", all.substr(0, cut));
    write_file(data_dir_ / "b.txt", all.substr(cut));
    for (const int k : {1, 2, 3}) {
        ScratchDir dir("orven-mpi-split");
        const PartsRun run = run_distributed(
            k, with(fit_options, {"--shards", (data_dir_ / "a.txt").string() + "," + (data_dir_ / "b.txt").string(), "out.txt"}),
            dir.path);
        for (const int status : run.statuses) EXPECT_EQ(status, 255);
        const std::string line = "subject 105 is split between data files " + (data_dir_ / "a.txt").string() + " and " +
                                 (data_dir_ / "b.txt").string() + ": the rows of one subject must all be in one file\n";
        ASSERT_GE(run.out.size(), line.size());
        EXPECT_EQ(run.out.substr(run.out.size() - line.size()), line);
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 21);  // the banner and the line
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(fs::is_empty(dir.path));
    }
}

// What the parts know together: counts, the subjects before each part, the time range, and
// subjects_of keeping rows of equal times in their order.
TEST(PartData, PartsTogetherKnowTheWholeDataSet) {
    ScratchDir dir("orven-mpi-parts");
    const std::vector<std::string> rows = subject_rows(23);
    write_file(dir / "d.txt", joined(rows, 0, rows.size()));
    for (const int k : {1, 2, 3, 4}) {
        std::vector<PartData> seen(static_cast<std::size_t>(k));
        run_parts(k, [&](Collective& parts) {
            seen[static_cast<std::size_t>(parts.part_index())] = read_part_of_file((dir / "d.txt").string(), 5, parts, 1);
        });
        const DataSet& whole = *seen[0].whole;
        int subjects = 0;
        for (const PartData& part : seen) {
            EXPECT_EQ(part.subject_count, 23);
            EXPECT_EQ(part.total_obs, whole.total_obs);
            EXPECT_EQ(part.subjects_before, subjects);
            EXPECT_EQ(part.max_obs, whole.max_obs);
            EXPECT_EQ(part.time_min, 0.5);
            EXPECT_EQ(part.time_max, 3.0);
            for (int i = 1; i <= part.data.subjects.subject_count; ++i) {
                const int w = subjects + i;
                ASSERT_EQ(part.data.subject_ids[static_cast<std::size_t>(i)], whole.subject_ids[static_cast<std::size_t>(w)]);
                for (int j = 1; j <= part.data.subjects.obs_count[i]; ++j)
                    for (int v = 1; v <= 4; ++v)
                        EXPECT_EQ(part.data.columns[v][part.data.subjects.row_map[i][j]], whole.columns[v][whole.subjects.row_map[w][j]]);
            }
            subjects += part.data.subjects.subject_count;
        }
        EXPECT_EQ(subjects, 23);
    }
}

}  // namespace
