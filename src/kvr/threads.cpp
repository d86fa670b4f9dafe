// The out-of-line code of native calls in interpreter threads (see threads.hpp).
#include "kvr/threads.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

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

namespace {
// The threads of the process that hold a record (alive, and ran the
// package's native code), each by its native-call depth: filed with the
// record, taken out when the thread ends. Only the filing, a thread's end
// and the process's end take the lock; a native call counts its depth on
// its own thread as before.
std::mutex records_lock;
std::vector<const SetAside *> &threads_with_records() {
    static std::vector<const SetAside *> threads;
    return threads;
}

// The C library's list of open streams, each chained to the next (the
// list its exit flushes).
extern "C" FILE *_IO_list_all;

// The C library's exit from here on would run the native libraries'
// destructors over the work of threads left half done: the process ends
// with the exit's status instead, its C streams flushed as that exit flushes
// them, without their locks: a thread left inside a native call may hold
// one for ever (a stream whose own write called back into Python), and a
// locking flush would wait for it for ever.
void end_without_native_destructors(int status, void *) noexcept {
    for (FILE *f = _IO_list_all; f; f = f->_chain) fflush_unlocked(f);
    _exit(status);
}

// Called by the interpreter once it is finalized, on the thread that
// finalized it, just before the C library's exit: registered now, the
// function runs before every exit function and destructor registered before.
// Only when another thread is still inside a native call of the package's
// (at work, or stopped there by the exit) is what it was in the middle of
// left half done; threads outside every native call (idle ones, the
// toolkit's own waiting for work) leave the exit as it always is.
void after_interpreter_end() noexcept {
    bool inside = false;
    {
        std::lock_guard<std::mutex> guard(records_lock);
        for (const SetAside *s : threads_with_records())
            if (s != &set_aside && __atomic_load_n(&s->depth, __ATOMIC_RELAXED) > 0) inside = true;
    }
    if (inside) on_exit(end_without_native_destructors, nullptr);
}

// The child of a fork holds the forking thread alone (the lock is taken
// again: another thread may have held it at the fork).
void records_in_fork_child() noexcept {
    new (&records_lock) std::mutex();
    std::vector<const SetAside *> &threads = threads_with_records();
    threads.clear();
    if (exit_stop.record) threads.push_back(&set_aside);
}

// Once for the process, at the first record (the GIL held).
void register_process_end() noexcept {
    static bool registered = false;
    if (registered) return;
    registered = true;
    Py_AtExit(after_interpreter_end);  // a full table (32 functions) leaves the exit as it was
    pthread_atfork(nullptr, nullptr, records_in_fork_child);
}
}  // namespace

ExitStopFiled::~ExitStopFiled() {
    ExitStop &s = exit_stop;
    if (!s.record) return;
    cleanup_records().pop(s.record, 0);
    delete s.record;
    s.record = nullptr;
    std::lock_guard<std::mutex> guard(records_lock);
    std::vector<const SetAside *> &threads = threads_with_records();
    std::erase(threads, &set_aside);
}

[[gnu::noinline]] void file_exit_stop(ExitStop &s) noexcept {
    s.tried = true;
    const CleanupRecords &r = cleanup_records();
    if (!r.push || !r.pop) return;
    (void)&exit_stop_filed;  // its end with the thread's, from here on
    s.record = new (std::nothrow) _pthread_cleanup_buffer();
    if (!s.record) return;
    r.push(s.record, stop_at_exit, nullptr);
    try {
        std::lock_guard<std::mutex> guard(records_lock);
        threads_with_records().push_back(&set_aside);
    } catch (const std::bad_alloc &) {  // no room: the thread is left out of the exit's count
    }
    register_process_end();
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
