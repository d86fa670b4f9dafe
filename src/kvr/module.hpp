// The entry point of an extension module.
//
// KVR_MODULE(name, m) { ... } is NB_MODULE except that an error raised while
// the module loads reaches the importer unchanged (a FileNotFoundError stays
// a FileNotFoundError), as it does for any module the interpreter loads;
// NB_MODULE would wrap it in an ImportError.
#pragma once

#include <nanobind/nanobind.h>

#include "function.hpp"
#include "threads.hpp"

#define KVR_MODULE(name, variable)                                                             \
    KVR_EXIT_SAFE_PERSONALITY()                                                                \
    static void kvr_##name##_exec_impl(::nanobind::module_);                                   \
    static int kvr_##name##_exec(PyObject *m) {                                                \
        ::kvr::NativeCall inside;                                                              \
        ::nanobind::detail::init(NB_DOMAIN_STR);                                               \
        try {                                                                                  \
            kvr_##name##_exec_impl(::nanobind::borrow<::nanobind::module_>(m));                \
            return 0;                                                                          \
        } catch (...) {                                                                        \
            ::kvr::detail::set_error_from_current();                                           \
        }                                                                                      \
        return -1;                                                                             \
    }                                                                                          \
    static PyModuleDef_Slot kvr_##name##_slots[] = {{Py_mod_exec, (void *)kvr_##name##_exec}, \
                                                    NB_MODULE_SLOTS_2};                        \
    static struct PyModuleDef kvr_##name##_module = {                                          \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, kvr_##name##_slots,                 \
        nullptr, nullptr, nullptr};                                                            \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                       \
    extern "C" PyObject *PyInit_##name(void) { return PyModuleDef_Init(&kvr_##name##_module); } \
    void kvr_##name##_exec_impl(::nanobind::module_ variable)
