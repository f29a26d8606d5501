// PythonLogSink: an spdlog sink that hands each record to a Python
// logging.Logger, taking the interpreter lock for the call. Records are
// dropped once the interpreter is finalizing. Thread-safe through the
// interpreter lock; a failing Python handler is reported as unraisable and
// never reaches the native caller.
#pragma once

#include <pybind11/pybind11.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace vorn {

class PythonLogSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit PythonLogSink(pybind11::object logger);
    ~PythonLogSink() override;

    PythonLogSink(const PythonLogSink&) = delete;
    PythonLogSink& operator=(const PythonLogSink&) = delete;
    PythonLogSink(PythonLogSink&&) = delete;
    PythonLogSink& operator=(PythonLogSink&&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

private:
    pybind11::object logger_;
};

// The spdlog level that lets through what a Python logging level does.
spdlog::level::level_enum spdlog_level(int python_level);
// The Python logging level of an spdlog level.
int python_level(spdlog::level::level_enum level);

}  // namespace vorn
