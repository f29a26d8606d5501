// _vorn_core's logging: init_logging installs the process-wide "vorn" logger
// of spdlog (a file sink, and a colour console sink when asked), replacing
// the one before; default_logger_records() is a logger for a client's
// options that hands each record to whatever default logger is installed at
// that moment (dropped when none is, after a failed set-up). Thread-safe;
// a log file that cannot be opened is reported on standard error, not thrown.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace vorn {

void init_logging(const std::string& log_file, bool enable_console_logging);

std::shared_ptr<spdlog::logger> default_logger_records();

}  // namespace vorn
