// Records: where one client's records go, either a logger of its own or, when
// it has none, the process-wide default logger fetched anew for each record
// (see log()). A record below the logger's level costs a level check and is
// never formatted. Thread-safe as spdlog's loggers are.
#pragma once

#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

#include "logging/logging.h"

namespace vorn {

class Records {
public:
    explicit Records(std::shared_ptr<spdlog::logger> logger = nullptr)
        : logger_(std::move(logger)) {}

    template <typename... Args>
    void write(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format,
               Args&&... args) const {
        if (logger_) {
            logger_->log(level, format, std::forward<Args>(args)...);
        } else {
            log(level, format, std::forward<Args>(args)...);
        }
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace vorn
