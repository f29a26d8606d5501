/*
 * Binds the embedded engine's client as the Python class MemoryClient, registered module-local so
 * the type stays private to this extension. The Client-style methods (check, ping, load_script,
 * eval_sha, eval_script, close) sit beside test hooks that reach through engine() to run raw
 * scripts, send single commands, drive the clock and clear scripts or keys. Engine replies reach
 * Python through python_reply. Methods that run a script release the interpreter lock only around
 * the engine call; converting arguments and results happens with the lock held.
 */
#include "python/embedded_binding.h"

#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "embedded/embedded_client.h"
#include "python/check_binding.h"

namespace py = pybind11;

namespace vorn {

namespace {

// A reply as Python sees it: int, bytes, None, list, and the Lua forms
// {"ok": text} and {"err": text} for a status and an error.
py::object python_reply(const Reply& reply) {
    switch (reply.type) {
        case Reply::Type::integer:
            return py::int_(reply.integer);
        case Reply::Type::bulk:
            return py::bytes(reply.text);
        case Reply::Type::nil:
            return py::none();
        case Reply::Type::status:
        case Reply::Type::error: {
            py::dict tagged;
            // Status and error share one branch and differ only in the key: a status with text OK
            // becomes {"ok": "OK"}, an error becomes {"err": text}.
            tagged[reply.type == Reply::Type::status ? "ok" : "err"] = py::str(reply.text);
            return std::move(tagged);
        }
        // Arrays recurse element by element, so a nested array reply comes back as nested lists.
        case Reply::Type::array: {
            py::list elements;
            for (const Reply& element : reply.elements) {
                elements.append(python_reply(element));
            }
            return std::move(elements);
        }
    }
    // Reached only for a type value outside the listed enumerators; it falls back to None.
    return py::none();
}

// The three keyword-only settings fill EmbeddedOptions by aggregate order, so they must stay in
// the order of its fields.
std::unique_ptr<EmbeddedClient> make_client(std::size_t max_keys, int script_time_limit_ms,
                                            std::size_t shards) {
    return std::make_unique<EmbeddedClient>(
        EmbeddedOptions{max_keys, script_time_limit_ms, shards});
}

// The script's text is read only when the engine lacks the script: a check
// sends the same few kilobytes every time.
std::vector<long long> eval_script(EmbeddedClient& client, const std::string& script_sha,
                                   const py::object& script_content, const ScriptKeys& keys,
                                   const ScriptArgs& args, const std::string& key_prefix) {
    {
        // The first attempt sends no text: when the engine already holds the digest, the call ends
        // here and script_content is never read.
        py::gil_scoped_release unlocked;
        std::optional<std::vector<long long>> result = client.eval_script_if_loaded(
            ScriptCall{script_sha, keys, args, {}, key_prefix});
        if (result) {
            return std::move(*result);
        }
    }
    // Only on a miss is the text converted; the first release scope has closed, so the lock is
    // held again as the cast needs.
    const std::string text = script_content.cast<std::string>();
    // Released again for the loading run, which now carries the text so the engine can load the
    // script and run it.
    py::gil_scoped_release unlocked;
    return client.eval_script(ScriptCall{script_sha, keys, args, text, key_prefix});
}

}  // namespace

void register_embedded(py::module_& module) {
    // With this guard pybind11 converts arguments before releasing the lock and converts the
    // result after taking it back.
    const auto released = py::call_guard<py::gil_scoped_release>();
    py::class_<EmbeddedClient> memory(module, "MemoryClient", py::module_local());
    def_check(memory);
    memory.def(py::init(&make_client), py::kw_only(), py::arg("max_keys"),
             py::arg("script_time_limit_ms"), py::arg("shards"))
        .def("ping", &EmbeddedClient::ping, "PONG.")
        .def("load_script", &EmbeddedClient::load_script, released, py::arg("script"),
             "Caches a Lua script; returns its SHA-1 digest.")
        .def(
            "eval_sha",
            [](EmbeddedClient& client, const std::string& sha, const ScriptKeys& keys,
               const ScriptArgs& args) { return client.eval_sha(ScriptCall{sha, keys, args}); },
            released, py::arg("sha"), py::arg("keys"), py::arg("args"),
            "Runs a cached script by its digest.")
        .def("eval_script", &eval_script, py::arg("script_sha"), py::arg("script_content"),
             py::arg("keys"), py::arg("args"), py::arg("key_prefix") = "",
             "Runs a script with hashed, prefixed keys, loading it when the engine lacks it.")
        .def("close", &EmbeddedClient::close, "Later calls fail.")
        .def(
            "eval_raw",
            [](EmbeddedClient& client, const std::string& script,
               const std::vector<std::string>& keys, const std::vector<std::string>& args) {
                // Declared outside the release scope so the reply outlives it; python_reply
                // creates Python objects and so runs only after the lock returns.
                Reply reply;
                {
                    py::gil_scoped_release unlocked;
                    reply = client.engine().eval(script, keys, args);
                }
                return python_reply(reply);
            },
            py::arg("script"), py::arg("keys"), py::arg("args"),
            "EVAL with keys as given: the reply as it is, an error included.")
        .def(
            "command",
            [](EmbeddedClient& client, const std::vector<std::string>& argv) {
                // Same pattern as eval_raw: the engine runs unlocked, the conversion runs locked.
                Reply reply;
                {
                    py::gil_scoped_release unlocked;
                    reply = client.engine().call(argv);
                }
                return python_reply(reply);
            },
            py::arg("argv"), "One command outside any script: the reply as it is.")
        .def(
            "set_time_us",
            [](EmbeddedClient& client, long long microseconds) {
                // A negative value returns the clock to system time; zero or more pins it, e.g.
                // 1000000 fixes it one second after 1970.
                if (microseconds < 0) {
                    client.engine().clock().use_system_time();
                } else {
                    client.engine().clock().set(microseconds);
                }
            },
            py::arg("microseconds"),
            "The engine's clock from now on, in microseconds since 1970; negative: the system's.")
        .def("time_us", [](EmbeddedClient& client) { return client.engine().clock().now_us(); })
        .def("flush_scripts", [](EmbeddedClient& client) { client.engine().flush_scripts(); })
        .def("flush_keys", [](EmbeddedClient& client) { client.engine().flush_keys(); })
        .def("key_count", [](EmbeddedClient& client) { return client.engine().key_count(); })
        .def_property_readonly("max_keys",
                               [](EmbeddedClient& client) { return client.engine().max_keys(); });
}

}  // namespace vorn
