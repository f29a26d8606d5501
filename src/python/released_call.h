// Native calls made without the interpreter lock. The lock is taken back only
// once the call has ended, in plain code: at interpreter exit, taking the lock
// back ends a daemon thread on the spot (a forced unwinding), which would
// terminate the process if it began in a destructor (a lock guard's) or
// while the call's failure unwinds the stack. The failure is rethrown once
// the lock is held. Header-only; thread-safe as the call is.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

namespace vorn {

template <typename Call>
auto without_interpreter_lock(Call&& call) -> decltype(call()) {
    std::optional<decltype(call())> result;
    std::exception_ptr failure;
    // By hand, not by a guard: a destructor may not be left by the thread's
    // forced unwinding either.
    PyThreadState* const thread_state = PyEval_SaveThread();
    try {
        result.emplace(call());
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(thread_state);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

// A method bound so that it runs without the interpreter lock.
template <typename Engine, typename Result, typename... Args>
auto released_method(Result (Engine::*method)(Args...)) {
    return [method](Engine& engine, Args... args) -> Result {
        return without_interpreter_lock(
            [&]() -> Result { return (engine.*method)(std::forward<Args>(args)...); });
    };
}

}  // namespace vorn
