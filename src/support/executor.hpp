#pragma once
// Every piece of work that runs beside the main thread goes through one executor, so that
// all of it together never asks for more cores than the process may use: one worker thread
// for each of them but the one the main thread computes on.
//
// Waiting for a job never depends on a free worker: a job that no worker has begun runs on
// the waiting thread, and a thread that waits for a job that runs elsewhere takes on the jobs
// still queued meanwhile. So one core (no worker at all) runs everything, in order, on the
// main thread.
//
// Jobs must not wait for each other, nor block for long: a job that would wait for room
// (a supply that ran far enough ahead) ends instead and is submitted again later.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sanitize {

class Executor;

// A handle to one piece of work. Copies refer to the same work.
class Job {
public:
    Job() = default;
    bool valid() const { return m_state != nullptr; }
    // Whether the work has ended (done, failed, or never to run).
    bool done() const;
    // Waits until the work has ended, running it here if no worker has begun it, and raises
    // what it raised (each time it is asked).
    void wait();
    // The same, for a caller that has the error from elsewhere or has no use for it.
    void wait_quietly() noexcept;
    // Waits at most `timeout` for another thread to end the work, helping with nothing; true
    // once it has ended.
    bool wait_for(std::chrono::milliseconds timeout);
    // Runs the work here if no thread has begun it. True if it ran here.
    bool run_here_if_waiting();

private:
    friend class Executor;
    struct State;
    explicit Job(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

class Executor {
public:
    // The process's executor, with one worker for every core the process may use but one.
    static Executor& shared();

    explicit Executor(std::size_t workers);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // The threads that compute at once at most: the workers and the thread that asks.
    std::size_t cores() const { return m_workers.size() + 1; }

    // Queues work for a worker.
    Job submit(std::function<void()> work);
    // Work that waits on the disk rather than computing (syncing a file): a thread of its
    // own, outside the budget of cores, or here at once when none can be started.
    Job submit_blocking(std::function<void()> work);
    // Jobs submitted that have not ended: queued, or running anywhere.
    std::size_t unfinished_jobs() const { return m_unfinished.load(); }

private:
    friend class Job;
    using StatePtr = std::shared_ptr<Job::State>;
    void work() noexcept;
    // Runs queued jobs on this thread until `state` has ended.
    void help_until(Job::State& state);
    StatePtr take_queued();

    std::atomic<std::size_t> m_unfinished{0};
    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<StatePtr> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
    // Threads of blocking jobs, joined once their job has ended.
    std::vector<std::pair<std::thread, StatePtr>> m_blocking;
};

}  // namespace sanitize
