// FutureSettler: settles the asyncio futures of one client's calls, at most
// `per_pass` of them in each pass of the loop. A burst of replies (a hundred
// read at once) would otherwise wake a hundred tasks in one pass, holding the
// loop for milliseconds; spread out, the timers and other tasks get their
// turn between groups. A future already done (cancelled) is left as it is.
// Used on the loop's thread with the interpreter lock held; never throws
// (a failure to settle is reported as unraisable).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include <pybind11/pybind11.h>

#include "async/event_loop.h"

namespace vorn {

class FutureSettler : public std::enable_shared_from_this<FutureSettler> {
public:
    static constexpr std::size_t per_pass = 32;

    // Each pass runs as a task of `loop`, which the settler may outlive.
    static std::shared_ptr<FutureSettler> on(EventLoop& loop);

    struct Token {};
    explicit FutureSettler(Token) {}

    FutureSettler(const FutureSettler&) = delete;
    FutureSettler& operator=(const FutureSettler&) = delete;
    FutureSettler(FutureSettler&&) = delete;
    FutureSettler& operator=(FutureSettler&&) = delete;

    void set_result(pybind11::object future, pybind11::object value) noexcept;
    void set_exception(pybind11::object future, pybind11::object error) noexcept;
    // Settles every waiting future now (the client is going away).
    void settle_all() noexcept;

private:
    struct Outcome {
        pybind11::object future;
        pybind11::object value;
        bool failed;
    };

    void add(Outcome outcome) noexcept;
    void next_pass() noexcept;
    void schedule() noexcept;
    static void settle(const Outcome& outcome) noexcept;

    std::unique_ptr<LoopTask> next_pass_;  // it holds this settler weakly
    std::deque<Outcome> waiting_;
    std::size_t budget_ = per_pass;
    bool scheduled_ = false;
};

}  // namespace vorn
