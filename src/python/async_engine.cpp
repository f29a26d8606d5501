#include "python/async_engine.h"

#include <stdexcept>
#include <utility>

#include <pybind11/stl.h>

#include "client/tls_context.h"
#include "python/asyncio_loop.h"
#include "python/check_binding.h"
#include "python/engine_errors.h"
#include "python/future_settler.h"

namespace py = pybind11;

namespace vorn {

namespace {

template <typename Result>
py::object to_python(Result&& result) {
    return py::cast(std::forward<Result>(result));
}

py::object to_python(Done) { return py::none(); }

py::object to_python(CheckOutcome outcome) { return outcome_to_python(outcome); }

// Hands a call's outcome to its asyncio future, through the client's settler.
template <typename Result>
class FutureCompletion final : public Completion<Result> {
public:
    FutureCompletion(std::shared_ptr<FutureSettler> settler, py::object future)
        : settler_(std::move(settler)), future_(std::move(future)) {}

    void succeed(Result result) noexcept override {
        try {
            py::object value = to_python(std::move(result));
            settler_->set_result(std::move(future_), std::move(value));
        } catch (py::error_already_set& error) {
            // A status text that is not UTF-8: the caller gets the decoding
            // error, as from the blocking client, and is never left waiting.
            settler_->set_exception(std::move(future_), error.value());
        } catch (...) {
        }
    }

    void fail(const CommandFailure& failure) noexcept override {
        try {
            const auto [kind, message] = python_error_of(failure);
            // The server's words may not be UTF-8: the caller hears of the
            // failure all the same.
            const auto text = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                     "replace"));
            if (!text) {
                throw py::error_already_set();
            }
            settler_->set_exception(std::move(future_), kind(text));
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("vorn: raising a failure");
        } catch (...) {
        }
    }

    bool abandoned() const noexcept override {
        try {
            return future_.attr("done")().cast<bool>();
        } catch (...) {
            return false;
        }
    }

private:
    std::shared_ptr<FutureSettler> settler_;
    py::object future_;
};

}  // namespace

AsyncEngine::AsyncEngine(const ClientOptions& options)
    : options_(validated(options)),
      get_running_loop_(py::module_::import("asyncio").attr("_get_running_loop")),
      loop_(get_running_loop_()) {
    // Settings that cannot work fail here, not at the first call.
    if (options_.tls.enabled) {
        TlsContext(options_.tls, options_.host);
    }
}

AsyncEngine::~AsyncEngine() {
    // Fails the calls still waiting, then hands their futures over at once.
    client_.reset();
    if (settler_) {
        settler_->settle_all();
    }
}

AsyncClient& AsyncEngine::client() {
    py::object running = get_running_loop_();
    if (running.is_none()) {
        throw std::runtime_error(
            "vorn: no event loop is running: an async client must be used from a coroutine "
            "or a callback of a running event loop");
    }
    const bool inherited = client_ && client_->inherited();
    if (inherited) {
        // A child of fork(): the parent's connections and loop stay the
        // parent's; this process gets its own on its own loop.
        client_.reset();
        settler_.reset();
    }
    if (!client_ && (inherited || loop_.is_none())) {
        loop_ = running;
    }
    if (!running.is(loop_)) {
        throw std::runtime_error(
            "vorn: this async client is bound to the event loop it was first used on; "
            "make one client per event loop");
    }
    if (!client_) {
        if (closed_) {
            throw CommandFailure(FailureKind::reply, "Client is closed");
        }
        // Found, not made: the Python object that holds this engine.
        const py::object self = py::cast(this, py::return_value_policy::reference);
        auto loop = std::make_unique<AsyncioLoop>(running, py::weakref(self));
        settler_ = FutureSettler::on(*loop);
        client_ = std::make_unique<AsyncClient>(options_, std::move(loop));
        create_future_ = running.attr("create_future");
    }
    return *client_;
}

py::object AsyncEngine::ping() {
    AsyncClient& engine = client();
    py::object future = create_future_();
    engine.ping(std::make_unique<FutureCompletion<std::string>>(settler_, future));
    return future;
}

py::object AsyncEngine::load_script(const std::string& script) {
    AsyncClient& engine = client();
    py::object future = create_future_();
    engine.load_script(script, std::make_unique<FutureCompletion<std::string>>(settler_, future));
    return future;
}

py::object AsyncEngine::eval_sha(const ScriptCall& call) {
    AsyncClient& engine = client();
    py::object future = create_future_();
    engine.eval_sha(call, std::make_unique<FutureCompletion<EvalResult>>(settler_, future));
    return future;
}

py::object AsyncEngine::eval_script(const ScriptCall& call) {
    AsyncClient& engine = client();
    py::object future = create_future_();
    engine.eval_script(call, std::make_unique<FutureCompletion<EvalResult>>(settler_, future));
    return future;
}

py::object AsyncEngine::check(const CheckPlan& plan, const std::string& identity,
                              const std::string& key_prefix, const CheckNumbers& numbers) {
    AsyncClient& engine = client();
    py::object future = create_future_();
    const CheckCall call(plan, identity, numbers);
    engine.eval_script(call.script_call(key_prefix),
                       std::make_unique<CheckDecoding>(
                           plan.key_starts.size(),
                           std::make_unique<FutureCompletion<CheckOutcome>>(settler_, future)));
    return future;
}

py::object AsyncEngine::close() {
    py::object running = get_running_loop_();
    if (!running.is_none() && (!client_ || client_->inherited())) {
        // Nothing opened on this loop, or only the parent's: closed at once.
        closed_ = true;
        client_.reset();
        py::object future = running.attr("create_future")();
        future.attr("set_result")(py::none());
        return future;
    }
    AsyncClient& engine = client();
    closed_ = true;
    py::object future = create_future_();
    engine.close(std::make_unique<FutureCompletion<Done>>(settler_, future));
    return future;
}

}  // namespace vorn
