/*
 * Installs the process-wide "vorn" logger: any earlier one is dropped, a file sink and,
 * optionally, a colour console sink are built, the logger becomes spdlog's default at debug level
 * with a flush after every record, and it announces where it writes.
 */
#include "logging/logging.h"

#include <iostream>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>

namespace vorn {

void init_logging(const std::string& log_file, bool enable_console_logging) {
    // Dropping the old logger also empties the default slot; records written
    // by other threads meanwhile find no logger and are skipped.
    if (spdlog::get("vorn")) {
        spdlog::drop("vorn");
    }
    try {
        std::vector<spdlog::sink_ptr> sinks;
        // false appends to an existing file rather than truncating it.
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file, false));
        if (enable_console_logging) {
            sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
                spdlog::color_mode::automatic));
        }
        auto logger = std::make_shared<spdlog::logger>("vorn", sinks.begin(), sinks.end());
        spdlog::set_default_logger(std::move(logger));
        spdlog::set_level(spdlog::level::debug);
        spdlog::flush_on(spdlog::level::debug);
        if (enable_console_logging) {
            log(spdlog::level::info, "Vorn logging initialized. Writing to console and {}",
                log_file);
        } else {
            log(spdlog::level::info, "Vorn logging initialized. Writing to {}", log_file);
        }
    } catch (const spdlog::spdlog_ex& error) {
        // The old logger is already dropped by now, so log() skips records until a later call
        // succeeds.
        std::cerr << "Log init failed: " << error.what() << std::endl;
    }
}

}  // namespace vorn
