// Completion: how the async client hands one call's outcome to its caller.
// The client calls exactly one of succeed or fail, once, from the loop's
// thread; they must not throw and must not call back into the client before
// returning. The binding implements it over its own awaitable.
#pragma once

#include "client/failure.h"

namespace vorn {

template <typename Result>
class Completion {
public:
    virtual ~Completion() = default;
    virtual void succeed(Result result) noexcept = 0;
    virtual void fail(const CommandFailure& failure) noexcept = 0;
    // The caller has stopped waiting (a cancelled await): a follow-up command
    // that only this call needs is not sent.
    virtual bool abandoned() const noexcept = 0;
};

// Nothing to hand over but the fact that it is done (close()).
struct Done {};

}  // namespace vorn
