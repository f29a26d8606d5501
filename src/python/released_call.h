// Native calls made without the interpreter lock. The lock is taken back only
// once the call has ended, never while its failure unwinds the stack: at
// interpreter exit, taking the lock back ends a daemon thread on the spot (a
// forced unwinding), and one begun during another exception's unwinding
// terminates the process. The failure is rethrown once the lock is held.
// Header-only; thread-safe as the call is.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

namespace vorn {

template <typename Call>
auto without_interpreter_lock(Call&& call) -> decltype(call()) {
    std::optional<decltype(call())> result;
    std::exception_ptr failure;
    {
        pybind11::gil_scoped_release released;
        try {
            result.emplace(call());
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended: let it end
        } catch (...) {
            failure = std::current_exception();
        }
    }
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
