#include "data/subject_blocks.h"

#include <algorithm>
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

    // The text each block left; the block that raised the error (the first of those that
    // failed; none after it is begun) is known by its own record of the error.
    std::vector<TextSink> texts(static_cast<std::size_t>(blocks));
    std::vector<char> failed(static_cast<std::size_t>(blocks), 0);
    std::exception_ptr error;
    try {
        parallel_for(workers, IndexRange{0, blocks}, 1, [&](int b, int, int worker) {
            const int first = 1 + b * per_block;
            const int last = std::min(subject_count, first + per_block - 1);
            try {
                block(first, last, worker, texts[static_cast<std::size_t>(b)]);
            } catch (...) {
                failed[static_cast<std::size_t>(b)] = 1;
                throw;
            }
        });
    } catch (...) {
        error = std::current_exception();
    }

    for (int b = 0; b < blocks; ++b) {
        texts[static_cast<std::size_t>(b)].replay(progress);
        if (failed[static_cast<std::size_t>(b)] != 0) break;
    }
    if (error) std::rethrow_exception(error);
}
