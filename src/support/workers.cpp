#include "support/workers.h"

#include <system_error>
#include <thread>
#include <vector>

void run_workers(int count, const std::function<void(int worker)>& body) {
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(count > 1 ? count - 1 : 0));
    for (int worker = 1; worker < count; ++worker) {
        try {
            helpers.emplace_back(body, worker);
        } catch (const std::system_error&) {
            // No thread to be had: the workers already started claim every unit between them.
            break;
        }
    }
    body(0);
    for (std::thread& helper : helpers) helper.join();
}
