// What the chat clients share: the shims' namespace, class loggers, the role
// rule and the refusal of a chat request.
#include "common.hpp"

namespace museforge {

Shims::Shims(kvr::Module &mod) : mod_(mod) { names_["_m"] = mod.py(); }

nb::object Shims::static_member(const char *cls, const char *name, const std::string &source, const char *doc) {
    std::string qualname = std::string(cls) + "." + name;
    nb::object f = kvr::shim(mod_, name, "from __future__ import annotations\n" + source, names_, qualname.c_str());
    if (doc) f.attr("__doc__") = nb::str(doc);
    return kvr::take(PyStaticMethod_New(f.ptr()));
}

nb::object class_logger(const char *cls) { return kvr::g(cls).attr(KVR_S("logger")); }

void normalize_roles(nb::handle messages) {
    nb::handle role = KVR_S("role");
    nb::object it = kvr::take(PyObject_GetIter(messages.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object message = nb::steal(raw);
        if (!contains(message, role)) {
            message[role] = KVR_S("user");
            continue;
        }
        nb::object value = kvr::own(message[role]);
        if (!truthy(value) || eq(value, KVR_S("human"))) message[role] = KVR_S("user");
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

void refuse(nb::handle status, nb::handle body) {
    kvr::raise_obj(PyExc_ConnectionError, fcat({S("Could not call OpenAI API ("), status, S(")\n"), body}));
}

}  // namespace museforge
