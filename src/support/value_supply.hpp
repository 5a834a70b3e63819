#pragma once
// Values made ahead on the executor's workers. A ValueSupply runs one function on a few workers and
// hands its results, one by one, to the thread that asks for them, through a bounded queue:
// the workers never run more than a few batches ahead, and the asking thread never makes a
// value itself while one is ready. Nothing else is shared: the function must be safe to call
// from several threads at once, and each value is used by exactly one caller.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "support/executor.hpp"

namespace sanitize {

// The threads a supply starts by default: every core but the one of the asking thread, and
// at least one.
std::size_t default_worker_count() noexcept;

struct SupplyOptions {
    std::size_t workers = default_worker_count();
    // Values a worker makes before handing them over together, and batches that may wait in
    // the queue (made or being made): the supply holds at most batch * batches_ahead values.
    std::size_t batch = 64;
    std::size_t batches_ahead = 8;
    // When the queue is empty, the asking thread makes the value itself instead of waiting:
    // right for values that cost about the same every time, so that no core idles while the
    // workers fall behind. Values of very uneven cost (RSA keys) rather wait.
    bool help_when_empty = true;
    // The values the supply makes in all, the asking thread's own included; once they are made
    // (or being made), the workers end and the asking thread makes any further value itself. A
    // supply that knows how many values will be asked makes hardly any in vain.
    std::size_t limit = static_cast<std::size_t>(-1);
};

template <typename T>
class ValueSupply {
public:
    explicit ValueSupply(std::function<T()> make, SupplyOptions options = {}, Executor& executor = Executor::shared())
        : m_make(std::move(make)), m_options(options), m_executor(executor) {
        if (m_options.workers == 0) {
            m_options.workers = 1;
        }
        if (m_options.batch == 0) {
            m_options.batch = 1;
        }
        if (m_options.batches_ahead == 0) {
            m_options.batches_ahead = 1;
        }
    }
    ~ValueSupply() { stop(); }
    ValueSupply(const ValueSupply&) = delete;
    ValueSupply& operator=(const ValueSupply&) = delete;
    ValueSupply(ValueSupply&&) = delete;
    ValueSupply& operator=(ValueSupply&&) = delete;

    // Starts the workers now, so that values are made before the first is asked for (while
    // the asking thread is busy elsewhere). Does nothing when they run already.
    void start_ahead() {
        std::lock_guard lock(m_mutex);
        m_started = true;
        m_stopping = false;
        add_workers();
    }

    // The next value. Unless started ahead, the workers start at the first call, so a supply
    // that is never asked costs no work. An error raised by the function (on a worker, or here
    // when this thread helps) is raised here once the values made before it are used up, and
    // again at every later call.
    T next() {
        if (m_taken < m_current.size()) {
            return std::move(m_current[m_taken++]);
        }
        std::unique_lock lock(m_mutex);
        if (!m_started) {
            m_started = true;
            m_stopping = false;
        }
        for (;;) {
            if (!m_ready.empty()) {
                m_current = std::move(m_ready.front());
                m_ready.pop_front();
                m_taken = 0;
                add_workers();  // there is room again
                return std::move(m_current[m_taken++]);
            }
            if (m_error) {
                std::rethrow_exception(m_error);
            }
            const bool workers_done = m_reserved >= m_options.limit && m_in_progress == 0;
            if (m_options.help_when_empty || workers_done) {
                ++m_reserved;  // counts against the limit, so the workers make none in its place
                lock.unlock();
                try {
                    return m_make();
                } catch (...) {
                    fail(std::current_exception());
                    throw;
                }
            }
            add_workers();
            // A worker's job that no thread has begun runs here; otherwise one runs elsewhere.
            std::vector<Job> jobs = m_jobs;
            lock.unlock();
            bool ran = false;
            for (Job& job : jobs) {
                if (job.run_here_if_waiting()) {
                    ran = true;
                    break;
                }
            }
            lock.lock();
            if (!ran && m_ready.empty() && !m_error && m_active > 0) {
                m_made.wait(lock);
            }
        }
    }

