// The limiter's one-call check as vorn._engine binds it: CheckPlan, made once
// per set of limits by the vorn package, and a `check` method on every client
// that runs one: check(plan, identity, key_prefix, clock, cost, mode, token)
// answers (allowed, limit index, remaining, retry_after, reset_after,
// shadow_denied), seconds as floats, retry_after None when there is none; the
// async client answers a future of it. The identity is any str, lone
// surrogates included, sent as UTF-8.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "limiter/limit_check.h"
#include "python/released_call.h"

namespace vorn {

void bind_check_plan(pybind11::module_& module);

// The bytes of an identity's keys; TypeError for anything but a str.
std::string identity_text(pybind11::handle identity);

pybind11::object outcome_to_python(const CheckOutcome& outcome);

inline constexpr const char* check_doc =
    "One limiter check of a planned set of limits: (allowed, limit index, remaining, "
    "retry_after, reset_after, shadow_denied).";

// `check` on a blocking client (the interpreter lock released while it runs).
template <typename Engine, typename... Bases>
void def_check(pybind11::class_<Engine, Bases...>& engine) {
    namespace py = pybind11;
    engine.def(
        "check",
        [](Engine& client, const CheckPlan& plan, py::handle identity,
           const std::string& key_prefix, long long clock, long long cost, long long mode,
           long long token) {
            const std::string who = identity_text(identity);
            const CheckOutcome outcome = without_interpreter_lock([&] {
                return run_check(client, plan, who, key_prefix,
                                 CheckNumbers{clock, cost, mode, token});
            });
            return outcome_to_python(outcome);
        },
        py::arg("plan"), py::arg("identity"), py::arg("key_prefix"), py::arg("clock"),
        py::arg("cost"), py::arg("mode"), py::arg("token"), check_doc);
}

}  // namespace vorn
