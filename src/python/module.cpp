// The Python face of _vorn_core: registers RedisClient (the CoreClient
// adapter: the native client with this module's fixed settings and logging)
// and its methods, and converts arguments and results. No logic lives here,
// and no binding releases the interpreter lock.
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/core_client.h"

namespace py = pybind11;

PYBIND11_MODULE(_vorn_core, module) {
    module.doc() = "Vorn Core: High-performance C++ Rate Limiter Engine";

    using vorn::CoreClient;
    using vorn::ScriptArgs;
    using vorn::ScriptCall;
    using vorn::ScriptKeys;
    py::class_<CoreClient>(module, "RedisClient")
        // pool_size converts as a 32-bit signed integer; the client refuses
        // counts outside 1..10000 (ValueError), negative ones included.
        .def(py::init<const std::string&, int, int, int, const std::string&, bool>(),
             "Initialize Redis Connection Pool", py::arg("host") = "127.0.0.1",
             py::arg("port") = 6379, py::arg("pool_size") = 5, py::arg("timeout_ms") = 200,
             py::arg("log_file") = "vorn_debug.log", py::arg("enable_console_logging") = false)
        .def("ping", &CoreClient::ping, "Thread-safe PING")
        .def("load_script", &CoreClient::load_script, "Cache Lua script on Redis. Returns SHA1.")
        // Positional parameters without names, as this module has always had.
        .def(
            "eval_sha",
            [](CoreClient& client, const std::string& sha, const ScriptKeys& keys,
               const ScriptArgs& args) { return client.eval_sha(ScriptCall{sha, keys, args}); },
            "Execute cached script by SHA1.")
        .def(
            "eval_script",
            [](CoreClient& client, const std::string& script_sha,
               const std::string& script_content, const ScriptKeys& keys, const ScriptArgs& args,
               const std::string& key_prefix) {
                return client.eval_script(
                    ScriptCall{script_sha, keys, args, script_content, key_prefix});
            },
            "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is "
            "performed internally.",
            py::arg("script_sha"), py::arg("script_content"), py::arg("keys"), py::arg("args"),
            py::arg("key_prefix") = "");
}
