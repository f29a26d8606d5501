// AsyncioLoop: the async client's EventLoop over an asyncio event loop (the
// default one or uvloop): add_reader / add_writer and their remove_*,
// call_soon and call_later. Every registration hands the loop one shared
// callable, made once per process, with this loop's table of callbacks and a
// number as its arguments: nothing is made per registration that Python
// would not free. The owner (a weak reference to the Python object whose
// native parts the callbacks use) is held strongly while a callback runs, so
// Python code run inside one (a log handler) cannot free what it is using;
// once the owner is gone, callbacks do nothing. Used on the loop's thread with
// the interpreter lock held; registrations raise what the loop raises
// (error_already_set), removals report a failure as unraisable.
#pragma once

#include <cstdint>
#include <unordered_map>

#include <pybind11/pybind11.h>

#include "async/event_loop.h"

namespace vorn {

class AsyncioLoop final : public EventLoop {
public:
    // `owner`: a weakref.ref, or None for callbacks that need no owner.
    AsyncioLoop(pybind11::object loop, pybind11::object owner);
    ~AsyncioLoop() override;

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
    // The callback's key in the table, by file descriptor.
    using Watched = std::unordered_map<int, std::uint64_t>;

    // add_reader or add_writer with a registered callback, noted in `watched`.
    void watch(const pybind11::object& add, Watched& watched, int fd, LoopCallback on_ready);
    // remove_reader or remove_writer, and the callback forgotten.
    void unwatch(const pybind11::object& remove, Watched& watched, int fd) noexcept;

    pybind11::object add_reader_;
    pybind11::object remove_reader_;
    pybind11::object add_writer_;
    pybind11::object remove_writer_;
    pybind11::object call_soon_;
    pybind11::object call_later_;
    // A capsule of the callback table: every pending registration holds it too.
    pybind11::object table_;
    Watched readers_;
    Watched writers_;
};

}  // namespace vorn
