/*
 * Returns microseconds since 1970: any non-negative value set by hand as is, otherwise (including
 * use_system_time's -1) the system clock read now.
 */
#include "embedded/engine_clock.h"

#include <chrono>

namespace vorn {

long long EngineClock::now_us() const {
    const long long manual = manual_us_.load(std::memory_order_relaxed);
    if (manual >= 0) {
        return manual;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace vorn
