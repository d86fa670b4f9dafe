// Shared pieces of the motorkit module: module globals looked up at call time,
// the masking of secrets in logged settings, and a blocking lock guard.
#pragma once
#include <kvr/kvr.hpp>

#include <string>

namespace motorkit {

// The module's namespace, set once when the module loads (kept for the life
// of the process, like the module itself).
void set_globals(nb::handle module_dict);

// A name of the module's namespace, read at the time of the call so that the
// classes, the run-time context and the imported names resolve as they would
// in module-level code (and can be replaced by tests).
nb::object g(const char *name);

// `obj.logger.<level>(msg)` with the traceback of the exception being handled.
void log_exc(nb::handle logger, const char *level, const std::string &msg);

// Settings that carry object storage secrets are logged with their value masked.
extern const char *const MASK;
bool is_secret_key(nb::handle key);
nb::object masked(nb::handle key, nb::handle value);

using namespace kvr::py;

// Holds a `threading.RLock` for a scope. The interpreter's acquire waits with
// the GIL released, so a thread creating a session never blocks the others.
class LockGuard {
public:
    explicit LockGuard(nb::handle lock);
    ~LockGuard();
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    nb::handle lock_;
};

// Process-wide lock serialising Spark session creation and deletion.
nb::handle spark_lock();

}  // namespace motorkit
