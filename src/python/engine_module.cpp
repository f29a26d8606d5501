// vorn._engine: the vorn package's binding of the client core. Unlike
// _vorn_core it takes every connection setting, releases the interpreter lock
// while a command runs (waits, pauses and reconnects included; argument and
// result conversions keep it), sends records to Python's logging, and raises
// VornError and its subclasses UnreachableError and ReplyTimeoutError, all
// RuntimeErrors. ClusterClient is the same for a Redis Cluster. AsyncClient
// is the async core on the running asyncio loop: its calls return futures and
// never block. The classes and the translator
// are local to this module, so they never change how _vorn_core behaves in
// the same process.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "client/redis_client.h"
#include "cluster/cluster_client.h"
#include "sentinel/primary_lookup.h"
#include "sentinel/sentinel_client.h"
#include "python/async_engine.h"
#include "python/engine_errors.h"
#include "python/python_log_sink.h"

namespace py = pybind11;

namespace {

std::shared_ptr<spdlog::logger> make_logger(py::object python_logger, int level,
                                            const std::string& log_file) {
    std::vector<spdlog::sink_ptr> sinks;
    if (!python_logger.is_none()) {
        sinks.push_back(std::make_shared<vorn::PythonLogSink>(std::move(python_logger)));
    }
    if (!log_file.empty()) {
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file, false));
    }
    // Never registered with spdlog: the process-wide default logger that
    // _vorn_core clients install stays theirs.
    auto logger = std::make_shared<spdlog::logger>("vorn.engine", sinks.begin(), sinks.end());
    logger->set_level(vorn::spdlog_level(level));
    logger->flush_on(spdlog::level::warn);
    return logger;
}

vorn::ClientOptions client_options(
    const std::string& host, int port, const std::string& unix_socket,
    const std::string& username, const std::string& password, int database, bool tls,
    const std::string& tls_ca_file, const std::string& tls_ca_path,
    const std::string& tls_cert_file, const std::string& tls_key_file,
    const std::string& tls_server_name, bool tls_verify, int pool_size, int connect_timeout_ms,
    int reply_timeout_ms, int retry_attempts, int retry_step_ms, int breaker_threshold,
    int breaker_cooldown_ms, int log_level, const std::string& log_file, py::object logger) {
    if (pool_size < 1) {
        throw std::invalid_argument("pool_size must be between 1 and 10000");
    }
    vorn::ClientOptions options;
    options.host = host;
    options.port = port;
    options.unix_socket = unix_socket;
    options.username = username;
    options.password = password;
    options.database = database;
    options.tls = {tls, tls_ca_file, tls_ca_path, tls_cert_file, tls_key_file, tls_server_name,
                   tls_verify};
    options.connect_timeout_ms = connect_timeout_ms;
    options.reply_timeout_ms = reply_timeout_ms;
    options.pool_size = static_cast<std::size_t>(pool_size);
    options.connect_eagerly = false;
    options.retry = {retry_attempts, retry_step_ms, false};
    options.breaker = {breaker_threshold, breaker_cooldown_ms};
    options.logger = make_logger(std::move(logger), log_level, log_file);
    return options;
}

// The sync and async clients take the same settings, by keyword.
template <typename Engine>
std::unique_ptr<Engine> make_engine(
    const std::string& host, int port, const std::string& unix_socket,
    const std::string& username, const std::string& password, int database, bool tls,
    const std::string& tls_ca_file, const std::string& tls_ca_path,
    const std::string& tls_cert_file, const std::string& tls_key_file,
    const std::string& tls_server_name, bool tls_verify, int pool_size, int connect_timeout_ms,
    int reply_timeout_ms, int retry_attempts, int retry_step_ms, int breaker_threshold,
    int breaker_cooldown_ms, int log_level, const std::string& log_file, py::object logger) {
    return std::make_unique<Engine>(client_options(
        host, port, unix_socket, username, password, database, tls, tls_ca_file, tls_ca_path,
        tls_cert_file, tls_key_file, tls_server_name, tls_verify, pool_size, connect_timeout_ms,
        reply_timeout_ms, retry_attempts, retry_step_ms, breaker_threshold, breaker_cooldown_ms,
        log_level, log_file, std::move(logger)));
}

