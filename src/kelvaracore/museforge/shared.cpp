// What the chat clients share: class loggers, the role rule and the refusal
// of a chat request.
#include "common.hpp"

namespace museforge {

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
    kvr::throw_if_error();
}

void refuse(nb::handle status, nb::handle body) {
    kvr::raise_obj(PyExc_ConnectionError, fcat({S("Could not call OpenAI API ("), status, S(")\n"), body}));
}

}  // namespace museforge
