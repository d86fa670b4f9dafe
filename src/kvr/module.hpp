// The entry point of an extension module.
//
// KVR_MODULE(name, m) { ... } is NB_MODULE except that an error raised while
// the module loads reaches the importer unchanged (a FileNotFoundError stays
// a FileNotFoundError), as it does for any module the interpreter loads;
// NB_MODULE would wrap it in an ImportError.
//
// The modules run in the main interpreter only: each keeps objects of the
// interpreter it first ran in for the life of the process (kvr::Lazy, the
// interpreter-wide pieces of lifecycle.hpp), and the binding library's
// runtime takes the GIL through the interpreter's GIL-state calls, which in
// a sub-interpreter wait for the main interpreter's GIL (sharing it, the
// thread then waits for itself for good). So a module declares that it does
// not support sub-interpreters (the Py_mod_multiple_interpreters slot on
// 3.12 on, which the interpreter checks where the sub-interpreter asks it
// to), and its load refuses one with an ImportError that says so, before any
// other of its code runs (3.10 and 3.11, and a 3.12+ sub-interpreter made
// without that check).
#pragma once

#include <nanobind/nanobind.h>

#include "function.hpp"
#include "library.hpp"
#include "threads.hpp"

namespace kvr::detail {
// Refuses a load in a sub-interpreter: -1 with the ImportError set.
inline int refuse_sub_interpreter(PyObject *m) noexcept {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return 0;
    PyObject *name = PyModule_GetNameObject(m);
    if (!name) return -1;
    PyObject *msg = PyUnicode_FromFormat(
        "%U cannot be imported in a sub-interpreter: kelvaracore runs in the main interpreter only", name);
    if (msg) PyErr_SetImportError(msg, name, nullptr);
    Py_XDECREF(msg);
    Py_DECREF(name);
    return -1;
}

// The binding runtime reports, at the interpreter's end, the native objects
// it still holds ("leaked instances"): a check for the runtime's own
// developers, and what any exit with a daemon thread inside native code
// leaves behind (a streamed answer being read, a file being loaded). The
// package's users are told nothing of it: the report is switched off for
// the runtime every module shares, as each module's load joins it. That
// runtime is the package's own (its nanobind domain, CMakeLists.txt), so the
// switch reaches no other nanobind extension's runtime.
inline void quiet_binding_runtime() noexcept { ::nanobind::set_leak_warnings(false); }
}  // namespace kvr::detail

// The module's slots after its exec: no support for sub-interpreters
// declared (3.12 on). No Py_mod_gil slot: a free-threaded interpreter keeps
// its GIL for these modules.
#if PY_VERSION_HEX >= 0x030C0000
#define KVR_MODULE_SLOTS {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, {0, nullptr}
#else
#define KVR_MODULE_SLOTS {0, nullptr}
#endif

#define KVR_MODULE(name, variable)                                                             \
    KVR_EXIT_SAFE_PERSONALITY()                                                                \
    static void kvr_##name##_exec_impl(::nanobind::module_);                                   \
    static int kvr_##name##_exec(PyObject *m) {                                                \
        if (::kvr::detail::refuse_sub_interpreter(m) < 0) return -1;                           \
        if (::kvr::detail::refuse_unsound_load(m, KVR_TOOLKIT_BUILD_ID,                        \
                                               ::kvr::detail::runtime_personality()) < 0)      \
            return -1;                                                                         \
        ::kvr::NativeCall inside;                                                              \
        ::nanobind::detail::init(NB_DOMAIN_STR);                                               \
        ::kvr::detail::quiet_binding_runtime();                                                \
        PyObject *loaded = nullptr;                                                            \
        try {                                                                                  \
            kvr_##name##_exec_impl(::nanobind::borrow<::nanobind::module_>(m));                \
            loaded = Py_NewRef(Py_None);                                                       \
        } catch (...) {                                                                        \
            ::kvr::detail::set_error_from_current();                                           \
        }                                                                                      \
        /* an error clean-up code set aside while the module loaded ends the load */           \
        loaded = inside.finish(loaded);                                                        \
        if (!loaded) return -1;                                                                \
        Py_DECREF(loaded);                                                                     \
        return 0;                                                                              \
    }                                                                                          \
    static PyModuleDef_Slot kvr_##name##_slots[] = {{Py_mod_exec, (void *)kvr_##name##_exec}, \
                                                    KVR_MODULE_SLOTS};                         \
    static struct PyModuleDef kvr_##name##_module = {                                          \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, kvr_##name##_slots,                 \
        nullptr, nullptr, nullptr};                                                            \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                       \
    extern "C" PyObject *PyInit_##name(void) { return PyModuleDef_Init(&kvr_##name##_module); } \
    void kvr_##name##_exec_impl(::nanobind::module_ variable)
