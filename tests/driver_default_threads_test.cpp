// The default thread count: ORVEN_THREADS when set, otherwise chosen for the data read, the
// processors while the memory estimate stays within half of the physical memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "model/fit.h"
#include "support/dataset_builder.h"

TEST(DefaultThreads, TheEnvironmentSettingOrZeroForTheDataToDecide) {
    ::unsetenv("ORVEN_THREADS");
    EXPECT_EQ(worker_thread_count(), 0);
    ::setenv("ORVEN_THREADS", "3", 1);
    EXPECT_EQ(worker_thread_count(), 3);
    ::unsetenv("ORVEN_THREADS");
}

TEST(DefaultThreads, EveryProcessorForSmallDataAndWithinTheBudgetAlways) {
    const DataSet small = test_support::dataset_of_sizes(std::vector<int>(200, 3), 4);
    const int processors =
        static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 64));
    // A few hundred observations need a few megabytes with any count.
    EXPECT_EQ(default_worker_threads(small, 41, 0.0), processors);
    // Whatever the count chosen, one more would not be within the budget, or there is none more.
    const double budget = 0.5 * static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    const int chosen = default_worker_threads(small, 41, 0.0);
    EXPECT_LE(estimate_fit_bytes(small, 41, chosen), budget);
    EXPECT_TRUE(chosen == processors || estimate_fit_bytes(small, 41, chosen + 1) > budget);
}
