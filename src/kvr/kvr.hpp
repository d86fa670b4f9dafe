// The shared toolkit of the package's extension modules: these headers, and
// their out-of-line code in src/kvr/*.cpp, compiled once per build into one
// shared library that every module links (library.hpp).
//   function.hpp  the native function type and argument parsing
//   classes.hpp   classes, abstract bases, facades, enumerations
//   cpython.hpp   interpreter calls whose form depends on the CPython version
//   py.hpp        interpreter operations (bool, ==, in, len, slices,
//                 isinstance, hasattr, str, +) and module namespaces
//   util.hpp      lazy imports, assertions, exception bridge, timed lock,
//                 environment, JSON, threads, printing, text files, shims
//   context.hpp   the module context: import table, call-time lookup (g),
//                 the log helper, the _sleep/_now/_monotonic hooks
//   module.hpp    KVR_MODULE, the module entry point
//   paths.hpp     the module's os and os.path, the home folder and "~"
//   regions.hpp   the current and the default region
//   results.hpp   OPResult of a call that went well or failed, footer keys
//   texts.hpp     one line, CSV rows and listings, base64 text, "given"
//   lifecycle.hpp forks and the interpreter's exit: locks, caches, log files
//                 and first imports in flight at a fork, exit functions
//   threads.hpp   native code in threads at interpreter exit: NativeCall (a
//                 thread inside native code stops where it stands), Unlocked
//                 (the GIL given up for a scope), exit-safe unwinding
//   owned.hpp     owned lookups (own) and checked C-API results (take, checked)
//   child_process.hpp  a child process one owner thread starts, waits for,
//                 ends, restarts and gives up on, the rest only asking
//   masking.hpp   credentials in texts: the one mask, an address's user
//                 information masked
#pragma once

#include "function.hpp"
#include "classes.hpp"
#include "py.hpp"
#include "util.hpp"
#include "lifecycle.hpp"
#include "context.hpp"
#include "module.hpp"
#include "paths.hpp"
#include "regions.hpp"
#include "results.hpp"
#include "texts.hpp"
#include "child_process.hpp"
#include "masking.hpp"
