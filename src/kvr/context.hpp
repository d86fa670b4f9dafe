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
//   tab completion import nothing); `from module import *` binds them. The
//   first value bound is the one every reader gets.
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

inline PyObject *intern(const std::string &text) {
    PyObject *s = PyUnicode_InternFromString(text.c_str());
    if (!s) throw nb::python_error();
    return s;  // kept for the process
}

[[noreturn]] inline void bad_import_row(const char *row, const char *why) {
    raise(PyExc_SystemError, std::string("import table row '") + row + "': " + why);
}

inline std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    std::string w;
    for (char ch : text) {
        if (ch == ' ' || ch == '\t' || ch == ',') {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (ch == ',') out.push_back(",");
        } else {
            w.push_back(ch);
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

inline bool is_identifier(const std::string &w) {
    if (w.empty() || std::isdigit((unsigned char)w[0])) return false;
    for (char ch : w)
        if (!(std::isalnum((unsigned char)ch) || ch == '_')) return false;
    return true;
}

inline bool is_dotted(const std::string &w) {
    size_t start = 0;
    while (true) {
        size_t dot = w.find('.', start);
        if (!is_identifier(w.substr(start, dot == std::string::npos ? std::string::npos : dot - start))) return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// One name a row binds: `name` = import(module), getattr(import(module), attr),
// or (for "import a.b") the top package `a` once a.b is imported.
struct Binding {
    std::string name, module, attr;
    bool top = false;
};

// "import a.b [as c]" / "from m import x [as y], z".
inline std::vector<Binding> read_import_row(const char *row, const std::vector<std::string> &w, size_t i) {
    std::vector<Binding> out;
    if (i < w.size() && w[i] == "import") {
        if (i + 1 >= w.size() || !is_dotted(w[i + 1])) bad_import_row(row, "expected a module name");
        const std::string &module = w[i + 1];
        if (i + 2 == w.size()) {
            // `import a.b` binds `a`, the top package (importing a.b on the way).
            std::string top = module.substr(0, module.find('.'));
            out.push_back({top, module, "", top != module});
            return out;
        }
        if (i + 4 == w.size() && w[i + 2] == "as" && is_identifier(w[i + 3])) {
            out.push_back({w[i + 3], module, "", false});
            return out;
        }
        bad_import_row(row, "expected 'import module [as name]'");
    }
    if (i < w.size() && w[i] == "from") {
        if (i + 3 >= w.size() || !is_dotted(w[i + 1]) || w[i + 2] != "import")
            bad_import_row(row, "expected 'from module import name, ...'");
        const std::string &module = w[i + 1];
        size_t j = i + 3;
        while (true) {
            if (j >= w.size() || !is_identifier(w[j])) bad_import_row(row, "expected a name");
            std::string attr = w[j], name = w[j];
            ++j;
            if (j < w.size() && w[j] == "as") {
                if (j + 1 >= w.size() || !is_identifier(w[j + 1])) bad_import_row(row, "expected a name after 'as'");
                name = w[j + 1];
                j += 2;
            }
            out.push_back({name, module, attr, false});
            if (j == w.size()) return out;
            if (w[j] != ",") bad_import_row(row, "expected ',' between names");
            ++j;
        }
    }
    bad_import_row(row, "expected 'import', 'from', 'lazy' or 'hook'");
}

// The value a binding stands for.
inline nb::object import_binding(const std::string &module, const std::string &attr, bool top) {
    nb::object m = import(module.c_str());
    if (top) return import(module.substr(0, module.find('.')).c_str());
    if (attr.empty()) return m;
    return take(PyObject_GetAttrString(m.ptr(), attr.c_str()));
}

// The hooks a module may declare: what each is bound to.
inline nb::object hook_value(const char *row, const std::string &name) {
    if (name == "_sleep") return import_attr("time", "sleep");
    if (name == "_now") return import_attr("datetime", "datetime").attr("now");
    if (name == "_monotonic") return import_attr("time", "monotonic");
    bad_import_row(row, "the hooks are _sleep (time.sleep), _now (datetime.datetime.now) and "
                        "_monotonic (time.monotonic)");
}

inline const LazyName *lazy_entry(ModuleState &s, PyObject *key) {
    for (const LazyName &l : s.lazy)
        if (l.name == key) return &l;
    if (!PyUnicode_Check(key)) return nullptr;
    for (const LazyName &l : s.lazy)
        if (PyUnicode_Compare(l.name, key) == 0) return &l;
    return nullptr;
}

// Import a lazy name and bind it in the module, where later reads find it.
// Threads that read it at once may each import or make it; the first value
// bound is the one every reader gets (a value a test or a caller bound in
// the meantime stays).
inline nb::object bind_lazy(ModuleState &s, const LazyName &l) {
    nb::object v;
    {
        FirstImport importing;  // a fork waits for it (lifecycle.hpp)
        v = l.make ? l.make() : import_binding(l.module, l.attr, l.top);
    }
    PyObject *bound = PyDict_SetDefault(s.dict, l.name, v.ptr());  // borrowed
    if (!bound) throw nb::python_error();
    return nb::borrow(bound);
}

// The module shows its lazy names before they are bound through the
// interpreter's own module hooks: a module-level `__getattr__`, which the
// interpreter calls for a name its namespace lacks, binds a lazy name there
// on its first read, and `__dir__` lists the lazy names not bound yet. The
// module stays a plain module object (pickled by reference, by name). A
// value bound or replaced in the namespace is found there first.

[[noreturn]] inline void no_attribute(nb::handle module, nb::handle name) {
    nb::object module_name = take(PyObject_GetAttrString(module.ptr(), "__name__"));
    raise_obj(PyExc_AttributeError,
              fcat({nb::str("module '"), module_name, nb::str("' has no attribute "), nb::repr(name)}));
}

// A lazy name read through the module: bound now. A failed binding that
// raised AttributeError is raised as the ImportError the row's statement
// gives (an AttributeError read through the module would stand for "no such
// name" and lose what failed), with the original as its cause.
inline nb::object read_lazy(nb::handle module, ModuleState &s, const LazyName &l) {
    return try_except(PyExc_AttributeError, [&] { return bind_lazy(s, l); }, [&](nb::python_error &e) -> nb::object {
        nb::object name = nb::borrow(l.name);
        if (l.make) {
            nb::object module_name = take(PyObject_GetAttrString(module.ptr(), "__name__"));
            raise_from(e, PyExc_ImportError, fcat({nb::str("cannot make "), nb::repr(name), nb::str(" of "), nb::repr(module_name)}));
        }
        nb::str what(l.attr.empty() ? l.module.c_str() : l.attr.c_str());
        nb::str from(l.module.c_str());
        raise_from(e, PyExc_ImportError, fcat({nb::str("cannot import name "), nb::repr(what), nb::str(" from "), nb::repr(from)}));
    });
}

// Whether a lazy name can be bound here: a made value always; an import when
// its top package is loaded or can be found (importlib's find_spec, which
// imports nothing). A name from a package that is not installed (an optional
// one) is no name the module can give, so dir() and `import *` leave it out
// and help() does not fail on it.
inline bool lazy_available(const LazyName &l) {
    if (l.make) return true;
    nb::str top(l.module.substr(0, l.module.find('.')).c_str());
    if (found(PyDict_GetItemWithError(PyImport_GetModuleDict(), top.ptr())).is_valid()) return true;
    return !import_attr("importlib.util", "find_spec")(top).is_none();
}

// dir(module): the names in the namespace and the lazy names not bound yet.
inline nb::list module_dir() {
    ModuleState &s = module_state();
    nb::list names = take<nb::list>(PyDict_Keys(s.dict));
    for (const LazyName &l : s.lazy)
        if (!found(PyDict_GetItemWithError(s.dict, l.name)).is_valid() && lazy_available(l))
            names.append(nb::handle(l.name));
    return names;
}

// The innermost Python frame (borrowed; none outside Python code).
inline PyFrameObject *running_frame() {
    PyFrameObject *running = PyEval_GetFrame();
    throw_if_error(!running);
    return running;
}

// Whether the innermost Python frame is running `from module import *`: the
// instruction it stands at is IMPORT_STAR (CALL_INTRINSIC_1 with
// INTRINSIC_IMPORT_STAR, 2, from 3.12 on). f_lasti is the byte offset of
// that instruction in co_code on every version the package runs on.
// (Read at each call, not kept in statics: a static whose initialiser runs
// Python code can deadlock two threads on its guard.)
inline bool running_import_star() {
    PyFrameObject *running = running_frame();
    if (!running) return false;
    nb::object opmap = import_attr("opcode", "opmap");
    long import_star = nb::cast<long>(opmap.attr("get")("IMPORT_STAR", -1));
    long call_intrinsic = nb::cast<long>(opmap.attr("get")("CALL_INTRINSIC_1", -1));
    nb::handle frame((PyObject *)running);
    Py_ssize_t at = nb::cast<Py_ssize_t>(frame.attr("f_lasti"));
    nb::bytes code = frame.attr("f_code").attr("co_code");
    if (at < 0 || at + 1 >= (Py_ssize_t)code.size()) return false;
    const unsigned char *op = (const unsigned char *)code.c_str() + at;
    return op[0] == import_star || (op[0] == call_intrinsic && op[1] == 2);
}

// Whether the innermost Python frame is the interpreter's tab completion
// listing a module's attributes (rlcompleter, which reads each name it
// lists to tell a callable): a lazy name is listed there unread, so
// completing imports nothing.
inline bool running_completion() {
    PyFrameObject *running = running_frame();
    if (!running) return false;
    nb::object completer = found(PyDict_GetItemWithError(PyImport_GetModuleDict(), KVR_S("rlcompleter").ptr()));
    if (!completer.is_valid()) return false;
    nb::object listing = completer.attr("Completer").attr("attr_matches").attr("__code__");
    return nb::handle((PyObject *)running).attr("f_code").is(listing);
}

// __all__ of a module with lazy names that sets none: for `from module
// import *` only, the names that statement binds from a plain module (every
// name without a leading underscore), lazy names among them. Any other
// reader finds no __all__, as in a plain module without one: help()
// (pydoc), which documents every class and function an __all__ names,
// imported ones too, lists what it lists for a plain module.
inline nb::list star_names() {
    nb::list names;
    for (nb::handle name : module_dir())
        if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0 ||
            PyUnicode_READ_CHAR(name.ptr(), 0) != '_')
            names.append(name);
    return names;
}

// module.__getattr__(name): the interpreter calls it for a name the
// namespace lacks.
inline nb::object module_getattr(nb::handle name) {
    ModuleState &s = module_state();
    nb::handle module(s.module);
    if (const LazyName *l = lazy_entry(s, name.ptr())) {
        if (running_completion()) no_attribute(module, name);
        return read_lazy(module, s, *l);
    }
    if (PyUnicode_Check(name.ptr()) && PyUnicode_Compare(name.ptr(), KVR_S("__all__").ptr()) == 0 &&
        running_import_star())
        return star_names();
    no_attribute(module, name);
}

// The module's `__getattr__` and `__dir__`, added with its first lazy name.
// They are the interpreter's hooks, not the module's own functions: help()
// leaves them out (no __module__ names the module) as it did before.
inline void add_lazy_hooks(Module &mod, ModuleState &s) {
    if (s.lazy.size() != 1) return;
    FnOpts getattr_doc, dir_doc;
    getattr_doc.doc = "A name of the module bound on its first read (a lazy row of its import table).";
    dir_doc.doc = "The module's names, lazy ones not yet bound among them.";
    nb::object getattr = function("__getattr__", "(name)", [](nb::handle name) { return module_getattr(name); }, s.dict, getattr_doc);
    nb::object dir = function("__dir__", "()", []() { return module_dir(); }, s.dict, dir_doc);
    for (nb::handle hook : {nb::handle(getattr), nb::handle(dir)}) {
        hook.attr("__module__") = nb::none();
        mod.add(nb::cast<std::string>(hook.attr("__name__")).c_str(), hook);
    }
}

[[noreturn]] inline void not_defined(nb::handle key) {
    raise_obj(PyExc_NameError, fcat({nb::str("name '"), key, nb::str("' is not defined")}));
}

}  // namespace detail

// The value of the module global `key` at this moment (see the top of this file).
inline nb::object g(nb::handle key) {
    detail::ModuleState &s = detail::module_state();
    if (!s.dict) detail::not_defined(key);
    PyObject *v = PyDict_GetItemWithError(s.dict, key.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    if (const detail::LazyName *l = detail::lazy_entry(s, key.ptr())) return detail::bind_lazy(s, *l);
    detail::not_defined(key);
}
inline nb::object g(const char *name) { return g(nb::str(name)); }

// The module's namespace itself, for code the module runs as its own (a
// user's code executed with the module's globals, as an exec written in the
// module would run it). Every other read goes through g().
inline nb::handle module_namespace() {
    detail::ModuleState &s = detail::module_state();
    if (!s.dict) raise(PyExc_SystemError, "the module namespace is not set");
    return s.dict;
}

inline Module &Module::imports(std::initializer_list<const char *> rows) {
    detail::ModuleState &s = detail::module_state();
    for (const char *row : rows) {
        std::vector<std::string> w = detail::words(row);
        if (!w.empty() && w[0] == "hook") {
            if (w.size() != 2) detail::bad_import_row(row, "expected 'hook _name'");
            add(w[1].c_str(), detail::hook_value(row, w[1]));
            continue;
        }
        bool lazy = !w.empty() && w[0] == "lazy";
        std::vector<detail::Binding> names = detail::read_import_row(row, w, lazy ? 1 : 0);
        for (const detail::Binding &b : names) {
            if (!lazy) {
                add(b.name.c_str(), detail::import_binding(b.module, b.attr, b.top));
                continue;
            }
            s.lazy.push_back({detail::intern(b.name), b.module, b.attr, b.top});
            detail::add_lazy_hooks(*this, s);
        }
    }
    return *this;
}

inline Module &Module::lazy(const char *name, nb::object (*make)()) {
    detail::ModuleState &s = detail::module_state();
    if (!make) raise(PyExc_SystemError, std::string("lazy attribute '") + name + "': nothing makes it");
    s.lazy.push_back({detail::intern(name), "", "", false, make});
    detail::add_lazy_hooks(*this, s);
    return *this;
}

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

// ---------------------------------------------------------------------------
// Hooks: `_sleep(seconds)`, `_now()` and `_monotonic()` of the module, read at
// each call. Time stamps read `_now` (the local wall clock); durations, waits
// and time-outs read `_monotonic`, which never steps back or jumps on when the
// wall clock is set (a time server, a change of summer time).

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

}  // namespace kvr
