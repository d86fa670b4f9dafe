// The out-of-line code of a module's child processes (see child_process.hpp).
#include "kvr/child_process.hpp"
#include "kvr/classes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvr {

namespace {

// The starter program in the package's runtime folder (.libs, beside the
// toolkit's library), named with the running interpreter's tag as the
// modules are: "burrowline.cpython-311-x86_64-linux-gnu.so" goes with
// ".libs/kvr-child-start.cpython-311-x86_64-linux-gnu". An absolute path, so
// a child given a `cwd` still finds it.
nb::handle child_starter() {
    static Lazy path(+[]() -> nb::object {
        nb::object folder = import("kelvaracore").attr("__path__")[0];
        nb::object suffix = import_attr("importlib.machinery", "EXTENSION_SUFFIXES")[0];
        nb::object tag = suffix.attr("removesuffix")(".so");
        nb::object joined =
            import_attr("os.path", "join")(folder, nb::str(".libs"), py::add(nb::str("kvr-child-start"), tag));
        return import_attr("os.path", "abspath")(joined);
    });
    return path.get();
}

// The starter's ends of the handshakes in flight. The child of a fork made
// meanwhile (os.fork, a fork pool of multiprocessing) closes its copies:
// the starting thread reads its end until the starter's closes, which would
// otherwise wait for as long as that child lives. The one exception is the
// child subprocess forks to run a `preexec_fn` (the fork handlers run
// there): it is the starter to be, and keeps the end it is handed.
struct HandshakeEnds {
    static constexpr const char fork_function[] = "_child_handshakes_after_fork";
    std::mutex lock;
    std::vector<int> fds;
    void after_fork_in_child() {
        for (int fd : fds)
            if (fd != kept_in_fork()) close(fd);
        fds.clear();
        new (&lock) std::mutex();  // a thread of the parent may have held it
    }
    // The end the starting thread hands its Popen while it runs one with a
    // `preexec_fn` (-1 otherwise); a fork copies the forking thread's.
    static int &kept_in_fork() {
        static thread_local int fd = -1;
        return fd;
    }
};

HandshakeEnds &handshake_ends() { return detail::made_once<HandshakeEnds>(); }

// The handshake: a connected pair of sockets, `here` the starting thread's,
// `there` the starter's; both closed on every path.
struct Handshake {
    int here = -1, there = -1;
    Handshake() {
        HandshakeEnds &ends = handshake_ends();
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) raise_errno(errno, nb::none());
        here = fds[0];
        there = fds[1];
        // Above the standard streams, which the child's redirections take
        // over (a process started with one of them closed gets it here).
        if (there < 3) {
            int moved = fcntl(there, F_DUPFD_CLOEXEC, 3);
            int why = errno;
            close(there);
            there = moved;
            if (moved < 0) {
                close(here);
                raise_errno(why, nb::none());
            }
        }
        std::lock_guard<std::mutex> held(ends.lock);
        ends.fds.push_back(there);
    }
    ~Handshake() {
        close_there();
        if (here >= 0) close(here);
    }
    void close_there() {
        if (there < 0) return;
        {
            HandshakeEnds &ends = handshake_ends();
            std::lock_guard<std::mutex> held(ends.lock);
            ends.fds.erase(std::remove(ends.fds.begin(), ends.fds.end(), there), ends.fds.end());
        }
        close(there);
        there = -1;
    }
    Handshake(const Handshake &) = delete;
    Handshake &operator=(const Handshake &) = delete;

