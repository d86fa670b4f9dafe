#include "common.hpp"

#include <cstring>

namespace seercaller {

namespace {
PyObject *g_module = nullptr;

// Names the module binds on first use: importing them costs more than the
// whole rest of the module, and most processes that load it never upload.
struct LazyName {
    const char *name;
    const char *module;
    const char *attr;  // nullptr: the module itself
};
const LazyName LAZY[] = {
    {"requests", "requests", nullptr},
    {"ModelConfig", "kelvaracore.api_def", "ModelConfig"},
    {"ModelAPIHeaderMeta", "kelvaracore.api_def", "ModelAPIHeaderMeta"},
    {"ModelVersionInfo", "kelvaracore.api_k8s", "ModelVersionInfo"},
};
}  // namespace

void set_module(nb::handle module) {
    Py_XINCREF(module.ptr());
    g_module = module.ptr();
}

nb::object g(const char *name) { return nb::borrow(g_module).attr(name); }

void add_lazy_names(kvr::Module &m) {
    m.def("__getattr__", "(name)", [](nb::handle name) -> nb::object {
        if (PyUnicode_Check(name.ptr())) {
            std::string n = kvr::utf8(name);
            for (const LazyName &l : LAZY) {
                if (n != l.name) continue;
                nb::object v = l.attr ? kvr::import_attr(l.module, l.attr) : kvr::import(l.module);
                nb::borrow(g_module).attr(l.name) = v;
                return v;
            }
        }
        kvr::raise_obj(PyExc_AttributeError,
                       fcat({nb::str("module 'kelvaracore.seercaller' has no attribute "), nb::repr(name)}));
    });
}

void log_exc(nb::handle logger, const char *level, nb::handle msg) {
    logger.attr(level)(msg, nb::arg("exc_info") = true);
}

}  // namespace seercaller
