#include "data/subject_blocks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "support/workers.h"

void for_each_subject_block(int subject_count, int subjects_per_block, int workers, ProgressSink& progress,
                            const std::function<void(int first, int last, int worker, ProgressSink& sink)>& block) {
    if (subject_count < 1) return;
    const int per_block = std::max(1, subjects_per_block);
    const int blocks = (subject_count + per_block - 1) / per_block;
    workers = std::min(workers, blocks);
    if (workers <= 1) {
        block(1, subject_count, 0, progress);
        return;
    }

    // What each block left: its text and, when it stopped at an error, the error.
    struct Outcome {
        TextSink text;
        std::exception_ptr error;
    };
    std::vector<Outcome> outcomes(static_cast<std::size_t>(blocks));
    std::atomic<int> next{0};
    std::atomic<int> first_failed{blocks};  // no block after a failed one is needed
    run_workers(workers, [&](int worker) {
        for (int b = next.fetch_add(1, std::memory_order_relaxed); b < blocks; b = next.fetch_add(1, std::memory_order_relaxed)) {
            if (b > first_failed.load(std::memory_order_relaxed)) continue;
            Outcome& outcome = outcomes[static_cast<std::size_t>(b)];
            const int first = 1 + b * per_block;
            const int last = std::min(subject_count, first + per_block - 1);
            try {
                block(first, last, worker, outcome.text);
            } catch (...) {
                outcome.error = std::current_exception();
                int failed = first_failed.load(std::memory_order_relaxed);
                while (b < failed && !first_failed.compare_exchange_weak(failed, b, std::memory_order_relaxed)) {
                }
            }
        }
    });

    for (Outcome& outcome : outcomes) {
        outcome.text.replay(progress);
        if (outcome.error) std::rethrow_exception(outcome.error);
    }
}
