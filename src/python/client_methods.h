// The methods every vorn._engine client shares (ping, load_script, eval_sha,
// eval_script, close; a blocking one's context manager), bound once for any
// engine class with those members: the same names and arguments, with the
// docstrings and call options given (the blocking clients release the
// interpreter lock, see released_call.h). The blocking clients get them from
// their shared base, ScriptClient, all but ping. PING's answer is the status
// text, and an error reply raises (a server that wants a log-in answers
// NOAUTH).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "client/command_replies.h"
#include "client/script_call.h"
#include "python/options_binding.h"
#include "python/released_call.h"

namespace vorn {

inline std::string ping_answer(const PingReply& reply) { return status_or_failure(reply); }
template <typename Answer>
Answer ping_answer(Answer answer) {
    return answer;  // checked already (an async future, a cluster's answer)
}

struct MethodDocs {
    const char* load_script;
    const char* eval_sha;
    const char* eval_script;
    const char* close;
};

// The constructor of an engine made from one Options object, with its records
// sent where the options' log settings say.
template <typename Engine, typename... Bases>
void def_options_init(pybind11::class_<Engine, Bases...>& engine) {
    engine.def(pybind11::init([](const ClientOptions& options) {
                   return std::make_unique<Engine>(with_records(options));
               }),
               pybind11::arg("options"));
}

// The constructor of an engine that finds its servers first (a cluster's
// slot map, Sentinel's primary): made without the interpreter lock, as it
// waits for the network, with the records of its nodes' clients sent where
// the node options' log settings say.
template <typename Options, typename Engine, typename... Bases>
void def_node_options_init(pybind11::class_<Engine, Bases...>& engine) {
    engine.def(pybind11::init([](Options options) {
                   options.node = with_records(options.node);
                   return without_interpreter_lock(
                       [&options] { return std::make_unique<Engine>(options); });
               }),
               pybind11::arg("options"));
}

// PING; its answer as ping_answer gives it. Calling is AsIs or
// WithoutInterpreterLock (released_call.h).
template <typename Calling = AsIs, typename Engine, typename... Bases>
void def_ping(pybind11::class_<Engine, Bases...>& engine, const char* doc) {
    engine.def(
        "ping",
        [](Engine& client) {
            return ping_answer(Calling::run([&client] { return client.ping(); }));
        },
        doc);
}

// Every method but ping; Engine is a ScriptClient, or an engine with the same
// methods answering futures. Python passes a call's parts one by one; the
// ScriptCall refers to their converted values.
template <typename Calling = AsIs, typename Engine>
void def_script_methods(pybind11::class_<Engine>& engine, const MethodDocs& docs) {
    namespace py = pybind11;
    engine
        .def("load_script", Calling::wrap(&Engine::load_script), py::arg("script"),
             docs.load_script)
        .def(
            "eval_sha",
            [](Engine& client, const std::string& sha, const ScriptKeys& keys,
               const ScriptArgs& args) {
                return Calling::run([&] { return client.eval_sha(ScriptCall{sha, keys, args}); });
            },
            py::arg("sha"), py::arg("keys"), py::arg("args"), docs.eval_sha)
        .def(
            "eval_script",
            [](Engine& client, const std::string& script_sha, const std::string& script_content,
               const ScriptKeys& keys, const ScriptArgs& args, const std::string& key_prefix) {
                return Calling::run([&] {
                    return client.eval_script(
                        ScriptCall{script_sha, keys, args, script_content, key_prefix});
                });
            },
            py::arg("script_sha"), py::arg("script_content"), py::arg("keys"), py::arg("args"),
            py::arg("key_prefix") = "", docs.eval_script)
        .def("close", Calling::wrap(&Engine::close), docs.close);
}

// A blocking client as a context manager: `with` closes it.
template <typename Engine>
void def_closing_context(pybind11::class_<Engine>& engine) {
    namespace py = pybind11;
    engine.def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Engine& client, const py::args&) {
            without_interpreter_lock([&client] { client.close(); });
        });
}

}  // namespace vorn
