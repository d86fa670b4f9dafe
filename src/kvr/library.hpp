// The toolkit's library and the modules that link it.
//
// The toolkit's out-of-line code is one shared library beside the binding
// runtime (kelvaracore/.libs/libkvr_toolkit.<interpreter tag>.so) that
// every module links, so its code and its statics are one for the process.
// A module and the library must then agree on every layout and inline body
// of the toolkit's headers: each is built with the toolkit's build id (a
// hash of the headers, src/kvr/runtime/ included, the shared compile
// definitions, the build type, nanobind's version, the compiler and the
// interpreter, computed by the build: CMakeLists.txt), and a module's load
// refuses a library of another id, whatever
// left them apart (a module built alone after a header changed, a module
// of an older build left in the folder), before any of its code runs.
//
// The same load makes sure that every exception personality of the
// package's (each module's, the library's and the binding runtime's, which
// hand every unwinding but the interpreter's exit to the C++ runtime's:
// threads.hpp) has found the C++ runtime's: without it every C++ exception
// there would end the process (_URC_FATAL_PHASE1_ERROR). The import fails
// with a message instead.
#pragma once

#include <Python.h>

#include "threads.hpp"

namespace kvr::detail {

// 0 when the module `m` (loading) may run: its toolkit is the library's
// (`build_id`, the module's KVR_TOOLKIT_BUILD_ID) and `own` (the module's
// C++ runtime personality, resolved by the module), the library's and the
// binding runtime's have been found. Else -1 with an ImportError set that
// says what is wrong.
int refuse_unsound_load(PyObject *m, const char *build_id, Personality own) noexcept;

}  // namespace kvr::detail
