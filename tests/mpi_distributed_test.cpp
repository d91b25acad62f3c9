// The distributed program with its parts as threads of the test (no MPI): the model and every
// file of 1 to 4 parts, with 1 or 3 threads per part, against the console program's binned run
// on the same data (one part byte for byte, more within rounding); shard files; the refusals before any data are read; a part that cannot read
// its data; and the result files left as they were by a run that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <cstdio>
#include <iostream>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "data/reader.h"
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

// Whitespace- and punctuation-separated words of a file's text.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (std::string_view(" \t\n,:{}[]\"").find(c) != std::string_view::npos) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// Word for word the same text, numbers within a relative 2e-5 (one unit in the sixth digit of
// the printed numbers, which a sum added in another order may flip) or 1e-9 absolute (the
// estimates of a variance at its bound, 0 within rounding).
::testing::AssertionResult same_within_rounding(const std::string& a, const std::string& b) {
    const std::vector<std::string> x = words_of(a), y = words_of(b);
    if (x.size() != y.size()) return ::testing::AssertionFailure() << x.size() << " words against " << y.size();
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (x[k] == y[k]) continue;
        char* end_x = nullptr;
        char* end_y = nullptr;
        const double u = std::strtod(x[k].c_str(), &end_x), v = std::strtod(y[k].c_str(), &end_y);
        const bool numbers = *end_x == '\0' && *end_y == '\0';
        if (!numbers || std::fabs(u - v) > std::max(2e-5 * std::max(std::fabs(u), std::fabs(v)), 1e-9))
            return ::testing::AssertionFailure() << "word " << k << ": " << x[k] << " against " << y[k];
    }
    return ::testing::AssertionSuccess();
}

// The lines of the basis listings (the grown terms and their knots) of an output file.
std::string basis_listings(const std::string& text) {
    std::string lines;
    for (const std::string& line : test_support::split_lines(text))
        if (!line.empty() && line.find(": ") != std::string::npos && std::isdigit(static_cast<unsigned char>(line[0])))
            lines += line + "\n";
    return lines;
}

// The distributed run in dir against the console program's in reference: one part the same
// bytes; more parts the same terms and knots (the basis listings byte for byte) and every
// number of every file and of the console within rounding, sums over the rows being added
// part by part.
void expect_same_model(int k, const fs::path& dir, const std::string& console, const fs::path& reference,
                       const std::string& reference_console) {
    const auto files = files_of(dir), expected = files_of(reference);
    if (k == 1) {
        EXPECT_EQ(console, reference_console);
        EXPECT_EQ(files, expected);
        return;
    }
    EXPECT_TRUE(same_within_rounding(console, reference_console)) << k << " parts: the console";
    ASSERT_EQ(files.size(), expected.size());
    for (std::size_t f = 0; f < files.size(); ++f) {
        EXPECT_EQ(files[f].first, expected[f].first);
        EXPECT_TRUE(same_within_rounding(files[f].second, expected[f].second)) << k << " parts: " << files[f].first;
    }
    EXPECT_EQ(basis_listings(read_file(dir / "out.txt")), basis_listings(read_file(reference / "out.txt")));
    EXPECT_NE(basis_listings(read_file(dir / "out.txt")), "");
}

// The model of the console program's binned run for any number of parts; the same bits with 1
// and 3 threads per part.
TEST_F(DistributedProgram, EveryPartCountAndThreadCountGivesTheBinnedRunsModel) {
    for (const int k : {1, 2, 3, 4}) {
        ScratchDir one("orven-mpi-run"), three("orven-mpi-run");
        const PartsRun run = run_distributed(k, with(fit_options, {"--threads", "1", (data_dir_ / "data.txt").string(), "out.txt"}), one.path);
        for (const int status : run.statuses) EXPECT_EQ(status, 0) << k << " parts: " << run.err;
        EXPECT_EQ(run.err, reference_.err);
        expect_same_model(k, one.path, run.out, reference_dir_.path, reference_.out);
        const PartsRun threaded =
            run_distributed(k, with(fit_options, {"--threads", "3", (data_dir_ / "data.txt").string(), "out.txt"}), three.path);
        EXPECT_EQ(threaded.out, run.out) << k << " parts";
        EXPECT_EQ(files_of(three.path), files_of(one.path)) << k << " parts, 3 threads";
        // The distributed model file predicts as the console run's does.
        const RunResult predicted = run_program({"predict", "out.model", (data_dir_ / "data.txt").string()}, "", one.path);
        const RunResult expected = run_program({"predict", "out.model", (data_dir_ / "data.txt").string()}, "", reference_dir_.path);
        EXPECT_EQ(predicted.status, 0) << predicted.err;
        EXPECT_NE(predicted.out, "");
        EXPECT_TRUE(same_within_rounding(predicted.out, expected.out)) << k << " parts: the predictions";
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
        EXPECT_TRUE(same_within_rounding(run.out, reference_.out)) << k << " parts";
        for (const char* name : {"out.txt", "out.res", "out.uve", "out.s"})
            EXPECT_TRUE(same_within_rounding(read_file(dir / name), read_file(reference_dir_ / name))) << name << ", " << k << " parts";
        EXPECT_EQ(basis_listings(read_file(dir / "out.txt")), basis_listings(read_file(reference_dir_ / "out.txt")));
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

// An identifier that comes back after others (subject 101's rows again at the end of the file,
// on the last part) gives the console program's warning once, from part 0, whatever the parts.
TEST_F(DistributedProgram, AnIdentifierThatComesBackIsWarnedAboutAsTheConsoleProgramDoes) {
    write_file(data_dir_ / "back.txt", joined(rows_, 0, rows_.size()) + rows_[0]);
    ScratchDir whole_dir("orven-mpi-back");
    const RunResult whole = run_program(with(fit_options, {(data_dir_ / "back.txt").string(), "out.txt"}), "", whole_dir.path);
    ASSERT_EQ(whole.status, 0);
    ASSERT_NE(whole.err.find("101"), std::string::npos) << whole.err;
    for (const int k : {1, 2, 3, 4}) {
        ScratchDir dir("orven-mpi-back");
        const PartsRun run = run_distributed(k, with(fit_options, {(data_dir_ / "back.txt").string(), "out.txt"}), dir.path);
        for (const int status : run.statuses) EXPECT_EQ(status, 0);
        EXPECT_EQ(run.err, whole.err) << k << " parts";
        EXPECT_TRUE(same_within_rounding(read_file(dir / "out.model"), read_file(whole_dir / "out.model"))) << k << " parts";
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

// What the parts know together: counts, the subjects before each part, the time range; the
// parts' subjects, one after the other, those of the whole file row for row.
TEST(PartData, PartsTogetherKnowTheWholeDataSet) {
    ScratchDir dir("orven-mpi-parts");
    const std::vector<std::string> rows = subject_rows(23);
    write_file(dir / "d.txt", joined(rows, 0, rows.size()));
    for (const int k : {1, 2, 3, 4}) {
        std::vector<PartData> seen(static_cast<std::size_t>(k));
        run_parts(k, [&](Collective& parts) {
            seen[static_cast<std::size_t>(parts.part_index())] = read_part_of_file((dir / "d.txt").string(), 5, parts, 1);
        });
        const DataSet whole = read_data_file((dir / "d.txt").string(), 5);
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
