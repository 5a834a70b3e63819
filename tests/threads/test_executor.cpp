// The executor that runs every piece of concurrent work: each job runs once, waiting never
// needs a free worker, a waiting thread takes on queued jobs, errors reach the waiter, and
// the number of workers follows the cores the process may use. These tests also run under
// ThreadSanitizer (scripts/test.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sched.h>
#endif

#include "support/executor.hpp"
#include "support/platform.hpp"

namespace sanitize {
namespace {

TEST(Executor, EveryJobRunsExactlyOnceWhateverTheWorkers) {
    for (std::size_t workers : {0U, 1U, 3U}) {
        Executor executor(workers);
        EXPECT_EQ(executor.cores(), workers + 1);
        std::vector<std::atomic<int>> runs(200);
        std::vector<Job> jobs;
        for (auto& count : runs) {
            jobs.push_back(executor.submit([&count] { count.fetch_add(1); }));
        }
        // Half are waited for, the rest are left to the workers, or to the end.
        for (std::size_t i = 0; i < jobs.size(); i += 2) {
            jobs[i].wait();
        }
        for (Job& job : jobs) {
            job.wait();
            EXPECT_TRUE(job.done());
        }
        for (auto& count : runs) {
            EXPECT_EQ(count.load(), 1) << workers << " workers";
        }
        EXPECT_EQ(executor.unfinished_jobs(), 0U);
    }
}

TEST(Executor, WithoutWorkersTheWaitingThreadRunsTheJob) {
    Executor executor(0);
    std::thread::id ran_on;
    Job job = executor.submit([&ran_on] { ran_on = std::this_thread::get_id(); });
    EXPECT_FALSE(job.done());
    job.wait();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// While the only worker is busy, the thread that waits for its job runs the queued ones.
TEST(Executor, AWaitingThreadTakesOnQueuedJobs) {
    Executor executor(1);
    std::atomic<bool> started{false};
    Job slow = executor.submit([&started] {
        started.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    while (!started.load()) {
        std::this_thread::yield();
    }
    std::vector<std::thread::id> ran_on(3);
    std::vector<Job> queued;
    for (auto& id : ran_on) {
        queued.push_back(executor.submit([&id] { id = std::this_thread::get_id(); }));
    }
    slow.wait();
    for (Job& job : queued) {
        EXPECT_TRUE(job.done());
    }
    for (const auto& id : ran_on) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST(Executor, AJobsErrorReachesEveryWait) {
    for (std::size_t workers : {0U, 1U}) {
        Executor executor(workers);
        Job job = executor.submit([] { throw std::runtime_error("made to fail"); });
        EXPECT_THROW(job.wait(), std::runtime_error);
        EXPECT_THROW(job.wait(), std::runtime_error);
        job.wait_quietly();
        EXPECT_TRUE(job.done());
    }
}

// Work that waits on something else (a sync) runs beside the caller even without a worker.
TEST(Executor, BlockingJobsRunOutsideTheBudget) {
    Executor executor(0);
    std::atomic<bool> released{false};
    std::atomic<bool> finished{false};
    Job job = executor.submit_blocking([&] {
        while (!released.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        finished.store(true);
    });
    EXPECT_FALSE(job.wait_for(std::chrono::milliseconds(20)));
    released.store(true);
    job.wait();
    EXPECT_TRUE(finished.load());
}

// Jobs nobody waited for still run before the executor goes.
TEST(Executor, QueuedJobsRunBeforeItGoes) {
    std::atomic<int> runs{0};
    {
        Executor executor(0);
        for (int i = 0; i < 5; ++i) {
            executor.submit([&runs] { runs.fetch_add(1); });
        }
    }
    EXPECT_EQ(runs.load(), 5);
}

#ifndef _WIN32
// `taskset -c 0` means one core: the process's affinity mask, not the machine's cores.
TEST(Executor, CoresFollowTheAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            first = cpu;
        }
    }
    ASSERT_GE(first, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const std::size_t cores = platform::usable_cores();
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
    EXPECT_EQ(cores, 1U);
    EXPECT_EQ(platform::usable_cores(), static_cast<std::size_t>(CPU_COUNT(&before)));
}
#endif

}  // namespace
}  // namespace sanitize
