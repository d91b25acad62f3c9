// The default thread count: ORVEN_THREADS when set, otherwise chosen for the data read, the
// processors while the memory estimate stays within half of the physical memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "data/reader.h"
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

// On the regression studies the count chosen is every processor, with the exact and the binned
// search: their estimates with the most threads (64) are tens of megabytes, far within half of
// the memory, so the count their golden files were made with does not move with the estimate.
TEST(DefaultThreads, EveryProcessorOnTheRegressionStudies) {
    const std::string fixtures = std::string(ORVEN_TEST_DIR) + "/fixtures/regression/";
    const struct {
        std::string file;
        int columns, max_terms;
    } studies[] = {{std::string(ORVEN_SOURCE_DIR) + "/examples/longitudinal.txt", 5, 15},
                   {fixtures + "grid/data.txt", 12, 15},
                   {fixtures + "longitudinal/data.txt", 12, 21},
                   {fixtures + "single/data.txt", 12, 41}};
    const int processors = static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 64));
    const double budget = 0.5 * static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    for (const auto& study : studies) {
        const DataSet data = read_data_file(study.file, study.columns);
        for (const int bins : {0, 64}) {
            EXPECT_LT(estimate_fit_bytes(data, study.max_terms, 64, automatic_search_memory, bins), 1e8) << study.file;
            if (budget > 1e8) {
                EXPECT_EQ(default_worker_threads(data, study.max_terms, automatic_search_memory, bins), processors)
                    << study.file << ", " << bins << " bins";
            }
        }
    }
}
