#pragma once

#include <atomic>
#include <cstdint>

/// A count of a chip's loads and assembly steps. A search kernel compares it with the count it
/// started from while another thread may load the chip again, so it is atomic; relaxed order
/// suffices, since only its value is compared. Copies and assignments copy the value, as a
/// plain integer's would.
class ReloadCounter {
   public:
    ReloadCounter() = default;
    ReloadCounter(uint64_t value) : value_(value) {}  // NOLINT(google-explicit-constructor)
    ReloadCounter(const ReloadCounter& other) : value_(other.load()) {}
    ReloadCounter& operator=(const ReloadCounter& other) {
        value_.store(other.load(), std::memory_order_relaxed);
        return *this;
    }
    ReloadCounter& operator=(uint64_t value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    ~ReloadCounter() = default;

    ReloadCounter& operator++() {
        value_.fetch_add(1, std::memory_order_relaxed);
        return *this;
    }
    operator uint64_t() const { return load(); }  // NOLINT(google-explicit-constructor)
    uint64_t load() const { return value_.load(std::memory_order_relaxed); }

   private:
    std::atomic<uint64_t> value_{0};
};