    // Hands the starter its program and argument list: first what the
    // socket holds before the starter runs (all of a usual list, so the
    // starter reads it at once), the rest once it runs. A starter that ended
    // meanwhile takes no more: what it said is read next.
    size_t sent = 0;
    void send_ahead(const std::string &data) {
        while (sent < data.size()) {
            ssize_t n = ::send(here, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (n < 0 && errno == EINTR) continue;
            else return;
        }
    }
    void send_rest(const std::string &data) {
        while (sent < data.size()) {
            ssize_t n;
            int why;
            {
                Unlocked unlocked;
                n = ::send(here, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                why = errno;
            }
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && why == EINTR) {
                checked(PyErr_CheckSignals());
                continue;
            }
            return;  // EPIPE, ECONNRESET: the starter is gone
        }
    }

    // What the starter sent until its end closed (at the program's exec, or
    // at the starter's end). The thread waits for the close alone (a poll
    // for the peer's hang-up, which what the starter sends before it does
    // not wake), then reads it all. A signal's handler that raises
    // meanwhile raises here.
    std::string replies() {
        for (;;) {
            pollfd end{here, POLLRDHUP, 0};
            int n, why;
            {
                Unlocked unlocked;
                n = poll(&end, 1, -1);
                why = errno;
            }
            if (n > 0) break;
            if (n < 0 && why != EINTR) raise_errno(why, nb::none());
            checked(PyErr_CheckSignals());
        }
        std::string got;
        char buffer[512];
        for (;;) {
            ssize_t n = recv(here, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                if (got.size() < 4096) got.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return got;  // the end; a reset: it ended with our data unread
        }
    }
};

// The child started and not handed on is killed (when it still runs) and
// reaped, its pipes closed, the error in flight kept.
void kill_started(nb::handle p) {
    nb::error_scope in_flight;
    call_quietly(p, "kill");
    call_quietly(p, "wait");
    for (const char *stream : {"stdin", "stdout", "stderr"}) {
        nb::object s = attr_or_nothing(p, stream);
        if (s.is_valid() && !s.is_none()) call_quietly(s, "close");
    }
}

nb::dict copied(nb::dict kwargs) { return new_dict(kwargs); }

nb::object taken(nb::dict kwargs, const char *key, nb::handle otherwise) {
    nb::str k(key);
    if (!kwargs.contains(k)) return nb::borrow(otherwise);
    nb::object v = kwargs[k];
    checked(PyDict_DelItem(kwargs.ptr(), k.ptr()));
    return v;
}

bool given(nb::dict kwargs, const char *key) {
    nb::str k(key);
    return kwargs.contains(k) && !nb::object(kwargs[k]).is_none();
}

// The program's argument list as subprocess reads `args` (one program: a
// text, bytes or a path; or a sequence; with `shell`, the shell's -c of it,
// `executable` standing for the shell's name).
nb::list child_args(nb::handle argv, bool shell, nb::handle executable) {
    bool text = PyUnicode_Check(argv.ptr()) || PyBytes_Check(argv.ptr());
    bool path = !text && checked(PyObject_IsInstance(argv.ptr(), import_attr("os", "PathLike").ptr())) == 1;
    if (path && shell) raise(PyExc_TypeError, "path-like args is not allowed when shell is true");
    nb::list args;
    if (text || path) args.append(argv);
    else args = nb::borrow<nb::list>(take(PySequence_List(argv.ptr())));
    if (!shell) return args;
    nb::list with_shell;
    with_shell.append(py::truthy(executable) ? nb::borrow(executable) : nb::object(nb::str("/bin/sh")));
    with_shell.append(nb::str("-c"));
    for (nb::handle a : args) with_shell.append(a);
    return with_shell;
}

// One argument as the exec takes it: the file system's bytes, no NUL.
void append_argument(std::string &to, nb::handle arg, nb::handle fsencode) {
    // Text as os.fsencode encodes it, bytes as they are, the rest (a path,
    // or an error for what is none) through os.fsencode itself.
    nb::object b = PyUnicode_Check(arg.ptr()) ? take(PyUnicode_EncodeFSDefault(arg.ptr()))
                   : PyBytes_Check(arg.ptr()) ? nb::borrow(arg)
                                              : fsencode(arg);
    const char *bytes = PyBytes_AS_STRING(b.ptr());
    size_t size = static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()));
    if (std::memchr(bytes, '\0', size)) raise(PyExc_ValueError, "embedded null byte");
    to.append(bytes, size);
    to.push_back('\0');
}

// The descriptors of this process a child inherits when subprocess does
// not close them (close_fds=False): the open ones above the standard
// streams that are not close-on-exec, handed to the child by name.
nb::tuple inheritable_fds() {
    std::vector<int> found;
    {
        Unlocked unlocked;
        if (DIR *dir = opendir("/proc/self/fd")) {
            int own = dirfd(dir);
            while (dirent *entry = readdir(dir)) {
                char *end = nullptr;
                long fd = std::strtol(entry->d_name, &end, 10);
                if (end == entry->d_name || *end || fd < 3 || fd == own) continue;
                int flags = fcntl(static_cast<int>(fd), F_GETFD);
                if (flags != -1 && !(flags & FD_CLOEXEC)) found.push_back(static_cast<int>(fd));
            }
            closedir(dir);
        } else {
            // No process table: every number below the limit is asked.
            long top = sysconf(_SC_OPEN_MAX);
            if (top < 0 || top > 65536) top = 65536;
            for (int fd = 3; fd < top; ++fd) {
                int flags = fcntl(fd, F_GETFD);
                if (flags != -1 && !(flags & FD_CLOEXEC)) found.push_back(fd);
            }
        }
    }
    std::sort(found.begin(), found.end());
    nb::list fds;
    for (int fd : found) fds.append(nb::int_(fd));
    return nb::tuple(fds);
}

