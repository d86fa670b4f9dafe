// The native function type: the callable behind every public function and
// method of the package.
//
// A `kvr.function` object is a vectorcall callable that binds as a method,
// carries `__name__`, `__qualname__`, `__module__`, `__doc__`, text
// `__annotations__`, `__defaults__`/`__kwdefaults__` and a `__signature__`
// for `inspect`, and parses its arguments the way compiled package code
// always has (`f() takes exactly 1 positional argument (2 given)`).
//
// The parameter list is written as Python source ("(self, x, y=None, *, z=1)")
// and compiled once at module load; the body is C++.
#pragma once

#include <nanobind/nanobind.h>
#include "owned.hpp"  // before any conversion of a lookup is instantiated
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <nanobind/stl/optional.h>
#include <structmember.h>

#include "threads.hpp"

#include <cxxabi.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;

namespace kvr {

// An interned Python string made once per call site, for attribute names and
// constant texts on hot paths: `self.attr(KVR_S("name")) = value`.
// Kept by hand (kvr::Lazy is built on this header): interning runs no interpreter code in the guard.
#define KVR_S(text)                                                        \
    ([]() -> ::nanobind::handle {                                          \
        static PyObject *kvr_interned_ = PyUnicode_InternFromString(text); \
        return kvr_interned_;                                              \
    }())

// ---------------------------------------------------------------------------
// Raising from C++

// Set a Python exception and unwind to the nearest native boundary.
// Interpreter text <-> C++ text. Lone surrogates (what the interpreter makes
// of undecodable bytes in file names and environment values) survive the
// round trip, so a message built in C++ from such text keeps it.
inline std::string utf8(nb::handle str) {
    nb::object b = take(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t)PyBytes_GET_SIZE(b.ptr()));
}
inline nb::str from_utf8(const char *text, size_t size) {
    PyObject *o = PyUnicode_DecodeUTF8(text, (Py_ssize_t)size, "surrogatepass");
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}
inline nb::str from_utf8(const std::string &text) { return from_utf8(text.data(), text.size()); }

[[noreturn]] inline void raise(PyObject *type, const std::string &msg) {
    nb::str m = from_utf8(msg);
    PyErr_SetObject(type, m.ptr());
    throw nb::python_error();
}

// Interpreter text that C++ hands on as a C string (a name, a key, a label,
// an attribute: nanobind and the C API read `char *` as strict UTF-8 up to
// the first NUL). Text that is no such string fails here with the
// interpreter's own errors, as its C-string arguments do: a lone surrogate
// is a UnicodeEncodeError, a NUL is ValueError "embedded null character"
// (never a name cut short at the NUL).
inline std::string c_string(nb::handle str) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
    if (!s) throw nb::python_error();
    if (std::strlen(s) != (size_t)n) raise(PyExc_ValueError, "embedded null character");
    return std::string(s, (size_t)n);
}

// Raise `type()`: an exception without arguments (a bare TimeoutError).
[[noreturn]] inline void raise(PyObject *type) {
    PyErr_SetNone(type);
    throw nb::python_error();
}

// OSError for the C error number `err` about `filename` (FileNotFoundError,
// PermissionError, ... as the number says), as the interpreter raises it.
[[noreturn]] inline void raise_errno(int err, nb::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw nb::python_error();
}

// Raise an exception of any class with positional arguments.
[[noreturn]] inline void raise_obj(nb::handle exc_type, nb::handle arg) {
    PyErr_SetObject(exc_type.ptr(), arg.ptr());
#if PY_VERSION_HEX < 0x030C0000
    // Raised as the instance the interpreter makes of it, as 3.12 on does at
    // once: a handler that reads the error's value gets the exception, not
    // its arguments (a tuple read as text, or wrapped in another error).
    PyObject *made = detail::take_raised();
    if (made) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(made)), made);
        Py_DECREF(made);
    }
#endif
    throw nb::python_error();
}

// The parsed parameter list of a function. Defaults are not part of it: they
// live on the function object (`__defaults__`, `__kwdefaults__`) and are read
// at each call, as for a Python function.
struct Signature {
    nb::object proto;  // the compiled prototype (handed to the function object)
    std::string name;
    nb::object varnames;            // the prototype's parameter names; owns `names`
    std::vector<PyObject *> names;  // interned names of the named parameters
    std::vector<PyObject *> slot_names;  // the name of each slot (see slot_of)
    Py_ssize_t argcount = 0, posonly = 0, kwonly = 0;
    bool varargs = false, varkw = false;

