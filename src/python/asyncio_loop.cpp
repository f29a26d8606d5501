#include "python/asyncio_loop.h"

#include <utility>

namespace py = pybind11;

namespace vorn {

namespace {

py::cpp_function callable(LoopCallback callback) {
    return py::cpp_function([callback = std::move(callback)] { callback(); });
}

void remove_quietly(const py::object& remove, int fd) noexcept {
    try {
        remove(fd);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("vorn: removing a socket from the event loop");
    } catch (...) {
    }
}

class AsyncioTask final : public LoopTask {
public:
    AsyncioTask(py::object call_soon, py::cpp_function callback)
        : call_soon_(std::move(call_soon)), callback_(std::move(callback)) {}
    void schedule() override { call_soon_(callback_); }

private:
    py::object call_soon_;
    py::cpp_function callback_;
};

class AsyncioTimer final : public LoopTimer {
public:
    explicit AsyncioTimer(py::object handle) : handle_(std::move(handle)) {}
    ~AsyncioTimer() override {
        try {
            handle_.attr("cancel")();
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("vorn: cancelling a timer");
        } catch (...) {
        }
    }

    AsyncioTimer(const AsyncioTimer&) = delete;
    AsyncioTimer& operator=(const AsyncioTimer&) = delete;
    AsyncioTimer(AsyncioTimer&&) = delete;
    AsyncioTimer& operator=(AsyncioTimer&&) = delete;

private:
    py::object handle_;
};

}  // namespace

AsyncioLoop::AsyncioLoop(py::object loop)
    : add_reader_(loop.attr("add_reader")),
      remove_reader_(loop.attr("remove_reader")),
      add_writer_(loop.attr("add_writer")),
      remove_writer_(loop.attr("remove_writer")),
      call_soon_(loop.attr("call_soon")),
      call_later_(loop.attr("call_later")) {}

void AsyncioLoop::watch_readable(int fd, LoopCallback on_ready) {
    add_reader_(fd, callable(std::move(on_ready)));
}

void AsyncioLoop::unwatch_readable(int fd) noexcept { remove_quietly(remove_reader_, fd); }

void AsyncioLoop::watch_writable(int fd, LoopCallback on_ready) {
    add_writer_(fd, callable(std::move(on_ready)));
}

void AsyncioLoop::unwatch_writable(int fd) noexcept { remove_quietly(remove_writer_, fd); }

std::unique_ptr<LoopTask> AsyncioLoop::task(LoopCallback callback) {
    return std::make_unique<AsyncioTask>(call_soon_, callable(std::move(callback)));
}

void AsyncioLoop::call_soon(LoopCallback callback) { call_soon_(callable(std::move(callback))); }

std::unique_ptr<LoopTimer> AsyncioLoop::call_later(std::chrono::microseconds delay,
                                                   LoopCallback callback) {
    const double seconds = static_cast<double>(delay.count()) / 1e6;
    return std::make_unique<AsyncioTimer>(call_later_(seconds, callable(std::move(callback))));
}

}  // namespace vorn
