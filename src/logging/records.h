// Records: where one client's records go: the logger its options carry, or
// nowhere when they carry none. The core has no logger of its own and never
// touches spdlog's process-wide registry. A record below the logger's level
// costs a level check and is never formatted. Thread-safe as spdlog's loggers
// are; never throws for a record (formatting and sink errors go to spdlog's
// handler).
#pragma once

#include <memory>
#include <utility>

#include <spdlog/logger.h>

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
        }
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace vorn
