#include "client/redis_client.h"

#include <chrono>
#include <string>
#include <utility>

namespace vorn {

RedisClient::RedisClient(const ClientOptions& options)
    : options_(validated(options)),
      records_(options_.logger),
      connector_(options_),
      pool_size_(options_.pool_size),
      unopened_(pool_size_),
      pool_cv_(std::make_unique<std::condition_variable>()),
      breaker_(options_.breaker),
      fork_handler_([this] { forget_parent_connections(); }) {
    if (options_.connect_eagerly) {
        open_all();
    }
}

RedisClient::~RedisClient() { close(); }

void RedisClient::open_all() {
    // No lock: the object is not shared yet. If a connect throws, what was
    // opened is closed with the client.
    for (; unopened_ > 0; --unopened_) {
        pool_.push_back(PooledConnection{connector_.open()});
    }
}

void RedisClient::close() noexcept {
    std::lock_guard<std::mutex> lock(*pool_mutex_);
    shutting_down_ = true;
    pool_.clear();
    pool_cv_->notify_all();
}

PooledConnection RedisClient::acquire_connection() {
    std::unique_lock<std::mutex> lock(*pool_mutex_);
    const auto leasable = [this] { return !pool_.empty() || unopened_ > 0 || shutting_down_; };
    if (options_.reply_timeout_ms == 0) {
        pool_cv_->wait(lock, leasable);
    } else if (!pool_cv_->wait_for(lock, std::chrono::milliseconds(options_.reply_timeout_ms),
                                   leasable)) {
        // Every connection has been busy this long: their calls are about to
        // time out themselves.
        throw CommandFailure(FailureKind::timeout, "Redis command failed (Network error?)",
                             "no connection of the pool free within " +
                                 std::to_string(options_.reply_timeout_ms) + " ms");
    }
    if (shutting_down_) {
        throw std::runtime_error("Client is shutting down");
    }
    if (!pool_.empty()) {
        PooledConnection connection = std::move(pool_.front());
        pool_.pop_front();
        return connection;
    }
    // An empty slot: open its connection outside the lock, so that other
    // callers can use the idle ones meanwhile.
    --unopened_;
    lock.unlock();
    try {
        return PooledConnection{connector_.open()};
    } catch (...) {
        lock.lock();
        ++unopened_;
        pool_cv_->notify_one();
        throw;
    }
}

void RedisClient::release_connection(PooledConnection connection) noexcept {
    std::lock_guard<std::mutex> lock(*pool_mutex_);
    if (shutting_down_) {
        return;  // freed here, as the lock is released
    }
    pool_.push_back(std::move(connection));
    pool_cv_->notify_one();
}

void RedisClient::forget_parent_connections() noexcept {
    // Deliberately leaked: a thread that no longer exists here may wait on
    // the condition, and destroying it would be undefined.
    (void)pool_cv_.release();
    pool_cv_ = std::make_unique<std::condition_variable>();
    // Freeing a context closes this process's copy of its socket without a
    // byte written (no QUIT, no TLS close-notify): the parent keeps using it.
    pool_.clear();
    unopened_ = pool_size_;
    breaker_.forget_parent_lock();
}

}  // namespace vorn
