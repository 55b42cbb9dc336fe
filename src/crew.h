#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The threads of one call into the core: started by it and joined before it returns.

/// Threads that run one job over the items [0, count) at a time, each item once, and wait
/// until all are done: they live for one call and are joined before it returns.
class Crew {
public:
    explicit Crew(size_t threads) {
        try {
            for (size_t t = 1; t < threads; ++t) {
                pool_.emplace_back([this] { serve(); });
            }
        } catch (...) {
            // Could not start another thread: those running and the caller do the work.
        }
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    ~Crew() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : pool_) {
            t.join();
        }
    }

    /// Runs job(item) for every item, on every thread; the first exception is raised again
    /// here once all have finished.
    void run(size_t count, const std::function<void(size_t)>& job) {
        if (count == 0) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            count_ = count;
            next_ = 0;
            busy_ = pool_.size();
            ++round_;
        }
        wake_.notify_all();
        work(job, count);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        job_ = nullptr;
        if (failure_) {
            std::exception_ptr f = failure_;
            failure_ = nullptr;
            std::rethrow_exception(f);
        }
    }

private:
    void work(const std::function<void(size_t)>& job, size_t count) {
        for (size_t i = next_++; i < count; i = next_++) {
            try {
                job(i);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (!failure_) {
                    failure_ = std::current_exception();
                }
            }
        }
    }

    void serve() {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(size_t)>* job = nullptr;
            size_t count = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return closing_ || round_ != seen; });
                if (closing_) {
                    return;
                }
                seen = round_;
                job = job_;
                count = count_;
            }
            work(*job, count);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                --busy_;
            }
            done_.notify_one();
        }
    }

    std::vector<std::thread> pool_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(size_t)>* job_ = nullptr;
    size_t count_ = 0;
    std::atomic<size_t> next_{0};
    size_t busy_ = 0;
    uint64_t round_ = 0;
    bool closing_ = false;
    std::exception_ptr failure_;
};

/// The threads of a call: one per core for 0, and never more than four per core (a pass has
/// no more independent work than that to share).
inline size_t thread_count(int64_t threads) {
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    return threads > 0 ? std::min(static_cast<size_t>(threads), 4 * cores) : cores;
}

