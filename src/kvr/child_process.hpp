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
// `launch` makes the process (kvr::start_child, below); `started` after it is published;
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

class Module;

// Every child process of the package is started here, bound to the thread
// that starts it: the system kills it when that thread ends, the process
// killed (SIGKILL) included. It goes through the package's small starter
// program (kvr-child-start.<interpreter tag>, in the runtime folder .libs), which sets
// PR_SET_PDEATHSIG between its fork and the program's exec, where subprocess
// has no safe place for it. So the thread that starts the child must live as
// long as the child: a ChildProcess's owner thread does, and so does a
// caller that waits for its child. The binding reaches the program only:
// not what it starts in turn, nor a set-user-ID or set-group-ID program (or
// one with file capabilities), nor a program that changes its user or group
// itself (the kernel clears the signal at such an exec or change).
//
// start_child(popen, argv, kwargs): `popen(<the starter's argument list>,
// **kwargs)` (subprocess.Popen, through the module's own binding so tests
// can replace it) for `argv` read as subprocess reads `args` (a text, bytes
// or a path is one program; a sequence the program, by name or path, and its
// arguments; `shell` and `executable` as subprocess takes them). Every other
// keyword is Popen's and means what it means there: `preexec_fn` (the fork
// handler that closes the handshakes in a fork's child keeps this start's),
// `close_fds=False` (every inheritable descriptor is handed on by name, as
// the handshake must be: pass_fds with close_fds=False warns and closes the
// rest, as subprocess does), `pass_fds`, `cwd`, `env`, `user`, ... The
// program and its argument list reach the starter through the handshake (a
// socket pair), not its command line, so an argument list the program can
// take the starter takes too; only an environment within about a hundred
// bytes of the kernel's limit, with a short argument list, is too long for
// the starter where it would fit the program (E2BIG naming the program).
// It returns once the program runs, the binding made first: the starter
// says so and its end closes at the program's exec, so the thread cannot
// end before the binding, and a program that cannot run raises the OSError
// of its exec (FileNotFoundError, PermissionError for EACCES, ENOEXEC for a
// file that is no program, E2BIG), naming the program, as subprocess raises
// it, the starter reaped. A failure of the starter itself (one it cannot
// exec, as a `user` that may not run it; one that fails before the exec)
// raises an OSError naming the starter and the program, never an exit
// status that reads as the program's. The program is looked up on the PATH
// of the environment the child gets (`env` when given). The starting
// process may be PID 1 (a container without an init). An error while it
// waits (a signal's handler raised) kills and reaps what it started. The
// process's `args` are `argv`, as given.
nb::object start_child(nb::handle popen, nb::handle argv, nb::dict kwargs);

// run_child(popen, argv, kwargs): subprocess.run's contract for a caller
// that waits: start_child, then the output read to the end and the process
// reaped; `input`, `capture_output`, `timeout` (TimeoutExpired, the child
// killed and reaped) and `check` (CalledProcessError naming `argv`) as
// subprocess.run takes them, the rest start_child's. A CompletedProcess of
// `argv`. Any error on the way kills and reaps the child.
nb::object run_child(nb::handle popen, nb::handle argv, nb::dict kwargs);

// The package's one way to start a child for its uncompiled modules: the
// module function `run_child(args, **kwargs)`, run_child of subprocess.Popen.
void add_child_function(Module &mod);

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
    static std::shared_ptr<ChildProcess> make(ChildHooks hooks);

    // The child as an interpreter object (a capsule), to hand to a thread or
    // keep on an instance; of() gives it back (nullptr for None).
    nb::object capsule();
    static std::shared_ptr<ChildProcess> of(nb::handle capsule);

    // Starts the owner's thread: `target(*args)` (the module's own function,
    // which calls own()). A thread that could not start, or that ends
    // without owning (a target replaced by a test), leaves nothing to wait for.
    nb::object start_owner(nb::handle target, nb::handle args, const char *name = nullptr);

    // The owner's body, on the thread the module started for it.
    void own();

    // Asks (any thread). A stop ends the process (grace: the seconds between
    // SIGTERM and SIGKILL when terminate_first); with `wait`, returns how it
    // came out once the owner says (ASKED without `wait`, on the owner's
    // own thread, or on the thread that makes the owner before its thread is
    // started: a signal's handler there). `error` receives the exception of
    // a FAILED end.
    ChildEnd stop(nb::handle grace, bool wait, nb::object *error = nullptr);
    // End the process and start another after the back-off; nothing when no
    // process is owned for restarts or a stop is under way.
    void restart() { ask([this]() { restart_asked_ = true; }); }
    // End the process and start no other.
    void give_up();
    // The process works: a restart asked and not yet made is dropped, and
    // the next restart comes without a pause.
    void healthy();

    // The published process (None when there is none, or in another process).
    nb::object process();
    // The owner has not finished (in this process).
    bool active();
    // A stop (or give-up) was asked and the owner has not finished.
    bool stopping();
    // The interpreter's exit is ending every child (an end then is a stop).
    static bool exiting() { return exiting_flag(); }
    // Waits up to `seconds` for the owner to finish; whether it has.
    bool wait_done(double seconds);

    ~ChildProcess() = default;

private:
    static constexpr const char *CAPSULE = "kvr.ChildProcess";
    // How often the owner looks at its process between asks.
    static constexpr double POLL_STEP_SEC = 0.1;
    static constexpr double EXIT_WAIT_MARGIN_SEC = 1.0;
    enum class Outcome { STOPPED, RESTARTING, EXITED };

    explicit ChildProcess(ChildHooks hooks);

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
        ~Finish();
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

    double backoff();

    void run();

    // Until the process ends: ends it at a stop or a restart ask.
    Outcome supervise(nb::handle p);

    void answer(ChildEnd r, nb::handle error) {
        answer_ = r;
        answer_error_ = nb::borrow(error);
        answered_seq_ = stop_seq_;
    }

    void report(EndStep step, nb::handle p, nb::handle value) {
        if (hooks_.ending) hooks_.ending(step, p, value);
    }

    ChildEnd end(nb::handle p, nb::handle grace, nb::object &error);

    // -- every child of this module, ended at the interpreter's exit ------------------
    static std::vector<std::weak_ptr<ChildProcess>> &registry();
    static void register_exit();
    static bool &exiting_flag();
    static void end_all();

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