// The seeds' host and port stand in for every node's until the slot map names them.
std::unique_ptr<vorn::ClusterClient> make_cluster_client(
    const std::vector<std::pair<std::string, int>>& seeds, const std::string& username,
    const std::string& password, bool tls, const std::string& tls_ca_file,
    const std::string& tls_ca_path, const std::string& tls_cert_file,
    const std::string& tls_key_file, const std::string& tls_server_name, bool tls_verify,
    int pool_size, int connect_timeout_ms, int reply_timeout_ms, int retry_attempts,
    int retry_step_ms, int breaker_threshold, int breaker_cooldown_ms, int max_redirections,
    int log_level, const std::string& log_file, py::object logger) {
    vorn::ClusterOptions options;
    for (const auto& [host, port] : seeds) {
        options.seeds.push_back({host, port});
    }
    const std::string first_host = seeds.empty() ? std::string("127.0.0.1") : seeds[0].first;
    const int first_port = seeds.empty() ? 6379 : seeds[0].second;
    options.node = client_options(first_host, first_port, "", username, password, 0, tls,
                                  tls_ca_file, tls_ca_path, tls_cert_file, tls_key_file,
                                  tls_server_name, tls_verify, pool_size, connect_timeout_ms,
                                  reply_timeout_ms, retry_attempts, retry_step_ms,
                                  breaker_threshold, breaker_cooldown_ms, log_level, log_file,
                                  std::move(logger));
    options.max_redirections = max_redirections;
    // Fetching the slot map waits for the network: without the interpreter lock.
    py::gil_scoped_release released;
    return std::make_unique<vorn::ClusterClient>(options);
}

// The sentinels share the data nodes' TLS and timeouts, with a log-in of
// their own; the node's host and port are filled in by the look-up.
vorn::SentinelOptions sentinel_options(
    const std::vector<std::pair<std::string, int>>& sentinels, const std::string& service_name,
    const std::string& sentinel_username, const std::string& sentinel_password,
    const std::string& username, const std::string& password, int database, bool tls,
    const std::string& tls_ca_file, const std::string& tls_ca_path,
    const std::string& tls_cert_file, const std::string& tls_key_file,
    const std::string& tls_server_name, bool tls_verify, int pool_size, int connect_timeout_ms,
    int reply_timeout_ms, int retry_attempts, int retry_step_ms, int breaker_threshold,
    int breaker_cooldown_ms, int log_level, const std::string& log_file, py::object logger) {
    vorn::SentinelOptions options;
    for (const auto& [host, port] : sentinels) {
        options.sentinels.push_back({host, port});
    }
    options.service_name = service_name;
    const std::string first_host = sentinels.empty() ? std::string("127.0.0.1") : sentinels[0].first;
    const int first_port = sentinels.empty() ? 6379 : sentinels[0].second;
    options.node = client_options(first_host, first_port, "", username, password, database, tls,
                                  tls_ca_file, tls_ca_path, tls_cert_file, tls_key_file,
                                  tls_server_name, tls_verify, pool_size, connect_timeout_ms,
                                  reply_timeout_ms, retry_attempts, retry_step_ms,
                                  breaker_threshold, breaker_cooldown_ms, log_level, log_file,
                                  std::move(logger));
    options.sentinel = options.node;
    options.sentinel.username = sentinel_username;
    options.sentinel.password = sentinel_password;
    options.sentinel.database = 0;
    return options;
}

// The primary a sentinel names, for the asyncio client, which asks again
// after a failover from a worker thread.
class PrimaryLookup {
public:
    explicit PrimaryLookup(vorn::SentinelOptions options) : options_(std::move(options)) {
        vorn::validated(options_);
    }
    std::pair<std::string, int> find() const {
        const vorn::NodeAddress primary = vorn::find_primary(options_);
        return {primary.host, primary.port};
    }

private:
    const vorn::SentinelOptions options_;
};

