// Logging for the whole module: init_logging installs the process-wide "vorn"
// logger; log() writes one record through whatever default logger is installed.
// Thread-safe. A record holds its own reference to the logger while it is
// written, so a concurrent init_logging cannot destroy the logger underneath
// it; with no logger installed (after a failed set-up) the record is dropped.
// Never throws for a record: formatting and sink errors go to spdlog's handler.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace vorn {

// Replaces any earlier "vorn" logger with one that appends to log_file and,
// when asked, also writes in colour to standard output. A log file that cannot
// be opened is reported on standard error and is not fatal.
void init_logging(const std::string& log_file, bool enable_console_logging);

template <typename... Args>
void log(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format,
         Args&&... args) {
    const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
    if (logger) {
        logger->log(level, format, std::forward<Args>(args)...);
    }
}

}  // namespace vorn
