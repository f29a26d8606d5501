// The vorn binding's exception classes, VornError(RuntimeError) and its
// subclasses UnreachableError, ReplyTimeoutError, ConfigurationError and
// AuthenticationError(ConfigurationError), and how a CommandFailure maps onto
// them: by its code and kind, in one table, with the failure's text followed
// by hiredis's or the server's words when the text does not hold them
// already. Registered once, by the module; read with the interpreter lock held.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "client/failure.h"

namespace vorn {

void register_engine_errors(pybind11::module_& module);

// The class and the message of the Python exception for a failure.
std::pair<pybind11::handle, std::string> python_error_of(const CommandFailure& failure);

// The class for any other native failure (std::runtime_error).
pybind11::handle vorn_error_class();

// Sets the Python error for a failure of vorn's own (a CommandFailure, any
// other std::runtime_error); false, and nothing set, for anything else.
bool set_engine_error(std::exception_ptr raised);

// Sets the Python error for any failure, as the binding's bound methods
// raise it: vorn's own as above, the rest as pybind11 translates them. For
// a method that Python calls without pybind11's dispatch.
void set_python_error(std::exception_ptr raised);

}  // namespace vorn
