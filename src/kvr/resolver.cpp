// Name resolution's out-of-line code (see resolver.hpp).
#include "kvr/resolver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace kvr {

namespace detail {

Resolver &resolver() { return made_once<Resolver>(); }

void Resolver::after_fork_in_child() {
    new (&lock) std::mutex();
    new (&work) std::condition_variable();
    new (&answered) std::condition_variable();
    // A list another thread was changing at the fork may be half
    // changed: set aside (leaked), never walked.
    new (&queue) std::vector<std::shared_ptr<Resolution>>();
    new (&in_flight) std::vector<std::shared_ptr<Resolution>>();
    threads = idle = 0;
}

bool numeric_host(nb::handle host) {
    if (!PyUnicode_Check(host.ptr())) return false;
    std::string h = utf8(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

void forget_resolution(Resolver &r, const Resolution *job) {
    for (auto *list : {&r.queue, &r.in_flight})
        for (size_t i = 0; i < list->size(); ++i)
            if ((*list)[i].get() == job) {
                list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
}

void resolver_loop(Resolver &r) {
    for (;;) {
        std::shared_ptr<Resolution> job;
        {
            Unlocked unlocked;
            std::unique_lock<std::mutex> held(r.lock);
            ++r.idle;
            bool waited = r.work.wait_for(held, std::chrono::duration<double>(RESOLVER_IDLE_SEC),
                                          [&]() { return !r.queue.empty(); });
            --r.idle;
            if (!waited) {
                --r.threads;
                break;
            }
            job = r.queue.front();  // a copy: the in-flight list still holds it
            r.queue.erase(r.queue.begin());
            job->started = true;
        }
        nb::object found, error;
        try_except(
            nb::handle(PyExc_BaseException),
            [&]() {
                nb::handle sm = socket_module();
                found = sm.attr("getaddrinfo")(job->name, nb::none(), job->family, sm.attr("SOCK_STREAM"));
            },
            [&](nb::python_error &e) { error = nb::borrow(e.value()); });
        job->found = found;
        job->error = error;
        {
            Unlocked unlocked;
            std::lock_guard<std::mutex> held(r.lock);
            job->done = true;
            forget_resolution(r, job.get());  // a late answer, nobody waiting: dropped with `job`
            r.answered.notify_all();
        }
    }
}

[[noreturn]] void raise_resolver_not_answering(nb::handle conn, nb::handle host, const char *why) {
    raise_obj(import_attr("urllib3.exceptions", "NameResolutionError"),
              nb::make_tuple(host, conn,
                             import_attr("socket", "gaierror")(py::fcat(
                                 {nb::str("the resolver is not answering: "), nb::str(why),
                                  nb::str("; nothing was sent")}))));
}

std::pair<nb::object, nb::object> resolve_on_pool(nb::handle conn, nb::handle host, nb::handle name,
                                                  nb::handle family, double left) {
    static Lazy thread_target([]() -> nb::object {
        return function("_resolve", "()", []() { resolver_loop(resolver()); });
    });
    Resolver &r = resolver();
    socket_module();  // imported here: a resolver thread makes no first import
    std::string key = utf8(py::to_str(name)) + '\n' + utf8(nb::repr(family));
    double end = steady_now() + left;
    std::shared_ptr<Resolution> job;
    bool start = false;
    {
        std::lock_guard<std::mutex> held(r.lock);  // never held while waiting for the GIL
        for (auto &j : r.in_flight)
            if (j->key == key) job = j;
        // A free thread: one waiting for a name that no other name is
        // handed to yet, or one more.
        bool free_waiting = r.idle > static_cast<int>(r.queue.size());
        if (!job && (free_waiting || r.threads < MOST_RESOLVER_THREADS)) {
            job = std::make_shared<Resolution>();
            job->key = key;
            job->name = nb::borrow(name);
            job->family = nb::borrow(family);
            r.in_flight.push_back(job);
            r.queue.push_back(job);
            if (free_waiting) r.work.notify_one();
            else start = true, ++r.threads;
        }
        if (job) ++job->waiting;
    }
    if (!job)
        raise_resolver_not_answering(
            conn, host,
            utf8(py::fcat({nb::str("all "), nb::int_(MOST_RESOLVER_THREADS),
                           nb::str(" of its threads are resolving other names, which have not answered")}))
                .c_str());
    // Stops waiting on every path: a name nobody waits for any more is
    // dropped before a thread takes it.
    struct Leave {
        Resolver &r;
        std::shared_ptr<Resolution> &job;
        ~Leave() {
            std::lock_guard<std::mutex> held(r.lock);
            if (--job->waiting == 0 && !job->started) forget_resolution(r, job.get());
        }
    } leave{r, job};
    if (start) {
        try {
            start_thread(thread_target.get(), nb::tuple(), true, "kvr-resolve");
        } catch (nb::python_error &e) {
            // Without a thread of its own the name may still be taken by a
            // thread waiting for one; with none waiting it never would be.
            bool taken;
            {
                std::lock_guard<std::mutex> held(r.lock);
                --r.threads;
                taken = job->started || r.idle >= static_cast<int>(r.queue.size());
            }
            if (!taken)
                raise_resolver_not_answering(conn, host,
                                             utf8(py::fcat({nb::str("no resolver thread could be started ("),
                                                            py::to_str(e.value()), nb::str(")")}))
                                                 .c_str());
        }
    }
    // The main thread looks at its signals between short waits, so an
    // interrupt is not held up by a slow resolver.
    bool main = on_main_thread();
    for (;;) {
        bool done;
        {
            Unlocked unlocked;
            std::unique_lock<std::mutex> held(r.lock);
            double wait = end - steady_now();
            if (main) wait = std::min(wait, 0.05);
            if (wait > 0)
                r.answered.wait_for(held, std::chrono::duration<double>(wait), [&]() { return job->done; });
            done = job->done;
        }
        if (done) return {job->found, job->error};
        if (steady_now() >= end) break;
        if (main && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    // The call's time-out names what did not answer (in the call's own
    // seconds: its time ran out while the name was resolved).
    double seconds = watching ? watching->seconds : left;
    nb::object why = py::fcat({nb::str("name resolution of "), nb::repr(name), nb::str(" did not answer within "),
                               nb::float_(seconds), nb::str(" s; nothing was sent")});
    note_time_out_reason(utf8(why));
    raise_obj(import_attr("urllib3.exceptions", "ConnectTimeoutError"), nb::make_tuple(conn, why));
}

nb::list resolve_within(nb::handle conn, nb::handle host, double left) {
    static Lazy gai_family("urllib3.util.connection", "allowed_gai_family");
    nb::object name = nb::borrow(host);
    if (py::starts_with(name, "[")) name = name.attr("strip")("[]");  // as urllib3 resolves a bracketed host
    auto [found, error] = resolve_on_pool(conn, host, name, gai_family(), left);
    if (!found.is_valid() || found.is_none()) {
        if (py::is_instance(error, import_attr("socket", "gaierror")))
            raise_obj(import_attr("urllib3.exceptions", "NameResolutionError"),
                      nb::make_tuple(conn.attr("host"), conn, error));
        raise_obj(nb::handle((PyObject *)Py_TYPE(error.ptr())), error);
    }
    nb::list addresses;
    for (nb::handle info : found) {
        nb::object address = nb::borrow(info)[4][0];
        if (!py::contains(addresses, address)) addresses.append(address);
    }
    if (py::length(addresses) == 0)
        raise_obj(import_attr("urllib3.exceptions", "NameResolutionError"),
                  nb::make_tuple(conn.attr("host"), conn,
                                 import_attr("socket", "gaierror")("getaddrinfo returns an empty list")));
    return addresses;
}

}  // namespace detail

}  // namespace kvr
