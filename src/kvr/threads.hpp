// Native code in interpreter threads, and the interpreter's exit.
//
// When the main thread ends the interpreter, daemon threads are left running.
// One of them that gave the GIL up (a block read, a wait, a time.sleep or a
// file read inside the interpreter) and wants it back is ended by the
// interpreter at that moment with pthread_exit, which on glibc unwinds the
// thread's stack as a "forced unwind" (abi::__forced_unwind). Unwinding
// native frames then does harm: a noexcept frame or destructor on the way
// ends the process (std::terminate), a catch (...) that does not rethrow
// aborts it ("FATAL: exception not rethrown"), and the destructors of
// interpreter references run without the GIL while the main thread tears the
// interpreter down (a crash). The frames need not be the package's: a call
// from native code into the interpreter may run anything on the way (an
// import that builds validated record classes runs a compiled validator
// library whose own frames catch every unwinding), and the shared nanobind
// runtime's frames hold clean-ups of their own and catch every exception.
//
// So a thread ended that way never unwinds a native frame: it stops where it
// stands, touching nothing of the interpreter again, until the process ends.
// Native frames may lie on its stack also when it is inside no native call
// of the toolkit's: code entered through the nanobind runtime (a nanobind
// function or method, a capsule's destructor) or from an interpreter slot,
// whose frames (the runtime's above all) would run their clean-ups, error
// objects and references released, without a thread state.
// - kvr::NativeCall marks a thread as inside native code for a scope. Every
//   native function of the package enters it (function.hpp) and so does a
//   module's load (KVR_MODULE). On glibc the thread's first native call
//   files a clean-up record with the thread that a forced unwind runs before
//   it unwinds the first frame, and that record stops the thread whenever
//   the interpreter is finalizing: inside a native call or not, a thread
//   that ran the package's native code once is stopped before it unwinds
//   anything (whatever native frames it holds at that moment).
// - kvr::Unlocked gives the GIL up for a scope (in place of
//   nb::gil_scoped_release); when taking it back ends the thread, the thread
//   stops there.
// - Every module's exception personality (set up by KVR_MODULE), and the
//   shared nanobind runtime's (the build gives it one: runtime/personality.cpp),
//   stops such a thread at the first of their frames the unwinding reaches,
//   before any of its clean-ups run: a thread that never made a native call
//   (one that entered the package through the runtime's dispatch first) is
//   covered there.
// - A catch (...) on a thread's path rethrows abi::__forced_unwind anyway
//   (a thread may be ended some other way), and destructors let no
//   exception out.
// A thread stopped that way, or still at work in native code without the
// GIL, leaves whatever native code it was in half done for good: a
// library's module being set up, a static holder of interpreter references
// it was filling, a lock it held. After the interpreter's end the C
// library's exit still runs the native libraries' static destructors and
// exit functions, and one of them releasing such a reference touches the
// interpreter without a thread state ("PyThreadState_Get ... the GIL is
// released", an abort). So when a thread other than the finalizing one is
// still inside a native call of the package's once the interpreter is
// finalized (at work without the GIL, or stopped there by the exit), the
// process ends there with the exit's status, C streams flushed, running no
// native destructor or exit function of the C library's (glibc: an on_exit
// function registered then, after every library's, runs first). The
// interpreter's own exit (atexit functions, flushed streams, finalization)
// has run in full by then. An exit with no thread inside a native call (the
// toolkit's own threads waiting for work, threads done with the package) is
// the C library's as always.
// Native threads a call starts (kvr::share_among_threads: worker threads
// sharing a folder's system calls) touch no interpreter state and are joined
// before the call returns; the process's end stops them where they stand.
#pragma once

#include <Python.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <new>
#include <thread>
#include <vector>

