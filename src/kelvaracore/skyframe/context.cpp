#include "context.hpp"

namespace skyframe {

namespace {
kvr::Globals g_ns;

nb::handle builtin(const char *name) {
    static kvr::Lazy b("builtins", nullptr);
    return PyDict_GetItemString(PyModule_GetDict(b.get().ptr()), name);
}
}  // namespace

void set_namespace(nb::handle module_dict) { g_ns.set(module_dict); }

nb::object g(const char *name) { return g_ns(name); }

nb::object item(nb::handle obj, nb::handle key) {
    nb::object v = nb::steal(PyObject_GetItem(obj.ptr(), key.ptr()));
    if (!v.is_valid()) throw nb::python_error();
    return v;
}

bool has_key(nb::handle obj, const char *key) { return contains(obj, nb::str(key)); }

nb::object md5_hex(nb::handle text) {
    nb::object data = text.attr(KVR_S("encode"))("utf-8");
    nb::object digest = g("hashlib").attr(KVR_S("md5"))(data, nb::arg("usedforsecurity") = false);
    return digest.attr(KVR_S("hexdigest"))();
}

nb::object uuid_text(nb::handle hex_digits) { return to_str(g("UUID")(hex_digits)); }

nb::object to_int(nb::handle x) {
    nb::object r = nb::steal(PyNumber_Long(x.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

nb::object to_float(nb::handle x) {
    nb::object r = nb::steal(PyNumber_Float(x.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

nb::object round_to(nb::handle x, int digits) { return nb::borrow(builtin("round"))(x, digits); }
nb::object round_whole(nb::handle x) { return nb::borrow(builtin("round"))(x); }

nb::object div(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}
nb::object mul(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyNumber_Multiply(a.ptr(), b.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}
nb::object sub(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

nb::object call_kw(nb::handle fn, nb::handle args, nb::handle kwargs) {
    nb::object r = nb::steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

}  // namespace skyframe
