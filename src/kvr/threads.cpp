// The out-of-line code of native calls in interpreter threads (see threads.hpp).
#include "kvr/threads.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <new>

namespace kvr {

namespace detail {

constinit thread_local SetAside set_aside{};

#if defined(__GLIBC__)
constinit thread_local ExitStop exit_stop{};
thread_local ExitStopFiled exit_stop_filed;

const CleanupRecords &cleanup_records() noexcept {
    static const CleanupRecords records;
    return records;
}

void stop_at_exit(void *) noexcept {
    if (interpreter_finalizing()) park_for_ever();
}

ExitStopFiled::~ExitStopFiled() {
    ExitStop &s = exit_stop;
    if (!s.record) return;
    cleanup_records().pop(s.record, 0);
    delete s.record;
    s.record = nullptr;
}

[[gnu::noinline]] void file_exit_stop(ExitStop &s) noexcept {
    s.tried = true;
    const CleanupRecords &r = cleanup_records();
    if (!r.push || !r.pop) return;
    (void)&exit_stop_filed;  // its end with the thread's, from here on
    s.record = new (std::nothrow) _pthread_cleanup_buffer();
    if (s.record) r.push(s.record, stop_at_exit, nullptr);
}
#endif

PyObject *take_raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return v;
#endif
}

void raise_in_place(PyObject *e) noexcept {
    if (PyErr_Occurred()) {
        PyObject *v = take_raised();
        PyObject *context = PyException_GetContext(e);
        if (v && v != e && !context) PyException_SetContext(e, v);  // takes v
        else Py_XDECREF(v);
        Py_XDECREF(context);
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(e);
#else
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(e));
    Py_INCREF(type);
    PyErr_Restore(type, e, PyException_GetTraceback(e));  // takes all three
#endif
}

int raise_set_aside_pending(void *) {
    set_aside.pending = false;
    PyObject *e = set_aside.error;
    if (!e) return 0;
    set_aside.error = nullptr;
    raise_in_place(e);
    return -1;
}

}  // namespace detail
}  // namespace kvr
