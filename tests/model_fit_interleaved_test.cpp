// Fits share nothing: two different data sets fitted in one process, interleaved (A, B, A),
// give bit for bit what each gives as the only fit of a fresh process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "model/fit.h"
#include "model_test_support.h"
#include "support/progress.h"
#include "support/scratch.h"

namespace {

using test_support::ScratchDir;

std::string fitted_dump(const model_test::FitCase& c) {
    const DataSet data = model_test::read_case(c);
    TextSink progress;
    const FitResult result = fit(data, c.options, progress);
    return model_test::dump_fit(result, progress.text());
}

// The dump of c fitted as the only fit of a child process forked before this process fits
// anything.
std::string dump_in_fresh_process(const model_test::FitCase& c, const ScratchDir& dir, const std::string& name) {
    const auto path = dir / name;
    const pid_t pid = fork();
    if (pid == 0) {
        test_support::write_file(path, fitted_dump(c));
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return test_support::read_file(path);
}

TEST(InterleavedFits, EachIsTheFitOfAFreshProcess) {
    model_test::FitCase a = model_test::example_case();
    model_test::FitCase b = model_test::longitudinal_case();
    b.options.worker_threads = 3;  // 2500 rows: the likelihood is shared among the threads
    ScratchDir dir;
    const std::string fresh_a = dump_in_fresh_process(a, dir, "a");
    const std::string fresh_b = dump_in_fresh_process(b, dir, "b");
    ASSERT_NE(fresh_a.find("progress\n*********** Iteration 1 ***********\n"), std::string::npos) << fresh_a.substr(0, 200);
    ASSERT_NE(fresh_b.find("*********** Iteration 2 ***********\n"), std::string::npos) << fresh_b.substr(0, 200);
    ASSERT_NE(fresh_a, fresh_b);

    EXPECT_EQ(fitted_dump(a), fresh_a) << "A, first";
    EXPECT_EQ(fitted_dump(b), fresh_b) << "B, after A";
    EXPECT_EQ(fitted_dump(a), fresh_a) << "A, after B";
}

}  // namespace
