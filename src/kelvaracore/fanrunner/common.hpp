// What the parts of the distributed job module share: names read from the
// module at each call, the adaptor's own logging family reached through the
// instance (so a kind that replaces one of its operations changes every
// caller), the adaptor lock, texts for command lines, and the child
// processes the adaptors start.
#pragma once
#include <kvr/kvr.hpp>

#include <string>
#include <vector>

namespace fanrunner {

using namespace kvr::py;
using kvr::g;

// The service name of a worker in the cluster: "kvr-svc-wn-" + instance id.
inline constexpr const char *SERVICE_PREFIX = "kvr-svc-wn-";

// --- the adaptor's logging family, called on the instance ---------------------
inline void log_debug(nb::handle self, nb::handle text) { self.attr(KVR_S("log_debug"))(text); }
inline void log_info(nb::handle self, nb::handle text) { self.attr(KVR_S("log_info"))(text); }
inline void log_warning(nb::handle self, nb::handle text) { self.attr(KVR_S("log_warning"))(text); }
inline void log_error(nb::handle self, nb::handle text) { self.attr(KVR_S("log_error"))(text); }
inline void log_debug(nb::handle self, const char *text) { log_debug(self, kvr::from_utf8(text)); }
inline void log_info(nb::handle self, const char *text) { log_info(self, kvr::from_utf8(text)); }
inline void log_warning(nb::handle self, const char *text) { log_warning(self, kvr::from_utf8(text)); }
inline void log_error(nb::handle self, const char *text) { log_error(self, kvr::from_utf8(text)); }

// --- names of the module, read at each call ------------------------------------
inline nb::object defaults(const char *name) { return g(KVR_S("FanrunnerDefaults")).attr(name); }
inline nb::object state_member(const char *name) { return g(KVR_S("FanrunnerExecutorState")).attr(name); }
inline nb::object context() { return g(KVR_S("basescene_glbl")); }
template <typename... A> nb::object path_join(A &&...parts) {
    return kvr::os_path().attr(KVR_S("join"))(std::forward<A>(parts)...);
}
// a >= b, as Python compares them.
inline bool ge(nb::handle a, nb::handle b) { return kvr::checked(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE)) == 1; }

// The configuration field `name` of the adaptor's job configuration, read now.
inline nb::object field(nb::handle self, const char *name) {
    return self.attr(KVR_S("fanrunner_conf")).attr(name);
}

// super(<class named cls>, self): the next implementation of a member, as a
// kind that extends a base operation calls it.
inline nb::object super_of(const char *cls, nb::handle self) {
    static kvr::Lazy super_type("builtins", "super");
    return super_type(g(cls), self);
}

// Refuses, before a command line or a cluster address is built from them,
// a coordinator instance id or this pod's own instance id that is not one
// DNS label (letters, digits and "-"): ValueError "Invalid coordinator
// instance id: {id!r}" / "Invalid executor instance id: {id!r}". An id that
// is unset (None or empty) passes: the address then reads "None" and names
// nothing. Service names are pasted into shell command lines and client
// addresses, where any other character could change what they do.
void check_service_ids(nb::handle self);

// The value as one shell word: unchanged when it needs no quoting (so the
// command lines keep their plain form), else in single quotes.
nb::object quote(nb::handle value);

// A path as one shell word for a launcher line: in double quotes when the
// shell expands nothing inside them, else (`$`, backquote, `\`, `"` or `!`
// in it) in single quotes, so the path is never expanded.
nb::object quote_path(nb::handle path);

// The adaptor lock: one persist of a rank state file at a time, and the
// start of the job script decided together with a kill request.
nb::handle adaptor_lock();

// --- child processes -------------------------------------------------------------
// A command line run by the system shell as the leader of a process group of
// its own (so a kill reaches everything it starts). With `capture` its
// standard output and error are line-buffered text pipes decoded in the
// locale's encoding with undecodable bytes replaced (a bad byte never ends
// a reader); without, they are the pod's own. `env` and `cwd` may be None.
nb::object start_shell(nb::handle command, nb::handle env, nb::handle cwd, bool capture);

// A reader thread of one output stream (not yet started), calling
// `self._stream_task_output(stream, log_function)`. Like every thread of the
// job run, the process does not end before it has.
nb::object reader_thread(nb::handle self, nb::handle stream, nb::handle log_function);

// Whether any process of the process group still lives (zombies do not count).
bool group_alive(long pgid);
// Signal a process group; a group that is already gone is no error.
void signal_group(long pgid, int sig);

}  // namespace fanrunner
