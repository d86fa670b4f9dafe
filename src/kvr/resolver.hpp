// Name resolution within a call's time left: a few threads of the process
// kept for the resolver, which cannot be interrupted, and a caller's wait
// for their answer with the time it has left.
//
// Not included by kvr.hpp: included by connections.hpp (the gateway's
// connection classes), through replies.hpp.
#pragma once

#include "deadline.hpp"
#include "threads.hpp"
#include "util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kvr {

namespace detail {

// Whether `host` is a numeric IPv4 or IPv6 address (brackets allowed),
// which the resolver answers at once.
bool numeric_host(nb::handle host);

// Name resolution. The resolver cannot be interrupted, so names are
// resolved on threads of the process kept for it (each waits for the next
// name once it has answered), which a call waits for with the time it has
// left. A name that never answers costs its own calls, never another name's:
// - one resolution per host name is in flight, whatever the port (the port
//   plays no part in the addresses a name has, so none is asked for): a call
//   for a name already being resolved waits for that resolution, with its
//   own time left, and a hung name holds one thread however many calls and
//   ports ask for it;
// - a resolution unanswered RESOLVER_HUNG_SEC after it was asked for
//   (waiting for a thread or being resolved) counts as hung. At most
//   MOST_RESOLVING threads are counted as resolving names: a name in line
//   begins while fewer are. A hung one leaves the count once its thread is
//   replaced: while every counted thread holds a name and a name not yet
//   hung has waited RESOLVER_GROW_SEC in line (its callers still waiting:
//   one that gives up sooner costs no thread), one hung resolution's thread
//   is replaced, one each RESOLVER_GROW_SEC at most, up to
//   MOST_RESOLVER_THREADS - MOST_RESOLVING replaced (so
//   MOST_RESOLVER_THREADS run at most, hung ones included). A hung one that
//   answers frees its thread, and a replacement with it. Names not yet hung
//   are taken newest first: a name asked for during a flood of names that
//   hang is not held behind those asked before it, which are likelier to
//   hang the longer they wait. A name that has waited RESOLVER_HUNG_SEC in
//   line counts as hung too, takes no replacement, and begins (oldest
//   first) only while fewer than MOST_HUNG_NAMES resolutions are hung:
//   names asked for beside many that hang are not held behind them all.
//   Once every thread up to MOST_RESOLVER_THREADS holds a hung name, a name
//   waits for one of them to answer, or fails at its own time;
// - a name that may begin takes a free thread, or a new one: the pool keeps
//   one thread free while it may (the thread that takes the last free one
//   starts the next), so a name that may begin later is taken then;
//   otherwise it waits in line within its own call's time left;
// - each thread is a threading.Thread (kvr::start_thread) and reserves its
//   stack, the process's thread stack size (threading.stack_size(), or else
//   the C library's default, RLIMIT_STACK's at the process's start: 8 MiB
//   commonly), and on glibc a malloc arena of its own (64 MiB reserved),
//   made at its first malloc, which it keeps. Under an address-space limit
//   (RLIMIT_AS) a thread is started only while it leaves the process a
//   quarter of the limit free, counting what the threads started but not
//   yet at work will reserve; and the numbers above
//   (MOST_RESOLVER_THREADS, MOST_RESOLVING, MOST_HUNG_NAMES) are scaled
//   down in proportion to the threads the rest of the limit holds (the
//   process's mapping when its first name was asked for set aside), so the
//   shares hold under a small limit too and the process can still start
//   threads of its own;
// - a caller past its time gives up, naming the name and whether it was
//   being resolved ("did not answer within T s") or still waiting for a
//   thread ("did not begin within T s: ... the resolver's threads ...");
//   a name nobody waits for any more is dropped before a thread takes it,
//   and an answer that comes later is dropped;
// - an answer of the C library that a caller received in time serves the
//   calls for the same name (and family) for RESOLVER_REUSE_SEC after it,
//   without a thread (a name called in a loop costs what a plain
//   getaddrinfo does: none at all here, the connection's own one of the
//   numeric address after); a getaddrinfo put in place of the interpreter's
//   is asked afresh by every call;
// - while socket.getaddrinfo is the interpreter's own, a thread resolves
//   with the C library's getaddrinfo without taking the GIL (the name
//   encoded and the audit event raised by the caller, as the interpreter's
//   function does), so a call by name costs its caller one wait for the GIL,
//   as a plain getaddrinfo does; a getaddrinfo put in its place (a test's, a
//   user's) is called as it is, with the GIL;
// - a waiter of the asynchronous clients is an event loop's future, woken
//   from the thread that answers (loop.call_soon_threadsafe), so names are
//   never resolved on the loop's default executor;
// - a thread with no name to resolve for RESOLVER_IDLE_SEC ends;
// - the child of a fork starts with none of it (no thread, nothing asked).
inline constexpr int MOST_HUNG_NAMES = 64;
inline constexpr int MOST_RESOLVING = MOST_HUNG_NAMES + 16;
inline constexpr int MOST_RESOLVER_THREADS = 128;
inline constexpr double RESOLVER_HUNG_SEC = 2;
inline constexpr double RESOLVER_GROW_SEC = 0.5;
inline constexpr double RESOLVER_IDLE_SEC = 60;
inline constexpr double RESOLVER_REUSE_SEC = 1;
inline constexpr size_t MOST_REUSED_NAMES = 64;

// What getaddrinfo is asked for a name: by the C library (`native`: the
// name encoded as socket.getaddrinfo encodes it, the family), or through
// the interpreter's socket.getaddrinfo; `key` tells resolutions apart.
struct Asked {
    bool native = false;
    std::string host;
    int family_value = 0;
    std::string key;
};

// An answer of the C library a caller received, reused for a while.
struct ReusedAnswer {
    std::string key;
    std::vector<std::string> addresses;
    double at = 0;
};

struct Resolution {
    std::string key;
    // What getaddrinfo is asked: by the C library (`native`: the encoded
    // name and the family), or through socket.getaddrinfo (`name`, `family`;
    // GIL held).
    bool native = false;
    std::string host;
    int family_value = 0;
    nb::object name, family;
    // The answer (set before `done`): the numeric addresses, each once, in
    // the order given, or the C library's error (`failed`: its code, and
    // errno for EAI_SYSTEM); through the interpreter, getaddrinfo's result
    // or its error (GIL held).
    std::vector<std::string> addresses;
    int failed = 0, failed_errno = 0;
    nb::object found, error;
    // Asynchronous waiters: a list of (call_soon_threadsafe, wake, future),
    // made and read with the GIL held, set under the resolver's lock. A
    // Resolution holding interpreter objects is let go with the GIL held only.
    nb::object woken;
    double asked_at = 0;                 // steady_now() when it was first asked for
    // Its blocking callers wait for `done` on it (under the resolver's lock):
    // an answer wakes its own callers, never every caller of the process.
    std::condition_variable answered;
    bool started = false, done = false;  // under the resolver's lock
    int waiting = 0;                     // callers waiting for it (under the lock)
};

// The numbers of threads of the policy above: MOST_RESOLVER_THREADS,
// MOST_RESOLVING and MOST_HUNG_NAMES, or fewer under an address-space limit.
struct ResolverLimits {
    int threads = MOST_RESOLVER_THREADS, resolving = MOST_RESOLVING, hung = MOST_HUNG_NAMES;
};

// The process's resolver, made at the first ask (detail::made_once, as the
// watchdog is).
struct Resolver {
    static constexpr const char fork_function[] = "_resolver_after_fork";
    std::mutex lock;
    std::condition_variable work;
    // Waiting for a thread, oldest first.
    std::vector<std::shared_ptr<Resolution>> queue;
    std::vector<std::shared_ptr<Resolution>> in_flight;  // queued or started, not answered
    int threads = 0;  // running or being started
    int busy = 0;     // resolving a name
    int starting = 0; // started, not yet at work (their address space not yet mapped)
    // Threads of hung resolutions replaced (see above), the last at `replaced_at`.
    int replaced = 0;
    double replaced_at = -1e9;
    // What the process had mapped when its first name was asked for (the
    // limits' base under RLIMIT_AS), or -1.
    double base_mapped = -1;
    // What a thread started reserves of the address space (its stack and
    // arena, see above), as last read with the GIL (the stack size is the
    // interpreter's), or -1 before the first read.
    double thread_bytes = -1;
    std::vector<ReusedAnswer> reused;  // oldest first, at most MOST_REUSED_NAMES
    // The parent's threads are not the child's; their resolutions are let go
    // (no caller of the child waits for them).
    void after_fork_in_child();
    // Under the lock, at `now`: the first name in line that may begin (see
    // above), or the end of the line; `startable` counts those that may.
    std::vector<std::shared_ptr<Resolution>>::iterator next_job(double now, size_t *startable = nullptr);
    // The numbers of threads at this moment (see ResolverLimits).
    ResolverLimits limits() const;
    // Under the lock: a hung resolution's thread replaced when one is
    // wanted (see above), one each RESOLVER_GROW_SEC.
    void replace_hung(double now, const ResolverLimits &l);
    // Under the lock: whether one more thread is wanted (a name that may
    // begin finds no free thread, or none would be left free), counted in
    // `threads` when it is (the caller starts it, start_resolver_thread).
    bool take_thread_start(double now);
    // Under the lock: when what may begin next changes (a name in line or
    // being resolved reaching RESOLVER_HUNG_SEC), or a huge time.
    double next_change(double now) const;
};

Resolver &resolver();

// The socket module (one for the process: resolver.cpp holds it).
nb::handle socket_module();

// A resolver thread started, counted in `threads` already
// (Resolver::take_thread_start); GIL held. Not started when the address space
// it would take is not to be had (see above) or the start fails: then
// uncounted, and the failure's text given in `why` when asked for.
bool start_resolver_thread(Resolver &r, nb::object *why = nullptr);

// A resolver thread: takes the oldest name waiting, resolves it (without
// the GIL by the C library, or with it through the interpreter's
// getaddrinfo put in place of its own), hands the answer to the callers
// still waiting, and goes on; ends after RESOLVER_IDLE_SEC without a name.
void resolver_loop(Resolver &r);

// urllib3's NameResolutionError naming `host` ("the resolver is not
// answering: <why>"); its socket.gaierror alone when `conn` is None (an
// asynchronous call's).
[[noreturn]] void raise_resolver_not_answering(nb::handle conn, nb::handle host, const char *why);

// One caller's wait for the resolution of `name` (getaddrinfo(name, None,
// family, SOCK_STREAM)): the resolution in flight for it, or a new one
// handed to a thread; a thread started when none is free and fewer than
// MOST_RESOLVER_THREADS run. Leaving (`leave`, or the end of the object)
// stops waiting; a resolution nobody waits for is dropped before a thread
// takes it. GIL held throughout.
// What getaddrinfo(name, None, family, SOCK_STREAM) asks (see Asked); an
// error encoding the name is socket.getaddrinfo's own.
Asked asked_of(nb::handle name, nb::handle family);

// The addresses of a C library answer received less than
// RESOLVER_REUSE_SEC ago (a list of texts), or an invalid object.
nb::object reused_answer(Resolver &r, nb::handle name, const Asked &asked);

// The audit event socket.getaddrinfo raises, for a name the C library is
// asked for (or whose answer is reused).
void audit_getaddrinfo(nb::handle name, const Asked &asked);

class ResolverWait {
public:
    // `conn`, `host`: what a failure to start a thread names.
    ResolverWait(nb::handle conn, nb::handle host, nb::handle name, nb::handle family, Asked asked);
    ~ResolverWait() { leave(); }
    ResolverWait(const ResolverWait &) = delete;
    ResolverWait &operator=(const ResolverWait &) = delete;
    void leave();
    Resolution &job() { return *job_; }
    // Answered; `started`: a thread has begun it (both under the lock).
    bool done();
    bool started();
    // Until it is answered or `seconds` have passed (the GIL given up
    // meanwhile): whether it is answered.
    bool wait(double seconds);
    // Its asynchronous form: `wake` (with its future) called through `call`
    // (the loop's call_soon_threadsafe) once it is answered, at once when it
    // already is.
    void wake_on_answer(nb::handle call, nb::handle wake, nb::handle future);
    // The addresses (a list of texts), or the error the answer is raised as
    // (gaierror, OSError, or what the interpreter's getaddrinfo raised). A
    // C library answer is kept for reuse (see above).
    nb::list addresses();
    // "name resolution of <name> did not answer / did not begin within T s ...".
    nb::object late_text(double seconds);

private:
    Resolver &r_;
    nb::object name_, future_;
    std::shared_ptr<Resolution> job_;
    bool left_ = false;
};

// The answer to getaddrinfo(name, None, family, SOCK_STREAM) within `left`
// seconds, from the resolver's threads (see above): its addresses, or the
// error of the answer; past the time urllib3's ConnectTimeoutError naming
// the name (its text the reason the call's time-out names).
nb::list resolve_on_pool(nb::handle conn, nb::handle host, nb::handle name, nb::handle family, double left);

// The numeric addresses of `host` as the connection would resolve them
// (getaddrinfo with urllib3's address family, in its order, each once),
// resolved within `left` seconds (see above).
nb::list resolve_within(nb::handle conn, nb::handle host, double left);

}  // namespace detail

}  // namespace kvr
