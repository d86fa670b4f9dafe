/*
 * Gives access to the module's globals, logs messages with exception details, hides secret
 * settings and handles locking. LockGuard acquires in its constructor and releases in its
 * destructor, so the lock is also freed when an exception unwinds the scope.
 */
#include "common.hpp"

namespace motorkit {

static kvr::Globals module_globals;

void set_globals(nb::handle d) { module_globals.set(d); }

nb::object g(const char *name) { return module_globals(name); }

void log_exc(nb::handle logger, const char *level, const std::string &msg) {
    logger.attr(level)(nb::str(msg.c_str()), nb::arg("exc_info") = true);
}

const char *const MASK = "********";

// Matches by suffix, so a prefixed key such as "spark.hadoop.fs.s3a.secret.key" is masked too.
bool is_secret_key(nb::handle key) {
    std::string k = text(key);
    auto ends_with = [&](const std::string &suffix) {
        return k.size() >= suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return ends_with("fs.s3a.secret.key") || ends_with("fs.s3a.session.token");
}

nb::object masked(nb::handle key, nb::handle value) {
    if (is_secret_key(key)) return nb::str(MASK);
    return nb::borrow(value);
}

LockGuard::LockGuard(nb::handle lock) : lock_(lock) { lock_.attr("acquire")(); }

LockGuard::~LockGuard() { kvr::call_quietly(lock_, "release"); }

nb::handle spark_lock() {
    static PyObject *lock = nullptr;
    if (!lock) lock = kvr::new_rlock().release().ptr();
    return lock;
}

}  // namespace motorkit
