// Small helpers every module uses: assertions that honour
// `python -O`, the exception bridge, a timed lock, environment, JSON,
// threads, printing and text files through the interpreter, and Python
// shims.
#pragma once

#include "classes.hpp"
#include "lifecycle.hpp"
#include "py.hpp"

#include <optional>

namespace kvr {

// ---------------------------------------------------------------------------
// Imports: kvr::import, kvr::import_attr and kvr::Lazy are in lifecycle.hpp
// (a first import is one a fork waits for).

// What a first request through the requests package imports: the package,
// and netrc, which it imports on a first request to read ~/.netrc. Called
// by a thread about to start a thread of the package that sends requests,
// since a thread of the package makes no first import (lifecycle.hpp).
inline void import_for_requests() {
    import("requests");
    import("netrc");
}

// ---------------------------------------------------------------------------
// Text form of a value as an f-string field shows it.
inline std::string fstr(nb::handle v) {
    nb::object s = take(PyObject_Format(v.ptr(), nullptr));
    if (!PyUnicode_Check(s.ptr())) return nb::cast<std::string>(s);
    return utf8(s);
}
inline std::string repr(nb::handle v) { return utf8(nb::repr(v)); }

// ---------------------------------------------------------------------------
// Assertions, skipped when the interpreter runs with -O.
inline bool assertions_enabled() {
    static int enabled = -1;
    if (enabled < 0)
        enabled = nb::cast<int>(import_attr("sys", "flags").attr("optimize")) == 0 ? 1 : 0;
    return enabled == 1;
}
inline void check(bool cond, const std::string &msg) {
    if (!cond && assertions_enabled()) raise(PyExc_AssertionError, msg);
}
inline void check(bool cond) {
    if (!cond && assertions_enabled()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
}

// ---------------------------------------------------------------------------
// Exception bridge.
//
// While C++ handles a caught Python exception, Handling makes it the thread's
// handled exception, so `sys.exc_info()`, `traceback.format_exc()` and
// `logger.error(..., exc_info=True)` called from the handler see it, just as
// inside a Python `except` block. The previous one is restored afterwards.
// On 3.10/3.11 a fetched error may still be "unnormalised" (its value a
// plain string); give back the same error with an exception instance as its
// value and the traceback attached to it.
nb::python_error normalized(nb::python_error &e);

class Handling {
public:
    // `e` must be normalised (see normalized()); try_except does that.
    explicit Handling(const nb::python_error &e);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *prev_ = nullptr;
#else
    PyObject *pt_ = nullptr, *pv_ = nullptr, *ptb_ = nullptr;
#endif
};

namespace detail {
// The interpreter error a C++ exception from a body stands for (a failed
// nb::cast is a TypeError, and so on), as the caller would see it.
inline nb::python_error as_python_error() {
    set_error_from_current();
    return nb::python_error();
}

template <typename H> auto handle_caught(nb::python_error &caught, H &handler) {
    nb::python_error e = normalized(caught);
    Handling h(e);
    return handler(e);
}
}  // namespace detail

// Run `body`; if it raises an exception of one of `exc_types` (a class or a
// tuple of classes), run `handler(error)` with that exception handled. C++
// errors of the body (a failed nb::cast, say) are matched as the interpreter
// error they become at the native boundary.
template <typename B, typename H>
auto try_except(nb::handle exc_types, B &&body, H &&handler) -> decltype(body()) {
    try {
        return body();
    } catch (nb::python_error &caught) {
        if (!caught.matches(exc_types)) throw;
        return detail::handle_caught(caught, handler);
    } catch (std::exception &) {
        nb::python_error caught = detail::as_python_error();
        if (!caught.matches(exc_types)) throw;
        return detail::handle_caught(caught, handler);
    }
}

// The same for the Exception family: KeyboardInterrupt, SystemExit and
// other BaseExceptions propagate.
template <typename B, typename H> auto try_except(B &&body, H &&handler) -> decltype(body()) {
    return try_except(nb::handle(PyExc_Exception), std::forward<B>(body), std::forward<H>(handler));
}

// Raise `type(msg)` with `cause` as its __cause__ (raise ... from cause).
[[noreturn]] inline void raise_from(nb::python_error &cause, nb::handle type, const std::string &msg) {
    nb::raise_from(cause, type, "%s", msg.c_str());
}
// The same with str(msg) as the message, kept as interpreter text (lone
// surrogates of a file name or URL included).
[[noreturn]] inline void raise_from(nb::python_error &cause, nb::handle type, nb::handle msg) {
    nb::str text = to_str(msg);
    nb::raise_from(cause, type, "%U", text.ptr());
}

namespace detail {
// True on the interpreter's main thread, the one that runs signal handlers.
bool on_main_thread();

// The pending error, raised by clean-up code that may not raise (`where`
// made it: the bound method called, or the object), settled the way the
// interpreter settles an error met where it cannot be raised:
// - one of the Exception family is dropped and reported to
//   sys.unraisablehook (with `where`), so it leaves a trace;
// - asyncio.CancelledError and GeneratorExit are dropped: a task's
//   cancellation or a generator's close raised by a clean-up concerns the
//   clean-up's own call, and raised later at whatever the main thread then
//   runs it would end that instead;
// - every other one (KeyboardInterrupt, SystemExit, a program's own
//   BaseException: a time limit its signal handler raises) is set aside and
//   raised again by whichever comes first: the return of the native call the
//   clean-up ran in (in place of its result or error, which becomes the
//   raised one's context, as in a Python `finally`) or, on the main thread,
//   a Py_AddPendingCall, the way the interpreter delivers signals, where
//   Python code next runs, so an interrupted call still ends (a retry loop
//   does not swallow it with the error it retries on). The first one set
//   aside stands until it is raised; one met meanwhile, or one nothing on
//   its thread could raise (no native call to return from, not the main
//   thread), is reported to sys.unraisablehook.
void settle_quiet_error(nb::handle where) noexcept;
}  // namespace detail

// The logger whose debug records name the cancellations quiet clean-up drops.
inline constexpr const char *QUIET_CLEAN_UP_LOGGER = "kelvara.core";

// obj.<method>() (or obj.<method>(arg)) for clean-up code that may run while
// an error unwinds (a destructor): an error of the Exception family the call
// raises is dropped and reported to sys.unraisablehook, a cancellation or a
// generator's close is dropped with a debug record (QUIET_CLEAN_UP_LOGGER),
// any other error (an interrupt) is raised
// again right after (see detail::settle_quiet_error); the error already set,
// if any, stays as it was.
void call_quietly(nb::handle obj, const char *method, nb::handle arg = nb::handle());

// Calls obj.<method>() quietly (see call_quietly) when the scope ends, on
// every path: `kvr::AtExit closer(f, "close");`.
class AtExit {
public:
    AtExit(nb::handle obj, const char *method) : obj_(nb::borrow(obj)), method_(method) {}
    ~AtExit() { call_quietly(obj_, method_); }
    AtExit(const AtExit &) = delete;
    AtExit &operator=(const AtExit &) = delete;

private:
    nb::object obj_;
    const char *method_;
};

// ---------------------------------------------------------------------------
// The bearer header of a request, {"Authorization": "Bearer <token>"} (a
// request with more headers adds this dict to its own with `update`). A
// token of None fails the assertion check (skipped under `python -O`).
nb::dict bearer_headers(nb::handle token);

// ---------------------------------------------------------------------------
// A timed lock: hold a `threading.Lock` (or RLock) for a scope, taking it
// with a time-out (3 s unless given) while the GIL is released; released on
// every path. When the time runs out it raises a bare TimeoutError, or
// TimeoutError("Timed out waiting for <what>") when `what` is given:
//     kvr::TimedLock guard(lock);
//     kvr::TimedLock guard(lock, 5.0, "the region list");
// LOCK_TIMEOUT_SEC is that default, also the package's published
// `Baseglyphs.LOCK_DEFAULT_TIMEOUT_SEC`.
inline constexpr int LOCK_TIMEOUT_SEC = 3;

class TimedLock {
public:
    explicit TimedLock(nb::handle lock, double timeout = LOCK_TIMEOUT_SEC, const char *what = nullptr);
    ~TimedLock() {
        if (held_) call_quietly(lock_, "release");
    }
    TimedLock(const TimedLock &) = delete;

private:
    nb::object lock_;
    bool held_ = false;
};

// Forks and the interpreter's exit (locks, caches, log files, first imports
// in flight): lifecycle.hpp.


// ---------------------------------------------------------------------------
// Environment through os.environ (so tests and callers that change it are
// seen); an absent variable is not the same as an empty one.
inline nb::handle os_environ() {
    static Lazy environ("os", "environ");
    return environ.get();
}
// os.environ.get(name, dflt)
inline nb::object env_get(const char *name, nb::handle dflt = nb::none()) {
    return os_environ().attr("get")(name, dflt);
}
inline std::optional<std::string> getenv(const char *name) {
    nb::object v = os_environ().attr("get")(name);
    if (v.is_none()) return std::nullopt;
    return nb::cast<std::string>(v);
}
inline std::string getenv(const char *name, const std::string &dflt) {
    auto v = getenv(name);
    return v ? *v : dflt;
}
// name in os.environ
inline bool hasenv(const char *name) { return contains(os_environ(), nb::str(name)); }

// JSON through the interpreter's json module with its default settings.
inline nb::object json_dumps(nb::handle obj) {
    static Lazy dumps("json", "dumps");
    return dumps(obj);
}
inline nb::object json_loads(nb::handle text) {
    static Lazy loads("json", "loads");
    return loads(text);
}

// An interpreter thread (visible to threading.enumerate()).
nb::object start_thread(nb::handle target, nb::handle args = nb::tuple(), bool daemon = true,
                        const char *name = nullptr);

// ---------------------------------------------------------------------------
// Printing and files through the interpreter.

// print(*values, file=sys.<stream>) with sys.stdout / sys.stderr as they are
// at the time of the call, so a replaced stream (capture, redirection) is
// honoured.
void print_to(const char *stream, std::initializer_list<nb::handle> values);
inline void print_to(const char *stream, nb::handle text) { print_to(stream, {text}); }

// The whole text of a file: open(path, "rt").read(), closing the file on
// every path. `open` is looked up at each call, as Python code would.
nb::object read_text(nb::handle path);

// ---------------------------------------------------------------------------
// Python shims (and the namespace they share, ShimSpace): for the few things the interpreter only accepts as real
// Python function objects (coroutine functions, generators, async
// generators). `source` defines `name`; `names` are made visible to it
// (typically the native implementation it delegates to).
nb::object shim(Module &mod, const char *name, const std::string &source,
                nb::dict names = nb::dict(), const char *qualname = nullptr);

// The namespace of a module's shims: the module as `_m` (so a shim reads
// the module's globals at call time) and the private native helpers the
// shims call. Helpers and values added are visible to the shims made after
// them; annotations of a shim stay text.
class ShimSpace {
public:
    explicit ShimSpace(Module &mod) : mod_(mod) { names_["_m"] = mod.py(); }
    template <typename F> nb::object def(const char *name, const char *params, F &&body) {
        FnOpts o;
        o.qualname = name;
        std::string module = mod_.name();
        o.module = module.c_str();
        nb::object f = function(name, params, std::forward<F>(body), mod_.globals(), o);
        names_[name] = f;
        return f;
    }
    void add(const char *name, nb::handle value) { names_[name] = value; }
    // The function `source` defines, with the given qualified name.
    nb::object function_of(const char *name, const std::string &qualname, const std::string &source) {
        return shim(mod_, name, "from __future__ import annotations\n" + source, names_, qualname.c_str());
    }
    // A static member of class `cls`: the function `source` defines, with its documentation.
    nb::object static_member(const char *cls, const char *name, const std::string &source, const char *doc = nullptr) {
        nb::object f = function_of(name, std::string(cls) + "." + name, source);
        if (doc) f.attr("__doc__") = nb::str(doc);
        return take(PyStaticMethod_New(f.ptr()));
    }

private:
    Module &mod_;
    nb::dict names_;
};

}  // namespace kvr
