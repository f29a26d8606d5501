#include "client/redis_client.h"

#include <stdexcept>
#include <utility>

#include "client/connection.h"
#include "logging/logging.h"

namespace vorn {

namespace {

// A pool without connections could never lend one, so a call would wait for
// ever; a negative count from Python arrives here as a huge unsigned value.
std::size_t checked_pool_size(std::size_t pool_size) {
    if (pool_size == 0 || pool_size > max_pool_size) {
        throw std::invalid_argument("pool_size must be between 1 and 10000");
    }
    return pool_size;
}

}  // namespace

RedisClient::RedisClient(const std::string& host, int port, std::size_t pool_size,
                         int timeout_ms, const std::string& log_file,
                         bool enable_console_logging)
    : host_(host), port_(port), timeout_ms_(timeout_ms), pool_size_(checked_pool_size(pool_size)) {
    init_logging(log_file, enable_console_logging);
    if (enable_console_logging) {
        log(spdlog::level::debug, "Initializing RedisClient with pool_size={}", pool_size_);
    }
    // No lock: the object is not shared yet. If a connect throws, pool_ is
    // destroyed with the half-built object and closes what was opened.
    for (std::size_t opened = 0; opened < pool_size_; ++opened) {
        pool_.push_back(open_connection(host_, port_, timeout_ms_));
    }
}

RedisClient::~RedisClient() { shut_down(); }

void RedisClient::shut_down() noexcept {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    shutting_down_ = true;
    pool_.clear();
}

ContextPtr RedisClient::acquire_connection() {
    std::unique_lock<std::mutex> lock(pool_mutex_);
    pool_cv_.wait(lock, [this] { return !pool_.empty() || shutting_down_; });
    if (shutting_down_) {
        throw std::runtime_error("Client is shutting down");
    }
    ContextPtr connection = std::move(pool_.front());
    pool_.pop_front();
    return connection;
}

void RedisClient::release_connection(ContextPtr connection) noexcept {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    pool_.push_back(std::move(connection));
    pool_cv_.notify_one();
}

}  // namespace vorn
