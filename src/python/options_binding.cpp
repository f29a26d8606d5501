/*
 * Exposes the client settings structs to Python and builds the logger that a client's records pass
 * through. bind_options registers one Python class per struct, with most fields as plain
 * read-write attributes. The log level is translated between Python's numeric levels and spdlog's,
 * and address lists between (host, port) tuples and NodeAddress. with_records imports Python's
 * logging module and wraps a Python logger object, so it needs the interpreter lock. It returns a
 * copy that carries the new logger and leaves the given options untouched.
 */
#include "python/options_binding.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "cluster/cluster_options.h"
#include "sentinel/sentinel_options.h"
#include "python/python_log_sink.h"

namespace py = pybind11;

namespace vorn {

namespace {

// Node addresses as Python sees them: a list of (host, port) pairs.
using AddressPairs = std::vector<std::pair<std::string, int>>;

// Keeps the order of the addresses. pybind11's STL conversion turns the result into a new Python
// list, so changing that list in place never reaches the options.
AddressPairs address_pairs(const std::vector<NodeAddress>& addresses) {
    AddressPairs pairs;
    for (const NodeAddress& address : addresses) {
        pairs.emplace_back(address.host, address.port);
    }
    return pairs;
}

// The reverse of address_pairs. An empty list gives an empty vector, which validated() rejects for
// a Sentinel's sentinels.
std::vector<NodeAddress> node_addresses(const AddressPairs& pairs) {
    std::vector<NodeAddress> addresses;
    for (const auto& [host, port] : pairs) {
        addresses.push_back({host, port});
    }
    return addresses;
}

}  // namespace

// Nested classes are registered before Options, and Options before the classes that hold it, so
// pybind11 can name those types in the signatures it generates.
void bind_options(py::module_& module) {
    py::class_<TlsOptions>(module, "TlsOptions")
        .def(py::init<>())
        .def_readwrite("enabled", &TlsOptions::enabled)
        .def_readwrite("ca_file", &TlsOptions::ca_file)
        .def_readwrite("ca_path", &TlsOptions::ca_path)
        .def_readwrite("cert_file", &TlsOptions::cert_file)
        .def_readwrite("key_file", &TlsOptions::key_file)
        .def_readwrite("server_name", &TlsOptions::server_name)
        .def_readwrite("verify_peer", &TlsOptions::verify_peer);

    py::class_<RetryPolicy>(module, "RetryPolicy")
        .def(py::init<>())
        .def_readwrite("max_attempts", &RetryPolicy::max_attempts)
        .def_readwrite("step_ms", &RetryPolicy::step_ms)
        .def_readwrite("retry_every_failure", &RetryPolicy::retry_every_failure);

    py::class_<BreakerOptions>(module, "BreakerOptions")
        .def(py::init<>())
        .def_readwrite("window_ms", &BreakerOptions::window_ms)
        .def_readwrite("cooldown_ms", &BreakerOptions::cooldown_ms);

    // The round trip can change the number: writing 15 stores info and reads back 20, and writing
    // 5 stores debug and reads back 10.
    py::class_<LogOptions>(module, "LogOptions")
        .def(py::init<>())
        .def_property(
            "level", [](const LogOptions& log) { return python_level(log.level); },
            [](LogOptions& log, int level) { log.level = spdlog_level(level); },
            "The Python logging level below which records are dropped.")
        .def_readwrite("file", &LogOptions::file);

    // tls, retry, breaker and log come through def_readwrite, which returns a reference into this
    // object, so options.tls.enabled = True changes the options in place.
    py::class_<ClientOptions>(module, "Options", "Every setting of a client; see vorn.options.")
        .def(py::init<>())
        .def_readwrite("host", &ClientOptions::host)
        .def_readwrite("port", &ClientOptions::port)
        .def_readwrite("unix_socket", &ClientOptions::unix_socket)
        .def_readwrite("username", &ClientOptions::username)
        .def_readwrite("password", &ClientOptions::password)
        .def_readwrite("database", &ClientOptions::database)
        .def_readwrite("client_name", &ClientOptions::client_name)
        .def_readwrite("tls", &ClientOptions::tls)
        .def_readwrite("connect_timeout_ms", &ClientOptions::connect_timeout_ms)
        .def_readwrite("reply_timeout_ms", &ClientOptions::reply_timeout_ms)
        .def_readwrite("idle_check_after_ms", &ClientOptions::idle_check_after_ms)
        .def_readwrite("pool_size", &ClientOptions::pool_size)
        .def_readwrite("max_in_flight", &ClientOptions::max_in_flight)
        .def_readwrite("queue_timeout_ms", &ClientOptions::queue_timeout_ms)
        .def_readwrite("retry", &ClientOptions::retry)
        .def_readwrite("breaker", &ClientOptions::breaker)
        .def_readwrite("log", &ClientOptions::log);

    // Unlike node, seeds is a converting property: options.seeds.append(...) edits a temporary
    // list and the change is lost, so the whole list has to be assigned.
    py::class_<ClusterOptions>(module, "ClusterOptions",
                               "A cluster client's settings: the seeds and every node's options.")
        .def(py::init<>())
        .def_property(
            "seeds", [](const ClusterOptions& options) { return address_pairs(options.seeds); },
            [](ClusterOptions& options, const AddressPairs& seeds) {
                options.seeds = node_addresses(seeds);
            })
        .def_readwrite("node", &ClusterOptions::node)
        .def_readwrite("max_redirections", &ClusterOptions::max_redirections);

    // sentinels converts like seeds. sentinel and node are separate ClientOptions: the first is
    // used for connections to the sentinels, the second for the primary.
    py::class_<SentinelOptions>(module, "SentinelOptions",
                                "A Sentinel client's settings: the sentinels, the service, and the "
                                "options of the sentinels' connections and of the primary's.")
        .def(py::init<>())
        .def_property(
            "sentinels",
            [](const SentinelOptions& options) { return address_pairs(options.sentinels); },
            [](SentinelOptions& options, const AddressPairs& sentinels) {
                options.sentinels = node_addresses(sentinels);
            })
        .def_readwrite("service_name", &SentinelOptions::service_name)
        .def_readwrite("sentinel", &SentinelOptions::sentinel)
        .def_readwrite("node", &SentinelOptions::node)
        .def_readwrite("refresh_interval_ms", &SentinelOptions::refresh_interval_ms);
}

// Each call builds a fresh logger, so two clients naming the same file get two independent file
// sinks.
ClientOptions with_records(const ClientOptions& options) {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<PythonLogSink>(
        py::module_::import("logging").attr("getLogger")("vorn.engine")));
    if (!options.log.file.empty()) {
        // Passing false appends to an existing file rather than truncating it.
        sinks.push_back(
            std::make_shared<spdlog::sinks::basic_file_sink_mt>(options.log.file, false));
    }
    // Never registered with spdlog: no process-wide state.
    auto logger = std::make_shared<spdlog::logger>("vorn.engine", sinks.begin(), sinks.end());
    logger->set_level(options.log.level);
    // Warnings and above flush every sink at once. The Python sink's flush does nothing, so this
    // only affects the file.
    logger->flush_on(spdlog::level::warn);
    ClientOptions result = options;
    result.logger = std::move(logger);
    return result;
}

}  // namespace vorn