namespace kvr {

// The interpreter is being finalized (safe to ask without the GIL).
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Stops the calling thread for good: it waits with every signal blocked (so
// signals go to the threads that handle them) until the process ends.
// Inline: the shared runtime's personality uses it too.
[[noreturn]] inline void park_for_ever() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

// The GIL given up for a scope:
//     { kvr::Unlocked unlocked; ...native work... }
// Taking it back during finalization ends a daemon thread (the interpreter
// decides: the thread that finalizes takes it back as usual); the thread then
// stops here instead of unwinding the frames above.
// A scope inside it takes the GIL back for a while, and gives it up again at
// its end:
//     { kvr::Unlocked unlocked; ...; { kvr::Unlocked::Again gil(unlocked); ...interpreter calls... } ... }
class Unlocked {
public:
    Unlocked() noexcept : state_(PyEval_SaveThread()) {}
    ~Unlocked() { take_back(); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

    class Again {
    public:
        explicit Again(Unlocked &u) : u_(u) { u_.take_back(); }
        ~Again() { u_.state_ = PyEval_SaveThread(); }
        Again(const Again &) = delete;
        Again &operator=(const Again &) = delete;

    private:
        Unlocked &u_;
    };

private:
    void take_back() {
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind &) {
            park_for_ever();
        }
    }
    PyThreadState *state_;
};

namespace detail {

#if defined(__GLIBC__)
// glibc's clean-up records of a thread (the older form of
// pthread_cleanup_push, still exported): a forced unwind runs each record
// whose place in memory it has passed, at the first frame already for a
// record that does not lie on the thread's stack. Looked up once, so a C
// library without them leaves NativeCall doing nothing.
struct CleanupRecords {
    using Push = void (*)(_pthread_cleanup_buffer *, void (*)(void *), void *);
    using Pop = void (*)(_pthread_cleanup_buffer *, int);
    Push push = (Push)dlsym(RTLD_DEFAULT, "_pthread_cleanup_push");
    Pop pop = (Pop)dlsym(RTLD_DEFAULT, "_pthread_cleanup_pop");
};
const CleanupRecords &cleanup_records() noexcept;

// This thread's clean-up record (off the stack, so that it runs before any
// frame is unwound), filed at the thread's first native call and taken back
// when the thread ends. One for the process (the toolkit's library holds it).
struct ExitStop {
    bool tried;
    _pthread_cleanup_buffer *record;
};
extern constinit thread_local ExitStop exit_stop;

// The record: the thread stops where it stands when the interpreter's exit
// ends it.
void stop_at_exit(void *) noexcept;

// Takes the thread's record back when the thread ends (threads.cpp holds
// the one of each thread).
struct ExitStopFiled {
    ~ExitStopFiled();
};

// The process's end after the interpreter's, when threads were left inside
// the package's native calls (see the top of this file): the
// first record filed registers, once for the process, a function the
// interpreter calls once it is finalized (Py_AtExit) and a fork handler (the
// child holds only the forking thread's record).

[[gnu::noinline]] void file_exit_stop(ExitStop &s) noexcept;
#endif

// An error outside the Exception family (KeyboardInterrupt, SystemExit, a
// program's own BaseException) that clean-up code met and could not raise
// where it stood (see kvr::call_quietly), for this thread, and how many
// native calls the thread is inside (one for the process: the toolkit's
// library holds it). It is
// raised again by whichever comes first: the return of the native call it
// was met in (NativeCall::finish) or, on the main thread, the interpreter's
// pending call (raise_set_aside_pending).
struct SetAside {
    int depth;
    PyObject *error;
    bool pending;  // a pending call of the interpreter will look at `error`
};
extern constinit thread_local SetAside set_aside;

// The error set aside, when nothing is left to raise it (the last native
// call of a thread other than the main one ended without NativeCall::finish),
// goes to sys.unraisablehook; the error in flight stays as it was.
void report_set_aside() noexcept;

// The pending error as one exception instance (its traceback attached),
// cleared; NULL when none is pending.
PyObject *take_raised() noexcept;

// Raises `e` (a reference it takes) in place of the error in flight, if any,
// which becomes its context: what an exception raised in a `finally` block
// does in Python.
void raise_in_place(PyObject *e) noexcept;

// The interpreter's pending call: raises the interrupt set aside, unless the
// native call's return raised it already.
int raise_set_aside_pending(void *);

}  // namespace detail

// The calling thread is inside native code for the scope:
//     kvr::NativeCall inside;
//     ...
//     return inside.finish(result);  // nullptr with the error set, or a new reference
// When the interpreter's exit ends the thread meanwhile, it stops where it
// stands instead of unwinding (see the top of this file). An interrupt that
// clean-up code set aside during the call is raised as the call returns, in
// place of its result or error (see kvr::call_quietly).
class NativeCall {
public:
    NativeCall() noexcept {
#if defined(__GLIBC__)
        if (!detail::exit_stop.tried) detail::file_exit_stop(detail::exit_stop);
#endif
        ++detail::set_aside.depth;
    }
    ~NativeCall() {
        // Outside every native call only a pending call is left to raise it;
        // with none queued (a thread other than the main one), it is reported.
        detail::SetAside &s = detail::set_aside;
        if (--s.depth == 0 && s.error && !s.pending) detail::report_set_aside();
    }
    // The call's result (a new reference, or nullptr with the error set),
    // or the error set aside during the call raised in its place.
    PyObject *finish(PyObject *result) noexcept {
        PyObject *e = detail::set_aside.error;
        if (!e) return result;
        detail::set_aside.error = nullptr;
        Py_XDECREF(result);
        detail::raise_in_place(e);
        return nullptr;
    }
    NativeCall(const NativeCall &) = delete;
    NativeCall &operator=(const NativeCall &) = delete;
};

// Native work shared among native threads: `work()` runs on up to
// `most` threads, this one and as many more as the machine has cores for,
// each taking items until none are left; all are joined before it returns.
// The work touches no interpreter state (the caller gives the GIL up around
// the call, kvr::Unlocked), so the interpreter's exit has nothing to stop in
// these threads: the end of the process ends them where they stand. A
// thread that cannot be started leaves the work to the others.
//     { kvr::Unlocked unlocked; kvr::share_among_threads(8, work); }
template <typename W> void share_among_threads(size_t most, W &&work) {
    unsigned cores = std::thread::hardware_concurrency();
    size_t threads = std::min<size_t>(most, cores ? cores : 1);
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (std::exception &) {
            break;  // no more threads to be had: the ones started and this one finish the work
        }
    }
    work();
    for (std::thread &t : pool) t.join();
}

namespace detail {

using Personality = _Unwind_Reason_Code (*)(int, _Unwind_Action, _Unwind_Exception_Class, _Unwind_Exception *,
                                            _Unwind_Context *);

// The C++ runtime's exception personality, which this module's own wraps.
inline Personality runtime_personality() noexcept {
    static const Personality real = (Personality)dlsym(RTLD_NEXT, "__gxx_personality_v0");
    return real;
}

// The module's exception personality: a thread being ended while the
// interpreter finalizes stops at the module's first frame (no clean-up of
// it runs); everything else goes to the C++ runtime's personality.
// Inline: the shared runtime has one of its own as well.
inline _Unwind_Reason_Code exit_safe_personality(int version, _Unwind_Action actions, _Unwind_Exception_Class cls,
                                                 _Unwind_Exception *exc, _Unwind_Context *ctx) noexcept {
    if ((actions & _UA_FORCE_UNWIND) && interpreter_finalizing()) park_for_ever();
    Personality real = runtime_personality();
    if (!real) return _URC_FATAL_PHASE1_ERROR;
    return real(version, actions, cls, exc, ctx);
}

}  // namespace detail
}  // namespace kvr

// Written once per module (KVR_MODULE does), once in the shared nanobind
// runtime and once in the toolkit's library: the library's frames unwind through
// kvr::detail::exit_safe_personality. Hidden, so it binds only the library's
// own code.
#define KVR_EXIT_SAFE_PERSONALITY()                                                                        \
    extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code __gxx_personality_v0(           \
        int version, _Unwind_Action actions, _Unwind_Exception_Class cls, _Unwind_Exception *exc,         \
        _Unwind_Context *ctx) {                                                                          \
        return ::kvr::detail::exit_safe_personality(version, actions, cls, exc, ctx);                    \
    }
