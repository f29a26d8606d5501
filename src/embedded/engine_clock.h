// EngineClock: the embedded engine's time in microseconds since 1970: the
// system's clock, or a time set by hand (for tests that move time without
// sleeping). Thread-safe; never throws.
#pragma once

#include <atomic>

namespace vorn {

class EngineClock {
public:
    long long now_us() const;
    // From now on the clock reads `microseconds` until set again.
    void set(long long microseconds) { manual_us_.store(microseconds); }
    void use_system_time() { manual_us_.store(-1); }

private:
    std::atomic<long long> manual_us_{-1};
};

}  // namespace vorn
