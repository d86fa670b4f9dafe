// What the parts of the model server runner share: the toolkit, the
// interpreter operations, the runner's class-level state as the members read
// it, and the members of each concern, bound by the class's one table
// (runner.cpp). Module globals (the import table in module.cpp) are read with
// kvr::g at each call, so a name replaced in the module takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace seerserve {

using namespace kvr::py;

// The host name of the server's base URL and of its health URL.
inline constexpr const char *LOOPBACK_HOST = "127.0.0.1";

// The runner's status lock (a class-wide RLock), held for a scope. It is
// taken without a time-out: it is only ever held for short reads and writes,
// and waiting for it releases the GIL.
class StatusLock {
public:
    explicit StatusLock(nb::handle cls) : guard_(cls.attr(KVR_S("_status_lock")), -1.0) {}

private:
    kvr::TimedLock guard_;
};

// One line through the runner's logger (`_logger`, read at each call).
inline void log(nb::handle cls, const char *level, nb::handle msg, bool exc_info = false) {
    kvr::log(cls.attr(KVR_S("_logger")), level, msg, exc_info);
}

// `_status` equals the status constant `name` ("STATUS_RUNNING", ...).
inline bool status_is(nb::handle cls, nb::handle status, const char *name) {
    return eq(status, cls.attr(name));
}

// Set the status to the constant `name` (the caller holds the status lock).
inline void set_status(nb::handle cls, const char *name) {
    cls.attr(KVR_S("_status")) = cls.attr(name);
}

// -- members of Seerserve, by concern ----------------------------------------------
// state, environment and logging configuration (runner.cpp)
void ensure_initialized(nb::handle cls);
nb::object default_port();
void set_os_env_variables(nb::handle cls);
void remove_os_env_variables(nb::handle cls);
void save_log_config(nb::handle cls);
nb::object get_base_url(nb::handle cls);
// output capture (output.cpp)
void read_output_stream(nb::handle cls, nb::handle stream, nb::handle buffer, nb::handle stream_name);
nb::object get_output(nb::handle cls, nb::handle stdout_, nb::handle stderr_, nb::handle max_lines);
// start (start.cpp)
nb::object start(nb::handle cls, nb::handle model, nb::handle inference_engine, nb::handle options,
                 nb::handle wait_until_ready);
nb::object process_options(nb::handle cls, nb::handle options);
// supervision and health (supervision.cpp)
// The owner of the next run, made under the status lock (asked to stop at
// once when a stop came in while the start ran on this thread: a signal's
// handler); its thread started after the lock is let go.
void make_server_owner(nb::handle cls, nb::handle cmd);
nb::object start_server_owner(nb::handle cls, nb::handle cmd);
// The owner of the current (or last) run; null before the first start.
std::shared_ptr<kvr::ChildProcess> server_owner();
void run_server_process(nb::handle cls, nb::handle cmd);
void poll_health(nb::handle cls, nb::handle timeout, nb::handle interval);
// readiness, status and stop (lifecycle.cpp)
nb::object wait_until_ready(nb::handle cls, nb::handle timeout, nb::handle interval);
nb::object get_status(nb::handle cls);
nb::object stop(nb::handle cls, nb::handle timeout);
// request forwarding (forwarding.cpp)
nb::object extract_upstream_path(nb::handle cls, nb::handle http_request, nb::handle model_meta, nb::dict kwargs);
nb::object serve_member(kvr::Module &m);  // the coroutine function `serve`

void add_output_buffer(kvr::Module &m);
void add_runner(kvr::Module &m);

}  // namespace seerserve
