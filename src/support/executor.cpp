/*
 * Runs submitted work on a pool of worker threads, or on a thread of its own for blocking work,
 * and hands back a Job to wait on. Handle, queue and threads share one Job::State, and whichever
 * thread wins begin() runs the work, so it runs at most once. A thread in wait() runs the awaited
 * job itself if nobody has claimed it, or else helps with queued jobs, so pool work gets done even
 * without workers. An exception from the work is kept in the state and rethrown by wait().
 */
#include "support/executor.hpp"

#include <system_error>

#include "support/platform.hpp"

namespace sanitize {

struct Job::State {
    enum Phase { Queued, Running, Ended };
    std::function<void()> work;
    // Helps while waiting; none for a blocking job.
    Executor* executor = nullptr;
    std::atomic<std::size_t>* unfinished = nullptr;
    std::mutex mutex;
    std::condition_variable ended;
    Phase phase = Queued;
    std::exception_ptr error;

    // Claims the work for this thread; false when another thread has it already.
    bool begin() {
        std::lock_guard lock(mutex);
        if (phase != Queued) {
            return false;
        }
        phase = Running;
        return true;
    }
    void run() noexcept {
        std::exception_ptr raised;
        try {
            work();
        } catch (...) {
            raised = std::current_exception();
        }
        {
            // The error and the phase change under one lock, so a waiter that sees Ended also sees
            // the error.
            std::lock_guard lock(mutex);
            error = std::move(raised);
            phase = Ended;
            work = nullptr;  // what the work holds goes now, not with the last handle
        }
        unfinished->fetch_sub(1);
        ended.notify_all();
    }
    bool has_ended() {
        std::lock_guard lock(mutex);
        return phase == Ended;
    }
};

bool Job::done() const {
    return m_state == nullptr || m_state->has_ended();
}

bool Job::run_here_if_waiting() {
    if (m_state == nullptr || !m_state->begin()) {
        return false;
    }
    m_state->run();
    return true;
}

void Job::wait() {
    if (m_state == nullptr) {
        return;
    }
    if (!run_here_if_waiting()) {
        if (m_state->executor != nullptr) {
            m_state->executor->help_until(*m_state);
        } else {
            std::unique_lock lock(m_state->mutex);
            m_state->ended.wait(lock, [&] { return m_state->phase == State::Ended; });
        }
    }
    std::lock_guard lock(m_state->mutex);
    if (m_state->error) {
        std::rethrow_exception(m_state->error);
    }
}

// Unlike wait() it neither runs the job nor rethrows its error, and a job that nobody else takes
// gives false after the timeout.
bool Job::wait_for(std::chrono::milliseconds timeout) {
    if (m_state == nullptr) {
        return true;
    }
    std::unique_lock lock(m_state->mutex);
    return m_state->ended.wait_for(lock, timeout, [&] { return m_state->phase == State::Ended; });
}

void Job::wait_quietly() noexcept {
    try {
        wait();
    } catch (...) {
        // the caller does not want it
    }
}

// One worker fewer than the usable cores, as a waiting thread works too; with one core there are
// no workers and queued jobs run in wait().
Executor& Executor::shared() {
    // Never destroyed: work may still be queued while the process exits.
    static Executor* const executor = new Executor(platform::usable_cores() - 1);
    return *executor;
}

Executor::Executor(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            m_workers.emplace_back([this] {
                const platform::CrashStack crash_stack;
                work();
            });
        } catch (const std::system_error&) {
            break;  // fewer workers; waiting threads run the rest
        }
    }
}

Executor::~Executor() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_queued.notify_all();
    for (std::thread& worker : m_workers) {
        worker.join();
    }
    // The workers are gone by now, but a blocking job may still submit work until it is joined;
    // the loop below runs it.
    for (auto& [thread, state] : m_blocking) {
        thread.join();
    }
    // Work nobody waited for runs now, so that nothing submitted is silently dropped.
    while (StatePtr state = take_queued()) {
        if (state->begin()) {
            state->run();
        }
    }
}

Job Executor::submit(std::function<void()> work) {
    auto state = std::make_shared<Job::State>();
    state->work = std::move(work);
    state->executor = this;
    state->unfinished = &m_unfinished;
    // Counted before it is queued, or a fast worker could subtract first.
    m_unfinished.fetch_add(1);
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(state);
    }
    m_queued.notify_one();
    return Job(std::move(state));
}

Job Executor::submit_blocking(std::function<void()> work) {
    auto state = std::make_shared<Job::State>();
    state->work = std::move(work);
    state->unfinished = &m_unfinished;
    m_unfinished.fetch_add(1);
    std::lock_guard lock(m_mutex);
    for (auto it = m_blocking.begin(); it != m_blocking.end();) {
        // Once the phase is Ended, the rest of run() takes no m_mutex, so the join does not wait
        // on the lock held here.
        if (it->second->has_ended()) {
            it->first.join();
            it = m_blocking.erase(it);
        } else {
            ++it;
        }
    }
    try {
        m_blocking.emplace_back(std::thread([state] {
                                    const platform::CrashStack crash_stack;
                                    // A waiter may have claimed the job before this thread
                                    // started; then the thread just exits.
                                    if (state->begin()) {
                                        state->run();
                                    }
                                }),
                                state);
    } catch (const std::system_error&) {
        // No thread to spare: the work runs when it is waited for.
    }
    return Job(std::move(state));
}

Executor::StatePtr Executor::take_queued() {
    std::lock_guard lock(m_mutex);
    if (m_queue.empty()) {
        return nullptr;
    }
    StatePtr state = std::move(m_queue.front());
    m_queue.pop_front();
    return state;
}

void Executor::work() noexcept {
    for (;;) {
        StatePtr state;
        {
            std::unique_lock lock(m_mutex);
            m_queued.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Empty after the wait means stopping, so workers drain the queue before they leave.
            if (m_queue.empty()) {
                return;
            }
            state = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // A waiter that ran the job itself left it in the queue; begin() refuses it here.
        if (state->begin()) {
            state->run();
        }
    }
}

// Called once begin() has failed, so the awaited job is already with another thread. It is checked
// only between jobs, and a long job taken here can delay the return.
void Executor::help_until(Job::State& awaited) {
    while (!awaited.has_ended()) {
        StatePtr state = take_queued();
        // Nothing is left to help with, so this thread can sleep until the awaited job's own
        // thread ends it.
        if (state == nullptr) {
            break;
        }
        if (state->begin()) {
            state->run();
        }
    }
    std::unique_lock lock(awaited.mutex);
    awaited.ended.wait(lock, [&] { return awaited.phase == Job::State::Ended; });
}

}  // namespace sanitize