    // Stops the workers and waits for them; values not yet taken are dropped. A worker in the
    // middle of a value finishes that value first. Safe to call more than once.
    void stop() noexcept {
        std::vector<Job> jobs;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            jobs = std::move(m_jobs);
            m_jobs.clear();
        }
        for (Job& job : jobs) {
            try {
                job.wait();  // a job nobody has begun ends at once, seeing the stop
            } catch (...) {
                // its error was recorded for the caller already
            }
        }
        std::lock_guard lock(m_mutex);
        m_started = false;
        m_ready.clear();
        m_current.clear();
        m_taken = 0;
    }

private:
    // Under m_mutex: submits worker jobs until `workers` run or wait to run, while there is
    // something for them to make.
    void add_workers() {
        std::erase_if(m_jobs, [](const Job& job) { return job.done(); });
        while (m_active < m_options.workers && !m_stopping && !m_error && m_reserved < m_options.limit &&
               m_ready.size() + m_in_progress < m_options.batches_ahead) {
            ++m_active;
            try {
                m_jobs.push_back(m_executor.submit([this] { work(); }));
            } catch (...) {
                --m_active;
                return;  // the caller makes the values itself
            }
        }
    }

    // One worker's job: batches while there is room, then it ends; a taken batch submits it
    // again. It never waits for room, so it never holds a worker of the executor idle.
    void work() noexcept {
        try {
            for (;;) {
                std::size_t count = 0;
                {
                    std::lock_guard lock(m_mutex);
                    if (m_stopping || m_error || m_reserved >= m_options.limit ||
                        m_ready.size() + m_in_progress >= m_options.batches_ahead) {
                        --m_active;
                        break;
                    }
                    count = std::min(m_options.batch, m_options.limit - m_reserved);
                    m_reserved += count;
                    ++m_in_progress;
                }
                std::vector<T> batch;
                try {
                    batch.reserve(count);
                    for (std::size_t i = 0; i < count && !stopping(); ++i) {
                        batch.push_back(m_make());
                    }
                } catch (...) {
                    {
                        std::lock_guard lock(m_mutex);
                        --m_in_progress;
                        --m_active;
                    }
                    fail(std::current_exception());
                    return;
                }
                {
                    std::lock_guard lock(m_mutex);
                    --m_in_progress;
                    if (m_stopping || m_error) {
                        --m_active;
                        break;  // after an error nothing more is handed out
                    }
                    m_ready.push_back(std::move(batch));
                }
                m_made.notify_one();
            }
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        m_made.notify_all();
    }

    // The first error of the function, wherever it was raised, ends the supply: the workers
    // stop, and the caller gets the error once the values made before it are used up.
    void fail(std::exception_ptr error) noexcept {
        {
            std::lock_guard lock(m_mutex);
            if (!m_error) {
                m_error = std::move(error);
            }
        }
        // A waiting caller learns of the error.
        m_made.notify_all();
    }

    bool stopping() const { return m_stopping.load(std::memory_order_relaxed); }

    std::function<T()> m_make;
    SupplyOptions m_options;
    Executor& m_executor;

    // The batch the caller is taking values from; only the caller touches it.
    std::vector<T> m_current;
    std::size_t m_taken = 0;

    // Shared with the workers, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_made;  // a batch is ready, or a worker failed or ended
    std::deque<std::vector<T>> m_ready;
    std::vector<Job> m_jobs;
    std::size_t m_active = 0;       // worker jobs running or waiting to run
    std::size_t m_in_progress = 0;  // batches being made
    std::size_t m_reserved = 0;     // values made or being made, by the workers or the caller
    bool m_started = false;
    // Written under m_mutex, read without it between two values of a batch.
    std::atomic<bool> m_stopping = false;
    std::exception_ptr m_error;
};

}  // namespace sanitize
