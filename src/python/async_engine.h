// AsyncEngine: what vorn._engine.AsyncClient is: the async client core on
// the asyncio loop it is first used on (at construction when a loop is
// running then), every call returning an asyncio future. A call from another
// loop, or from no running loop, raises RuntimeError; in a child of fork()
// the first call leaves the parent's connections and loop alone and binds
// afresh to the child's running loop. While a loop callback of the core runs,
// the Python object stays alive (see AsyncioLoop). Used with the interpreter
// lock held; arguments are converted before anything is sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "async/async_client.h"
#include "client/client_options.h"
#include "client/pinned.h"
#include "client/script_client.h"
#include "limiter/limit_check.h"
#include "python/future_settler.h"

namespace vorn {

// The calls of ScriptClient, each answered by a future instead of a value.
class AsyncEngine : private Pinned {
public:
    explicit AsyncEngine(const ClientOptions& options);
    ~AsyncEngine();

    pybind11::object ping();
    pybind11::object load_script(const std::string& script);
    pybind11::object eval_sha(const ScriptCall& call);
    pybind11::object eval_script(const ScriptCall& call);
    // A future of the check's outcome as a tuple (see check_binding.h).
    pybind11::object check(const CheckPlan& plan, const std::string& identity,
                           const std::string& key_prefix, const CheckNumbers& numbers);
    // A future that is done once the calls under way have finished and the
    // connections are closed; later calls fail with "Client is closed".
    pybind11::object close();

private:
    // The client on the running loop, made (or made afresh after fork) when needed.
    AsyncClient& client();

    const ClientOptions options_;
    pybind11::object get_running_loop_;
    pybind11::object loop_;  // the loop it is bound to, or None
    pybind11::object create_future_;
    std::shared_ptr<FutureSettler> settler_;
    std::unique_ptr<AsyncClient> client_;
    bool closed_ = false;
};

}  // namespace vorn
