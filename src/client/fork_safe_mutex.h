// ForkSafeMutex: a mutex that the child of a fork() replaces by itself. A
// thread of the parent may have held it at the moment of the fork, and that
// thread does not exist in the child, so the child leaks the inherited one
// and takes a fresh one. Used like the mutex: std::lock_guard lock(*mutex).
// Neither copied nor moved.
#pragma once

#include <memory>
#include <mutex>

#include "client/fork_safety.h"

namespace vorn {

class ForkSafeMutex {
public:
    ForkSafeMutex() : renew_in_child_([this] { renew(); }) {}

    std::mutex& operator*() const noexcept { return *mutex_; }

private:
    void renew() noexcept {
        // Deliberately leaked: destroying a mutex that is held is undefined.
        (void)mutex_.release();
        mutex_ = std::make_unique<std::mutex>();
    }

    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
    AtForkInChild renew_in_child_;
};

}  // namespace vorn
