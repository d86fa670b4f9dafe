#include "context.hpp"

namespace badgewarden {

namespace {
PyObject *g_ns = nullptr;
}

void set_namespace(nb::handle module_dict) {
    // Kept for the life of the process, like the module itself.
    g_ns = module_dict.inc_ref().ptr();
}

nb::handle global(const char *name) {
    PyObject *v = PyDict_GetItemString(g_ns, name);
    if (!v) kvr::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return v;
}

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

bool truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace badgewarden