    size_t named() const { return (size_t)(argcount + kwonly); }
    // Slots follow the order of the source: positional, *args, keyword-only, **kwargs.
    size_t slot_of(size_t i) const { return i < (size_t)argcount ? i : i + (varargs ? 1 : 0); }
    size_t slots() const { return named() + (varargs ? 1 : 0) + (varkw ? 1 : 0); }
};

// Compile "(a, b=1, *args, c, **kw) -> str" into a Signature. Defaults are
// evaluated in `globals` (the module's namespace at that moment); annotations
// stay text.
Signature compile_signature(const std::string &name, const std::string &params, nb::handle globals);

// ---------------------------------------------------------------------------
// The bound arguments of one call: one slot per parameter in the order of the
// parameter list (*args as a tuple, **kwargs as a dict).
struct Call {
    PyObject *const *slots;
    size_t count;
    const Signature *sig = nullptr;  // names the parameters in error messages
    nb::handle operator[](size_t i) const { return slots[i]; }
};

using Impl = std::function<PyObject *(const Call &)>;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *signature;   // an explicitly assigned __signature__, if any
    Signature *sig;
    Impl *impl;
    PyObject *defaults;    // __defaults__: tuple or NULL
    PyObject *kwdefaults;  // __kwdefaults__: dict or NULL
    PyObject *proto;       // the compiled prototype, for inspect
    PyObject *weakrefs;
    PyObject *globals;     // the defining module's namespace (__globals__)
    bool no_arguments_wording;  // see no_arguments_wording()
};

// ---------------------------------------------------------------------------
// The extension module being built in this shared object: set while it loads
// (kvr::Module), read by the call-time name lookup (kvr::g). Every module is
// its own shared object with hidden symbols, so each has its own copy. The
// toolkit's library serves every module and has none of its own: its code
// is handed the state of the module it works for (kvr::Module holds it, and
// the headers' inline entry points pass their module's). In the library's
// code module_state() is deleted, so any use of it there stops the build at
// every optimisation level, whether or not the call would be kept; the
// inline entry points that read it are module code only (left out of the
// library's compile, KVR_TOOLKIT_LIBRARY).
namespace detail {
struct LazyName {
    PyObject *name;      // the module attribute (interned)
    std::string module;  // what to import
    std::string attr;    // empty: the module itself
    bool top;            // "import a.b": the top package `a`
    nb::object (*make)() = nullptr;  // set: the value is made by this, not imported
};
struct ModuleState {
    PyObject *module = nullptr;  // kept for the life of the process, like the module
    PyObject *dict = nullptr;
    std::vector<LazyName> lazy;  // names bound on first read
};
#if defined(KVR_TOOLKIT_LIBRARY)
ModuleState &module_state() = delete;  // the library has no module of its own: hand it the module's state
#else
inline ModuleState &module_state() {
    static ModuleState state;
    return state;
}
#endif
}  // namespace detail

namespace detail {

inline std::string plural(Py_ssize_t n) { return n == 1 ? "" : "s"; }

[[noreturn]] void argtuple_invalid(const Signature &s, bool exact, Py_ssize_t expected,
                                   Py_ssize_t given, const char *more_or_less);

std::string text(PyObject *o);

// References a call takes for its own duration: default values are read from
// __defaults__/__kwdefaults__, which the body may replace or mutate while the
// slots still point at them.
class Held {
public:
    Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() {
        for (size_t i = 0; i < n_ && i < 8; ++i) Py_DECREF(small_[i]);
        for (PyObject *o : more_) Py_DECREF(o);
    }
    void add(PyObject *o) {
        Py_INCREF(o);
        if (n_ < 8) small_[n_] = o;
        else more_.push_back(o);
        ++n_;
    }

private:
    PyObject *small_[8];
    size_t n_ = 0;
    std::vector<PyObject *> more_;
};

// Bind a vectorcall to the slots of `f`'s signature. `va`/`vk` receive the
// *args tuple and **kwargs dict, `held` the default values used.
void bind(const FunctionObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames,
          PyObject **slots, nb::object &va, nb::object &vk, Held &held);

// The interpreter error of a C++ error (what set_error_from_current does
// when no interpreter error is pending).
void set_error_from_cpp();

// Turn whatever a C++ body threw into the Python error indicator. A C++
// error thrown over an interpreter error still pending (nanobind's own after
// a failed C-API call: "...str_from_cstr(): conversion error!" over the
// UnicodeDecodeError of a text that is no UTF-8) leaves that error, the
// cause, to the caller: the binding library's wording never reaches a user.
void set_error_from_current();

// Calls that need binding (keywords, defaults, *args, **kwargs), kept out of
// line so that the all-positional path stays small.
[[gnu::noinline]] PyObject *call_bound(FunctionObject *f, PyObject *const *args, size_t nargsf,
                                       PyObject *kwnames);

PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames);

PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *);

int fn_traverse(PyObject *self, visitproc visit, void *arg);

// Breaks reference cycles. A cleared function still binds safely: without
// defaults, a call that needs one reports the missing argument.
int fn_clear(PyObject *self);

void fn_dealloc(PyObject *self);

// The text value of a metadata entry (__name__, __qualname__), or nullptr
// when it is unset or not text (the dict accepts any value).
PyObject *meta_text(FunctionObject *f, const char *key);

PyObject *fn_repr(PyObject *self);

// __signature__: an assigned one if any, else made from the prototype with
// the function's current defaults and annotations (as inspect does for a
// Python function, so changes to them show).
PyObject *fn_get_signature(PyObject *self, void *);

int fn_set_signature(PyObject *self, PyObject *value, void *);

PyObject *fn_get_defaults(PyObject *self, void *);

int fn_set_defaults(PyObject *self, PyObject *value, void *);

PyObject *fn_get_kwdefaults(PyObject *self, void *);

int fn_set_kwdefaults(PyObject *self, PyObject *value, void *);

// A native function presents itself to introspection as a Python function:
// `__class__` is `types.FunctionType` (so `inspect.isfunction`, and with it
// help() and pydoc, name it "function <name>"), `__code__` is its
// prototype's code (the parameters, flags and names of the signature) and
// `__globals__` the namespace of its module. `type(f)` stays the native
// type, and `__closure__` is absent, so nothing can rebuild the function
// from its prototype as if that were its body.
PyObject *fn_get_class(PyObject *, void *);

PyObject *fn_get_code(PyObject *self, void *);

PyObject *fn_get_globals(PyObject *self, void *);

PyObject *fn_reduce(PyObject *self, PyObject *);

PyTypeObject *function_type();

// --- C++ callables with typed parameters ----------------------------------

template <typename T> struct callable_traits : callable_traits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A> struct callable_traits<R (C::*)(A...) const> {
    using ret = R;
    using args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};
template <typename C, typename R, typename... A> struct callable_traits<R (C::*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};
template <typename R, typename... A> struct callable_traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};

[[noreturn]] void arg_type_invalid(const Call &c, size_t i, const char *expected);

template <typename T> T arg_cast(const Call &c, size_t i) {
    using D = std::decay_t<T>;
    PyObject *o = c.slots[i];
    if constexpr (std::is_same_v<D, nb::handle>) return nb::handle(o);
    else if constexpr (std::is_base_of_v<nb::object, D>) {
        // A typed object parameter (nb::dict, nb::str, ...) is only a view:
        // check the value really is one before the body uses it as such.
        if constexpr (requires { D::check_(nb::handle()); })
            if (!D::check_(nb::handle(o))) arg_type_invalid(c, i, D::Name.text);
        return nb::borrow<D>(o);
    } else if constexpr (std::is_same_v<D, std::string>) {
        // A text parameter is a C string (see c_string).
        if (!PyUnicode_Check(o)) arg_type_invalid(c, i, "str");
        return c_string(nb::handle(o));
    } else return nb::cast<D>(nb::handle(o));
}

