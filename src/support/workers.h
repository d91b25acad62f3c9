// Worker threads: one pass of work shared among a number of workers, the calling thread being
// worker 0. The work is shared by claims, so any number of workers completes it; what each
// computes does not depend on which worker it is.
#pragma once

#include <functional>

// Runs body(worker) for worker = 0..count - 1, workers 1.. on threads of their own and worker 0
// on the calling thread, and returns when all have returned. When a thread cannot be started
// the workers already running do the rest (body must claim its units of work from a shared
// counter). body must not throw on a worker thread.
void run_workers(int count, const std::function<void(int worker)>& body);
