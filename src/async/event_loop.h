// EventLoop: what the async client needs of the event loop that drives it:
// callbacks when a socket is readable or writable, a callback run soon, and
// timers. Each binding implements it over its loop (asyncio's in Python); the
// core never blocks and starts no thread. Used from the loop's thread only;
// callbacks always run later from the loop, never inside the call that
// registers them. Registration may throw what the loop throws.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vorn {

using LoopCallback = std::function<void()>;

// A callback made once and run soon each time it is scheduled; scheduling it
// again before it ran runs it once or twice, never not at all.
class LoopTask {
public:
    virtual ~LoopTask() = default;
    virtual void schedule() = 0;
};

// A callback due at a time; destroying the timer cancels it if it has not run.
class LoopTimer {
public:
    virtual ~LoopTimer() = default;
};

class EventLoop {
public:
    virtual ~EventLoop() = default;

    // The callback runs each time the socket is readable, until unwatched.
    virtual void watch_readable(int fd, LoopCallback on_ready) = 0;
    virtual void unwatch_readable(int fd) noexcept = 0;
    virtual void watch_writable(int fd, LoopCallback on_ready) = 0;
    virtual void unwatch_writable(int fd) noexcept = 0;

    virtual std::unique_ptr<LoopTask> task(LoopCallback callback) = 0;
    // A callback run once, soon, owned by the loop until then.
    virtual void call_soon(LoopCallback callback) = 0;
    virtual std::unique_ptr<LoopTimer> call_later(std::chrono::microseconds delay,
                                                  LoopCallback callback) = 0;
};

}  // namespace vorn