template <typename R> PyObject *ret_cast(R &&r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_same_v<D, nb::handle>) return r.inc_ref().ptr();
    else if constexpr (std::is_same_v<D, std::string>) return from_utf8(r).release().ptr(); else if constexpr (std::is_same_v<D, bool>) return Py_NewRef(r ? Py_True : Py_False);
    else if constexpr (std::is_base_of_v<nb::object, D>) {
        if (!r.is_valid()) return Py_NewRef(Py_None);
        return r.release().ptr();
    } else return nb::cast(std::forward<R>(r)).release().ptr();
}

template <typename F, size_t... I>
PyObject *invoke(F &f, const Call &c, std::index_sequence<I...>) {
    using tr = callable_traits<F>;
    using R = typename tr::ret;
    if constexpr (std::is_void_v<R>) {
        f(arg_cast<std::tuple_element_t<I, typename tr::args>>(c, I)...);
        return Py_NewRef(Py_None);
    } else {
        return ret_cast(f(arg_cast<std::tuple_element_t<I, typename tr::args>>(c, I)...));
    }
}

template <typename Tuple, typename = void> struct takes_call : std::false_type {};
template <typename A> struct takes_call<std::tuple<A>, void>
    : std::is_same<std::decay_t<A>, Call> {};

template <typename F> Impl make_impl(F &&f, const Signature &s) {
    using FD = std::decay_t<F>;
    using tr = callable_traits<FD>;
    if constexpr (takes_call<typename tr::args>::value) {
        return [fn = FD(std::forward<F>(f))](const Call &c) -> PyObject * {
            using R = typename tr::ret;
            if constexpr (std::is_void_v<R>) { fn(c); return Py_NewRef(Py_None); }
            else return ret_cast(fn(c));
        };
    } else {
        if (tr::arity != s.slots())
            raise(PyExc_SystemError, "native body of " + s.name + " takes " +
                                         std::to_string(tr::arity) + " arguments, signature has " +
                                         std::to_string(s.slots()));
        return [fn = FD(std::forward<F>(f))](const Call &c) mutable -> PyObject * {
            return invoke(fn, c, std::make_index_sequence<tr::arity>{});
        };
    }
}

}  // namespace detail

// Options of a native function beyond its name and parameters.
struct FnOpts {
    const char *doc = nullptr;
    const char *qualname = nullptr;  // defaults to the name
    const char *module = nullptr;
    bool abstract = false;
};

namespace detail {
// Gives a new native function `f` its metadata (__name__, __qualname__,
// __module__, __doc__, __annotations__, __isabstractmethod__), its defaults
// and its prototype `proto` (taken over).
void fill_function(FunctionObject *f, nb::object &proto, const std::string &name, nb::handle globals,
                   const FnOpts &opts);
}  // namespace detail

// Make a native function. `params` is the Python parameter list with an
// optional return annotation, e.g. "(self, x: int, y=None) -> str".
// The body receives one argument per parameter (nb::handle, nb::object or any
// type nanobind converts), or a single `const kvr::Call &`.
template <typename F>
nb::object function(const std::string &name, const std::string &params, F &&body,
                    nb::handle globals = nb::handle(), const FnOpts &opts = {}) {
    auto *sig = new Signature(compile_signature(name, params, globals));
    Impl impl;
    try {
        impl = detail::make_impl(std::forward<F>(body), *sig);
    } catch (...) {
        delete sig;
        throw;
    }
    nb::object proto = std::move(sig->proto);
    PyTypeObject *tp = nullptr;
    FunctionObject *f = nullptr;
    try {
        tp = detail::function_type();
    } catch (...) {
        delete sig;
        throw;
    }
    f = PyObject_GC_New(FunctionObject, tp);
    if (!f) {
        delete sig;
        throw nb::python_error();
    }
    f->vectorcall = detail::fn_vectorcall;
    f->dict = nullptr;
    f->signature = nullptr;
    f->sig = sig;
    f->impl = new Impl(std::move(impl));
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->proto = nullptr;
    f->weakrefs = nullptr;
    f->globals = nullptr;
    f->no_arguments_wording = false;
    if (globals.is_valid() && PyDict_Check(globals.ptr())) f->globals = Py_NewRef(globals.ptr());
    PyObject_GC_Track((PyObject *)f);
    nb::object fo = nb::steal((PyObject *)f);
    detail::fill_function(f, proto, name, globals, opts);
    return fo;
}

