// AsyncioLoop: the async client's EventLoop over an asyncio event loop (the
// default one or uvloop): add_reader / add_writer and their remove_*,
// call_soon and call_later, with each native callback made a Python callable.
// Holds the loop and its bound methods. Used on the loop's thread with the
// interpreter lock held; registrations raise what the loop raises
// (error_already_set), removals report a failure as unraisable.
#pragma once

#include <pybind11/pybind11.h>

#include "async/event_loop.h"

namespace vorn {

class AsyncioLoop final : public EventLoop {
public:
    explicit AsyncioLoop(pybind11::object loop);

    AsyncioLoop(const AsyncioLoop&) = delete;
    AsyncioLoop& operator=(const AsyncioLoop&) = delete;
    AsyncioLoop(AsyncioLoop&&) = delete;
    AsyncioLoop& operator=(AsyncioLoop&&) = delete;

    void watch_readable(int fd, LoopCallback on_ready) override;
    void unwatch_readable(int fd) noexcept override;
    void watch_writable(int fd, LoopCallback on_ready) override;
    void unwatch_writable(int fd) noexcept override;
    std::unique_ptr<LoopTask> task(LoopCallback callback) override;
    void call_soon(LoopCallback callback) override;
    std::unique_ptr<LoopTimer> call_later(std::chrono::microseconds delay,
                                          LoopCallback callback) override;

private:
    pybind11::object add_reader_;
    pybind11::object remove_reader_;
    pybind11::object add_writer_;
    pybind11::object remove_writer_;
    pybind11::object call_soon_;
    pybind11::object call_later_;
};

}  // namespace vorn