// subprocess names a program given as a path (os.PathLike) by its text
// where it would start it with posix_spawn (3.13 does with the default
// close_fds), by the object given otherwise: whether it would, read as
// subprocess reads it.
bool named_by_text(nb::dict kw) {
    nb::object subprocess = import("subprocess");
    auto set = [&](const char *name) {
        nb::object v = attr_or_nothing(subprocess, name);
        return v.is_valid() && py::truthy(v);
    };
    if (!set("_USE_POSIX_SPAWN")) return false;
    nb::str close_fds("close_fds");
    bool closes = !kw.contains(close_fds) || py::truthy(kw[close_fds]);
    if (closes && !set("_HAVE_POSIX_SPAWN_CLOSEFROM")) return false;
    for (const char *key : {"preexec_fn", "cwd", "user", "group", "extra_groups"})
        if (given(kw, key)) return false;
    for (const char *key : {"pass_fds", "start_new_session"}) {
        nb::str k(key);
        if (kw.contains(k) && py::truthy(kw[k])) return false;
    }
    // The keywords whose default is -1 (the child's process group, its file mode mask).
    for (nb::handle k : nb::str("process_group umask").attr("split")()) {
        if (kw.contains(k) && !py::eq(kw[k], nb::int_(-1))) return false;
    }
    for (const char *key : {"stdin", "stdout", "stderr"}) {
        nb::str k(key);
        if (!kw.contains(k)) continue;
        nb::object v = kw[k];
        if (PyLong_Check(v.ptr()) && nb::cast<long>(v) >= 0 && nb::cast<long>(v) <= 2) return false;
    }
    return true;
}

// The process `p` stands for is a child of this process, running or ended
// and not yet reaped (waitid without reaping it).
bool our_child(nb::handle p) {
    nb::object pid = attr_or_nothing(p, "pid");
    if (!pid.is_valid() || !PyLong_Check(pid.ptr())) return false;
    long id = PyLong_AsLong(pid.ptr());
    if (id <= 0) {
        PyErr_Clear();
        return false;
    }
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The starter itself failed before it ran the program: an OSError naming
// both, never an exit status that would read as the program's.
[[noreturn]] void raise_starter_failed(int err, const std::string &what, nb::handle program) {
    nb::object message = py::add(nb::str("the package's starter could not start the program: "), from_utf8(what));
    nb::object error = nb::borrow(PyExc_OSError)(nb::int_(err), message, child_starter(), nb::none(), program);
    raise_obj(error.type(), error);
}

}  // namespace