template <typename Engine>
std::unique_ptr<Engine> make_with_sentinels(
    const std::vector<std::pair<std::string, int>>& sentinels, const std::string& service_name,
    const std::string& sentinel_username, const std::string& sentinel_password,
    const std::string& username, const std::string& password, int database, bool tls,
    const std::string& tls_ca_file, const std::string& tls_ca_path,
    const std::string& tls_cert_file, const std::string& tls_key_file,
    const std::string& tls_server_name, bool tls_verify, int pool_size, int connect_timeout_ms,
    int reply_timeout_ms, int retry_attempts, int retry_step_ms, int breaker_threshold,
    int breaker_cooldown_ms, int log_level, const std::string& log_file, py::object logger) {
    vorn::SentinelOptions options = sentinel_options(
        sentinels, service_name, sentinel_username, sentinel_password, username, password,
        database, tls, tls_ca_file, tls_ca_path, tls_cert_file, tls_key_file, tls_server_name,
        tls_verify, pool_size, connect_timeout_ms, reply_timeout_ms, retry_attempts,
        retry_step_ms, breaker_threshold, breaker_cooldown_ms, log_level, log_file,
        std::move(logger));
    // Asking the sentinels waits for the network.
    py::gil_scoped_release released;
    return std::make_unique<Engine>(std::move(options));
}

template <typename Engine, typename... Options>
void def_sentinel_init(py::class_<Engine, Options...>& engine) {
    engine.def(py::init(&make_with_sentinels<Engine>), py::kw_only(), py::arg("sentinels"),
               py::arg("service_name"), py::arg("sentinel_username"), py::arg("sentinel_password"),
               py::arg("username"), py::arg("password"), py::arg("database"), py::arg("tls"),
               py::arg("tls_ca_file"), py::arg("tls_ca_path"), py::arg("tls_cert_file"),
               py::arg("tls_key_file"), py::arg("tls_server_name"), py::arg("tls_verify"),
               py::arg("pool_size"), py::arg("connect_timeout_ms"), py::arg("reply_timeout_ms"),
               py::arg("retry_attempts"), py::arg("retry_step_ms"), py::arg("breaker_threshold"),
               py::arg("breaker_cooldown_ms"), py::arg("log_level"), py::arg("log_file"),
               py::arg("logger"));
}

template <typename Engine, typename... Options>
void def_init(py::class_<Engine, Options...>& engine) {
    engine.def(py::init(&make_engine<Engine>), py::kw_only(), py::arg("host"), py::arg("port"),
               py::arg("unix_socket"), py::arg("username"), py::arg("password"),
               py::arg("database"), py::arg("tls"), py::arg("tls_ca_file"), py::arg("tls_ca_path"),
               py::arg("tls_cert_file"), py::arg("tls_key_file"), py::arg("tls_server_name"),
               py::arg("tls_verify"), py::arg("pool_size"), py::arg("connect_timeout_ms"),
               py::arg("reply_timeout_ms"), py::arg("retry_attempts"), py::arg("retry_step_ms"),
               py::arg("breaker_threshold"), py::arg("breaker_cooldown_ms"), py::arg("log_level"),
               py::arg("log_file"), py::arg("logger"));
}

}  // namespace

