// AtForkInChild: while one lives, its callback runs in the child of every
// fork(), before fork() returns there and while the child has one thread.
// The callback must not throw and must not write to inherited sockets. The
// registry of callbacks is locked across fork(), so a registration on another
// thread cannot be caught half done. Thread-safe; neither copied nor moved.
#pragma once

#include <functional>

namespace vorn {

class AtForkInChild {
public:
    explicit AtForkInChild(std::function<void()> callback);
    ~AtForkInChild();

    AtForkInChild(const AtForkInChild&) = delete;
    AtForkInChild& operator=(const AtForkInChild&) = delete;
    AtForkInChild(AtForkInChild&&) = delete;
    AtForkInChild& operator=(AtForkInChild&&) = delete;

    void run() const noexcept { callback_(); }

private:
    std::function<void()> callback_;
};

}  // namespace vorn
