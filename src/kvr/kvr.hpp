// The shared toolkit of the package's extension modules (header-only).
//   function.hpp  the native function type and argument parsing
//   classes.hpp   classes, abstract bases, facades, enumerations
//   cpython.hpp   interpreter calls whose form depends on the CPython version
//   py.hpp        interpreter operations (bool, ==, in, len, slices,
//                 isinstance, hasattr, str, +) and module namespaces
//   util.hpp      lazy imports, loggers, assertions, exception bridge,
//                 timed lock, environment, JSON, clocks, threads, printing,
//                 text files, shims
//   module.hpp    KVR_MODULE, the module entry point
#pragma once

#include "function.hpp"
#include "classes.hpp"
#include "py.hpp"
#include "util.hpp"
#include "module.hpp"
