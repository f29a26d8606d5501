#include "python/direct_script_calls.h"

#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "client/script_call.h"
#include "limiter/limit_check.h"
#include "python/check_binding.h"
#include "python/engine_errors.h"
#include "python/released_call.h"

namespace py = pybind11;

namespace vorn {

namespace {

// The methods pybind11 bound, for the calls the direct ones leave to them;
// the module holds them for the process's life.
PyObject* converting_eval_sha = nullptr;
PyObject* converting_eval_script = nullptr;
PyObject* converting_check = nullptr;

// A str as its UTF-8 bytes, or bytes as they are, viewed in place (a str
// keeps its UTF-8 form for its life); false for anything else, a str
// subclass or one that has no UTF-8 form included.
bool view_of(PyObject* object, std::string_view& text) {
    if (PyUnicode_CheckExact(object)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(object, &size);
        if (data == nullptr) {
            PyErr_Clear();  // refused with its message by the converting method
            return false;
        }
        text = std::string_view(data, static_cast<std::size_t>(size));
        return true;
    }
    if (PyBytes_CheckExact(object)) {
        text = std::string_view(PyBytes_AS_STRING(object),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
        return true;
    }
    return false;
}

// A key is copied: the list that holds it may drop it while the call runs
// without the interpreter lock.
bool text_of(PyObject* object, std::string& text) {
    std::string_view view;
    if (!view_of(object, view)) {
        return false;
    }
    text.assign(view);
    return true;
}

// An int (a bool or an IntEnum too) within 64 bits; anything else, an
// object with __index__ included, takes the converting method.
bool number_of(PyObject* object, long long& number) {
    if (!PyLong_Check(object)) {
        return false;
    }
    int overflow = 0;
    number = PyLong_AsLongLongAndOverflow(object, &overflow);
    return overflow == 0;
}

// The items of a list or a tuple (not a subclass of either), each read by
// read_one; false as soon as one cannot be. Reading them runs no Python
// code, so a list cannot change while they are read.
template <typename Item, typename ReadOne>
bool items_of(PyObject* sequence, std::vector<Item>& items, ReadOne read_one) {
    if (!PyList_CheckExact(sequence) && !PyTuple_CheckExact(sequence)) {
        return false;
    }
    PyObject* const* objects = PySequence_Fast_ITEMS(sequence);
    items.resize(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence)));
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (!read_one(objects[index], items[index])) {
            return false;
        }
    }
    return true;
}

// pybind11's records of the classes, found once: py::cast would look one up
// by the class's name on every call, a tenth of what the direct path costs.
const py::detail::type_info* script_client_type = nullptr;
const py::detail::type_info* check_plan_type = nullptr;

// The C++ object inside an instance of a bound class. Null, with TypeError
// raised, for an instance that holds none (made by __new__ alone, its
// __init__ never run), on which a bound method would crash; null and nothing
// raised for anything else that is not one, left to the converting method.
template <typename Native>
Native* native_of(PyObject* object, const py::detail::type_info* type) {
    if (!PyObject_TypeCheck(object, type->type)) {
        return nullptr;
    }
    // Asked before pybind11 reads it: pybind11 would allocate fresh memory of
    // the base class's size for an instance that holds nothing yet, which the
    // instance later frees as its own class.
    if (!reinterpret_cast<py::detail::instance*>(object)
             ->get_value_and_holder()
             .holder_constructed()) {
        PyErr_Format(PyExc_TypeError, "this %s was never initialized: its __init__ did not run",
                     Py_TYPE(object)->tp_name);
        return nullptr;
    }
    py::detail::type_caster_generic caster(type);
    if (!caster.load(object, false)) {
        PyErr_Clear();
        return nullptr;
    }
    return static_cast<Native*>(caster.value);
}

ScriptClient* client_of(PyObject* self) {
    return native_of<ScriptClient>(self, script_client_type);
}

bool is_key_prefix(PyObject* keyword_names) {
    return keyword_names != nullptr && PyTuple_GET_SIZE(keyword_names) == 1 &&
           PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(keyword_names, 0), "key_prefix") == 0;
}

Py_ssize_t keyword_count(PyObject* keyword_names) {
    return keyword_names == nullptr ? 0 : PyTuple_GET_SIZE(keyword_names);
}

PyObject* call_converting(PyObject* method, PyObject* self, PyObject* const* args,
                          Py_ssize_t positional, PyObject* keyword_names) {
    std::vector<PyObject*> with_self{self};
    with_self.insert(with_self.end(), args, args + positional + keyword_count(keyword_names));
    return PyObject_Vectorcall(method, with_self.data(), static_cast<std::size_t>(positional) + 1,
                               keyword_names);
}

PyObject* list_of(const ScriptResult& values) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (list == nullptr) {
        return nullptr;
    }
    for (std::size_t index = 0; index < values.size(); ++index) {
        PyObject* value = PyLong_FromLongLong(values[index]);
        if (value == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(index), value);
    }
    return list;
}

// The call, without the interpreter lock, as a list of int.
template <typename Call>
PyObject* run(Call&& call) {
    return list_of(without_interpreter_lock(std::forward<Call>(call)));
}

