#include "python/core_logging.h"

#include <iostream>
#include <mutex>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

namespace vorn {

namespace {

// Each record goes to the default logger fetched anew, held by its own
// reference while it is written, so that a concurrent init_logging cannot
// destroy the logger underneath it.
class DefaultLoggerSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
        if (logger) {
            logger->log(message.time, message.source, message.level, message.payload);
        }
    }
    void flush_() override {}
};

}  // namespace

void init_logging(const std::string& log_file, bool enable_console_logging) {
    // Dropping the old logger also empties the default slot; records written
    // by other threads meanwhile find no logger and are skipped.
    if (spdlog::get("vorn")) {
        spdlog::drop("vorn");
    }
    try {
        std::vector<spdlog::sink_ptr> sinks;
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file, false));
        if (enable_console_logging) {
            sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
                spdlog::color_mode::automatic));
        }
        auto logger = std::make_shared<spdlog::logger>("vorn", sinks.begin(), sinks.end());
        spdlog::set_default_logger(logger);
        spdlog::set_level(spdlog::level::debug);
        spdlog::flush_on(spdlog::level::debug);
        if (enable_console_logging) {
            logger->info("Vorn logging initialized. Writing to console and {}", log_file);
        } else {
            logger->info("Vorn logging initialized. Writing to {}", log_file);
        }
    } catch (const spdlog::spdlog_ex& error) {
        std::cerr << "Log init failed: " << error.what() << std::endl;
    }
}

std::shared_ptr<spdlog::logger> default_logger_records() {
    // Not registered: it only passes records on, the default logger filters.
    auto logger =
        std::make_shared<spdlog::logger>("vorn", std::make_shared<DefaultLoggerSink>());
    logger->set_level(spdlog::level::trace);
    return logger;
}

}  // namespace vorn
