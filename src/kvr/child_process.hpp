// A child process a module owns (the model server, a tunnel's ssh): one
// thread, the owner, starts it, waits for it, ends it, restarts it with a
// back-off when asked and gives up when asked; every other thread only asks
// (stop, restart, give up, healthy) and reads what the owner publishes.
//
//     auto child = kvr::ChildProcess::make(hooks);       // on the starting thread
//     kvr::start_thread(owner_body, nb::make_tuple(child->capsule()), true, name);
//     // owner_body(capsule): kvr::ChildProcess::of(capsule)->own();
//     child->stop(grace, true);                           // any thread: ends it, waits for the owner
//
// A stop at any moment ends every process that was started: one asked
// before the launch leaves nothing started; one asked while the launch is
// under way is seen by the owner as it publishes the process, which it then
// ends at once; one asked after it ends the published process. Only the
// owner launches and reaps, so no second process can come from an ask that
// overlaps a start. `stop(grace, true)` returns once the owner has ended
// the process (ENDED), found nothing to end (NOTHING), failed to signal it
// (FAILED: the process runs on, still owned, and a later stop tries again)
// or sent SIGKILL without seeing the end within the kill wait (UNCONFIRMED:
// the owner keeps waiting for it and calls `ended` when it comes).
//
// The hooks run on the owner thread, never under the child's lock:
// `launch` makes the process (subprocess.Popen, through the module's own
// binding so tests can replace it); `started` after it is published;
// `ended` once it is reaped, with its exit code; `ending` reports each step
// of an end (for the module's log lines); `failed` is called while an error
// of the supervision (a launch that failed, a hook that raised) is the
// handled exception (sys.exc_info()), after which the owner kills what it
// started and finishes.
//
// Forks and the interpreter's exit: the object belongs to the process that
// made it. In the child of a fork it is inert (no process of its own, asks
// do nothing, nothing is signalled: the processes are the parent's). At
// the interpreter's exit every child process still owned is ended (SIGTERM
// and `exit_grace` seconds when `terminate_first`, then SIGKILL), the
// owners given a few seconds (ChildProcess::exiting() is true from then
// on, so a hook can tell that end from one of the process's own); one whose
// owner does not answer is killed from the exiting thread. The owner imports nothing for the first time:
// what it needs is imported by make().
#pragma once

#include "function.hpp"
#include "lifecycle.hpp"
#include "py.hpp"
#include "util.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace kvr {

// How an asked end came out.
enum class ChildEnd { NOTHING, ENDED, FAILED, UNCONFIRMED, ASKED };

// The steps of an end, reported to `ending` (value: the exit code for
// GRACEFUL and KILLED, the grace for GRACE_PASSED, None otherwise).
enum class EndStep { BEGIN, GRACEFUL, GRACE_PASSED, KILLED, KILL_UNCONFIRMED };

