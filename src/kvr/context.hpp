// The module context: what a module's code reads from its own module.
//
// - The import table: one declaration of every name the module binds from
//   elsewhere, written as the Python statements would be, processed in
//   order while the module loads (so the namespace order is reproducible):
//
//       mod.imports({
//           "import os",
//           "import pandas as pd",
//           "from typing import Optional, Union",
//           "lazy import requests",                       // bound on first read
//           "lazy from kelvaracore.api_def import ModelConfig",
//           "hook _sleep",                                // time.sleep, replaced by tests
//           "hook _now",                                  // datetime.datetime.now
//           "hook _monotonic",                            // time.monotonic
//       });
//
//   A "lazy" row binds its names the first time they are read (by kvr::g or
//   through the module object, whose module-level __getattr__ binds them), so
//   a package that costs more to import than the module itself is imported
//   only when used; the module stays a plain module object, and
//   `monkeypatch.setattr(module, name, ...)` works on it as on any name.
//   dir(), tab completion and help() list lazy names as bound ones (dir() and
//   tab completion import nothing); the module's `__all__` (given by its
//   `__getattr__` where the module sets none) names them, so `from module
//   import *` binds them. The first value bound is the one every reader gets.
//   A row the table cannot read is a SystemError at load; an import that
//   fails ends the load with its own error.
//   `mod.lazy("Name", make)` is the same for an attribute the module makes
//   itself from a heavy package (a type union over a pandas class): `make()`
//   runs on the first read and its value is bound like a lazy import.
//
// - kvr::g("Name"): the value bound to a module global, read at each call (so
//   a name rebound by a caller or a test takes effect), a lazy name bound on
//   the way; NameError "name 'Name' is not defined" when there is none. On hot
//   paths pass an interned key: kvr::g(KVR_S("Name")).
//
// - kvr::log(level, msg, exc_info): the module's logger (the module global
//   `logger`, read at call time), and kvr::log(logger, level, msg, exc_info)
//   for any other (a class's or an instance's: `self.attr("logger")`). `level` names the logger method ("debug",
//   "info", "warning", "error"); exc_info=true adds `exc_info=True`.
//
// - kvr::sleep_hook(seconds), kvr::now_hook(), kvr::monotonic_hook(): call the
//   module's `_sleep`, `_now` and `_monotonic` hooks (declared with "hook ..."
//   rows), which tests replace. `_now` gives time stamps (shown, stored, or
//   compared with other wall-clock times); `_monotonic` measures durations,
//   waits and time-outs, which a step of the wall clock must not stretch or cut.
//
// - kvr::seconds_since(start): seconds from `start` to now, for a reading of
//   kvr::monotonic_hook() (a duration) or for a stored wall-clock time stamp
//   (a datetime of kvr::now_hook(), whose age is wall-clock time by nature).
#pragma once

#include "util.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace kvr {

namespace detail {

PyObject *intern(const std::string &text);
[[noreturn]] void bad_import_row(const char *row, const char *why);
std::vector<std::string> words(const std::string &text);
bool is_identifier(const std::string &w);
bool is_dotted(const std::string &w);

// One name a row binds: `name` = import(module), getattr(import(module), attr),
// or (for "import a.b") the top package `a` once a.b is imported.
struct Binding {
    std::string name, module, attr;
    bool top = false;
};

// "import a.b [as c]" / "from m import x [as y], z".
std::vector<Binding> read_import_row(const char *row, const std::vector<std::string> &w, size_t i);

// The value a binding stands for.
nb::object import_binding(const std::string &module, const std::string &attr, bool top);

// The hooks a module may declare: what each is bound to.
nb::object hook_value(const char *row, const std::string &name);

const LazyName *lazy_entry(ModuleState &s, PyObject *key);

// Import a lazy name and bind it in the module, where later reads find it.
// Threads that read it at once may each import or make it; the first value
// bound is the one every reader gets (a value a test or a caller bound in
// the meantime stays).
nb::object bind_lazy(ModuleState &s, const LazyName &l);

// The module shows its lazy names before they are bound through the
// interpreter's own module hooks: a module-level `__getattr__`, which the
// interpreter calls for a name its namespace lacks, binds a lazy name there
// on its first read, and `__dir__` lists the lazy names not bound yet. The
// module stays a plain module object (pickled by reference, by name). A
// value bound or replaced in the namespace is found there first.

[[noreturn]] void no_attribute(nb::handle module, nb::handle name);

// A lazy name read through the module: bound now. A failed binding that
// raised AttributeError is raised as the ImportError the row's statement
// gives (an AttributeError read through the module would stand for "no such
// name" and lose what failed), with the original as its cause.
nb::object read_lazy(nb::handle module, ModuleState &s, const LazyName &l);

// Whether a lazy name can be bound here: a made value always; an import when
// its top package is loaded or can be found (importlib's find_spec, which
// imports nothing). A name from a package that is not installed (an optional
// one) is no name the module can give, so dir() and `import *` leave it out
// and help() does not fail on it.
bool lazy_available(const LazyName &l);

// dir(module): the names in the namespace, the lazy names not bound yet
// and `__all__`.
nb::list module_dir(ModuleState &s);

// The innermost Python frame (borrowed; none outside Python code).
PyFrameObject *running_frame();

// Whether the innermost Python frame is the interpreter's tab completion
// listing a module's attributes (rlcompleter, which reads each name it
// lists to tell a callable): a lazy name is listed there unread, so
// completing imports nothing.
bool running_completion();

// __all__ of a module with lazy names that sets none, as module_getattr
// gives it to every reader (PEP 562): the names `from module import *` binds
// from a plain module without one (every name without a leading
// underscore), lazy names among them, made anew at each read so that a name
// the module adds later is named too. help() (pydoc) then documents what it
// names, as for a plain module with that __all__.
nb::list star_names(ModuleState &s);

// module.__getattr__(name): the interpreter calls it for a name the
// namespace lacks.
nb::object module_getattr(ModuleState &s, nb::handle name);

// The module's `__getattr__` and `__dir__`, added with its first lazy name.
// They are the interpreter's hooks, not the module's own functions: help()
// leaves them out (no __module__ names the module) as it did before.
void add_lazy_hooks(Module &mod, ModuleState &s);

[[noreturn]] void not_defined(nb::handle key);

}  // namespace detail

