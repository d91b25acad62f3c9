// Worker threads: one pass of work shared among a number of workers, the calling thread being
// worker 0. The work is shared by claims, so any number of workers completes it; what each
// computes does not depend on which worker it is.
#pragma once

#include <functional>

// Runs body(worker) for worker = 0..count - 1, workers 1.. on helper threads and worker 0 on
// the calling thread, and returns when all have returned. The helper threads are started when
// first needed and kept, asleep, for the next call. When a thread cannot be started the workers
// already running do the rest (body must claim its units of work from a shared counter); a call
// made from inside a body, or while another thread's call runs, waits for nothing it started
// itself: the former runs worker 0 alone, the latter its turn. body must not throw on a helper
// thread.
void run_workers(int count, const std::function<void(int worker)>& body);

// Runs task(0), ..., task(count - 1), each once, on up to `workers` workers that claim them in
// that order (so the longest are best listed first). A task that throws stops no other; once all
// have run, the error of the lowest-numbered task that failed is raised on the calling thread.
void run_tasks(int workers, int count, const std::function<void(int task)>& task);
