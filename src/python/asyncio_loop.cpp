/*
 * Each registration adds a callback to a CallbackTable under a fresh key, then hands the asyncio
 * loop the shared callable with the table's capsule and that key as arguments; when the loop
 * fires, run_callback looks the key up and runs the callback. Entries made by call_soon and
 * call_later are one-shot and erased as they run. Reader, writer and task entries stay until they
 * are unwatched, or until the AsyncioTask or AsyncioTimer holding their key is destroyed. A
 * registration the loop refuses erases its entry before the error propagates. The table is freed
 * with the capsule, once its last reference is gone.
 */
#include "python/asyncio_loop.h"

#include <memory>
#include <utility>

namespace py = pybind11;

namespace vorn {

namespace {

// `once` entries are erased before their first run, so a second firing of the same key finds
// nothing.
struct Entry {
    std::shared_ptr<LoopCallback> callback;
    bool once;
};

// What the shared callable runs, by number; owned by a capsule.
struct CallbackTable {
    // None, or a weak reference that run_callback calls to get the object itself.
    py::object owner;
    std::unordered_map<std::uint64_t, Entry> entries;
    std::uint64_t last_key = 0;

    // Keys start at 1 and only grow, so a forgotten key is not handed out again, and a late firing
    // of it finds no entry.
    std::uint64_t add(LoopCallback callback, bool once) {
        const std::uint64_t key = ++last_key;
        entries.emplace(key, Entry{std::make_shared<LoopCallback>(std::move(callback)), once});
        return key;
    }
};

// The capsule is borrowed, not owned, so the table stays valid only while the caller holds the
// capsule.
CallbackTable& table_of(const py::object& capsule) {
    return *py::reinterpret_borrow<py::capsule>(capsule).get_pointer<CallbackTable>();
}

void run_callback(const py::object& capsule, std::uint64_t key) {
    CallbackTable& table = table_of(capsule);
    // Declared first, released last: the owner outlives the callback's run.
    py::object owner;
    if (!table.owner.is_none()) {
        owner = table.owner();
        // A dead weak reference answers None: the object whose native parts the callback uses is
        // gone.
        if (owner.is_none()) {
            return;
        }
    }
    // No entry: unwatched, forgotten by a destroyed task or timer, or a once entry that already
    // ran.
    const auto found = table.entries.find(key);
    if (found == table.entries.end()) {
        return;
    }
    // A copy: the callback may remove its own entry while it runs.
    const std::shared_ptr<LoopCallback> callback = found->second.callback;
    // Erased before the call, so even a callback that throws leaves no once entry behind.
    if (found->second.once) {
        table.entries.erase(found);
    }
    (*callback)();
}

// The one callable every registration shares: made once, never freed.
const py::object& shared_callable() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            return py::object(py::cpp_function(&run_callback, py::name("vorn_loop_callback")));
        })
        .get_stored();
}

// Called from noexcept code: a Python error is reported as unraisable, and any other exception is
// swallowed.
void remove_quietly(const py::object& remove, int fd) noexcept {
    try {
        remove(fd);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("vorn: removing a socket from the event loop");
    } catch (...) {
    }
}

// Erasing an absent key does nothing, so forgetting twice is harmless.
void forget(const py::object& capsule, std::uint64_t key) noexcept {
    table_of(capsule).entries.erase(key);
}

class AsyncioTask final : public LoopTask {
public:
    // The entry is not once: each schedule() queues the same key again, and the key is forgotten
    // only when the task is destroyed.
    AsyncioTask(py::object call_soon, py::object table, std::uint64_t key)
        : call_soon_(std::move(call_soon)), table_(std::move(table)), key_(key) {}
    ~AsyncioTask() override { forget(table_, key_); }

    AsyncioTask(const AsyncioTask&) = delete;
    AsyncioTask& operator=(const AsyncioTask&) = delete;
    AsyncioTask(AsyncioTask&&) = delete;
    AsyncioTask& operator=(AsyncioTask&&) = delete;

    void schedule() override { call_soon_(shared_callable(), table_, key_); }

private:
    py::object call_soon_;
    py::object table_;
    std::uint64_t key_;
};

class AsyncioTimer final : public LoopTimer {
public:
    AsyncioTimer(py::object handle, py::object table, std::uint64_t key)
        : handle_(std::move(handle)), table_(std::move(table)), key_(key) {}
    // The key is forgotten first, so the callback stays dead even if cancel raises; a destructor
    // cannot throw, so the error goes unraisable.
    ~AsyncioTimer() override {
        forget(table_, key_);
        try {
            handle_.attr("cancel")();
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("vorn: cancelling a timer");
        } catch (...) {
        }
    }