struct ChildHooks {
    std::function<nb::object()> launch;                                  // required
    std::function<void(nb::handle process)> started;                     // optional
    std::function<void(nb::handle process, nb::handle code)> ended;      // optional
    std::function<void(EndStep, nb::handle process, nb::handle value)> ending;  // optional
    std::function<void()> failed;                                        // optional
    // After the process ended by itself: wait for a restart ask (true) or
    // finish (false).
    bool restart_when_asked = false;
    // An end sends SIGTERM and waits the grace before SIGKILL (true), or
    // sends SIGKILL at once (false).
    bool terminate_first = false;
    double kill_wait = 5.0;   // seconds an end waits for the process after SIGKILL
    double exit_grace = 0.0;  // the grace of the end at the interpreter's exit
    // The pause before each restart: none before the first after a healthy
    // mark, then backoff_first, doubling up to backoff_max.
    double backoff_first = 1.0, backoff_max = 30.0;
    // A restart asked of a process younger than this waits until it is that
    // old (a process just started is not judged yet); a healthy mark
    // meanwhile cancels it. A process that has ended restarts at once.
    double restart_settle = 0.0;
};

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
public:
    // On the thread that starts the owner (it imports what the owner needs).
    static std::shared_ptr<ChildProcess> make(ChildHooks hooks) {
        std::shared_ptr<ChildProcess> c(new ChildProcess(std::move(hooks)));
        c->maker_ = PyThread_get_thread_ident();
        registry().push_back(c);
        register_exit();
        return c;
    }

    // The child as an interpreter object (a capsule), to hand to a thread or
    // keep on an instance; of() gives it back (nullptr for None).
    nb::object capsule() {
        auto *held = new std::shared_ptr<ChildProcess>(shared_from_this());
        PyObject *cap = PyCapsule_New(held, CAPSULE, [](PyObject *o) {
            delete static_cast<std::shared_ptr<ChildProcess> *>(PyCapsule_GetPointer(o, CAPSULE));
        });
        if (!cap) delete held;
        return take(cap);
    }
    static std::shared_ptr<ChildProcess> of(nb::handle capsule) {
        if (!capsule.is_valid() || capsule.is_none()) return nullptr;
        void *p = PyCapsule_GetPointer(capsule.ptr(), CAPSULE);
        if (!p) throw_pending();
        return *static_cast<std::shared_ptr<ChildProcess> *>(p);
    }

    // Starts the owner's thread: `target(*args)` (the module's own function,
    // which calls own()). A thread that could not start, or that ends
    // without owning (a target replaced by a test), leaves nothing to wait for.
    nb::object start_owner(nb::handle target, nb::handle args, const char *name = nullptr) {
        try {
            nb::object thread = start_thread(target, args, true, name);
            Hold h(*this);
            thread_ = thread;
            return thread;
        } catch (nb::python_error &) {
            Hold h(*this);
            done_ = true;
            notify();
            throw;
        }
    }

    // The owner's body, on the thread the module started for it.
    void own() {
        std::shared_ptr<ChildProcess> keep = shared_from_this();
        {
            Hold h(*this);
            owner_ = PyThread_get_thread_ident();
        }
        Finish finish{*this};
        try_except([&]() { run(); },
                   [&](nb::python_error &) {
                       if (hooks_.failed) try_except([&]() { hooks_.failed(); }, [](nb::python_error &) {});
                   });
    }

    // Asks (any thread). A stop ends the process (grace: the seconds between
    // SIGTERM and SIGKILL when terminate_first); with `wait`, returns how it
    // came out once the owner says (ASKED without `wait`, on the owner's
    // own thread, or on the thread that makes the owner before its thread is
    // started: a signal's handler there). `error` receives the exception of
    // a FAILED end.
    ChildEnd stop(nb::handle grace, bool wait, nb::object *error = nullptr) {
        if (!ours()) return ChildEnd::NOTHING;
        Hold h(*this);
        if (done_) return ChildEnd::NOTHING;
        stop_asked_ = true;
        stop_grace_ = nb::borrow(grace);
        long seq = ++stop_seq_;
        notify();
        if (!wait || owner_ == PyThread_get_thread_ident() || unstarted_here()) return ChildEnd::ASKED;
        for (;;) {
            if (answered_seq_ >= seq) {
                if (error) *error = answer_error_;
                return answer_;
            }
            if (done_ || lost()) return ChildEnd::NOTHING;
            wait_here(POLL_STEP_SEC);
        }
    }
    // End the process and start another after the back-off; nothing when no
    // process is owned for restarts or a stop is under way.
    void restart() { ask([this]() { restart_asked_ = true; }); }
    // End the process and start no other.
    void give_up() {
        ask([this]() {
            give_up_ = true;
            stop_asked_ = true;
            if (!stop_grace_.is_valid() || stop_grace_.is_none()) stop_grace_ = nb::float_(0.0);
            ++stop_seq_;
        });
    }
    // The process works: a restart asked and not yet made is dropped, and
    // the next restart comes without a pause.
    void healthy() {
        ask([this]() {
            restarts_ = 0;
            restart_asked_ = false;
        });
    }

    // The published process (None when there is none, or in another process).
    nb::object process() {
        if (!ours()) return nb::none();
        Hold h(*this);
        return process_;
    }
    // The owner has not finished (in this process).
    bool active() {
        if (!ours()) return false;
        Hold h(*this);
        return !done_ && !lost();
    }
    // A stop (or give-up) was asked and the owner has not finished.
    bool stopping() {
        if (!ours()) return false;
        Hold h(*this);
        return !done_ && !lost() && stop_asked_;
    }
    // The interpreter's exit is ending every child (an end then is a stop).
    static bool exiting() { return exiting_flag(); }
    // Waits up to `seconds` for the owner to finish; whether it has.
    bool wait_done(double seconds) {
        if (!ours()) return true;
        double end = now() + seconds;
        Hold h(*this);
        while (!done_ && !lost()) {
            double left = end - now();
            if (left <= 0) return false;
            wait_here(left);
        }
        return true;
    }

    ~ChildProcess() = default;

