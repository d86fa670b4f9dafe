// Deprecated: use the import table's "lazy" rows (Module::imports) and
// kvr::g (context.hpp). Kept until the last module that uses it is moved over.
//
// Module attributes bound on first use.
//
// A module may name packages that cost more to import than the whole rest
// of the module (requests, pydantic records) while most processes that load
// it never call the code that needs them. `lazy_names` installs a module
// `__getattr__` that imports such a name the first time it is read and binds
// it in the module, so later reads (and code that reads it through the
// module object) find it as if it had been bound at load; a test can still
// replace it with `monkeypatch.setattr(module, name, ...)`.
#pragma once

#include "util.hpp"

#include <string>
#include <vector>

namespace kvr {

struct LazyName {
    const char *name;    // the module attribute
    const char *module;  // what to import
    const char *attr;    // nullptr: the module itself
};

inline void lazy_names(Module &m, std::vector<LazyName> names) {
    nb::object module = nb::borrow(m.py());
    std::string module_name = m.name();
    m.def("__getattr__", "(name)", [module, module_name, names](nb::handle name) -> nb::object {
        if (PyUnicode_Check(name.ptr())) {
            std::string n = utf8(name);
            for (const LazyName &l : names) {
                if (n != l.name) continue;
                nb::object v = l.attr ? import_attr(l.module, l.attr) : import(l.module);
                module.attr(l.name) = v;
                return v;
            }
        }
        raise_obj(PyExc_AttributeError,
                  fcat({nb::str(("module '" + module_name + "' has no attribute ").c_str()), nb::repr(name)}));
    });
}

// Deprecated: use kvr::g.
// getattr(module, name): a name bound at load or one bound on first use.
class ModuleRef {
public:
    void set(nb::handle module) {
        Py_XINCREF(module.ptr());
        module_ = module.ptr();
    }
    nb::object operator()(const char *name) const { return nb::borrow(module_).attr(name); }

private:
    PyObject *module_ = nullptr;
};

}  // namespace kvr
