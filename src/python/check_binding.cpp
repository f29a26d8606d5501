/*
 * Binds CheckPlan as a value built from its four parts, exposing only its sha and its count of
 * limits. Also holds the two conversions that every client's check uses: an identity str to the
 * bytes of its keys, and an outcome to the six-item tuple.
 */
#include "python/check_binding.h"

#include <utility>

#include <pybind11/stl.h>

namespace py = pybind11;

namespace vorn {

void bind_check_plan(py::module_& module) {
    py::class_<CheckPlan>(module, "CheckPlan",
                          "What a check of one set of limits sends: the script, the start of "
                          "each limit's key text and the limits' arguments.")
        .def(py::init([](std::string sha, std::string text, std::vector<std::string> key_starts,
                         ScriptArgs limit_args) {
                 return CheckPlan{std::move(sha), std::move(text), std::move(key_starts),
                                  std::move(limit_args)};
             }),
             py::arg("sha"), py::arg("text"), py::arg("key_starts"), py::arg("limit_args"))
        .def_property_readonly("sha", [](const CheckPlan& plan) { return plan.sha; })
        .def_property_readonly("limit_count",
                               [](const CheckPlan& plan) { return plan.key_starts.size(); });
}

std::string identity_text(py::handle identity) {
    if (!PyUnicode_Check(identity.ptr())) {
        throw py::type_error(std::string("an identity is a str, got ") +
                             Py_TYPE(identity.ptr())->tp_name);
    }
    Py_ssize_t size = 0;
    // The usual case: the str's UTF-8 form, copied out.
    if (const char* text = PyUnicode_AsUTF8AndSize(identity.ptr(), &size)) {
        return std::string(text, static_cast<std::size_t>(size));
    }
    // A str that holds a lone surrogate: a crafted name gets a decision like
    // any other, its keys the surrogate's UTF-8 form.
    PyErr_Clear();
    // Example: "a" followed by the lone surrogate U+D800 fails above; with surrogatepass it
    // becomes the bytes 61 ED A0 80.
    const auto encoded = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(identity.ptr(), "utf-8", "surrogatepass"));
    if (!encoded) {
        throw py::error_already_set();
    }
    return std::string(py::bytes(encoded));
}

py::object outcome_to_python(const CheckOutcome& outcome) {
    // The tuple's order is the documented answer order; callers index it by position.
    return py::make_tuple(outcome.allowed, outcome.limit_index, outcome.remaining,
                          outcome.retry_after_seconds, outcome.reset_after_seconds,
                          outcome.shadow_denied);
}

}  // namespace vorn
