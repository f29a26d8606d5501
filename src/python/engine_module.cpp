// vorn._engine: the vorn package's binding of the client core. Unlike
// _vorn_core it takes every connection setting (one Options object, made by
// the vorn.options module), releases the interpreter lock while a command
// runs (waits, pauses and reconnects included; argument and result
// conversions keep it), sends records to Python's logging, and raises
// VornError and its subclasses (see engine_errors.h), all RuntimeErrors.
// ClusterClient is the same for a Redis Cluster, SentinelClient for the
// primary that Redis Sentinel names (PrimaryLookup asks the sentinels for it,
// for the asyncio client). AsyncClient is the async
// core on the running asyncio loop: its calls return futures and never block.
#include <memory>

#include <pybind11/pybind11.h>

#include "client/redis_client.h"
#include "client/script_client.h"
#include "cluster/cluster_client.h"
#include "sentinel/primary_lookup.h"
#include "sentinel/sentinel_client.h"
#include "python/async_engine.h"
#include "python/check_binding.h"
#include "python/client_methods.h"
#include "python/direct_script_calls.h"
#include "python/embedded_binding.h"
#include "python/engine_errors.h"
#include "python/options_binding.h"
#include "python/released_call.h"

namespace py = pybind11;

PYBIND11_MODULE(_engine, module) {
    module.doc() = "The vorn package's binding of the native Redis client core";
    vorn::note_the_exiting_thread();
    vorn::register_engine_errors(module);
    vorn::register_embedded(module);
    vorn::bind_options(module);
    vorn::bind_check_plan(module);

    using vorn::ScriptClient;
    py::class_<ScriptClient> script_client(
        module, "ScriptClient", "What Client, ClusterClient and SentinelClient share.");
    const vorn::MethodDocs script_client_docs{
        "Caches a Lua script (on every primary of a cluster); returns its SHA-1 digest.",
        "Runs a cached script by its digest (on the primary of its keys).",
        "Runs a script with hashed, prefixed keys, loading it when the server lacks it.",
        "Closes the connections; later calls fail. Busy ones close when their call ends."};
    vorn::def_script_methods<vorn::WithoutInterpreterLock>(script_client, script_client_docs);
    vorn::def_check(script_client);
    vorn::def_direct_script_calls(script_client, script_client_docs);
    vorn::def_closing_context(script_client);

    using vorn::RedisClient;
    py::class_<RedisClient, ScriptClient> client(module, "Client");
    vorn::def_options_init(client);
    vorn::def_ping<vorn::WithoutInterpreterLock>(client, "PING: the server's status reply (PONG).");

    using vorn::ClusterClient;
    using vorn::ClusterOptions;
    py::class_<ClusterClient, ScriptClient> cluster(module, "ClusterClient");
    // Fetching the slot map waits for the network.
    vorn::def_node_options_init<ClusterOptions>(cluster);
    vorn::def_ping<vorn::WithoutInterpreterLock>(
        cluster, "PING on every primary: PONG when each answers so.");

    using vorn::SentinelClient;
    using vorn::SentinelOptions;
    py::class_<SentinelClient, ScriptClient> sentinel(module, "SentinelClient");
    // Asking the sentinels waits for the network.
    vorn::def_node_options_init<SentinelOptions>(sentinel);
    vorn::def_ping<vorn::WithoutInterpreterLock>(sentinel,
                                                 "PING on the primary: its status reply.");
    sentinel.def(
        "primary",
        [](const SentinelClient& client) {
            const vorn::NodeAddress primary = client.primary();
            return std::make_pair(primary.host, primary.port);
        },
        "The (host, port) of the primary that calls go to now.");

    module.def(
        "find_primary",
        [](const SentinelOptions& options) {
            const vorn::NodeAddress primary = vorn::without_interpreter_lock(
                [&options] { return vorn::find_primary(vorn::validated(options)); });
            return std::make_pair(primary.host, primary.port);
        },
        py::arg("options"),
        "Asks the sentinels for the primary: its (host, port), checked with ROLE.");

    using vorn::AsyncEngine;
    py::class_<AsyncEngine> async_client(module, "AsyncClient");
    vorn::def_options_init(async_client);
    vorn::def_ping(async_client, "PING; a future of the server's status reply.");
    vorn::def_script_methods(
        async_client,
        {"Caches a Lua script on the server; a future of its SHA-1 digest.",
         "Runs a cached script by its digest; a future of its result.",
         "Runs a script with hashed, prefixed keys, loading it when the server lacks it; "
         "a future of its result.",
         "Refuses later calls, lets those under way finish and closes the connections; "
         "a future done when it is."});
    async_client.def(
        "check",
        [](AsyncEngine& client, const vorn::CheckPlan& plan, py::handle identity,
           const std::string& key_prefix, long long clock, long long cost, long long mode,
           long long token) {
            return client.check(plan, vorn::identity_text(identity), key_prefix,
                                vorn::CheckNumbers{clock, cost, mode, token});
        },
        py::arg("plan"), py::arg("identity"), py::arg("key_prefix"), py::arg("clock"),
        py::arg("cost"), py::arg("mode"), py::arg("token"),
        "One limiter check of a planned set of limits; a future of its outcome.");
}
