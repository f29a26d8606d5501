// Native calls made without the interpreter lock. The lock is taken back only
// once the call has ended, in plain code: at interpreter exit, taking the lock
// back ends a daemon thread on the spot (a forced unwinding), which would
// terminate the process if it began in a destructor (a lock guard's) or
// while the call's failure unwinds the stack. The failure is rethrown once
// the lock is held. Header-only; thread-safe as the call is.
#pragma once

#include <unistd.h>

#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace vorn {

// The thread that runs the interpreter's exit: the one whose atexit callbacks
// run, before the interpreter marks itself finalizing.
inline std::atomic<std::thread::id> exiting_thread{};

// Called once, from the initialization of vorn._engine, the module whose
// calls release the lock (_vorn_core keeps it through every call).
inline void note_the_exiting_thread() {
    pybind11::module_::import("atexit").attr("register")(
        pybind11::cpp_function([] { exiting_thread.store(std::this_thread::get_id()); }));
}

// Another thread than the exiting one, while the interpreter exits: a daemon
// thread, which taking the lock back would end.
inline bool a_daemon_thread_at_exit() {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    if (!finalizing) {
        return false;
    }
    const std::thread::id exiting = exiting_thread.load();
    return exiting != std::thread::id{} && exiting != std::this_thread::get_id();
}

// A daemon thread whose call ends while the interpreter exits waits here for
// the process to end, as the interpreter's own threads do from 3.14 on,
// rather than being unwound through the binding's frames: pybind11 lets
// that forced unwinding pass only with libstdc++, and with the wheels' libc++
// its catch-all would stop it, which aborts.
[[noreturn]] inline void wait_for_the_process_to_end() {
    for (;;) {
        pause();
    }
}

template <typename Call>
auto without_interpreter_lock(Call&& call) -> decltype(call()) {
    using Result = decltype(call());
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    std::exception_ptr failure;
    // By hand, not by a guard: a destructor may not be left by the thread's
    // forced unwinding either.
    PyThreadState* const thread_state = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<Result>) {
            call();
        } else {
            result.emplace(call());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (a_daemon_thread_at_exit()) {
        wait_for_the_process_to_end();
    }
    PyEval_RestoreThread(thread_state);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<Result>) {
        return std::move(*result);
    }
}

// How the bound methods of a client are called.
struct AsIs {
    template <typename Method>
    static Method wrap(Method method) {
        return method;
    }
    template <typename Call>
    static auto run(Call&& call) -> decltype(call()) {
        return call();
    }
};

// A blocking client's: without the interpreter lock, as above.
struct WithoutInterpreterLock {
    template <typename Engine, typename Result, typename... Args>
    static auto wrap(Result (Engine::*method)(Args...)) {
        return [method](Engine& engine, Args... args) -> Result {
            return without_interpreter_lock(
                [&]() -> Result { return (engine.*method)(std::forward<Args>(args)...); });
        };
    }
    template <typename Engine, typename Result, typename... Args>
    static auto wrap(Result (Engine::*method)(Args...) noexcept) {
        return [method](Engine& engine, Args... args) -> Result {
            return without_interpreter_lock(
                [&]() -> Result { return (engine.*method)(std::forward<Args>(args)...); });
        };
    }
    template <typename Call>
    static auto run(Call&& call) -> decltype(call()) {
        return without_interpreter_lock(std::forward<Call>(call));
    }
};

}  // namespace vorn
