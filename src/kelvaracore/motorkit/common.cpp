#include "common.hpp"

namespace motorkit {

static PyObject *module_dict = nullptr;

void set_globals(nb::handle d) {
    Py_XINCREF(d.ptr());
    module_dict = d.ptr();  // never released: the module lives as long as the process
}

nb::object g(const char *name) {
    PyObject *v = module_dict ? PyDict_GetItemString(module_dict, name) : nullptr;
    if (!v) kvr::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return nb::borrow(v);
}

void log_exc(nb::handle logger, const char *level, const std::string &msg) {
    logger.attr(level)(nb::str(msg.c_str()), nb::arg("exc_info") = true);
}

const char *const MASK = "********";

bool is_secret_key(nb::handle key) {
    std::string k = text(key);
    auto ends_with = [&](const std::string &suffix) {
        return k.size() >= suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return ends_with("fs.s3a.secret.key") || ends_with("fs.s3a.session.token");
}

nb::object masked(nb::handle key, nb::handle value) {
    if (is_secret_key(key)) return nb::str(MASK);
    return nb::borrow(value);
}

LockGuard::LockGuard(nb::handle lock) : lock_(lock) { lock_.attr("acquire")(); }

LockGuard::~LockGuard() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
    PyErr_Restore(t, v, tb);
}

nb::handle spark_lock() {
    static PyObject *lock = nullptr;
    if (!lock) lock = kvr::new_rlock().release().ptr();
    return lock;
}

}  // namespace motorkit
