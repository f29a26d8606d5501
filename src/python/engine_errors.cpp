/*
 * Creates the binding's exception classes and turns native failures into Python errors.
 * register_engine_errors builds the classes once, keeps borrowed handles to them in file-level
 * variables, and installs a module-local translator that passes each exception to
 * set_engine_error. That function handles CommandFailure, through python_error_of and class_of,
 * and any other runtime_error, and returns false for the rest so pybind11 translates them.
 * set_python_error adds the same fallback translation for callers outside pybind11's dispatch. The
 * handles stay null until registration, so every conversion needs it to have run first.
 */
#include "python/engine_errors.h"

#include <exception>
#include <stdexcept>

namespace py = pybind11;

namespace vorn {

namespace {

// Empty types used only as py::exception's template argument, one for each class.
struct VornErrorTag {};
struct UnreachableErrorTag {};
struct ReplyTimeoutErrorTag {};
struct ConfigurationErrorTag {};
struct AuthenticationErrorTag {};
struct ReadOnlyErrorTag {};

// Borrowed from the module, which keeps the classes for the process's life.
py::handle vorn_error;
py::handle unreachable_error;
py::handle reply_timeout_error;
py::handle configuration_error;
py::handle authentication_error;
py::handle read_only_error;

// The one table from a failure to its Python class: by the server's code
// first (a server that wants a log-in answers any command with NOAUTH), then
// by the kind of failure.
py::handle class_of(const CommandFailure& failure) {
    // The code is checked before the kind: a failure of kind reply whose code is read_only becomes
    // ReadOnlyError, and NOAUTH becomes AuthenticationError whatever its kind.
    switch (failure.code()) {
        case ErrorCode::no_auth:
        case ErrorCode::wrong_pass:
            return authentication_error;
        case ErrorCode::read_only:
            return read_only_error;
        default:
            break;
    }
    switch (failure.kind()) {
        case FailureKind::unreachable:
            return unreachable_error;
        case FailureKind::timeout:
            return reply_timeout_error;
        case FailureKind::authentication:
            return authentication_error;
        case FailureKind::configuration:
            return configuration_error;
        // A reply failure with no matched code falls through to the base VornError.
        case FailureKind::reply:
            break;
    }
    return vorn_error;
}

}  // namespace

void register_engine_errors(py::module_& module) {
    // Static, so each class object lives for the process and is created only on the first call.
    static py::exception<VornErrorTag> vorn(module, "VornError", PyExc_RuntimeError);
    static py::exception<UnreachableErrorTag> unreachable(module, "UnreachableError", vorn.ptr());
    static py::exception<ReplyTimeoutErrorTag> reply_timeout(module, "ReplyTimeoutError",
                                                             vorn.ptr());
    static py::exception<ConfigurationErrorTag> configuration(module, "ConfigurationError",
                                                              vorn.ptr());
    // AuthenticationError derives from ConfigurationError, so an except for ConfigurationError
    // also catches authentication failures.
    static py::exception<AuthenticationErrorTag> authentication(module, "AuthenticationError",
                                                                configuration.ptr());
    static py::exception<ReadOnlyErrorTag> read_only(module, "ReadOnlyError", vorn.ptr());
    // These handles borrow; the static objects above hold the references that keep the classes
    // alive.
    vorn_error = vorn;
    unreachable_error = unreachable;
    reply_timeout_error = reply_timeout;
    configuration_error = configuration;
    authentication_error = authentication;
    read_only_error = read_only;
    // Local: _vorn_core's failures in the same process stay RuntimeErrors.
    py::register_local_exception_translator([](std::exception_ptr raised) {
        if (!set_engine_error(raised)) {
            std::rethrow_exception(raised);  // to pybind11's own translation
        }
    });
}

// Catch order matters: pybind11's builtin_exception derives from std::runtime_error, so its clause
// must precede the runtime_error one or a TypeError would become a VornError.
bool set_engine_error(std::exception_ptr raised) {
    try {
        std::rethrow_exception(raised);
    } catch (const CommandFailure& failure) {
        const auto [kind, message] = python_error_of(failure);
        py::set_error(kind, message.c_str());
    } catch (const std::invalid_argument&) {
        return false;  // ValueError, by pybind11's own translation
    } catch (const py::builtin_exception&) {
        return false;  // TypeError and its kin, raised by the binding itself
    } catch (const std::runtime_error& error) {
        py::set_error(vorn_error, error.what());
    } catch (...) {
        // Anything else, std::exception or not, leaves no error set and is left to the caller.
        return false;
    }
    return true;
}

void set_python_error(std::exception_ptr raised) {
    if (set_engine_error(raised)) {
        return;
    }
    // What pybind11's own translation makes of the rest.
    try {
        // Mirrors pybind11's default translation, with the specific std::logic_error subclasses
        // caught before the catch-all std::exception.
        std::rethrow_exception(raised);
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        // Caught before std::exception so that a failed allocation raises MemoryError rather than
        // RuntimeError.
        py::set_error(PyExc_MemoryError, "std::bad_alloc");
    } catch (const std::invalid_argument& error) {
        py::set_error(PyExc_ValueError, error.what());
    } catch (const std::domain_error& error) {
        py::set_error(PyExc_ValueError, error.what());
    } catch (const std::length_error& error) {
        py::set_error(PyExc_ValueError, error.what());
    } catch (const std::out_of_range& error) {
        py::set_error(PyExc_IndexError, error.what());
    } catch (const std::exception& error) {
        py::set_error(PyExc_RuntimeError, error.what());
    } catch (...) {
        py::set_error(PyExc_RuntimeError, "Caught an unknown exception!");
    }
}

// The detail is appended only when the text lacks it: what() "script failed" with detail "ERR x"
// gives "script failed: ERR x". An empty detail is always found, so nothing is added.
std::pair<py::handle, std::string> python_error_of(const CommandFailure& failure) {
    std::string message = failure.what();
    if (message.find(failure.detail()) == std::string::npos) {
        message += ": " + failure.detail();
    }
    return {class_of(failure), message};
}

// Null until register_engine_errors has run.
py::handle vorn_error_class() { return vorn_error; }

}  // namespace vorn
