/*
 * Tracks registered mutexes in a process-wide list and, on the first registration, installs
 * pthread_atfork handlers. Before fork() they take registry_mutex and then every listed lock, and
 * after it they release them in reverse order in both parent and child. Because the handlers hold
 * registry_mutex across the fork, add and remove cannot change the list while it is being walked.
 */
#include "embedded/fork_guard.h"

#include <pthread.h>

#include <algorithm>

namespace vorn {

namespace {

std::mutex registry_mutex;
// Never destroyed: fork() may run while the process exits.
std::vector<std::mutex*>& registered() {
    static auto* locks = new std::vector<std::mutex*>();
    return *locks;
}

void before_fork() {
    registry_mutex.lock();
    for (std::mutex* lock : registered()) {
        lock->lock();
    }
}

void after_fork() {
    // Releases in the reverse of the order taken; the registry lock goes last because before_fork
    // takes it first.
    for (auto lock = registered().rbegin(); lock != registered().rend(); ++lock) {
        (*lock)->unlock();
    }
    registry_mutex.unlock();
}

void install_handlers_once() {
    static std::once_flag installed;
    std::call_once(installed, [] { pthread_atfork(before_fork, after_fork, after_fork); });
}

}  // namespace

void ForkGuard::add(const std::vector<std::mutex*>& locks) {
    install_handlers_once();
    const std::lock_guard<std::mutex> lock(registry_mutex);
    registered().insert(registered().end(), locks.begin(), locks.end());
}

void ForkGuard::remove(const std::vector<std::mutex*>& locks) {
    const std::lock_guard<std::mutex> lock(registry_mutex);
    auto& all = registered();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](std::mutex* lock) {
                                 return std::find(locks.begin(), locks.end(), lock) != locks.end();
                             }),
              all.end());
}

}  // namespace vorn
