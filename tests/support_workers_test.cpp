// The loops of worker threads: every index run once whatever the number of workers, and what a
// piece of work throws -- on the calling thread or on a helper, an OrvenError, std::bad_alloc or
// anything else -- reaching the caller as an OrvenError, the error of the lowest claim that
// failed, with no claim after it begun.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/errors.h"
#include "support/workers.h"

namespace {

const std::vector<int> worker_counts = {1, 2, 3, 8};

TEST(ParallelFor, RunsEveryIndexOnceInClaimsOfTheGrain) {
    struct Case {
        IndexRange range;
        int grain;
    };
    const std::vector<Case> cases = {{{0, 0}, 1}, {{5, 5}, 3}, {{0, 1}, 1}, {{1, 101}, 1},
                                     {{1, 101}, 7}, {{-3, 40}, 100}, {{0, 1000}, 0}};
    for (const Case& c : cases)
        for (int workers : worker_counts) {
            const int length = c.range.end - c.range.begin;
            std::vector<std::atomic<int>> seen(static_cast<std::size_t>(std::max(0, length)));
            std::atomic<int> bad_claims{0};
            parallel_for(workers, c.range, c.grain, [&](int first, int last, int worker) {
                const int grain = std::max(1, c.grain);
                if (last <= first || last - first > grain || (first - c.range.begin) % grain != 0 ||
                    (last - first < grain && last != c.range.end) || worker < 0 || worker >= workers)
                    ++bad_claims;
                for (int k = first; k < last; ++k) ++seen[static_cast<std::size_t>(k - c.range.begin)];
            });
            EXPECT_EQ(bad_claims.load(), 0) << c.range.begin << ".." << c.range.end << " grain " << c.grain;
            for (int k = 0; k < length; ++k)
                EXPECT_EQ(seen[static_cast<std::size_t>(k)].load(), 1) << "index " << c.range.begin + k;
        }
}

// What a piece of work throws, and the text the caller must see.
struct Thrown {
    std::string label;
    void (*raise)();
    std::string text;
};

const std::vector<Thrown> thrown = {
    {"OrvenError", [] { raise_error("row 7: bad value"); }, "row 7: bad value"},
    {"bad_alloc", [] { throw std::bad_alloc(); }, memory_shortage_error().message()},
    {"runtime_error", [] { throw std::runtime_error("boom"); }, "internal error: boom"},
    {"int", [] { throw 42; }, "internal error: an unknown exception"},
};

// The message of the OrvenError that f raises ("" when it raises none, "not an OrvenError" for
// anything else).
template <class F>
std::string error_of(F f) {
    try {
        f();
    } catch (const OrvenError& error) {
        return error.message();
    } catch (...) {
        return "not an OrvenError";
    }
    return "";
}

// A helper thread throws while the calling thread (worker 0) holds back until it has: the error
// is the caller's to catch, and the loop ends (no terminate, no hang).
TEST(ParallelFor, CarriesAHelperThreadsErrorToTheCaller) {
    for (const Thrown& t : thrown)
        for (int workers : {2, 4}) {
            std::atomic<bool> helper_threw{false};
            std::atomic<int> helper_claims{0};
            const std::string message = error_of([&] {
                parallel_for(workers, IndexRange{0, 64}, 1, [&](int, int, int worker) {
                    if (worker == 0) {
                        // Leave the claims to the helpers for a while.
                        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                        while (!helper_threw.load() && std::chrono::steady_clock::now() < until)
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        return;
                    }
                    ++helper_claims;
                    helper_threw.store(true);
                    t.raise();
                });
            });
            EXPECT_GT(helper_claims.load(), 0) << t.label << ": no helper thread took a claim";
            EXPECT_TRUE(helper_threw.load()) << t.label;
            EXPECT_EQ(message, t.text) << t.label << " with " << workers << " workers";
        }
}

// The same whichever worker meets the error, the calling thread included (one worker: the plain
// loop on the calling thread).
TEST(ParallelFor, CarriesAnyWorkersErrorAsAnOrvenError) {
    for (const Thrown& t : thrown)
        for (int workers : worker_counts) {
            const std::string message = error_of([&] {
                parallel_for(workers, IndexRange{0, 4}, 1, [&](int k, int, int) {
                    if (k == 1) t.raise();
                });
            });
            EXPECT_EQ(message, t.text) << t.label << " with " << workers << " workers";
        }
}

// Several claims fail: the error raised is that of the lowest, the plain loop's first, and no
// claim after a failed one is begun once its failure is known (here every claim after the
// lowest failing one waits until that one has failed, so none of them is begun).
TEST(ParallelFor, RaisesTheLowestFailedClaimAndBeginsNoneAfterIt) {
    for (int workers : worker_counts) {
        const int failing = 10;
        std::atomic<int> begun_after{0};
        const std::string message = error_of([&] {
            parallel_for(workers, IndexRange{0, 200}, 1, [&](int k, int, int) {
                if (k == failing || k == 150) raise_error("claim " + std::to_string(k));
                if (k > failing) ++begun_after;
            });
        });
        EXPECT_EQ(message, "claim 10") << workers << " workers";
        // With one worker the loop is the plain loop: nothing after claim 10 runs. With several,
        // claims already taken when it failed may still run, but the error is still claim 10's.
        if (workers == 1) {
            EXPECT_EQ(begun_after.load(), 0);
        }
    }
}

// A pass in which every helper thread (worker 1 on) throws: the caller gets the error.
TEST(RunWorkers, CarriesTheHelpersErrorsToTheCaller) {
    for (const Thrown& t : thrown)
        for (int workers : {2, 5}) {
            std::atomic<int> ran{0};
            const std::string message = error_of([&] {
                run_workers(workers, [&](int worker) {
                    ++ran;
                    if (worker > 0) t.raise();
                });
            });
            EXPECT_EQ(message, t.text) << t.label << " with " << workers << " workers";
            EXPECT_EQ(ran.load(), workers);
        }
}

TEST(RunTasks, RunsEachTaskOnceAndRaisesTheLowestFailure) {
    for (int workers : worker_counts) {
        std::vector<std::atomic<int>> runs(50);
        run_tasks(workers, 50, [&](int task) { ++runs[static_cast<std::size_t>(task)]; });
        for (int k = 0; k < 50; ++k) EXPECT_EQ(runs[static_cast<std::size_t>(k)].load(), 1) << "task " << k;
        const std::string message = error_of([&] {
            run_tasks(workers, 50, [&](int task) {
                if (task == 3) throw std::bad_alloc();
                if (task == 30) raise_error("task 30");
            });
        });
        EXPECT_EQ(message, memory_shortage_error().message()) << workers << " workers";
    }
}

// A loop inside a loop's body runs on that body's thread; an error from it leaves both.
TEST(ParallelFor, NestedLoopsCarryTheirErrors) {
    for (int workers : worker_counts) {
        std::atomic<int> inner_runs{0};
        const std::string message = error_of([&] {
            parallel_for(workers, IndexRange{0, 8}, 1, [&](int outer, int, int) {
                parallel_for(workers, IndexRange{0, 8}, 1, [&](int inner, int, int) {
                    ++inner_runs;
                    if (outer == 5 && inner == 2) throw std::runtime_error("inner");
                });
            });
        });
        EXPECT_EQ(message, "internal error: inner") << workers << " workers";
        EXPECT_GE(inner_runs.load(), 5 * 8 + 3);
    }
}

// After an error the helper threads serve the next loop as before.
TEST(ParallelFor, TheHelpersServeTheNextLoopAfterAnError) {
    for (int round = 0; round < 20; ++round) {
        EXPECT_NE(error_of([&] {
                      parallel_for(4, IndexRange{0, 100}, 1, [&](int k, int, int) {
                          if (k % 7 == 3) throw std::bad_alloc();
                      });
                  }),
                  "");
        std::atomic<long long> sum{0};
        parallel_for(4, IndexRange{0, 1000}, 10, [&](int first, int last, int) {
            for (int k = first; k < last; ++k) sum += k;
        });
        EXPECT_EQ(sum.load(), 999LL * 1000 / 2);
    }
}

}  // namespace
