/*
 * Settles asyncio futures in batches, at most per_pass per pass of a loop task. on() gives the
 * task only a weak reference, so the task does not keep the settler alive. add settles at once
 * while the budget lasts and nothing waits, and queues otherwise; next_pass refills the budget,
 * drains the queue within it and reschedules while work remains. When scheduling fails, everything
 * waiting is settled at once.
 */
#include "python/future_settler.h"

#include <utility>

namespace py = pybind11;

namespace vorn {

std::shared_ptr<FutureSettler> FutureSettler::on(EventLoop& loop) {
    auto settler = std::make_shared<FutureSettler>(Token{});
    std::weak_ptr<FutureSettler> weak = settler;
    settler->next_pass_ = loop.task([weak] {
        if (auto self = weak.lock()) {
            self->next_pass();
        }
    });
    return settler;
}

void FutureSettler::set_result(py::object future, py::object value) noexcept {
    add({std::move(future), std::move(value), false});
}

void FutureSettler::set_exception(py::object future, py::object error) noexcept {
    add({std::move(future), std::move(error), true});
}

void FutureSettler::add(Outcome outcome) noexcept {
    // The first settle of a pass marks where the next pass begins.
    schedule();
    // The empty-queue test keeps the order: once anything waits, later outcomes queue behind it.
    if (waiting_.empty() && budget_ > 0) {
        --budget_;
        settle(outcome);
        return;
    }
    waiting_.push_back(std::move(outcome));
}

void FutureSettler::next_pass() noexcept {
    scheduled_ = false;
    // A used budget earns one more pass, which refills it for later adds.
    const bool used = budget_ < per_pass;
    budget_ = per_pass;
    while (budget_ > 0 && !waiting_.empty()) {
        --budget_;
        const Outcome outcome = std::move(waiting_.front());
        waiting_.pop_front();
        settle(outcome);
    }
    if (used || !waiting_.empty()) {
        schedule();
    }
}

void FutureSettler::schedule() noexcept {
    if (scheduled_) {
        return;
    }
    try {
        next_pass_->schedule();
        scheduled_ = true;
    } catch (py::error_already_set& error) {
        // A closed loop: nothing will run its tasks; settle what waits now.
        error.discard_as_unraisable("vorn: scheduling the settling of futures");
        budget_ = per_pass;
        settle_all();
    }
}

void FutureSettler::settle_all() noexcept {
    while (!waiting_.empty()) {
        const Outcome outcome = std::move(waiting_.front());
        waiting_.pop_front();
        settle(outcome);
    }
}

void FutureSettler::settle(const Outcome& outcome) noexcept {
    try {
        // A future that is already done, a cancelled one say, is skipped, since setting its result
        // would raise.
        if (outcome.future.attr("done")().cast<bool>()) {
            return;
        }
        outcome.future.attr(outcome.failed ? "set_exception" : "set_result")(outcome.value);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("vorn: settling an asyncio future");
    } catch (...) {
    }
}

}  // namespace vorn
