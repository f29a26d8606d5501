/*
 * Implements the spdlog-to-Python logging bridge and the conversions between spdlog levels and
 * Python's numeric levels 10 to 50.
 */
#include "python/python_log_sink.h"

#include <string>
#include <utility>

namespace py = pybind11;

namespace vorn {

namespace {

// Py_IsFinalizing is public from Python 3.13 on; older versions have only the underscored form.
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

// trace has no Python counterpart and shares DEBUG; critical and off fall to the default, 50.
int python_level(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return 10;
        case spdlog::level::info:
            return 20;
        case spdlog::level::warn:
            return 30;
        case spdlog::level::err:
            return 40;
        default:
            return 50;
    }
}

PythonLogSink::PythonLogSink(py::object logger) : logger_(std::move(logger)) {}

PythonLogSink::~PythonLogSink() {
    if (interpreter_finalizing()) {
        (void)logger_.release();  // too late to drop a reference
        return;
    }
    py::gil_scoped_acquire gil;
    // Dropping the reference needs the lock, which the destroying thread may not hold.
    logger_ = py::object();
}

void PythonLogSink::sink_it_(const spdlog::details::log_msg& message) {
    if (interpreter_finalizing()) {
        return;
    }
    py::gil_scoped_acquire gil;
    try {
        logger_.attr("log")(python_level(message.level),
                            std::string(message.payload.data(), message.payload.size()));
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("vorn engine log record");
    }
}

// Picks the lowest spdlog level at or above the given one: 25 gives warn, 0 or a negative gives
// debug, and anything above 40 gives critical.
spdlog::level::level_enum spdlog_level(int python_level) {
    if (python_level <= 10) {
        return spdlog::level::debug;
    }
    if (python_level <= 20) {
        return spdlog::level::info;
    }
    if (python_level <= 30) {
        return spdlog::level::warn;
    }
    if (python_level <= 40) {
        return spdlog::level::err;
    }
    return spdlog::level::critical;
}

}  // namespace vorn
