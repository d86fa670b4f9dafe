// Module start-up names, the class body of ShapewrightC2 and the shared
// call-time helpers of the vectorised forms.
// (Provisional frame: functions in name order, no catalogue yet.)
#include "formulas.hpp"

namespace sw2 {

static PyObject *g_class = nullptr;

void bind_module_names(kvr::Module &mod) {
    mod.add("datetime", kvr::import_attr("datetime", "datetime"));
    mod.add("Union", kvr::import_attr("typing", "Union"));
    mod.add("Any", kvr::import_attr("typing", "Any"));
    mod.add("pd", kvr::import("pandas"));
    mod.add("KVREng", kvr::import_attr("kelvaracore.baseglyphs", "KVREng"));
    mod.add("AllEngineTypes", kvr::import_attr("kelvaracore.motorkit", "AllEngineTypes"));
}

void build_class(kvr::Module &mod, Formulas &f) {
    kvr::ClassBuilder c(mod, "ShapewrightC2");
    c.attr("arr_fn", nb::list());
    for (auto &kv : f.all()) {
        nb::object m = nb::steal(PyStaticMethod_New(kv.second.ptr()));
        if (!m.is_valid()) throw nb::python_error();
        c.attr(kv.first, m);
    }
    nb::object cls = c.finish();
    g_class = cls.release().ptr();  // lives as long as the module
}

nb::handle shapewright_class() { return g_class; }

nb::object array_module(nb::handle value) {
    nb::object modname = nb::handle((PyObject *)Py_TYPE(value.ptr())).attr("__module__");
    std::string name = PyUnicode_Check(modname.ptr()) ? kvr::utf8(modname) : std::string();
    if (name.rfind("cudf", 0) == 0 || name.rfind("cupy", 0) == 0) {
        PyObject *cp = PyImport_ImportModule("cupy");
        if (cp) return nb::steal(cp);
        PyErr_Clear();
    }
    return kvr::import("numpy");
}

nb::object get_pdx(nb::handle engine) {
    return shapewright_class().attr("get_pdx")(engine);
}

nb::object get_column(nb::handle pdx, nb::handle row_count, const char *dtype, nb::handle value) {
    return shapewright_class().attr("get_column")(pdx, row_count, dtype, value);
}

}  // namespace sw2