inline bool is_function(nb::handle h) {
    return Py_TYPE(h.ptr()) == detail::function_type();
}

// ---------------------------------------------------------------------------
// Fast positional calls. A hot native function (a formula evaluated once per
// row) may take plain positional calls straight from the caller's argument
// array, skipping the general binding; every other call (keywords, defaults,
// a wrong count) still goes through the binding, with its results and its
// errors. Set once, after the function is made:
//
//   nb::object f = mod.def("twice", "(x)", twice_body);
//   kvr::fast_positional(f, [](nb::handle x) { return twice(x); });
//   kvr::fast_values(mod.def("total", "(*args)", total_body),
//                    [](PyObject *const *values, Py_ssize_t n) { return total(values, n); });
//   kvr::no_arguments_wording(f);
//
// - fast_positional: the body is a capture-less callable taking one
//   nb::handle per parameter; it is used for calls that pass exactly the
//   function's parameters by position. The function must have only
//   positional parameters.
// - fast_values: for a function of the parameter list "(*args)"; the body
//   gets the caller's array of values and their count for every call
//   without keywords (a call with keywords is refused by the binding).
// - no_arguments_wording: a function without parameters refuses arguments in
//   the wording of the interpreter's own argument-less callables ("f() takes
//   no arguments (2 given)", "f() takes no keyword arguments") instead of the
//   general one. It returns false, and changes nothing, for a function that
//   has parameters.
// The bodies return what a function body returns (an nb::object, a C++
// value nanobind converts); an empty object is None, as for any body.

namespace detail {

inline FunctionObject *native_function(nb::handle fn, const char *what) {
    if (!fn.is_valid() || !is_function(fn))
        raise(PyExc_SystemError, std::string(what) + "() takes a native function");
    return (FunctionObject *)fn.ptr();
}

template <typename L, size_t... I>
PyObject *fast_positional_body(PyObject *const *args, std::index_sequence<I...>) {
    return ret_cast(L{}(nb::handle(args[I])...));
}

template <typename L>
PyObject *fast_positional_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    constexpr size_t arity = callable_traits<L>::arity;
    if (kwnames || (size_t)PyVectorcall_NARGS(nargsf) != arity) return fn_vectorcall(self, args, nargsf, kwnames);
    NativeCall inside;
    PyObject *result;
    try {
        result = fast_positional_body<L>(args, std::make_index_sequence<arity>{});
    } catch (...) {
        set_error_from_current();
        result = nullptr;
    }
    return inside.finish(result);
}

template <typename L>
PyObject *fast_values_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames)) return fn_vectorcall(self, args, nargsf, kwnames);
    NativeCall inside;
    PyObject *result;
    try {
        result = ret_cast(L{}(args, PyVectorcall_NARGS(nargsf)));
    } catch (...) {
        set_error_from_current();
        result = nullptr;
    }
    return inside.finish(result);
}

}  // namespace detail

template <typename L> void fast_positional(nb::handle fn, L) {
    static_assert(std::is_empty_v<L> && std::is_default_constructible_v<L>,
                  "the fast body must be a capture-less callable");
    FunctionObject *f = detail::native_function(fn, "fast_positional");
    constexpr size_t arity = detail::callable_traits<L>::arity;
    const Signature &s = *f->sig;
    if (s.slots() != arity || (size_t)s.argcount != arity)
        raise(PyExc_SystemError, "fast body of " + s.name + " takes " + std::to_string(arity) +
                                     " arguments; the function must have as many positional parameters only");
    f->vectorcall = detail::fast_positional_vectorcall<L>;
}

template <typename L> void fast_values(nb::handle fn, L) {
    static_assert(std::is_empty_v<L> && std::is_default_constructible_v<L>,
                  "the fast body must be a capture-less callable");
    FunctionObject *f = detail::native_function(fn, "fast_values");
    const Signature &s = *f->sig;
    if (s.named() != 0 || !s.varargs || s.varkw)
        raise(PyExc_SystemError, "fast_values() needs a function of the parameter list (*args): " + s.name);
    f->vectorcall = detail::fast_values_vectorcall<L>;
}

bool no_arguments_wording(nb::handle fn);

}  // namespace kvr
