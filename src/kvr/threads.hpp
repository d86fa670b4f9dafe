// Native code in interpreter threads, and the interpreter's exit.
//
// When the main thread ends the interpreter, daemon threads are left running.
// One of them that gave the GIL up (a block read, a wait, a time.sleep or a
// file read inside the interpreter) and wants it back is ended by the
// interpreter at that moment with pthread_exit, which on glibc unwinds the
// thread's stack as a "forced unwind" (abi::__forced_unwind). Unwinding
// native frames then does harm: a noexcept frame or destructor on the way
// ends the process (std::terminate), a catch (...) that does not rethrow
// aborts it, and the destructors of interpreter references run without the
// GIL while the main thread tears the interpreter down (a crash).
//
// So a thread ended that way never unwinds through native frames: it stops
// where it stands, touching nothing of the interpreter again, until the
// process ends.
// - kvr::Unlocked gives the GIL up for a scope (in place of
//   nb::gil_scoped_release); when taking it back ends the thread, the thread
//   stops there.
// - Every module's exception personality (set up by KVR_MODULE) stops such a
//   thread at the first of the module's frames the unwinding reaches, before
//   any of its clean-ups run: a call into the interpreter that gave the GIL
//   up on the way (time.sleep, a file read, a socket) is covered without
//   anything at the call site.
// - A catch (...) on a thread's path rethrows abi::__forced_unwind anyway
//   (a thread may be ended some other way), and destructors let no
//   exception out.
#pragma once

#include <Python.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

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
class Unlocked {
public:
    Unlocked() noexcept : state_(PyEval_SaveThread()) {}
    ~Unlocked() {
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind &) {
            park_for_ever();
        }
    }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    PyThreadState *state_;
};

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
inline _Unwind_Reason_Code exit_safe_personality(int version, _Unwind_Action actions,
                                                 _Unwind_Exception_Class cls, _Unwind_Exception *exc,
                                                 _Unwind_Context *ctx) noexcept {
    if ((actions & _UA_FORCE_UNWIND) && interpreter_finalizing()) park_for_ever();
    Personality real = runtime_personality();
    if (!real) return _URC_FATAL_PHASE1_ERROR;
    return real(version, actions, cls, exc, ctx);
}

}  // namespace detail
}  // namespace kvr

// Written once per module (KVR_MODULE does): the module's frames unwind
// through kvr::detail::exit_safe_personality. Hidden, so it binds only the
// module's own code.
#define KVR_EXIT_SAFE_PERSONALITY()                                                                        \
    extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code __gxx_personality_v0(           \
        int version, _Unwind_Action actions, _Unwind_Exception_Class cls, _Unwind_Exception *exc,         \
        _Unwind_Context *ctx) {                                                                          \
        return ::kvr::detail::exit_safe_personality(version, actions, cls, exc, ctx);                    \
    }
