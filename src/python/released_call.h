// Native calls made without the interpreter lock. The lock is taken back only
// once the call has ended, in plain code: at interpreter exit, taking the lock
// back ends a daemon thread on the spot (a forced unwinding), which would
// terminate the process if it began in a destructor (a lock guard's) or
// while the call's failure unwinds the stack. The failure is rethrown once
// the lock is held. Header-only; thread-safe as the call is.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace vorn {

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