nb::object start_child(nb::handle popen, nb::handle argv, nb::dict kwargs) {
    nb::dict kw = copied(kwargs);
    bool shell = py::truthy(taken(kw, "shell", nb::bool_(false)));
    // `executable` is the file run, args[0] its name, as subprocess runs them.
    nb::object executable = taken(kw, "executable", nb::none());
    nb::list args = child_args(argv, shell, executable);
    if (PyList_GET_SIZE(args.ptr()) == 0) raise(PyExc_ValueError, "a child process needs a program to run");
    nb::object os = import("os");
    nb::object fsencode = os.attr("fsencode");
    // The program as given names it in errors, as subprocess names it.
    nb::object program = executable.is_none() ? nb::object(args[0]) : executable;
    if (!PyUnicode_Check(program.ptr()) && !PyBytes_Check(program.ptr()) &&
        checked(PyObject_IsInstance(program.ptr(), import_attr("os", "PathLike").ptr())) == 1 && named_by_text(kw))
        program = os.attr("fspath")(program);
    // What the starter reads: its length, the program, the argument list.
    std::string data(sizeof(uint64_t), '\0');
    append_argument(data, program, fsencode);
    for (nb::handle a : args) append_argument(data, a, fsencode);
    uint64_t length = data.size() - sizeof(uint64_t);
    std::memcpy(&data[0], &length, sizeof length);

    // The descriptors handed on: those asked for, or with close_fds=False
    // every inheritable one (subprocess hands them all then, and the
    // handshake must be handed by name), and the handshake's.
    nb::object close_fds = taken(kw, "close_fds", nb::bool_(true));
    nb::tuple pass = nb::tuple(take(PySequence_Tuple(taken(kw, "pass_fds", nb::tuple()).ptr())));
    if (!py::truthy(close_fds)) {
        if (PyTuple_GET_SIZE(pass.ptr()) > 0) {
            checked(PyErr_WarnEx(PyExc_RuntimeWarning, "pass_fds overriding close_fds.", 1));
        } else {
            pass = inheritable_fds();
        }
    }
    nb::handle starter = child_starter();
    Handshake hand;
    hand.send_ahead(data);
    kw["pass_fds"] = py::add(pass, nb::make_tuple(hand.there));
    nb::list cmd;
    cmd.append(starter);
    cmd.append(nb::str(std::to_string(hand.there).c_str()));
    cmd.append(nb::str(std::to_string(getpid()).c_str()));
    bool keep = given(kw, "preexec_fn");
    nb::object p;
    try {
        if (keep) HandshakeEnds::kept_in_fork() = hand.there;
        p = popen(*nb::make_tuple(cmd), **kw);
        HandshakeEnds::kept_in_fork() = -1;
    } catch (nb::python_error &e) {
        HandshakeEnds::kept_in_fork() = -1;
        // The starter's exec refused: its argument list is small, so an
        // argument list too long is the program's environment, reported as
        // the program's; any other refusal (a starter the child's `user`
        // may not run) is the starter's failure, naming both.
        if (e.matches(PyExc_OSError)) {
            nb::object error = nb::borrow(e.value());
            nb::object filename = error.attr("filename");
            if (!filename.is_none() && py::eq(filename, starter)) {
                if (py::eq(error.attr("errno"), nb::int_(E2BIG))) {
                    error.attr("filename") = program;
                    throw;
                }
                nb::object why = nb::str("{} (the package's starter, which runs the program bound to this "
                                         "thread, cannot be run)").format(error.attr("strerror"));
                nb::object replaced = nb::borrow(PyExc_OSError)(error.attr("errno"), why, starter, nb::none(), program);
                raise_obj(replaced.type(), replaced);
            }
        }
        throw;
    }
    std::string said;
    try {
        hand.close_there();  // the starter holds the only other one
        hand.send_rest(data);
        said = hand.replies();
    } catch (nb::python_error &) {
        kill_started(p);
        throw;
    }
    // A popen whose process is no child of this one (a stand-in handle a
    // test's popen gives) started no starter: there is nothing to hear from,
    // and the handle is handed back as the process.
    if (said == "R" || (said.empty() && !our_child(p))) {
        p.attr("args") = argv;
        return p;
    }
    // The program did not run: the starter has ended (its end is closed)
    // and is reaped.
    kill_started(p);
    if (said.size() == 1 + sizeof(int) && said[0] == 'R') {
        int err;
        std::memcpy(&err, said.data() + 1, sizeof err);
        raise_errno(err, program);
    }
    if (said.size() >= 1 + sizeof(int) && said[0] == 'S') {
        int err;
        std::memcpy(&err, said.data() + 1, sizeof err);
        raise_starter_failed(err, said.substr(1 + sizeof(int)), program);
    }
    nb::object code = p.attr("returncode");
    std::string status = "it ended with exit status " +
                         nb::cast<std::string>(nb::str(code)) + " before it could say why";
    raise_starter_failed(EPROTO, status, program);
}

nb::object run_child(nb::handle popen, nb::handle argv, nb::dict kwargs) {
    nb::object subprocess = import("subprocess");
    nb::dict kw = copied(kwargs);
    nb::object timeout = taken(kw, "timeout", nb::none());
    nb::object input = taken(kw, "input", nb::none());
    if (!input.is_none()) {
        if (given(kw, "stdin")) raise(PyExc_ValueError, "stdin and input arguments may not both be used.");
        kw["stdin"] = subprocess.attr("PIPE");
    }
    nb::object check = taken(kw, "check", nb::bool_(false));
    if (py::truthy(taken(kw, "capture_output", nb::bool_(false)))) {
        if (given(kw, "stdout") || given(kw, "stderr"))
            raise(PyExc_ValueError, "stdout and stderr arguments may not be used with capture_output.");
        kw["stdout"] = subprocess.attr("PIPE");
        kw["stderr"] = subprocess.attr("PIPE");
    }
    nb::object p = start_child(popen, argv, kw);
    nb::object args = p.attr("args");
    nb::object out, err;
    try {
        auto [o, e] = unpack<2>(p.attr("communicate")(input, nb::arg("timeout") = timeout));
        out = o;
        err = e;
    } catch (nb::python_error &) {
        kill_started(p);
        throw;
    }
    nb::object code = p.attr("poll")();
    if (py::truthy(check) && py::truthy(code)) {
        nb::object failed = subprocess.attr("CalledProcessError")(code, args, nb::arg("output") = out,
                                                                  nb::arg("stderr") = err);
        raise_obj(failed.type(), failed);
    }
    return subprocess.attr("CompletedProcess")(args, code, out, err);
}

