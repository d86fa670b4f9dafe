// The small helpers' out-of-line code (see util.hpp).
#include "kvr/util.hpp"

#include <string>

namespace kvr {

nb::python_error normalized(nb::python_error &e) {
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 on an error is one exception instance, its traceback attached.
    return e;
#else
    // A copy is restored and normalised: the caught error stays whole, so a
    // handler that rethrows what it does not handle (`throw;`) raises it
    // again (restoring the caught one itself would leave an emptied error
    // to rethrow, which the binding runtime ends the process for).
    nb::python_error copy(e);
    copy.restore();
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    PyErr_Restore(t, v, tb);
    return nb::python_error();
#endif
}

Handling::Handling(const nb::python_error &e) {
    nb::handle v = e.value();
#if PY_VERSION_HEX >= 0x030B0000
    prev_ = PyErr_GetHandledException();
    PyErr_SetHandledException(v.ptr());
#else
    PyErr_GetExcInfo(&pt_, &pv_, &ptb_);
    nb::object tb = e.traceback();
    Py_INCREF(e.type().ptr());
    Py_INCREF(v.ptr());
    PyObject *t = tb.is_valid() ? tb.release().ptr() : nullptr;
    PyErr_SetExcInfo(e.type().ptr(), v.ptr(), t);
#endif
}

Handling::~Handling() {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(prev_);
    Py_XDECREF(prev_);
#else
    PyErr_SetExcInfo(pt_, pv_, ptb_);
#endif
}

TimedLock::TimedLock(nb::handle lock, double timeout, const char *what)
    : lock_(nb::borrow(lock)) {
    // threading's acquire waits without the GIL.
    nb::object ok = lock_.attr("acquire")(nb::arg("timeout") = timeout);
    if (!truthy(ok)) {
        if (what) raise(PyExc_TimeoutError, std::string("Timed out waiting for ") + what);
        raise(PyExc_TimeoutError);
    }
    held_ = true;
}

namespace detail {

bool on_main_thread() {
    PyObject *main = nullptr, *ident = nullptr;
    PyObject *threading = PyImport_ImportModule("threading");
    if (threading) main = PyObject_CallMethod(threading, "main_thread", nullptr);
    if (main) ident = PyObject_GetAttrString(main, "ident");
    bool yes = ident && PyLong_AsUnsignedLong(ident) == PyThread_get_thread_ident();
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    PyErr_Clear();
    return yes;
}

namespace {
// `e` (a reference it takes) reported to sys.unraisablehook, with `where`.
void report_unraisable(PyObject *e, PyObject *where) noexcept {
    raise_in_place(e);
    PyErr_WriteUnraisable(where);
}

// Whether `e` is asyncio's CancelledError: it can be only once asyncio is
// loaded, so nothing is imported for it. No error may be pending.
bool is_cancellation(PyObject *e) noexcept {
    PyObject *name = PyUnicode_FromString("asyncio.exceptions");
    PyObject *m = name ? PyImport_GetModule(name) : nullptr;  // new reference, or NULL
    Py_XDECREF(name);
    PyObject *cls = m ? PyObject_GetAttrString(m, "CancelledError") : nullptr;
    bool yes = cls && PyErr_GivenExceptionMatches(e, cls);
    Py_XDECREF(cls);
    Py_XDECREF(m);
    if (PyErr_Occurred()) {
        PyObject *lookup = take_raised();  // the look-up's own failure: `e` is the one to settle
        Py_XDECREF(lookup);
    }
    return yes;
}
// The clean-up's own cancellation or generator close, dropped: a debug
// record of the package's core logger names the call and the error's class
// (its text and the object stay out of the record). A record that cannot be
// written is given up, and an interrupt met while writing it is settled as
// the clean-up's own would be: nothing else of it reaches the code being
// cleaned up.
void note_dropped(PyObject *e, PyObject *where) noexcept {
    try {
        static Lazy logger(+[]() { return import_attr("logging", "getLogger")(QUIET_CLEAN_UP_LOGGER); });
        nb::handle log = logger.get();
        if (!truthy(log.attr("isEnabledFor")(10))) return;  // logging.DEBUG
        nb::object called = attr_or_nothing(where, "__qualname__");
        if (!called.is_valid() || !PyUnicode_Check(called.ptr())) called = nb::str(Py_TYPE(where)->tp_name);
        kvr::log(log, "debug",
                 py::fcat({nb::str("The clean-up call "), called, nb::str(" ended with "),
                           nb::str(Py_TYPE(e)->tp_name), nb::str(", dropped as that call's own")}));
    } catch (nb::python_error &failed) {
        if (failed.matches(PyExc_Exception)) return;
        failed.restore();
        settle_quiet_error(where);
    } catch (...) {
    }
}
}  // namespace

void settle_quiet_error(nb::handle where) noexcept {
    PyObject *e = take_raised();
    if (!e) return;
    if (PyErr_GivenExceptionMatches(e, PyExc_Exception)) return report_unraisable(e, where.ptr());
    if (PyErr_GivenExceptionMatches(e, PyExc_GeneratorExit) || is_cancellation(e)) {
        note_dropped(e, where.ptr());
        Py_DECREF(e);
        return;
    }
    SetAside &s = set_aside;
    bool main = !s.error && on_main_thread();
    if (s.error || (s.depth == 0 && !main)) return report_unraisable(e, where.ptr());
    s.error = e;
    if (main && !s.pending) s.pending = Py_AddPendingCall(raise_set_aside_pending, nullptr) == 0;
    if (s.depth == 0 && !s.pending) report_set_aside();
}

void report_set_aside() noexcept {
    PyObject *e = set_aside.error;
    if (!e) return;
    set_aside.error = nullptr;
    nb::error_scope in_flight;
    report_unraisable(e, nullptr);
}

}  // namespace detail

void call_quietly(nb::handle obj, const char *method, nb::handle arg) {
    nb::error_scope in_flight;  // set aside here, put back when the scope ends
    // The argument is passed as one value (a tuple stays one tuple).
    PyObject *fn = PyObject_GetAttrString(obj.ptr(), method);
    PyObject *r = !fn ? nullptr : arg.is_valid() ? PyObject_CallOneArg(fn, arg.ptr()) : PyObject_CallNoArgs(fn);
    if (!r) detail::settle_quiet_error(fn ? fn : obj.ptr());
    Py_XDECREF(r);
    Py_XDECREF(fn);
}

nb::dict bearer_headers(nb::handle token) {
    check(!token.is_none());
    nb::dict headers;
    headers["Authorization"] = py::fcat({nb::str("Bearer "), token});
    return headers;
}

nb::object start_thread(nb::handle target, nb::handle args, bool daemon,
                        const char *name) {
    nb::object t = import_attr("threading", "Thread")(
        nb::arg("target") = target, nb::arg("args") = args, nb::arg("daemon") = daemon,
        nb::arg("name") = name ? nb::object(nb::str(name)) : nb::none());
    t.attr("start")();
    return t;
}

void print_to(const char *stream, std::initializer_list<nb::handle> values) {
    static Lazy print("builtins", "print");
    static Lazy sys("sys", nullptr);
    nb::tuple args = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)values.size()));
    if (!args.is_valid()) throw nb::python_error();
    Py_ssize_t i = 0;
    for (nb::handle v : values) PyTuple_SET_ITEM(args.ptr(), i++, Py_NewRef(v.ptr()));
    nb::object file = sys.attr(stream);
    nb::dict kw;
    kw["file"] = file;
    PyObject *r = PyObject_Call(print.get().ptr(), args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

nb::object read_text(nb::handle path) {
    static Lazy builtins("builtins", nullptr);
    nb::object f = builtins.attr("open")(path, "rt");
    nb::object text;
    try {
        text = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return text;
}

nb::object shim(Module &mod, const char *name, const std::string &source,
                nb::dict names, const char *qualname) {
    nb::dict g;
    g["__builtins__"] = import("builtins");
    g["__name__"] = mod.name();
    g.update(names);
    nb::object code = take(Py_CompileString(source.c_str(), (std::string("<kvr:") + name + ">").c_str(), Py_file_input));
    nb::object r = take(PyEval_EvalCode(code.ptr(), g.ptr(), g.ptr()));
    nb::object f = g[name];
    if (qualname) f.attr("__qualname__") = qualname;
    return f;
}

}  // namespace kvr
