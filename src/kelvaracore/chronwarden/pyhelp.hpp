// Small interpreter helpers shared by the files of this module: environment
// reads through os.environ, printing to the standard streams of the moment,
// truthiness, and one-line text files.
#pragma once
#include <kvr/kvr.hpp>

namespace chronwarden {

inline nb::handle environ_obj() {
    static kvr::Lazy environ("os", "environ");
    return environ.get();
}

// os.environ.get(name, default)
inline nb::object env_get(const char *name, nb::handle dflt = nb::none()) {
    return environ_obj().attr("get")(name, dflt);
}

inline bool env_has(const char *name) {
    int r = PySequence_Contains(environ_obj().ptr(), nb::str(name).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline bool truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// print(text) to sys.stdout or sys.stderr as they are at the time of the call.
inline void print_to(const char *stream, nb::handle text) {
    static kvr::Lazy print("builtins", "print");
    static kvr::Lazy sys("sys", nullptr);
    nb::object file = sys.attr(stream);
    print(text, nb::arg("file") = file);
}
inline void print_out(nb::handle text) { print_to("stdout", text); }
inline void print_err(nb::handle text) { print_to("stderr", text); }

inline nb::str cat(const char *prefix, nb::handle value) {
    return nb::str((prefix + kvr::fstr(value)).c_str());
}

inline bool path_exists(nb::handle path) {
    static kvr::Lazy exists("os.path", "exists");
    return truthy(exists(path));
}

}  // namespace chronwarden