private:
    static constexpr const char *CAPSULE = "kvr.ChildProcess";
    // How often the owner looks at its process between asks.
    static constexpr double POLL_STEP_SEC = 0.1;
    static constexpr double EXIT_WAIT_MARGIN_SEC = 1.0;
    enum class Outcome { STOPPED, RESTARTING, EXITED };

    explicit ChildProcess(ChildHooks hooks)
        : hooks_(std::move(hooks)), pid_(getpid()), lock_(new_rlock()),
          cond_(import_attr("threading", "Condition")(lock_)), subprocess_(import("subprocess")),
          monotonic_(import_attr("time", "monotonic")), process_(nb::none()), stop_grace_(nb::none()),
          answer_error_(nb::none()) {}

    class Hold {
    public:
        explicit Hold(ChildProcess &c) : guard_(c.lock_, -1.0) {}

    private:
        TimedLock guard_;
    };

    // The owner's last step on every path: what it started and still runs is
    // killed, the waiters are told. Lets no error out.
    struct Finish {
        ChildProcess &c;
        ~Finish() {
            nb::error_scope in_flight;
            try {
                nb::object p;
                {
                    Hold h(c);
                    p = c.process_;
                }
                if (!p.is_none() && p.attr("poll")().is_none()) {
                    p.attr("kill")();
                    call_quietly(p, "wait", nb::float_(c.hooks_.kill_wait));
                }
            } catch (nb::python_error &) {
            }
            try {
                Hold h(c);
                c.done_ = true;
                c.process_ = nb::none();
                c.notify();
            } catch (nb::python_error &) {
            }
        }
    };

    bool ours() const { return getpid() == pid_; }
    // The owner's thread is not yet started and this is the thread that
    // starts it (a signal's handler run while it makes or starts the owner):
    // a wait here would never end. The owner, once it runs, sees the stop
    // before it launches anything (the lock held).
    bool unstarted_here() { return owner_ == 0 && !thread_.is_valid() && maker_ == PyThread_get_thread_ident(); }
    // The owner's thread ended without owning (the lock held).
    bool lost() { return owner_ == 0 && thread_.is_valid() && !truthy(thread_.attr("is_alive")()); }
    double now() { return nb::cast<double>(monotonic_()); }
    void notify() { cond_.attr("notify_all")(); }
    void wait_here(double seconds) { cond_.attr("wait")(seconds); }  // the lock held

    template <typename F> void ask(F &&change) {
        if (!ours()) return;
        Hold h(*this);
        if (done_) return;
        change();
        notify();
    }

    double backoff() {
        if (restarts_ <= 0) return 0.0;
        double d = hooks_.backoff_first;
        for (long i = 1; i < restarts_ && d < hooks_.backoff_max; ++i) d *= 2;
        return std::min(d, hooks_.backoff_max);
    }

    void run() {
        for (long launches = 0;; ++launches) {
            double delay = 0;
            {
                Hold h(*this);
                if (stop_asked_) return;
                if (launches > 0) {
                    delay = backoff();
                    ++restarts_;
                }
                // The pause before a restart ends early at a stop.
                if (delay > 0) {
                    double end = now() + delay;
                    while (!stop_asked_) {
                        double left = end - now();
                        if (left <= 0) break;
                        wait_here(left);
                    }
                    if (stop_asked_) return;
                }
                restart_asked_ = false;  // this launch answers every restart asked so far
            }
            nb::object p = hooks_.launch();
            {
                Hold h(*this);
                process_ = p;
                launched_at_ = now();
            }
            if (hooks_.started) hooks_.started(p);
            Outcome o = supervise(p);
            if (hooks_.ended) hooks_.ended(p, p.attr("returncode"));
            {
                Hold h(*this);
                process_ = nb::none();
                if (o == Outcome::STOPPED) answer(ChildEnd::ENDED, nb::none());
                notify();
                if (o == Outcome::STOPPED) return;
                if (o == Outcome::EXITED) {
                    if (!hooks_.restart_when_asked) return;
                    while (!stop_asked_ && !restart_asked_) wait_here(60.0);
                    if (stop_asked_) return;
                }
            }
        }
    }

    // Until the process ends: ends it at a stop or a restart ask.
    Outcome supervise(nb::handle p) {
        for (;;) {
            nb::object code = p.attr("poll")();
            long seq = 0;
            bool restarting = false;
            nb::object grace;
            {
                Hold h(*this);
                if (!code.is_none()) return stop_asked_ ? Outcome::STOPPED : Outcome::EXITED;
                if (stop_asked_ && stop_seq_ > handled_seq_) {
                    seq = stop_seq_;
                    grace = stop_grace_;
                } else if (restart_asked_ && !stop_asked_ && now() - launched_at_ >= hooks_.restart_settle) {
                    restarting = true;
                    restart_asked_ = false;
                    grace = nb::float_(0.0);
                } else {
                    wait_here(POLL_STEP_SEC);
                    continue;
                }
            }
            nb::object error = nb::none();
            ChildEnd r = end(p, grace, error);
            if (restarting) {
                if (r == ChildEnd::ENDED) return Outcome::RESTARTING;
                continue;  // not ended: supervised as before
            }
            Hold h(*this);
            handled_seq_ = seq;
            if (r == ChildEnd::ENDED) return Outcome::STOPPED;  // answered once `ended` has run
            answer(r, error);
            // A failed end leaves the process running and owned; the next
            // stop tries again. One not confirmed is waited for.
            if (r == ChildEnd::FAILED) stop_asked_ = give_up_ = false;
            notify();
        }
    }

    void answer(ChildEnd r, nb::handle error) {
        answer_ = r;
        answer_error_ = nb::borrow(error);
        answered_seq_ = stop_seq_;
    }

    void report(EndStep step, nb::handle p, nb::handle value) {
        if (hooks_.ending) hooks_.ending(step, p, value);
    }

    ChildEnd end(nb::handle p, nb::handle grace, nb::object &error) {
        return try_except(
            [&]() {
                report(EndStep::BEGIN, p, nb::none());
                nb::object expired = subprocess_.attr("TimeoutExpired");
                if (hooks_.terminate_first) {
                    p.attr("terminate")();
                    bool gone = try_except(
                        expired,
                        [&]() {
                            nb::object code = p.attr("wait")(nb::arg("timeout") = grace);
                            report(EndStep::GRACEFUL, p, code);
                            return true;
                        },
                        [&](nb::python_error &) {
                            report(EndStep::GRACE_PASSED, p, grace);
                            return false;
                        });
                    if (gone) return ChildEnd::ENDED;
                }
                p.attr("kill")();
                return try_except(
                    expired,
                    [&]() {
                        nb::object code = p.attr("wait")(nb::arg("timeout") = hooks_.kill_wait);
                        report(EndStep::KILLED, p, code);
                        return ChildEnd::ENDED;
                    },
                    [&](nb::python_error &) {
                        report(EndStep::KILL_UNCONFIRMED, p, nb::none());
                        return ChildEnd::UNCONFIRMED;
                    });
            },
            [&](nb::python_error &e) {
                error = nb::borrow(e.value());
                return ChildEnd::FAILED;
            });
    }

    // -- every child of this module, ended at the interpreter's exit ------------------
    static std::vector<std::weak_ptr<ChildProcess>> &registry() {
        static auto *all = new std::vector<std::weak_ptr<ChildProcess>>();  // kept for the process
        return *all;
    }
    static void register_exit() {
        static bool registered = false;
        auto &all = registry();
        all.erase(std::remove_if(all.begin(), all.end(), [](auto &w) { return w.expired(); }), all.end());
        if (registered) return;
        registered = true;
        at_interpreter_exit(function("_end_child_processes_at_exit", "()", []() { end_all(); }));
    }
    static bool &exiting_flag() {
        static bool flag = false;
        return flag;
    }
    static void end_all() {
        exiting_flag() = true;
        std::vector<std::shared_ptr<ChildProcess>> live;
        for (auto &w : registry())
            if (auto c = w.lock())
                if (c->active()) live.push_back(c);
        for (auto &c : live) c->stop(nb::float_(c->hooks_.exit_grace), false);
        for (auto &c : live) {
            double bound = c->hooks_.exit_grace + c->hooks_.kill_wait + EXIT_WAIT_MARGIN_SEC;
            if (c->wait_done(bound)) continue;
            // The owner did not answer: its process is killed from here.
            nb::object p = c->process();
            if (!p.is_none()) call_quietly(p, "kill");
        }
    }

    ChildHooks hooks_;
    pid_t pid_;
    // The owner's waits are real time (a Condition's own clock), so the
    // module's replaceable clock hooks do not stretch or cut them. The lock
    // is reentrant: a signal's handler that asks (a stop) may run on a
    // thread that holds it, inside an ask of its own.
    nb::object lock_, cond_, subprocess_, monotonic_;
    // Guarded by lock_:
    nb::object process_, thread_;
    unsigned long owner_ = 0, maker_ = 0;
    bool done_ = false;
    double launched_at_ = 0.0;
    bool stop_asked_ = false, give_up_ = false, restart_asked_ = false;
    nb::object stop_grace_;
    long stop_seq_ = 0, handled_seq_ = 0, answered_seq_ = 0;
    ChildEnd answer_ = ChildEnd::NOTHING;
    nb::object answer_error_;
    long restarts_ = 0;
};

}  // namespace kvr
