// Module entry point that lets a load-time error through unchanged.
//
// NB_MODULE turns any error raised while the module loads into an ImportError
// chained to it. This module's load fails on purpose when its default
// configuration file is missing, and callers catch that FileNotFoundError, so
// the entry point below raises the error itself. Otherwise it is NB_MODULE.
#pragma once
#include <kvr/kvr.hpp>

#define KVR_MODULE_PASSTHROUGH(name, variable)                                              \
    static void kvr_##name##_exec_impl(nanobind::module_);                                  \
    static int kvr_##name##_exec(PyObject *m) {                                             \
        nanobind::detail::init(NB_DOMAIN_STR);                                              \
        try {                                                                               \
            kvr_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));                 \
            return 0;                                                                       \
        } catch (...) {                                                                     \
            kvr::detail::set_error_from_current();                                          \
        }                                                                                   \
        return -1;                                                                          \
    }                                                                                       \
    static PyModuleDef_Slot kvr_##name##_slots[] = {{Py_mod_exec, (void *)kvr_##name##_exec}, \
                                                    NB_MODULE_SLOTS_2};                     \
    static struct PyModuleDef kvr_##name##_module = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, \
                                                     nullptr, kvr_##name##_slots, nullptr,   \
                                                     nullptr, nullptr};                     \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                    \
    extern "C" PyObject *PyInit_##name(void) { return PyModuleDef_Init(&kvr_##name##_module); } \
    void kvr_##name##_exec_impl(nanobind::module_ variable)