namespace detail {
// The value of the global `key` of the module whose state is `s`.
nb::object global_of(ModuleState &s, nb::handle key);
}  // namespace detail

#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only: it reads the module's own state (function.hpp)
// The value of the module global `key` at this moment (see the top of this file).
inline nb::object g(nb::handle key) { return detail::global_of(detail::module_state(), key); }
inline nb::object g(const char *name) { return g(nb::str(name)); }

// The module's namespace itself, for code the module runs as its own (a
// user's code executed with the module's globals, as an exec written in the
// module would run it). Every other read goes through g().
inline nb::handle module_namespace() {
    detail::ModuleState &s = detail::module_state();
    if (!s.dict) raise(PyExc_SystemError, "the module namespace is not set");
    return s.dict;
}
#endif

// ---------------------------------------------------------------------------
// Logging.

inline void log(nb::handle logger, const char *level, nb::handle msg, bool exc_info = false) {
    nb::object method = take(PyObject_GetAttrString(logger.ptr(), level));
    if (exc_info) method(msg, nb::arg("exc_info") = true);
    else method(msg);
}
inline void log(nb::handle logger, const char *level, const std::string &msg, bool exc_info = false) {
    log(logger, level, from_utf8(msg), exc_info);
}
inline void log(nb::handle logger, const char *level, const char *msg, bool exc_info = false) {
    log(logger, level, from_utf8(msg), exc_info);
}

#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only: it reads the module's own state (function.hpp)
// The module's logger: the module global `logger`.
inline nb::object module_logger() { return g(KVR_S("logger")); }
inline void log(const char *level, nb::handle msg, bool exc_info = false) {
    log(module_logger(), level, msg, exc_info);
}
inline void log(const char *level, const std::string &msg, bool exc_info = false) {
    log(module_logger(), level, from_utf8(msg), exc_info);
}
inline void log(const char *level, const char *msg, bool exc_info = false) {
    log(module_logger(), level, from_utf8(msg), exc_info);
}
#endif

// ---------------------------------------------------------------------------
// Hooks: `_sleep(seconds)`, `_now()` and `_monotonic()` of the module, read at
// each call. Time stamps read `_now` (the local wall clock); durations, waits
// and time-outs read `_monotonic`, which never steps back or jumps on when the
// wall clock is set (a time server, a change of summer time).

#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only: it reads the module's own state (function.hpp)
template <typename T> inline void sleep_hook(const T &seconds) { g(KVR_S("_sleep"))(seconds); }
inline nb::object now_hook() { return g(KVR_S("_now"))(); }
inline double monotonic_hook() { return nb::cast<double>(g(KVR_S("_monotonic"))()); }

// Seconds from `start`, a reading of monotonic_hook(), to now: a duration.
inline double seconds_since(double start) { return monotonic_hook() - start; }

// Seconds from `stamp`, a wall-clock time stamp (a datetime of now_hook(),
// stored or given), to now on the same clock: the age of a stamp, negative
// when the wall clock was set back past it.
inline double seconds_since(nb::handle stamp) {
    nb::object age = take(PyNumber_Subtract(now_hook().ptr(), stamp.ptr()));
    return nb::cast<double>(age.attr(KVR_S("total_seconds"))());
}
#endif

}  // namespace kvr
