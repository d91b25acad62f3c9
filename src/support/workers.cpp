#include "support/workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/errors.h"

#include <unistd.h>

namespace {

// The helper threads, started when first needed and kept for the next pass: a pass wakes them
// instead of starting threads of its own. One pass runs at a time (a second caller waits its
// turn), and a pass started from inside a pass runs on the calling thread alone.
class HelperPool {
public:
    ~HelperPool() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        // A child process after fork has the records but not the threads.
        if (owner_ == getpid())
            for (std::thread& helper : helpers_) helper.join();
        else
            for (std::thread& helper : helpers_) helper.detach();
    }

    void run(int count, const std::function<void(int worker)>& body) {
        const std::lock_guard<std::mutex> one_pass(pass_lock_);
        if (owner_ != getpid()) {
            // Forked: the threads recorded belong to the parent.
            for (std::thread& helper : helpers_) helper.detach();
            helpers_.clear();
            owner_ = getpid();
        }
        start_helpers(count - 1);
        const int workers = std::min(count, static_cast<int>(helpers_.size()) + 1);
        {
            const std::lock_guard<std::mutex> hold(lock_);
            body_ = &body;
            workers_ = workers;
            running_ = workers - 1;
            ++generation_;
        }
        wake_.notify_all();
        inside_pass = true;
        std::exception_ptr error;
        try {
            body(0);
        } catch (...) {
            // The helpers still run this body: wait for them before the error leaves.
            error = std::current_exception();
        }
        std::exception_ptr helper_error = finish();
        if (!error) error = std::move(helper_error);
        if (error) std::rethrow_exception(error);
    }

    static thread_local bool inside_pass;

private:
    // Waits for the helpers of the pass; returns what one of them threw (null when none did).
    std::exception_ptr finish() {
        inside_pass = false;
        std::unique_lock<std::mutex> hold(lock_);
        finished_.wait(hold, [this] { return running_ == 0; });
        body_ = nullptr;
        return std::exchange(helper_error_, nullptr);
    }

    void start_helpers(int wanted) {
        while (static_cast<int>(helpers_.size()) < wanted) {
            const int index = static_cast<int>(helpers_.size()) + 1;
            // The helper answers the passes after the last one begun (only the caller, holding
            // pass_lock_, begins passes).
            std::uint64_t begun = 0;
            {
                const std::lock_guard<std::mutex> hold(lock_);
                begun = generation_;
            }
            try {
                helpers_.emplace_back([this, index, begun] { serve(index, begun); });
            } catch (const std::exception&) {
                // No thread to be had: the workers already running claim every unit between them.
                return;
            }
        }
    }

    void serve(int index, std::uint64_t seen) {
        inside_pass = true;
        for (;;) {
            const std::function<void(int)>* body = nullptr;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                if (index < workers_) body = body_;
            }
            if (body == nullptr) continue;
            // Nothing may leave a thread's body: what it throws goes to the caller of the pass
            // (the first helper's to fail, should worker 0 not have failed itself).
            std::exception_ptr error;
            try {
                (*body)(index);
            } catch (...) {
                error = std::current_exception();
            }
            {
                const std::lock_guard<std::mutex> hold(lock_);
                if (error && !helper_error_) helper_error_ = std::move(error);
                --running_;
                if (running_ == 0) finished_.notify_one();
            }
        }
    }

    std::mutex pass_lock_;  // one pass at a time
    std::mutex lock_;       // the fields below
    std::condition_variable wake_, finished_;
    std::vector<std::thread> helpers_;
    const std::function<void(int)>* body_ = nullptr;
    std::exception_ptr helper_error_;  // what a helper's body threw in this pass
    int workers_ = 0;
    int running_ = 0;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    pid_t owner_ = getpid();
};

thread_local bool HelperPool::inside_pass = false;

HelperPool& helper_pool() {
    static HelperPool pool;
    return pool;
}

// Runs body(worker) for worker = 0..count - 1 (fewer where no more threads can be had), worker
// 0 on the calling thread, and returns when all have returned; what a body throws is raised
// here once all have.
void run_pass(int count, const std::function<void(int worker)>& body) {
    if (count <= 1 || HelperPool::inside_pass) {
        body(0);
        return;
    }
    helper_pool().run(count, body);
}

// The error that leaves a loop for an exception caught from its work: an OrvenError as it is,
// std::bad_alloc as the shortage of memory, anything else as an error with its text.
[[noreturn]] void raise_as_orven_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const OrvenError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw memory_shortage_error();
    } catch (const std::exception& other) {
        raise_error(std::string("internal error: ") + other.what());
    } catch (...) {
        raise_error("internal error: an unknown exception");
    }
}

}  // namespace

void parallel_for(int workers, IndexRange range, int grain,
                  const std::function<void(int first, int last, int worker)>& body) {
    if (range.end <= range.begin) return;
    const long long per_claim = std::max(1, grain);
    const long long length = static_cast<long long>(range.end) - range.begin;
    const int claims = static_cast<int>((length + per_claim - 1) / per_claim);
    const auto claim_bounds = [&](int claim, int& first, int& last) {
        first = static_cast<int>(range.begin + claim * per_claim);
        last = static_cast<int>(std::min<long long>(range.end, first + per_claim));
    };
    workers = std::max(1, std::min(workers, claims));
    if (workers == 1 || HelperPool::inside_pass) {
        try {
            for (int claim = 0; claim < claims; ++claim) {
                int first = 0, last = 0;
                claim_bounds(claim, first, last);
                body(first, last, 0);
            }
        } catch (...) {
            raise_as_orven_error(std::current_exception());
        }
        return;
    }

    std::atomic<int> next{0};
    std::atomic<int> first_failed{claims};  // no claim after a failed one is begun
    std::mutex error_lock;
    std::exception_ptr error;  // that of the claim first_failed, under error_lock
    run_pass(workers, [&](int worker) {
        for (int claim; (claim = next.fetch_add(1, std::memory_order_relaxed)) < claims;) {
            if (claim > first_failed.load(std::memory_order_relaxed)) break;
            int first = 0, last = 0;
            claim_bounds(claim, first, last);
            try {
                body(first, last, worker);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(error_lock);
                if (claim < first_failed.load(std::memory_order_relaxed)) {
                    error = std::current_exception();
                    first_failed.store(claim, std::memory_order_relaxed);
                }
            }
        }
    });
    if (error) raise_as_orven_error(error);
}

void run_workers(int count, const std::function<void(int worker)>& body) {
    try {
        run_pass(count, body);
    } catch (...) {
        raise_as_orven_error(std::current_exception());
    }
}

void run_tasks(int workers, int count, const std::function<void(int task)>& task) {
    parallel_for(workers, IndexRange{0, count}, 1, [&](int first, int, int) { task(first); });
}