PyObject* eval_sha(PyObject* self, PyObject* const* args, Py_ssize_t positional,
                   PyObject* keyword_names) {
    ScriptClient* client = client_of(self);
    if (client == nullptr && PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    // The arguments themselves outlive the call: the caller holds them.
    std::string_view sha;
    ScriptKeys keys;
    ScriptArgs numbers;
    if (client == nullptr || positional != 3 || keyword_count(keyword_names) != 0 ||
        !view_of(args[0], sha) || !items_of(args[1], keys, text_of) ||
        !items_of(args[2], numbers, number_of)) {
        return call_converting(converting_eval_sha, self, args, positional, keyword_names);
    }
    return run([&] { return client->eval_sha(ScriptCall{sha, keys, numbers}); });
}

PyObject* eval_script(PyObject* self, PyObject* const* args, Py_ssize_t positional,
                      PyObject* keyword_names) {
    ScriptClient* client = client_of(self);
    if (client == nullptr && PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    // The prefix by position, by keyword or left out.
    const bool usual_form =
        (positional == 5 && keyword_count(keyword_names) == 0) ||
        (positional == 4 && (keyword_count(keyword_names) == 0 || is_key_prefix(keyword_names)));
    const bool prefix_given = positional + keyword_count(keyword_names) == 5;
    std::string_view sha;
    std::string_view text;
    std::string_view prefix;
    ScriptKeys keys;
    ScriptArgs numbers;
    if (client == nullptr || !usual_form || !view_of(args[0], sha) || !view_of(args[1], text) ||
        !items_of(args[2], keys, text_of) || !items_of(args[3], numbers, number_of) ||
        (prefix_given && !view_of(args[4], prefix))) {
        return call_converting(converting_eval_script, self, args, positional, keyword_names);
    }
    return run([&] { return client->eval_script(ScriptCall{sha, keys, numbers, text, prefix}); });
}

// check(plan, identity, key_prefix, clock, cost, mode, token), all by position.
PyObject* check(PyObject* self, PyObject* const* args, Py_ssize_t positional,
                PyObject* keyword_names) {
    ScriptClient* client = client_of(self);
    if (client == nullptr && PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    const CheckPlan* plan = nullptr;
    if (client != nullptr && positional == 7 && keyword_count(keyword_names) == 0) {
        plan = native_of<CheckPlan>(args[0], check_plan_type);
        if (plan == nullptr && PyErr_Occurred() != nullptr) {
            return nullptr;
        }
    }
    std::string_view identity;
    std::string_view prefix;
    CheckNumbers numbers{};
    // A str identity only: the converting method explains a refused one.
    if (plan == nullptr || !PyUnicode_CheckExact(args[1]) || !view_of(args[1], identity) ||
        !view_of(args[2], prefix) || !number_of(args[3], numbers.clock) ||
        !number_of(args[4], numbers.cost) || !number_of(args[5], numbers.mode) ||
        !number_of(args[6], numbers.token)) {
        return call_converting(converting_check, self, args, positional, keyword_names);
    }
    const CheckOutcome outcome = without_interpreter_lock(
        [&] { return run_check(*client, *plan, identity, prefix, numbers); });
    return outcome_to_python(outcome).release().ptr();
}

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A method as CPython calls it: no C++ failure may leave it (the call's own,
// as the bound methods raise it, or a failed allocation while the arguments
// are read).
template <FastMethod method>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t positional,
                  PyObject* keyword_names) {
    try {
        return method(self, args, positional, keyword_names);
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

PyMethodDef check_method{
    "check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<check>)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

PyMethodDef eval_sha_method{
    "eval_sha", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<eval_sha>)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef eval_script_method{
    "eval_script",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<eval_script>)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

// The docstring begins with the signature, which inspect.signature reads.
void replace(py::class_<ScriptClient>& script_client, PyMethodDef& method, const char* signature,
             const char* doc, PyObject*& converting) {
    static std::deque<std::string> docstrings;  // never moved once added
    method.ml_doc = docstrings.emplace_back(std::string(signature) + "\n--\n\n" + doc).c_str();
    converting = py::getattr(script_client, method.ml_name).release().ptr();
    auto* type = reinterpret_cast<PyTypeObject*>(script_client.ptr());
    const auto direct = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &method));
    if (!direct) {
        throw py::error_already_set();
    }
    py::setattr(script_client, method.ml_name, direct);
}

}  // namespace

void def_direct_script_calls(py::class_<ScriptClient>& script_client, const MethodDocs& docs) {
    script_client_type = py::detail::get_type_info(typeid(ScriptClient));
    check_plan_type = py::detail::get_type_info(typeid(CheckPlan));
    replace(script_client, eval_sha_method, "eval_sha($self, sha, keys, args)", docs.eval_sha,
            converting_eval_sha);
    replace(script_client, eval_script_method,
            "eval_script($self, script_sha, script_content, keys, args, key_prefix='')",
            docs.eval_script, converting_eval_script);
    replace(script_client, check_method,
            "check($self, plan, identity, key_prefix, clock, cost, mode, token)", check_doc,
            converting_check);
}

}  // namespace vorn
