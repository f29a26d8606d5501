// The methods every vorn._engine client shares (ping, load_script, eval_sha,
// eval_script, close), bound once for any engine class with those members:
// the same names and arguments, each class with its own docstrings and call
// options (the blocking clients release the interpreter lock). PING's answer
// is the status text, and an error reply raises (a server that wants a
// log-in answers NOAUTH).
#pragma once

#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "client/command_replies.h"

namespace vorn {

inline std::string ping_answer(const PingReply& reply) { return status_or_failure(reply); }
template <typename Answer>
Answer ping_answer(Answer answer) {
    return answer;  // checked already (an async future, a cluster's answer)
}

struct MethodDocs {
    const char* ping;
    const char* load_script;
    const char* eval_sha;
    const char* eval_script;
    const char* close;
};

template <typename Engine, typename... Extra>
void def_client_methods(pybind11::class_<Engine>& engine, const MethodDocs& docs,
                        const Extra&... extra) {
    namespace py = pybind11;
    engine.def("ping", [](Engine& client) { return ping_answer(client.ping()); }, extra...,
               docs.ping)
        .def("load_script", &Engine::load_script, extra..., py::arg("script"), docs.load_script)
        .def("eval_sha", &Engine::eval_sha, extra..., py::arg("sha"), py::arg("keys"),
             py::arg("args"), docs.eval_sha)
        .def("eval_script", &Engine::eval_script, extra..., py::arg("script_sha"),
             py::arg("script_content"), py::arg("keys"), py::arg("args"),
             py::arg("key_prefix") = "", docs.eval_script)
        .def("close", &Engine::close, extra..., docs.close);
}

}  // namespace vorn