PYBIND11_MODULE(_engine, module) {
    module.doc() = "The vorn package's binding of the native Redis client core";
    vorn::register_engine_errors(module);

    using vorn::RedisClient;
    const auto released = py::call_guard<py::gil_scoped_release>();
    py::class_<RedisClient> client(module, "Client", py::module_local());
    def_init(client);
    client.def("ping", &RedisClient::ping, released, "PING: the server's status reply (PONG).")
        .def("load_script", &RedisClient::load_script, released, py::arg("script"),
             "Caches a Lua script on the server; returns its SHA-1 digest.")
        .def("eval_sha", &RedisClient::eval_sha, released, py::arg("sha"), py::arg("keys"),
             py::arg("args"), "Runs a cached script by its digest.")
        .def("eval_script", &RedisClient::eval_script, released, py::arg("script_sha"),
             py::arg("script_content"), py::arg("keys"), py::arg("args"),
             py::arg("key_prefix") = "",
             "Runs a script with hashed, prefixed keys, loading it when the server lacks it.")
        .def("close", &RedisClient::close, released,
             "Closes the idle connections; later calls fail. Busy ones close when their call ends.");

    using vorn::ClusterClient;
    py::class_<ClusterClient>(module, "ClusterClient", py::module_local())
        .def(py::init(&make_cluster_client), py::kw_only(), py::arg("seeds"), py::arg("username"),
             py::arg("password"), py::arg("tls"), py::arg("tls_ca_file"), py::arg("tls_ca_path"),
             py::arg("tls_cert_file"), py::arg("tls_key_file"), py::arg("tls_server_name"),
             py::arg("tls_verify"), py::arg("pool_size"), py::arg("connect_timeout_ms"),
             py::arg("reply_timeout_ms"), py::arg("retry_attempts"), py::arg("retry_step_ms"),
             py::arg("breaker_threshold"), py::arg("breaker_cooldown_ms"),
             py::arg("max_redirections"), py::arg("log_level"), py::arg("log_file"),
             py::arg("logger"))
        .def("ping", &ClusterClient::ping, released,
             "PING on every primary: PONG when each answers so.")
        .def("load_script", &ClusterClient::load_script, released, py::arg("script"),
             "Caches a Lua script on every primary; returns its SHA-1 digest.")
        .def("eval_sha", &ClusterClient::eval_sha, released, py::arg("sha"), py::arg("keys"),
             py::arg("args"), "Runs a cached script by its digest on the primary of its keys.")
        .def("eval_script", &ClusterClient::eval_script, released, py::arg("script_sha"),
             py::arg("script_content"), py::arg("keys"), py::arg("args"),
             py::arg("key_prefix") = "",
             "Runs a script with hashed, prefixed keys on the primary of their slot.")
        .def("close", &ClusterClient::close, released,
             "Closes every node's connections; later calls fail.");

    using vorn::SentinelClient;
    py::class_<SentinelClient> sentinel(module, "SentinelClient", py::module_local());
    def_sentinel_init(sentinel);
    sentinel
        .def("ping", &SentinelClient::ping, released, "PING on the primary: its status reply.")
        .def("load_script", &SentinelClient::load_script, released, py::arg("script"),
             "Caches a Lua script on the primary; returns its SHA-1 digest.")
        .def("eval_sha", &SentinelClient::eval_sha, released, py::arg("sha"), py::arg("keys"),
             py::arg("args"), "Runs a cached script by its digest on the primary.")
        .def("eval_script", &SentinelClient::eval_script, released, py::arg("script_sha"),
             py::arg("script_content"), py::arg("keys"), py::arg("args"),
             py::arg("key_prefix") = "",
             "Runs a script with hashed, prefixed keys on the primary, loading it when it lacks it.")
        .def(
            "primary",
            [](const SentinelClient& client) {
                const vorn::NodeAddress primary = client.primary();
                return std::make_pair(primary.host, primary.port);
            },
            "The (host, port) of the primary that calls go to now.")
        .def("close", &SentinelClient::close, released,
             "Closes the primary's connections; later calls fail.");

    py::class_<PrimaryLookup> lookup(module, "PrimaryLookup", py::module_local());
    def_sentinel_init(lookup);
    lookup.def("find", &PrimaryLookup::find, released,
               "Asks the sentinels for the primary: its (host, port), checked with ROLE.");

    using vorn::AsyncEngine;
    py::class_<AsyncEngine> async_client(module, "AsyncClient", py::module_local());
    def_init(async_client);
    async_client.def("ping", &AsyncEngine::ping, "PING; a future of the server's status reply.")
        .def("load_script", &AsyncEngine::load_script, py::arg("script"),
             "Caches a Lua script on the server; a future of its SHA-1 digest.")
        .def("eval_sha", &AsyncEngine::eval_sha, py::arg("sha"), py::arg("keys"), py::arg("args"),
             "Runs a cached script by its digest; a future of its result.")
        .def("eval_script", &AsyncEngine::eval_script, py::arg("script_sha"),
             py::arg("script_content"), py::arg("keys"), py::arg("args"),
             py::arg("key_prefix") = "",
             "Runs a script with hashed, prefixed keys, loading it when the server lacks it; "
             "a future of its result.")
        .def("close", &AsyncEngine::close,
             "Refuses later calls, lets those under way finish and closes the connections; "
             "a future done when it is.");
}
