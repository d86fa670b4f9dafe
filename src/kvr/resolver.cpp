// Name resolution's out-of-line code (see resolver.hpp).
#include "kvr/resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace kvr {

namespace detail {

Resolver &resolver() { return made_once<Resolver>(); }

nb::handle socket_module() {
    static Lazy m([]() -> nb::object { return import("socket"); });
    return m.get();
}

namespace {

// What the resolutions being resolved are at `now`: not yet hung, and hung.
struct Resolving {
    int young = 0, hung = 0;
};

Resolving resolving(const Resolver &r, double now) {
    Resolving n;
    for (const auto &j : r.in_flight)
        if (j->started && !j->done) ++(now - j->asked_at >= RESOLVER_HUNG_SEC ? n.hung : n.young);
    return n;
}

// What an interpreter thread started now reserves of the address space (GIL
// held: the interpreter's stack size is read): its stack, the process's
// thread stack size (threading.stack_size(), or else the C library's
// default, RLIMIT_STACK's at the process's start), and, on glibc, the malloc
// arena it makes at its first malloc (64 MiB on 64-bit systems), which it
// keeps.
double thread_reservation_now() {
    size_t stack = PyThread_get_stacksize();
    double arena = 0;
#if defined(__GLIBC__)
    if (stack == 0) {
        pthread_attr_t attr;
        if (pthread_getattr_default_np(&attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
    }
    arena = 64.0 * 1024 * 1024;
#endif
    return static_cast<double>(stack) + arena;
}

// The process's address-space limit (RLIMIT_AS), or 0 when it has none.
double address_space_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<double>(limit.rlim_cur);
}

// What the process has mapped (/proc/self/statm), or -1 when it cannot be read.
double mapped_bytes() {
    unsigned long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return -1;
    int read = std::fscanf(statm, "%lu", &pages);
    std::fclose(statm);
    if (read != 1) return -1;
    return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Threads counted as resolving names: the young ones, and the hung ones
// whose threads are not replaced.
int counted(const Resolver &r, const Resolving &n) { return n.young + n.hung - r.replaced; }

// Whether a name in line that has waited `waited` may begin beside `n`
// (counting it in when it may): while fewer than `resolving` threads are
// counted; one that has waited RESOLVER_HUNG_SEC, hung already, only while
// fewer than `hung` resolutions are.
bool may_begin(const Resolver &r, const ResolverLimits &l, Resolving &n, double waited) {
    if (counted(r, n) >= l.resolving) return false;
    if (waited < RESOLVER_HUNG_SEC) {
        ++n.young;
        return true;
    }
    if (n.hung >= l.hung) return false;
    ++n.hung;
    return true;
}

}  // namespace

ResolverLimits Resolver::limits() const {
    ResolverLimits l;
    double limit = address_space_limit();
    if (limit <= 0 || base_mapped < 0 || thread_bytes <= 0) return l;
    double room = limit * 0.75 - base_mapped;
    int threads = static_cast<int>(std::max(0.0, room) / thread_bytes);
    l.threads = std::clamp(threads, 1, MOST_RESOLVER_THREADS);
    l.resolving = std::max(1, l.threads * MOST_RESOLVING / MOST_RESOLVER_THREADS);
    l.hung = std::max(1, l.threads * MOST_HUNG_NAMES / MOST_RESOLVER_THREADS);
    return l;
}

void Resolver::replace_hung(double now, const ResolverLimits &l) {
    Resolving n = resolving(*this, now);
    int most = std::max(0, std::min(n.hung, l.threads - l.resolving));
    replaced = std::min(replaced, most);
    if (counted(*this, n) < l.resolving || replaced >= most) return;
    // One RESOLVER_GROW_SEC after the last (the time none was wanted is no
    // credit for several at once), for a name its callers have waited for
    // RESOLVER_GROW_SEC: a caller that gives up sooner costs no thread.
    if (now - replaced_at < RESOLVER_GROW_SEC) return;
    bool waited = false;
    for (const auto &j : queue) {
        double w = now - j->asked_at;
        if (w >= RESOLVER_GROW_SEC && w < RESOLVER_HUNG_SEC) waited = true;
    }
    if (!waited) return;
    ++replaced;
    replaced_at = now;
}

std::vector<std::shared_ptr<Resolution>>::iterator Resolver::next_job(double now, size_t *startable) {
    ResolverLimits l = limits();
    replace_hung(now, l);
    Resolving n = resolving(*this, now);
    auto first = queue.end();
    size_t count = 0;
    auto consider = [&](std::vector<std::shared_ptr<Resolution>>::iterator it) {
        if (!may_begin(*this, l, n, now - (*it)->asked_at)) return false;
        if (first == queue.end()) first = it;
        ++count;
        return !startable;  // the first found is enough
    };
    // Names not yet hung, newest first; then those that have waited
    // RESOLVER_HUNG_SEC, oldest first.
    bool found = false;
    for (auto it = queue.end(); !found && it != queue.begin();) {
        --it;
        if (now - (*it)->asked_at < RESOLVER_HUNG_SEC) found = consider(it);
    }
    for (auto it = queue.begin(); !found && it != queue.end(); ++it)
        if (now - (*it)->asked_at >= RESOLVER_HUNG_SEC) found = consider(it);
    if (startable) *startable = count;
    return first;
}

bool Resolver::take_thread_start(double now) {
    size_t startable = 0;
    next_job(now, &startable);
    // A thread for each name that may begin, and one left free.
    if (threads >= limits().threads || threads >= busy + static_cast<int>(startable) + 1) return false;
    ++threads;
    return true;
}

double Resolver::next_change(double now) const {
    double next = now + 1e9;
    if (queue.empty()) return next;
    if (replaced_at + RESOLVER_GROW_SEC > now) next = replaced_at + RESOLVER_GROW_SEC;
    for (const auto &j : queue)
        if (now - j->asked_at < RESOLVER_GROW_SEC) next = std::min(next, j->asked_at + RESOLVER_GROW_SEC);
    for (const auto &j : in_flight)
        if (!j->done && now - j->asked_at < RESOLVER_HUNG_SEC) next = std::min(next, j->asked_at + RESOLVER_HUNG_SEC);
    return next;
}

void Resolver::after_fork_in_child() {
    new (&lock) std::mutex();
    new (&work) std::condition_variable();
    // A list another thread was changing at the fork may be half
    // changed: set aside (leaked), never walked.
    new (&queue) std::vector<std::shared_ptr<Resolution>>();
    new (&in_flight) std::vector<std::shared_ptr<Resolution>>();
    new (&reused) std::vector<ReusedAnswer>();
    threads = busy = replaced = starting = 0;
    replaced_at = -1e9;
    base_mapped = thread_bytes = -1;
}

bool numeric_host(nb::handle host) {
    if (!PyUnicode_Check(host.ptr())) return false;
    std::string h = utf8(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

namespace {

void forget_resolution(Resolver &r, const Resolution *job) {
    for (auto *list : {&r.queue, &r.in_flight})
        for (size_t i = 0; i < list->size(); ++i)
            if ((*list)[i].get() == job) {
                list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
}

// Whether socket.getaddrinfo is the interpreter's own (the socket module's
// function over _socket's), which the C library's getaddrinfo answers alike.
bool interpreters_getaddrinfo(nb::handle sm) {
    nb::object fn = attr_or_nothing(sm, "getaddrinfo");
    if (!fn.is_valid() || !PyFunction_Check(fn.ptr())) return false;
    if (PyFunction_GetGlobals(fn.ptr()) != PyModule_GetDict(sm.ptr())) return false;
    nb::object low = attr_or_nothing(sm, "_socket");
    if (!low.is_valid() || !PyModule_Check(low.ptr())) return false;
    nb::object c = attr_or_nothing(low, "getaddrinfo");
    if (!c.is_valid() || !PyCFunction_Check(c.ptr())) return false;
    PyObject *owner = PyCFunction_GetSelf(c.ptr());
    return owner == low.ptr();
}

// getaddrinfo(host, NULL, family, SOCK_STREAM) by the C library, without the
// GIL: the numeric addresses, each once, or the error.
void resolve_natively(Resolution &job) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = job.family_value;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    errno = 0;
    int rc = getaddrinfo(job.host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        job.failed = rc;
        job.failed_errno = errno;
        return;
    }
    for (struct addrinfo *a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        const void *where = nullptr;
        if (a->ai_family == AF_INET) where = &reinterpret_cast<struct sockaddr_in *>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6) where = &reinterpret_cast<struct sockaddr_in6 *>(a->ai_addr)->sin6_addr;
        if (!where || !inet_ntop(a->ai_family, where, text, sizeof text)) continue;
        if (std::find(job.addresses.begin(), job.addresses.end(), text) == job.addresses.end())
            job.addresses.emplace_back(text);
    }
    freeaddrinfo(found);
}

// getaddrinfo through the interpreter (GIL held): its result or its error.
void resolve_in_python(Resolution &job) {
    try_except(
        nb::handle(PyExc_BaseException),
        [&]() {
            nb::handle sm = socket_module();
            job.found = sm.attr("getaddrinfo")(job.name, nb::none(), job.family, sm.attr("SOCK_STREAM"));
        },
        [&](nb::python_error &e) { job.error = nb::borrow(e.value()); });
}

// The asynchronous waiters of an answered resolution woken (GIL held): a
// loop that has closed meanwhile is passed over.
void wake_waiters(Resolution &job) {
    if (!job.woken.is_valid()) return;
    for (nb::handle entry : new_list(job.woken))
        try_except([&]() { entry[0](entry[1], entry[2]); }, [](nb::python_error &) {});
}

void keep_answer(Resolver &r, const Resolution &job) {
    if (!job.native || job.failed != 0 || job.addresses.empty()) return;
    double now = steady_now();
    std::lock_guard<std::mutex> held(r.lock);
    auto old = [&](const ReusedAnswer &a) { return a.key == job.key || now - a.at >= RESOLVER_REUSE_SEC; };
    r.reused.erase(std::remove_if(r.reused.begin(), r.reused.end(), old), r.reused.end());
    if (r.reused.size() >= MOST_REUSED_NAMES) r.reused.erase(r.reused.begin());
    r.reused.push_back(ReusedAnswer{job.key, job.addresses, now});
}

// Whether one more thread leaves the process a quarter of its address-space
// limit free, beside what it has mapped and what the threads started but
// not yet at work will reserve (a thread's arena appears only at its first
// malloc: threads started close together would each find room for one).
bool address_space_allows(int starting, double thread_bytes) {
    double limit = address_space_limit();
    if (limit <= 0) return true;
    double mapped = mapped_bytes();
    if (mapped < 0) return true;
    return mapped + (starting + 1) * thread_bytes <= limit * 0.75;
}

}  // namespace

bool start_resolver_thread(Resolver &r, nb::object *why) {
    static Lazy thread_target([]() -> nb::object {
        return function("_resolve", "()", []() { resolver_loop(resolver()); });
    });
    bool started;
    double thread_bytes = thread_reservation_now();
    {
        // Read and counted together: every start holds the GIL, and the
        // threads settling take the lock.
        std::lock_guard<std::mutex> held(r.lock);
        r.thread_bytes = thread_bytes;
        // The first thread is tried whatever the address space: without one
        // no name is resolved.
        started = r.threads == 1 || address_space_allows(r.starting, thread_bytes);
        if (started) ++r.starting;
    }
    if (started) {
        try {
            start_thread(thread_target.get(), nb::tuple(), true, "kvr-resolve");
        } catch (nb::python_error &e) {
            if (why) *why = py::to_str(e.value());
            started = false;
            std::lock_guard<std::mutex> held(r.lock);
            --r.starting;
        }
    } else if (why) {
        *why = nb::str("the process's address space is near its limit");
    }
    if (!started) {
        std::lock_guard<std::mutex> held(r.lock);
        --r.threads;
    }
    return started;
}

Asked asked_of(nb::handle name, nb::handle family) {
    Asked a;
    nb::handle sm = socket_module();
    if (PyUnicode_Check(name.ptr()) && PyLong_Check(family.ptr()) && interpreters_getaddrinfo(sm)) {
        long f = PyLong_AsLong(family.ptr());
        if (f == -1 && PyErr_Occurred()) throw nb::python_error();
        nb::object idna = name.attr("encode")("idna");
        a.host.assign(PyBytes_AS_STRING(idna.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(idna.ptr())));
        a.family_value = static_cast<int>(f);
        a.native = a.host.find('\0') == std::string::npos;  // the interpreter's own refusal otherwise
    }
    a.key = std::string(a.native ? "c\n" : "p\n") + utf8(py::to_str(name)) + '\n' + utf8(nb::repr(family));
    return a;
}

void audit_getaddrinfo(nb::handle name, const Asked &asked) {
    if (asked.native &&
        PySys_Audit("socket.getaddrinfo", "OOiii", name.ptr(), Py_None, asked.family_value,
                    static_cast<int>(SOCK_STREAM), 0) < 0)
        throw nb::python_error();
}

nb::object reused_answer(Resolver &r, nb::handle name, const Asked &asked) {
    if (!asked.native) return nb::object();
    std::vector<std::string> addresses;
    {
        double now = steady_now();
        std::lock_guard<std::mutex> held(r.lock);
        for (const ReusedAnswer &a : r.reused)
            if (a.key == asked.key && now - a.at < RESOLVER_REUSE_SEC) addresses = a.addresses;
    }
    if (addresses.empty()) return nb::object();
    audit_getaddrinfo(name, asked);  // an answer reused is one asked for all the same
    nb::list found;
    for (const std::string &a : addresses) found.append(nb::str(a.c_str()));
    return found;
}

void resolver_loop(Resolver &r) {
    {
        // At work: its stack was mapped at its start, and its malloc arena
        // is made by its first malloc (made here, whatever its start made
        // before), so /proc/self/statm counts them from now.
        void *volatile first = std::malloc(1);
        std::free(first);
        std::lock_guard<std::mutex> held(r.lock);
        --r.starting;
    }
    Unlocked unlocked;  // taken back only for what the interpreter must do
    for (;;) {
        std::shared_ptr<Resolution> job;
        bool another = false;
        {
            std::unique_lock<std::mutex> held(r.lock);
            double idle_since = steady_now();
            for (;;) {
                double now = steady_now();
                auto next = r.next_job(now);
                if (next != r.queue.end()) {
                    job = *next;  // a copy: the in-flight list still holds it
                    r.queue.erase(next);
                    job->started = true;
                    ++r.busy;
                    another = r.take_thread_start(now);
                    break;
                }
                if (now - idle_since >= RESOLVER_IDLE_SEC) {
                    --r.threads;
                    return;
                }
                // Woken by a name put in line, or when what may begin changes.
                double until = std::min(idle_since + RESOLVER_IDLE_SEC, r.next_change(now));
                r.work.wait_for(held, std::chrono::duration<double>(std::max(until - now, 0.001)));
            }
        }
        if (another) {
            Unlocked::Again gil(unlocked);
            start_resolver_thread(r);
        }
        auto answered = [&]() {
            std::lock_guard<std::mutex> held(r.lock);
            job->done = true;
            --r.busy;
            forget_resolution(r, job.get());  // a late answer, nobody waiting: dropped with `job`
            job->answered.notify_all();
            return job->woken.is_valid();
        };
        if (job->native) {
            resolve_natively(*job);
            if (answered()) {
                Unlocked::Again gil(unlocked);
                wake_waiters(*job);
                job.reset();
            }
        } else {
            Unlocked::Again gil(unlocked);
            resolve_in_python(*job);
            answered();
            wake_waiters(*job);
            job.reset();
        }
        // A native resolution without interpreter objects is let go here.
    }
}

[[noreturn]] void raise_resolver_not_answering(nb::handle conn, nb::handle host, const char *why) {
    nb::object reason = import_attr("socket", "gaierror")(
        py::fcat({nb::str("the resolver is not answering: "), nb::str(why), nb::str("; nothing was sent")}));
    if (conn.is_none()) raise_obj(nb::handle((PyObject *)Py_TYPE(reason.ptr())), reason);
    raise_obj(import_attr("urllib3.exceptions", "NameResolutionError"), nb::make_tuple(host, conn, reason));
}

ResolverWait::ResolverWait(nb::handle conn, nb::handle host, nb::handle name, nb::handle family, Asked asked)
    : r_(resolver()), name_(nb::borrow(name)) {
    socket_module();  // imported here: a resolver thread makes no first import
    audit_getaddrinfo(name, asked);
    // Made before the lock is taken (making objects may run the collector,
    // and so any code); dropped after it, with the GIL, when a resolution in
    // flight serves instead.
    auto made = std::make_shared<Resolution>();
    made->key = asked.key;
    made->native = asked.native;
    if (asked.native) {
        made->host = std::move(asked.host);
        made->family_value = asked.family_value;
    } else {
        made->name = nb::borrow(name);
        made->family = nb::borrow(family);
    }
    const std::string &key = made->key;
    bool start = false;
    double mapped = r_.base_mapped < 0 ? mapped_bytes() : -1;  // read before the first thread's start
    double thread_bytes = thread_reservation_now();  // read with the GIL, for the limits
    {
        std::lock_guard<std::mutex> held(r_.lock);  // never held while waiting for the GIL
        if (r_.base_mapped < 0) r_.base_mapped = mapped;
        r_.thread_bytes = thread_bytes;
        for (auto &j : r_.in_flight)
            if (j->key == key) job_ = j;
        if (!job_) {
            job_ = made;
            job_->asked_at = steady_now();
            r_.in_flight.push_back(job_);
            r_.queue.push_back(job_);
            // A thread for it: a free one takes it when it may begin (or
            // once it may); one more is started when none would be left free.
            start = r_.take_thread_start(job_->asked_at);
            r_.work.notify_one();
        }
        ++job_->waiting;
    }
    if (!start) return;
    nb::object why;
    if (start_resolver_thread(r_, &why)) return;
    // Without a thread of its own the name is still taken by another
    // thread, once one is free; with none running it never would be.
    bool none;
    {
        std::lock_guard<std::mutex> held(r_.lock);
        none = r_.threads == 0 && !job_->started;
    }
    if (none) {
        leave();
        raise_resolver_not_answering(
            conn, host,
            utf8(py::fcat({nb::str("no resolver thread could be started ("), why, nb::str(")")})).c_str());
    }
}

void ResolverWait::leave() {
    if (left_) return;
    left_ = true;
    nb::object woken;
    {
        std::lock_guard<std::mutex> held(r_.lock);
        if (--job_->waiting == 0 && !job_->started) forget_resolution(r_, job_.get());
        if (future_.is_valid()) woken = job_->woken;
    }
    // An asynchronous waiter's entry goes with it: a name that hangs keeps
    // no loop that has stopped waiting for it.
    if (!woken.is_valid()) return;
    for (Py_ssize_t i = PyList_GET_SIZE(woken.ptr()); i-- > 0;) {
        PyObject *entry = PyList_GET_ITEM(woken.ptr(), i);
        if (PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 3 && PyTuple_GET_ITEM(entry, 2) == future_.ptr()) {
            if (PySequence_DelItem(woken.ptr(), i) != 0) PyErr_Clear();
            break;
        }
    }
}

bool ResolverWait::done() {
    std::lock_guard<std::mutex> held(r_.lock);
    return job_->done;
}

bool ResolverWait::started() {
    std::lock_guard<std::mutex> held(r_.lock);
    return job_->started;
}

bool ResolverWait::wait(double seconds) {
    Unlocked unlocked;
    std::unique_lock<std::mutex> held(r_.lock);
    if (seconds > 0)
        job_->answered.wait_for(held, std::chrono::duration<double>(seconds), [&]() { return job_->done; });
    return job_->done;
}

void ResolverWait::wake_on_answer(nb::handle call, nb::handle wake, nb::handle future) {
    // Made before the lock (see the constructor); the thread that answers
    // reads the list with the GIL held, as it is changed here.
    future_ = nb::borrow(future);
    nb::object entry = nb::make_tuple(call, wake, future);
    nb::object list = nb::steal(PyList_New(0));
    if (!list.is_valid()) throw nb::python_error();
    bool answered;
    {
        std::lock_guard<std::mutex> held(r_.lock);
        answered = job_->done;
        if (!answered) {
            if (!job_->woken.is_valid()) job_->woken = list;
            if (PyList_Append(job_->woken.ptr(), entry.ptr()) != 0) PyErr_Clear();
        }
    }
    if (answered) call(wake, future);
}

nb::list ResolverWait::addresses() {
    Resolution &j = *job_;
    nb::list found;
    if (j.native) {
        if (j.failed == EAI_SYSTEM) {
            nb::object error = nb::borrow(PyExc_OSError)(j.failed_errno, std::strerror(j.failed_errno));
            raise_obj(nb::handle((PyObject *)Py_TYPE(error.ptr())), error);
        }
        if (j.failed != 0) raise_obj(import_attr("socket", "gaierror"), nb::make_tuple(j.failed, gai_strerror(j.failed)));
        for (const std::string &a : j.addresses) found.append(nb::str(a.c_str()));
        keep_answer(r_, j);
        return found;
    }
    if (!j.found.is_valid() || j.found.is_none())
        raise_obj(nb::handle((PyObject *)Py_TYPE(j.error.ptr())), j.error);
    for (nb::handle info : j.found) {
        nb::object address = nb::borrow(info)[4][0];
        if (!py::contains(found, address)) found.append(address);
    }
    return found;
}

nb::object ResolverWait::late_text(double seconds) {
    bool started, all_busy;
    int busy;
    {
        std::lock_guard<std::mutex> held(r_.lock);
        double now = steady_now();
        started = job_->started;
        ResolverLimits l = r_.limits();
        // Every thread it may have resolving another name (those counted,
        // or every one the process may have).
        all_busy = counted(r_, resolving(r_, now)) >= l.resolving || r_.busy >= r_.threads;
        busy = r_.busy;
    }
    nb::object head = py::fcat({nb::str("name resolution of "), nb::repr(name_), nb::str(" did not "),
                                nb::str(started ? "answer" : "begin"), nb::str(" within "), nb::float_(seconds),
                                nb::str(" s")});
    if (started) return py::fcat({head, nb::str("; nothing was sent")});
    if (all_busy)
        return py::fcat({head, nb::str(": each of the resolver's "), nb::int_(busy),
                         nb::str(" threads was resolving another name; nothing was sent")});
    return py::fcat({head, nb::str(": the resolver's thread to take it had not yet begun; nothing was sent")});
}

nb::list resolve_on_pool(nb::handle conn, nb::handle host, nb::handle name, nb::handle family, double left) {
    double end = steady_now() + left;
    Asked asked = asked_of(name, family);
    nb::object reused = reused_answer(resolver(), name, asked);
    if (reused.is_valid()) return nb::borrow<nb::list>(reused);
    ResolverWait w(conn, host, name, family, std::move(asked));
    // The main thread looks at its signals between short waits, so an
    // interrupt is not held up by a slow resolver.
    bool main = on_main_thread();
    for (;;) {
        double wait = end - steady_now();
        if (main) wait = std::min(wait, 0.05);
        if (w.wait(wait)) return w.addresses();
        if (steady_now() >= end) break;
        if (main && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    // The call's time-out names what did not answer (in the call's own
    // seconds: its time ran out while the name was resolved or waited for
    // a thread).
    double seconds = watching ? watching->seconds : left;
    nb::object why = w.late_text(seconds);
    note_time_out_reason(utf8(why));
    raise_obj(import_attr("urllib3.exceptions", "ConnectTimeoutError"), nb::make_tuple(conn, why));
}

nb::list resolve_within(nb::handle conn, nb::handle host, double left) {
    // urllib3's module, its allowed_gai_family read at each call as urllib3
    // reads it (a program may replace it to choose a family).
    static Lazy connection([]() -> nb::object { return import("urllib3.util.connection"); });
    nb::object name = nb::borrow(host);
    if (py::starts_with(name, "[")) name = name.attr("strip")("[]");  // as urllib3 resolves a bracketed host
    nb::list addresses;
    try {
        addresses = resolve_on_pool(conn, host, name, connection.get().attr("allowed_gai_family")(), left);
    } catch (nb::python_error &e) {
        if (!e.matches(import_attr("socket", "gaierror"))) throw;
        nb::object error = nb::borrow(e.value());
        raise_obj(import_attr("urllib3.exceptions", "NameResolutionError"),
                  nb::make_tuple(conn.attr("host"), conn, error));
    }
    if (py::length(addresses) == 0)
        raise_obj(import_attr("urllib3.exceptions", "NameResolutionError"),
                  nb::make_tuple(conn.attr("host"), conn,
                                 import_attr("socket", "gaierror")("getaddrinfo returns an empty list")));
    return addresses;
}

}  // namespace detail

}  // namespace kvr
