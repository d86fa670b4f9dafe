/*
 * Binds the Python names the module uses and wraps interpreter operations on numbers, file sizes,
 * logging and exceptions. bind_names has to run before a name is looked up through g(), since it
 * attaches g() to the module's globals. The number helpers turn a failed interpreter call into
 * nb::python_error, leaving the Python exception type as it was.
 */
#include "deps.hpp"

namespace homeshelf {

kvr::Globals &g() {
    static kvr::Globals globals;  // holds its own reference for the process
    return globals;
}

// The globals are attached first, then each name is added; file_size_of depends on "os" being
// among them.
void bind_names(kvr::Module &mod) {
    g().set(mod.globals());
    // Standard facilities, in load order.
    mod.add("os", kvr::import("os"));
    mod.add("base64", kvr::import("base64"));
    mod.add("shutil", kvr::import("shutil"));
    mod.add("sys", kvr::import("sys"));
    mod.add("StringIO", kvr::import_attr("io", "StringIO"));
    mod.add("datetime", kvr::import_attr("datetime", "datetime"));
    for (const char *name : {"Optional", "List", "Tuple", "Dict"})
        mod.add(name, kvr::import_attr("typing", name));
    mod.add("S_ISDIR", kvr::import_attr("stat", "S_ISDIR"));
    mod.add("BytesIO", kvr::import_attr("io", "BytesIO"));
    mod.add("pd", kvr::import("pandas"));
    // The package's modules.
    mod.add("FileStatus", kvr::import_attr("kelvaracore.api_def", "FileStatus"));
    mod.add("get_logger", kvr::import_attr("kelvaracore.chronwarden", "get_logger"));
    mod.add("Log", kvr::import_attr("kelvaracore.chronwarden", "Log"));
    mod.add("Baseglyphs", kvr::import_attr("kelvaracore.baseglyphs", "Baseglyphs"));
    mod.add("SamplingSettings", kvr::import_attr("kelvaracore.sampling", "SamplingSettings"));
}

nb::object true_div(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

// Works as int(x) does, truncating toward zero: 2.7 gives 2 and -2.7 gives -2.
nb::object to_int(nb::handle x) {
    nb::object r = nb::steal(PyNumber_Long(x.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

int64_t as_i64(nb::handle x) {
    // A float is refused rather than truncated, while a bool passes because it is a subclass of
    // int.
    if (!PyLong_Check(x.ptr()))
        kvr::raise(PyExc_TypeError, std::string("an integer is required, got ") + Py_TYPE(x.ptr())->tp_name);
    long long v = PyLong_AsLongLong(x.ptr());
    // -1 is also a valid value, so only a pending exception, such as OverflowError beyond 64 bits,
    // marks a failure.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return (int64_t)v;
}

double as_double(nb::handle x) {
    double v = PyFloat_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// exc_info makes the logger add the traceback of the exception being handled, so call this while
// one is current.
void log_exc(nb::handle logger, const char *level, nb::handle msg) {
    logger.attr(level)(msg, nb::arg("exc_info") = true);
}

nb::object file_size_of(nb::handle path) {
    return g()("os").attr("stat")(path).attr("st_size");
}

void raise_with_cause(nb::python_error &cause, nb::handle type, nb::handle msg) {
    nb::object exc = type(msg);
    // Sets __cause__ as `raise ... from` does. PyException_SetCause steals a reference, hence the
    // inc_ref; without it the cause would be released once too often.
    PyException_SetCause(exc.ptr(), cause.value().inc_ref().ptr());
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw nb::python_error();
}

bool greater(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT));
    if (!r.is_valid()) throw nb::python_error();
    // A comparison may return an object other than a bool, so its truth value decides.
    return truthy(r);
}

}  // namespace homeshelf
