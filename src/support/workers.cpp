#include "support/workers.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
        try {
            body(0);
        } catch (...) {
            // The helpers still run this body: wait for them before the error leaves.
            finish();
            throw;
        }
        finish();
    }

    static thread_local bool inside_pass;

private:
    void finish() {
        inside_pass = false;
        std::unique_lock<std::mutex> hold(lock_);
        finished_.wait(hold, [this] { return running_ == 0; });
        body_ = nullptr;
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
            } catch (const std::system_error&) {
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
            (*body)(index);
            {
                const std::lock_guard<std::mutex> hold(lock_);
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

}  // namespace

void run_workers(int count, const std::function<void(int worker)>& body) {
    if (count <= 1 || HelperPool::inside_pass) {
        body(0);
        return;
    }
    helper_pool().run(count, body);
}

void run_tasks(int workers, int count, const std::function<void(int task)>& task) {
    if (count < 1) return;
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(count));
    std::atomic<int> next{0};
    run_workers(std::max(1, std::min(workers, count)), [&](int) {
        for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            try {
                task(k);
            } catch (...) {
                errors[static_cast<std::size_t>(k)] = std::current_exception();
            }
        }
    });
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}
