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
// - a new name goes to a free thread (one waiting for a name, or a new one
//   while fewer than MOST_RESOLVER_THREADS run); when every thread is
//   resolving another name the call fails at once naming its host and the
//   resolver (nothing waits in a queue behind names that may never answer);
// - a caller past its time gives up ("name resolution of <name> did not
//   answer within T s", the reason its call's time-out names); the answer
//   that comes later is dropped (nothing is kept between calls: each call
//   resolves afresh, as urllib3 does);
// - a thread with no name to resolve for RESOLVER_IDLE_SEC ends;
// - the child of a fork starts with none of it (no thread, nothing asked).
inline constexpr int MOST_RESOLVER_THREADS = 16;
inline constexpr double RESOLVER_IDLE_SEC = 60;

struct Resolution {
    std::string key;
    nb::object name, family;        // what getaddrinfo is asked (GIL held)
    nb::object found, error;        // its answer (GIL held; set before `done`)
    bool started = false, done = false;  // under the resolver's lock
    int waiting = 0;                     // callers waiting for it (under the lock)
};

// The process's resolver, made at the first ask (detail::made_once, as the
// watchdog is).
struct Resolver {
    static constexpr const char fork_function[] = "_resolver_after_fork";
    std::mutex lock;
    std::condition_variable work, answered;
    // Handed to a free thread, not yet taken (never more than the threads
    // waiting for a name and those being started), oldest first.
    std::vector<std::shared_ptr<Resolution>> queue;
    std::vector<std::shared_ptr<Resolution>> in_flight;  // handed out or started, not answered
    int threads = 0, idle = 0;
    // Shared pointers to Resolutions are let go with the GIL held only: each
    // holds interpreter objects.

    // The parent's threads are not the child's; their resolutions are let go
    // (no caller of the child waits for them).
    void after_fork_in_child();
};

Resolver &resolver();

void forget_resolution(Resolver &r, const Resolution *job);

// A resolver thread: takes the oldest name handed out, resolves it (the GIL held
// only around the interpreter's getaddrinfo, which gives it up itself),
// hands the answer to the callers still waiting, and goes on; ends after
// RESOLVER_IDLE_SEC without a name.
inline nb::handle socket_module() {
    static Lazy m([]() -> nb::object { return import("socket"); });
    return m.get();
}

void resolver_loop(Resolver &r);

[[noreturn]] void raise_resolver_not_answering(nb::handle conn, nb::handle host, const char *why);

// The answer to getaddrinfo(name, None, family, SOCK_STREAM) within `left`
// seconds, from the resolver's threads (see above): (found, error).
std::pair<nb::object, nb::object> resolve_on_pool(nb::handle conn, nb::handle host, nb::handle name,
                                                  nb::handle family, double left);

// The numeric addresses of `host` as the connection would resolve them
// (getaddrinfo with urllib3's address family, in its order, each once),
// resolved within `left` seconds (see above).
nb::list resolve_within(nb::handle conn, nb::handle host, double left);

}  // namespace detail

}  // namespace kvr
