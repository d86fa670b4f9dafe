// The shared nanobind runtime's exception personality (compiled into the
// runtime by CMakeLists.txt, not into the toolkit): the runtime's frames
// unwind through kvr::detail::exit_safe_personality, as every module's do.
//
// A daemon thread that the interpreter's exit ends may hold frames of the
// runtime with clean-ups of their own (its dispatch of a nanobind function or
// method: the references it holds, and a catch of every exception that would
// swallow the unwinding), most of all where no toolkit native call surrounds
// them and no frame of a module's with a clean-up lies further in. Run
// without a thread state, those clean-ups touch the interpreter (a crash or
// an abort of the process); the thread stops at the first of them instead.
// See threads.hpp.
#include "kvr/threads.hpp"

KVR_EXIT_SAFE_PERSONALITY()

// Whether the personality above found the C++ runtime's (resolved now, at
// the first module's load, which fails with a message when it did not:
// kvr/library.hpp).
extern "C" __attribute__((visibility("default"))) bool kvr_runtime_personality_found() noexcept {
    return kvr::detail::runtime_personality() != nullptr;
}