void add_child_function(Module &mod) {
    mod.def("run_child", "(args, **kwargs)",
            [](nb::handle args, nb::dict kwargs) { return run_child(import_attr("subprocess", "Popen"), args, kwargs); },
            "subprocess.run(args, **kwargs) through the package's starter: the child is bound to the calling "
            "thread, so it ends with this process, killed even; the program is looked up on the PATH of the "
            "environment the child gets.");
}

ChildProcess::ChildProcess(ChildHooks hooks)
    : hooks_(std::move(hooks)), pid_(getpid()), lock_(new_rlock()),
      cond_(import_attr("threading", "Condition")(lock_)), subprocess_(import("subprocess")),
      monotonic_(import_attr("time", "monotonic")), process_(nb::none()), stop_grace_(nb::none()),
      answer_error_(nb::none()) {}

ChildProcess::Finish::~Finish() {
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

std::shared_ptr<ChildProcess> ChildProcess::make(ChildHooks hooks) {
    std::shared_ptr<ChildProcess> c(new ChildProcess(std::move(hooks)));
    c->maker_ = PyThread_get_thread_ident();
    import("importlib.machinery");  // start_child's, on the owner's thread
    child_starter();
    registry().push_back(c);
    register_exit();
    return c;
}

nb::object ChildProcess::capsule() {
    auto *held = new std::shared_ptr<ChildProcess>(shared_from_this());
    PyObject *cap = PyCapsule_New(held, CAPSULE, [](PyObject *o) {
        delete static_cast<std::shared_ptr<ChildProcess> *>(PyCapsule_GetPointer(o, CAPSULE));
    });
    if (!cap) delete held;
    return take(cap);
}

std::shared_ptr<ChildProcess> ChildProcess::of(nb::handle capsule) {
    if (!capsule.is_valid() || capsule.is_none()) return nullptr;
    void *p = PyCapsule_GetPointer(capsule.ptr(), CAPSULE);
    if (!p) throw_pending();
    return *static_cast<std::shared_ptr<ChildProcess> *>(p);
}

nb::object ChildProcess::start_owner(nb::handle target, nb::handle args, const char *name) {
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

void ChildProcess::own() {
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

ChildEnd ChildProcess::stop(nb::handle grace, bool wait, nb::object *error) {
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

void ChildProcess::give_up() {
    ask([this]() {
        give_up_ = true;
        stop_asked_ = true;
        if (!stop_grace_.is_valid() || stop_grace_.is_none()) stop_grace_ = nb::float_(0.0);
        ++stop_seq_;
    });
}

void ChildProcess::healthy() {
    ask([this]() {
        restarts_ = 0;
        restart_asked_ = false;
    });
}

nb::object ChildProcess::process() {
    if (!ours()) return nb::none();
    Hold h(*this);
    return process_;
}

bool ChildProcess::active() {
    if (!ours()) return false;
    Hold h(*this);
    return !done_ && !lost();
}

bool ChildProcess::stopping() {
    if (!ours()) return false;
    Hold h(*this);
    return !done_ && !lost() && stop_asked_;
}

bool ChildProcess::wait_done(double seconds) {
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

double ChildProcess::backoff() {
    if (restarts_ <= 0) return 0.0;
    double d = hooks_.backoff_first;
    for (long i = 1; i < restarts_ && d < hooks_.backoff_max; ++i) d *= 2;
    return std::min(d, hooks_.backoff_max);
}

void ChildProcess::run() {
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

ChildProcess::Outcome ChildProcess::supervise(nb::handle p) {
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

ChildEnd ChildProcess::end(nb::handle p, nb::handle grace, nb::object &error) {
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

std::vector<std::weak_ptr<ChildProcess>> &ChildProcess::registry() {
    static auto *all = new std::vector<std::weak_ptr<ChildProcess>>();  // kept for the process
    return *all;
}

void ChildProcess::register_exit() {
    static bool registered = false;
    auto &all = registry();
    all.erase(std::remove_if(all.begin(), all.end(), [](auto &w) { return w.expired(); }), all.end());
    if (registered) return;
    registered = true;
    at_interpreter_exit(function("_end_child_processes_at_exit", "()", []() { end_all(); }));
}

bool &ChildProcess::exiting_flag() {
    static bool flag = false;
    return flag;
}

void ChildProcess::end_all() {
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

}  // namespace kvr
