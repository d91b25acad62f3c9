// Worker threads: loops whose pieces of work are shared among a number of workers, the calling
// thread being worker 0. The work is shared by claims, so any number of workers completes it;
// what each computes does not depend on which worker it is. No exception leaves a helper
// thread: whatever a piece of work throws reaches the calling thread as an OrvenError.
#pragma once

#include <functional>

// The indices begin, begin + 1, ..., end - 1.
struct IndexRange {
    int begin = 0;
    int end = 0;
};

// Runs body(first, last, worker) over range in claims of `grain` consecutive indices
// (first..last - 1, the last claim possibly shorter), on up to `workers` workers: workers 1.. on
// helper threads, worker 0 on the calling thread; claims are taken in ascending order, each by
// one worker. When a claim throws, no claim after it is begun, the claims before it run to their
// end, and once every worker has returned the error of the lowest claim that failed is raised
// on the calling thread -- the error the plain loop would meet first -- as an OrvenError
// (std::bad_alloc as the shortage of memory, anything else with its text). The helper threads
// are started when first needed and kept, asleep, for the next loop; where no more can be
// started the workers running do the rest. A loop begun inside a body, or while another thread's
// loop runs, waits for nothing it started itself: the former runs on its thread alone, the
// latter waits its turn.
void parallel_for(int workers, IndexRange range, int grain,
                  const std::function<void(int first, int last, int worker)>& body);

// Runs body(worker) once for each worker = 0..count - 1 (fewer where no more threads can be
// started), worker 0 on the calling thread, and returns when all have returned; what any of
// them throws is raised then as parallel_for raises it (worker 0's error first). For a pass
// whose workers are not claims of a loop (checking the pool itself); loops use parallel_for.
void run_workers(int count, const std::function<void(int worker)>& body);

// Runs task(0), ..., task(count - 1), each once, on up to `workers` workers that claim them in
// that order (so the longest are best listed first): parallel_for with claims of one task.
void run_tasks(int workers, int count, const std::function<void(int task)>& task);

