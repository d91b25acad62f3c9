// Passes over the subjects in blocks shared among worker threads: every subject is visited once,
// in blocks of consecutive subjects, and the text and the error that reach the caller are those
// of the plain loop over the subjects, whatever the worker count and the block size.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data/subject_blocks.h"
#include "support/error_lines.h"
#include "support/errors.h"
#include "support/progress.h"
#include "support/worker_counts.h"

namespace {

struct Outcome {
    std::string text;
    std::optional<OrvenError> error;
    std::vector<int> visits;  // how often each subject was visited (entry 0 unused)
};

// The pass over subject_count subjects that writes "<i> " for every subject, a warning line for
// the subjects in warned, and raises an error naming the subject at the subjects in failing.
Outcome run_pass(int subject_count, int per_block, int workers, const std::set<int>& warned, const std::set<int>& failing) {
    Outcome outcome;
    std::vector<std::atomic<int>> visits(static_cast<std::size_t>(subject_count) + 1);
    TextSink progress;
    outcome.error = test_support::error_from([&] {
        for_each_subject_block(subject_count, per_block, workers, progress, [&](int first, int last, int, ProgressSink& sink) {
            ASSERT_LE(first, last);
            for (int i = first; i <= last; ++i) {
                visits[static_cast<std::size_t>(i)].fetch_add(1);
                sink.write(std::to_string(i) + " ");
                if (warned.count(i)) sink.write("\nwarning at " + std::to_string(i) + "\n");
                if (failing.count(i)) raise_error("subject " + std::to_string(i) + " fails");
            }
        });
    });
    outcome.text = progress.text();
    for (const std::atomic<int>& count : visits) outcome.visits.push_back(count.load());
    return outcome;
}

// The plain loop's outcome.
Outcome plain_loop(int subject_count, const std::set<int>& warned, const std::set<int>& failing) {
    Outcome outcome;
    outcome.visits.assign(static_cast<std::size_t>(subject_count) + 1, 0);
    for (int i = 1; i <= subject_count; ++i) {
        outcome.visits[static_cast<std::size_t>(i)] = 1;
        outcome.text += std::to_string(i) + " ";
        if (warned.count(i)) outcome.text += "\nwarning at " + std::to_string(i) + "\n";
        if (failing.count(i)) {
            outcome.error = OrvenError(Stream::out, "subject " + std::to_string(i) + " fails");
            break;
        }
    }
    return outcome;
}

TEST(SubjectBlocks, TextAndErrorAreThoseOfThePlainLoop) {
    struct Case {
        const char* what;
        int subjects;
        int per_block;
        std::set<int> warned;
        std::set<int> failing;
    };
    const std::vector<Case> cases = {
        {"no subject", 0, 4, {}, {}},
        {"one subject", 1, 4, {1}, {}},
        {"blocks of one", 37, 1, {3, 20}, {}},
        {"last block short", 1001, 64, {1, 64, 65, 1001}, {}},
        {"error in the first subject", 500, 16, {}, {1}},
        {"error in the middle, later errors too", 2000, 32, {10, 700, 1500}, {777, 778, 1900}},
        {"error at a block's first subject", 2000, 32, {33}, {33 + 32 * 20}},
        {"error in the last subject", 999, 50, {998}, {999}},
        {"block size larger than the subjects", 10, 100, {5}, {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome expected = plain_loop(c.subjects, c.warned, c.failing);
        for (const int workers : test_support::worker_counts) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const Outcome got = run_pass(c.subjects, c.per_block, workers, c.warned, c.failing);
            EXPECT_EQ(got.text, expected.text);
            ASSERT_EQ(got.error.has_value(), expected.error.has_value());
            if (expected.error) {
                EXPECT_EQ(got.error->message(), expected.error->message());
            }
            if (!expected.error) {
                EXPECT_EQ(got.visits, expected.visits);  // every subject once
            } else {
                for (std::size_t i = 1; i < got.visits.size(); ++i) EXPECT_LE(got.visits[i], 1) << i;
            }
        }
    }
}

// On one worker the whole range is one block run on the calling thread, writing to the
// caller's sink directly.
TEST(SubjectBlocks, OneWorkerRunsOneBlockIntoTheCallersSink) {
    TextSink progress;
    std::vector<std::pair<int, int>> blocks;
    for_each_subject_block(300, 8, 1, progress, [&](int first, int last, int worker, ProgressSink& sink) {
        blocks.emplace_back(first, last);
        EXPECT_EQ(worker, 0);
        EXPECT_EQ(&sink, &progress);
    });
    EXPECT_EQ(blocks, (std::vector<std::pair<int, int>>{{1, 300}}));
}

}  // namespace
