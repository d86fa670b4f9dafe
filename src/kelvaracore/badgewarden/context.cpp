#include "context.hpp"

namespace badgewarden {

namespace {
kvr::Globals g_ns;
}

void set_namespace(nb::handle module_dict) { g_ns.set(module_dict); }

nb::object global(const char *name) { return g_ns(name); }

nb::object utc_now() {
    return global("datetime").attr(KVR_S("now"))(global("timezone").attr(KVR_S("utc")));
}

nb::object utc_from_timestamp(nb::handle seconds) {
    return global("datetime").attr(KVR_S("fromtimestamp"))(
        seconds, nb::arg("tz") = global("timezone").attr(KVR_S("utc")));
}

nb::object seconds(nb::handle n) { return global("timedelta")(nb::arg("seconds") = n); }

nb::object decode_unverified(nb::handle token) {
    nb::dict options;
    options["verify_signature"] = false;
    return global("jwt").attr(KVR_S("decode"))(token, nb::arg("options") = options);
}

nb::object item(nb::handle obj, nb::handle key) {
    nb::object v = nb::steal(PyObject_GetItem(obj.ptr(), key.ptr()));
    if (!v.is_valid()) throw nb::python_error();
    return v;
}

nb::str format(nb::handle v) {
    PyObject *s = PyObject_Format(v.ptr(), nullptr);
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

void raise_from_text(nb::python_error &cause, nb::handle type, nb::handle msg) {
    nb::raise_from(cause, type, "%U", msg.ptr());
}

}  // namespace badgewarden
