/*
 * Keeps a process-wide set of live AtForkInChild objects and runs each one's callback in the
 * child, through pthread_atfork handlers installed at the first construction. The registry mutex
 * is taken before fork and released in both parent and child.
 */
#include "client/fork_safety.h"

#include <mutex>
#include <set>
#include <utility>

#include <pthread.h>

namespace vorn {

namespace {

// Function-local statics are built on first use, so a registration from another static object does
// not depend on initialisation order.
std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<AtForkInChild*>& registry() {
    static std::set<AtForkInChild*> callbacks;
    return callbacks;
}

void before_fork() { registry_mutex().lock(); }

void after_fork_in_parent() { registry_mutex().unlock(); }

void after_fork_in_child() {
    for (const AtForkInChild* callback : registry()) {
        callback->run();
    }
    // This thread locked it before the fork; it is the child's only thread.
    registry_mutex().unlock();
}

void install_handlers_once() {
    static std::once_flag installed;
    std::call_once(installed,
                   [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

}  // namespace

AtForkInChild::AtForkInChild(std::function<void()> callback) : callback_(std::move(callback)) {
    install_handlers_once();
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().insert(this);
}

AtForkInChild::~AtForkInChild() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().erase(this);
}

}  // namespace vorn
