// ForkGuard: keeps the locks of every live embedded engine out of a fork():
// before it, each registered lock is taken (in the order registered), after
// it both parent and child give them back, so a child never inherits a lock
// held by a thread that does not exist there, and gets a consistent copy of
// every keyspace. Thread-safe; registration throws only std::bad_alloc.
#pragma once

#include <mutex>
#include <vector>

namespace vorn {

class ForkGuard {
public:
    // The locks must stay alive until unregistered.
    static void add(const std::vector<std::mutex*>& locks);
    static void remove(const std::vector<std::mutex*>& locks);
};

}  // namespace vorn
