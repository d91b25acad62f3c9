// Parts of a distributed fit run as threads of one test process: run_parts(k, body) calls
// body(collective) on k threads, each with the Collective of its part, and returns when all
// have returned (rethrowing the first part's exception, by part order). The reductions add in
// part order, as the MPI transport does.
#pragma once

#include <algorithm>
#include <barrier>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/collective.h"

namespace thread_parts_detail {

struct Shared {
    explicit Shared(int k) : count(k), sync(k), pointers(static_cast<std::size_t>(k)), texts(static_cast<std::size_t>(k)) {}
    int count;
    std::barrier<> sync;
    std::vector<const void*> pointers;
    std::vector<std::string> texts;
};

class ThreadPart final : public Collective {
public:
    ThreadPart(Shared& shared, int index) : shared_(shared), index_(index) {}
    int part_count() const override { return shared_.count; }
    int part_index() const override { return index_; }
    void sum(double* values, std::size_t count) override {
        combine(values, count, [](double a, double b) { return a + b; });
    }
    void sum(long long* values, std::size_t count) override {
        combine(values, count, [](long long a, long long b) { return a + b; });
    }
    // The sums on part `to`; the others' values become NaN, so that a part that reads sums it was
    // not given shows it.
    void sum_to(double* values, std::size_t count, int to) override {
        combine(values, count, [](double a, double b) { return a + b; });
        if (index_ != to) std::fill(values, values + count, std::numeric_limits<double>::quiet_NaN());
    }
    void min(double* values, std::size_t count) override {
        combine(values, count, [](double a, double b) { return std::min(a, b); });
    }
    void max(double* values, std::size_t count) override {
        combine(values, count, [](double a, double b) { return std::max(a, b); });
    }
    void broadcast(void* bytes, std::size_t count, int from) override {
        shared_.pointers[static_cast<std::size_t>(index_)] = bytes;
        shared_.sync.arrive_and_wait();
        std::vector<char> copy(count);
        if (count > 0) std::memcpy(copy.data(), shared_.pointers[static_cast<std::size_t>(from)], count);
        shared_.sync.arrive_and_wait();
        if (count > 0) std::memcpy(bytes, copy.data(), count);
    }
    std::vector<std::string> gather_all(const std::string& text) override {
        shared_.texts[static_cast<std::size_t>(index_)] = text;
        shared_.sync.arrive_and_wait();
        std::vector<std::string> all = shared_.texts;
        shared_.sync.arrive_and_wait();
        return all;
    }

private:
    template <typename T, typename Op>
    void combine(T* values, std::size_t count, Op op) {
        shared_.pointers[static_cast<std::size_t>(index_)] = values;
        shared_.sync.arrive_and_wait();
        std::vector<T> result(count);
        for (std::size_t e = 0; e < count; ++e) {
            T v = static_cast<const T*>(shared_.pointers[0])[e];
            for (int k = 1; k < shared_.count; ++k) v = op(v, static_cast<const T*>(shared_.pointers[static_cast<std::size_t>(k)])[e]);
            result[e] = v;
        }
        shared_.sync.arrive_and_wait();
        std::copy(result.begin(), result.end(), values);
    }
    Shared& shared_;
    int index_;
};

}  // namespace thread_parts_detail

// Runs body(collective) for parts 0..k - 1 on k threads. A part that throws must not leave the
// others waiting in a reduction: bodies are expected to fail together (Collective::agree), as the
// distributed program's parts do.
inline void run_parts(int k, const std::function<void(Collective&)>& body) {
    thread_parts_detail::Shared shared(k);
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(k));
    std::vector<std::thread> threads;
    for (int part = 0; part < k; ++part)
        threads.emplace_back([&, part] {
            thread_parts_detail::ThreadPart collective(shared, part);
            try {
                body(collective);
            } catch (...) {
                errors[static_cast<std::size_t>(part)] = std::current_exception();
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}