    AsyncioTimer(const AsyncioTimer&) = delete;
    AsyncioTimer& operator=(const AsyncioTimer&) = delete;
    AsyncioTimer(AsyncioTimer&&) = delete;
    AsyncioTimer& operator=(AsyncioTimer&&) = delete;

private:
    py::object handle_;
    py::object table_;
    std::uint64_t key_;
};

py::object new_table(py::object owner) {
    // The unique_ptr frees the table if making the capsule throws; after release, only the
    // capsule's destructor deletes it.
    auto table = std::make_unique<CallbackTable>();
    table->owner = std::move(owner);
    py::capsule capsule(table.get(), [](void* pointer) {
        std::unique_ptr<CallbackTable> owned(static_cast<CallbackTable*>(pointer));
    });
    table.release();
    return std::move(capsule);
}

}  // namespace

// Loop methods are looked up once; a loop that lacks one raises here.
AsyncioLoop::AsyncioLoop(py::object loop, py::object owner)
    : add_reader_(loop.attr("add_reader")),
      remove_reader_(loop.attr("remove_reader")),
      add_writer_(loop.attr("add_writer")),
      remove_writer_(loop.attr("remove_writer")),
      call_soon_(loop.attr("call_soon")),
      call_later_(loop.attr("call_later")),
      table_(new_table(std::move(owner))) {}

// Entries still watched are erased, so any later firing of their keys runs nothing.
AsyncioLoop::~AsyncioLoop() {
    for (const auto& [_, key] : readers_) {
        forget(table_, key);
    }
    for (const auto& [_, key] : writers_) {
        forget(table_, key);
    }
}

void AsyncioLoop::watch(const py::object& add, Watched& watched, int fd, LoopCallback on_ready) {
    // The key must exist before the loop is given it; if add raises, the entry is forgotten again.
    const std::uint64_t key = table_of(table_).add(std::move(on_ready), false);
    try {
        add(fd, shared_callable(), table_, key);
    } catch (...) {
        forget(table_, key);
        throw;
    }
    watched[fd] = key;
}

void AsyncioLoop::unwatch(const py::object& remove, Watched& watched, int fd) noexcept {
    // The loop is asked to remove the fd even if it is not in `watched`.
    remove_quietly(remove, fd);
    const auto found = watched.find(fd);
    if (found != watched.end()) {
        forget(table_, found->second);
        watched.erase(found);
    }
}

void AsyncioLoop::watch_readable(int fd, LoopCallback on_ready) {
    watch(add_reader_, readers_, fd, std::move(on_ready));
}

void AsyncioLoop::unwatch_readable(int fd) noexcept { unwatch(remove_reader_, readers_, fd); }

void AsyncioLoop::watch_writable(int fd, LoopCallback on_ready) {
    watch(add_writer_, writers_, fd, std::move(on_ready));
}

void AsyncioLoop::unwatch_writable(int fd) noexcept { unwatch(remove_writer_, writers_, fd); }

std::unique_ptr<LoopTask> AsyncioLoop::task(LoopCallback callback) {
    const std::uint64_t key = table_of(table_).add(std::move(callback), false);
    return std::make_unique<AsyncioTask>(call_soon_, table_, key);
}

void AsyncioLoop::call_soon(LoopCallback callback) {
    const std::uint64_t key = table_of(table_).add(std::move(callback), true);
    try {
        call_soon_(shared_callable(), table_, key);
    } catch (...) {
        forget(table_, key);
        throw;
    }
}

std::unique_ptr<LoopTimer> AsyncioLoop::call_later(std::chrono::microseconds delay,
                                                   LoopCallback callback) {
    const std::uint64_t key = table_of(table_).add(std::move(callback), true);
    // Microseconds to seconds for asyncio: 1500000 becomes 1.5, and 250 becomes 0.00025.
    const double seconds = static_cast<double>(delay.count()) / 1e6;
    try {
        // The timer owns the loop's handle, so destroying it cancels the pending call.
        return std::make_unique<AsyncioTimer>(call_later_(seconds, shared_callable(), table_, key),
                                              table_, key);
    } catch (...) {
        forget(table_, key);
        throw;
    }
}

}  // namespace vorn
