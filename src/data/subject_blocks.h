// Passes over the subjects shared among worker threads that end as the plain loop over the
// subjects ends: the subjects are claimed in blocks of consecutive subjects, each block's
// progress text is kept, and once every block is done the texts are written in subject order up
// to the first block that raised an error, which is then raised again.
#pragma once

#include <functional>

#include "support/progress.h"

// Runs block(first, last, worker, sink) over blocks first..last that cover the subjects
// 1..subject_count in order, at most subjects_per_block each, shared among workers threads.
// block writes its text to sink and stops at its first error (it throws it); a block must only
// read what the blocks before it do not write. With workers <= 1 there is one block,
// 1..subject_count, run on the calling thread with sink = progress.
void for_each_subject_block(int subject_count, int subjects_per_block, int workers, ProgressSink& progress,
                            const std::function<void(int first, int last, int worker, ProgressSink& sink)>& block);
