"""Native code never ends the process on bad input.

Every extension module of the package is imported in a child interpreter of
its own, and every public native callable found in it is called with a small
table of hostile arguments: module functions, methods through their class
(with a wrong receiver, and with a bare instance whose attributes were never
set), static and class methods, property getters and setters, on classes made
by the toolkit and on nanobind-bound types alike. Any Python exception is a
fine answer, unless its text shows the binding library's internals; a child
that dies (signal, abort, or any exit before the sweep ends), a call that
does not end at the sweep's interrupt, and a child that hangs past its limit
fail the test, naming the call in flight and showing the child's stack.

New modules are picked up from the built files, so they are swept without
any change here.

Run one module by hand (progress, and the call in flight at a crash, go to
the progress file):
    PYTHONPATH=src python tests/toolkit/test_native_sweep.py kelvaracore.leafbook /tmp/progress
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PKG = ROOT / "src" / "kelvaracore"

# Callables never swept, by module, with the reason. Keep this tiny: a
# callable belongs here only when any call legitimately blocks or starts a
# heavy engine.
SKIP = {
    "kelvaracore._kvrtest": {
        # imports the module its argument names, whatever that module does
        "_import_module",
    },
    "kelvaracore.motorkit": {
        # ignores its arguments and starts a local cluster of worker processes
        "DaskHelper.get_or_create_session",
    },
    "kelvaracore.boxkit": {
        # writes the build service's registry logins at their fixed place (an
        # empty sequence is a valid argument), on this machine too
        "Boxkit._save_registry_credentials",
    },
    "kelvaracore.stagecaller": {
        # waits up to ten minutes for the app version to answer before uploading
        "Stagecaller.upload_app_files",
    },
}

CALL_LIMIT = 2.0    # seconds before one call is interrupted (reported as a warning, not a failure)
# Seconds between the interrupts that follow the first while the call goes
# on. Clean-up code drops an error it meets, an interrupt other than
# KeyboardInterrupt and SystemExit included, so one interrupt that lands in a
# clean-up is lost by design; a user presses Ctrl-C again. A call that meets
# them all and still goes on is the hang this sweep looks for.
INTERRUPT_EVERY = 0.5
# Seconds a call may go on after its interrupt before the child dumps every
# thread's stack and ends: a call that does not end at its interrupt (a wait
# no signal breaks, a loop that swallows the interrupt) is a hang.
AFTER_INTERRUPT = 58.0
# Seconds the parent leaves a child that it asked for its stacks (SIGUSR1)
# before it kills it.
DUMP_GRACE = 2.0
# Texts of the binding library's own errors, which must never reach a user.
BINDING_INTERNALS = ("nanobind::", "detail::", "conversion error")


def _modules():
    """The package's extension modules built for this interpreter (the
    folder may hold other interpreters' builds too, each file named for its
    interpreter; the shared runtime lies in a folder of its own)."""
    import sysconfig
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    return sorted("kelvaracore." + p.name[:-len(suffix)] for p in PKG.glob("*" + suffix))


# -- the child: runs in a fresh interpreter, one module --------------------------

class _HostileError(Exception):
    pass


class _Hostile:
    """Every attribute access raises."""

    def __getattribute__(self, name):
        raise _HostileError(name)


class _SweepTimeout(BaseException):
    pass


def _hostile_table():
    # Text UTF-8 cannot carry (lone surrogates: what the interpreter makes of
    # undecodable bytes) and text a C string cuts short (NUL) beside the rest.
    return [("None", None), ("object()", object()), ("hostile", _Hostile()),
            ("''", ""), ("10**100", 10 ** 100), ("'\\ud800'", "\ud800"), ("'\\udcff'", "\udcff"),
            ("'a\\x00b'", "a\x00b")]


def _texts_of(error):
    """The texts a user sees of an error: its own and those of its causes."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        try:
            yield f"{type(error).__name__}: {error}"
        except BaseException:  # a hostile argument's str() may raise: not a text of ours
            pass
        error = error.__cause__ or error.__context__


def _guard_side_effects():
    """Nothing a swept call does may reach beyond this process (a port on
    loopback that it bound itself), start processes or sleep for long. Other
    ports of loopback are other programs': the stand-ins of a test run beside
    this one (the build service's fixed port among them), whose recorded
    requests a swept call would add to."""
    import ipaddress
    import operator
    import socket
    import threading
    import time
    import weakref

    # The sockets this process bound, while they stay open: a port is this
    # process's only while one of them holds it, and only on the address it
    # bound (a port freed, or bound on another address, may be another
    # program's).
    own_sockets = weakref.WeakSet()
    own_lock = threading.Lock()

    def ip(host):
        try:
            return ipaddress.ip_address(host.decode() if isinstance(host, bytes) else host)
        except (ValueError, AttributeError, UnicodeDecodeError):
            return None  # a name (localhost): any address of loopback

    def loopback(host):
        if host in (None, "", "localhost") or isinstance(host, bytes) and host == b"localhost":
            return True
        address = ip(host)
        return address is not None and address.is_loopback

    def own(host, port):
        with own_lock:
            bound = list(own_sockets)
        for s in bound:
            try:
                where = s.getsockname()
            except OSError:  # closed
                continue
            if where[1] != port:
                continue
            mine, asked = ip(where[0]), ip(host)
            if mine is None or mine.is_unspecified or asked is None or mine == asked:
                return True
        return False

    real_getaddrinfo = socket.getaddrinfo

    def getaddrinfo(host, *a, **k):
        if not loopback(host):
            raise OSError("native sweep: no network beyond loopback")
        return real_getaddrinfo(host, *a, **k)

    def check(address):
        if not (isinstance(address, tuple) and address and loopback(address[0])):
            raise OSError("native sweep: no network beyond loopback")
        try:
            port = operator.index(address[1])
        except (IndexError, TypeError):
            return  # no port: the call's own error follows, and no connection
        if 0 <= port <= 65535 and not own(address[0], port):
            raise OSError("native sweep: no port of another program")

    def refuse_remote(real, address_at, optional=False):
        def method(self, *a):
            if self.family in (socket.AF_INET, socket.AF_INET6) and not (optional and len(a) <= address_at):
                check(a[address_at] if len(a) > abs(address_at) else None)
            return real(self, *a)
        return method

    real_bind = socket.socket.bind

    def bind(self, *a):
        real_bind(self, *a)
        if self.family in (socket.AF_INET, socket.AF_INET6):
            with own_lock:
                own_sockets.add(self)

    socket.getaddrinfo = getaddrinfo
    socket.socket.bind = bind
    for name, address_at in (("connect", 0), ("connect_ex", 0), ("sendto", -1)):
        setattr(socket.socket, name, refuse_remote(getattr(socket.socket, name), address_at))
    # sendmsg(buffers, ancdata, flags, address): without an address, to the
    # peer its connect named
    socket.socket.sendmsg = refuse_remote(socket.socket.sendmsg, 3, optional=True)

    def no_process(*a, **k):
        raise PermissionError("native sweep: no child processes")

    import _posixsubprocess
    import subprocess as sp
    sp.Popen.__init__ = no_process
    _posixsubprocess.fork_exec = no_process
    for name in ("system", "fork", "forkpty", "execv", "execve", "execvp", "execvpe",
                 "posix_spawn", "posix_spawnp", "spawnv", "spawnve", "kill", "killpg"):
        if hasattr(os, name):
            setattr(os, name, no_process)

    real_sleep = time.sleep
    time.sleep = lambda s=0, *a: real_sleep(min(float(s), 0.01)) if isinstance(s, (int, float)) else real_sleep(s)


def _native_kind(obj):
    """The toolkit's function type (one per module, so known by name) and
    nanobind's functions and methods."""
    t = type(obj)
    return (t.__module__, t.__name__) in {("kvr", "function"), ("nanobind", "nb_func"),
                                           ("nanobind", "nb_method")}


def _nb_static(obj):
    """A static method of a nanobind-bound type sits in its class bare."""
    t = type(obj)
    return (t.__module__, t.__name__) == ("nanobind", "nb_func")


def _arities(fn):
    """(positional counts to try, required keyword-only names)."""
    import inspect
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return [0, 1, 2, 3], []
    pos = [p for p in sig.parameters.values()
           if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    required = sum(1 for p in pos if p.default is p.empty)
    kwonly = [p.name for p in sig.parameters.values()
              if p.kind is p.KEYWORD_ONLY and p.default is p.empty]
    counts = sorted({required, len(pos)})
    if any(p.kind is p.VAR_POSITIONAL for p in sig.parameters.values()):
        counts.append(len(pos) + 1)
    return counts, kwonly


class _Child:
    def __init__(self, progress_fd, after_interrupt=AFTER_INTERRUPT):
        self.fd = progress_fd
        self.after_interrupt = after_interrupt
        self.calls = 0
        self.interrupted = []
        self.armed = False

    def note(self, text):
        os.write(self.fd, (text.replace("\n", " ") + "\n").encode("utf-8", "backslashreplace"))

    def call(self, label, fn, args, kwargs=None):
        import faulthandler
        import signal
        shown = ", ".join(n for n, _ in args)
        if kwargs:
            shown += (", " if shown else "") + ", ".join(f"{k}={n}" for k, (n, _) in kwargs.items())
        what = f"{label}({shown})"
        self.note("CALL " + what)
        self.calls += 1
        # A call that outlives its interrupt by AFTER_INTERRUPT has every
        # thread's stack written to the progress file, and the child ends.
        faulthandler.dump_traceback_later(CALL_LIMIT + self.after_interrupt, exit=True, file=self.fd)
        # Interrupts are raised only while the call runs: `armed` is cleared
        # inside the outer try, so a timer that fires as the call ends raises
        # nothing past it.
        self.armed = True
        signal.setitimer(signal.ITIMER_REAL, CALL_LIMIT, INTERRUPT_EVERY)
        try:
            try:
                fn(*[v for _, v in args], **{k: v for k, (_, v) in (kwargs or {}).items()})
            finally:
                self.armed = False
        except _SweepTimeout:
            self.interrupted.append(what)
            self.note("SLOW " + what)
        except BaseException as e:
            for text in _texts_of(e):
                if any(word in text for word in BINDING_INTERNALS):
                    self.note(f"LEAK {what}: {text}")
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            faulthandler.cancel_dump_traceback_later()

    def sweep_callable(self, label, fn, receivers=()):
        """fn(receiver?, h, h, ...) for every hostile h and every arity tried.
        `receivers` are (name, value) pairs put first when fn is a method."""
        counts, kwonly = _arities(fn)
        for hname, h in _hostile_table():
            kw = {k: (hname, h) for k in kwonly}
            for n in counts:
                if receivers:
                    if n == 0:
                        continue
                    for r in receivers:
                        self.call(label, fn, [r] + [(hname, h)] * (n - 1), kw)
                    self.call(label, fn, [(hname, h)] * n, kw)
                else:
                    self.call(label, fn, [(hname, h)] * n, kw)

    def bare_instance(self, cls):
        import enum
        if isinstance(cls, enum.EnumMeta):
            members = list(cls)
            return members[0] if members else None
        try:
            return cls.__new__(cls)
        except BaseException:
            pass
        try:  # an abstract base: a concrete subclass with nothing set
            sub = type(cls)(cls.__name__, (cls,), {"__abstractmethods__": frozenset()})
            sub.__abstractmethods__ = frozenset()
            return sub.__new__(sub)
        except BaseException:
            return None

    def sweep_class(self, modname, cls, seen):
        if cls in seen:
            return
        seen.add(cls)
        inst = self.bare_instance(cls)
        receivers = [("<bare instance>", inst)] if inst is not None else []
        for name, member in sorted(vars(cls).items(), key=lambda kv: kv[0]):
            label = f"{cls.__qualname__}.{name}"
            if label in self.skip:
                continue
            if isinstance(member, staticmethod) and _native_kind(member.__func__):
                self.sweep_callable(label, member.__func__)
            elif _nb_static(member):
                self.sweep_callable(label, member)
            elif isinstance(member, classmethod) and _native_kind(member.__func__):
                self.sweep_callable(label, member.__func__, [("<the class>", cls)])
            elif isinstance(member, property):
                for part, f in (("fget", member.fget), ("fset", member.fset), ("fdel", member.fdel)):
                    if f is not None and _native_kind(f):
                        self.sweep_callable(f"{label}.{part}", f, receivers)
            elif _native_kind(member):
                self.sweep_callable(label, member, receivers)
            elif isinstance(member, type) and member.__module__ == modname:
                self.sweep_class(modname, member, seen)

    def run(self, modname):
        import importlib
        import signal

        def interrupt(signum, frame):
            if self.armed:
                raise _SweepTimeout()

        signal.signal(signal.SIGALRM, interrupt)
        _guard_side_effects()
        self.skip = SKIP.get(modname, set())
        # Modules bind the data frame packages on first read; they are
        # imported here, outside every call's time limit, so the limit times
        # the calls and never cuts off a first import of pandas half-way.
        for package in ("numpy", "pandas"):
            importlib.import_module(package)
        self.note("IMPORT " + modname)
        try:
            mod = importlib.import_module(modname)
        except BaseException as e:  # a module may refuse to load: that is an exception too
            self.note(f"IMPORT-ERROR {type(e).__name__}")
            return
        seen = set()
        for name, obj in sorted(vars(mod).items(), key=lambda kv: kv[0]):
            if name.startswith("__") or name in self.skip:
                continue
            if _native_kind(obj):
                self.sweep_callable(name, obj)
            elif isinstance(obj, type) and obj.__module__ == modname:
                self.sweep_class(modname, obj, seen)


def _child_main(modname, progress_path, after_interrupt=AFTER_INTERRUPT):
    import faulthandler
    import signal
    fd = os.open(progress_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    faulthandler.enable(file=fd, all_threads=False)
    # The parent's "where are you?" when the child outlives its limit.
    faulthandler.register(signal.SIGUSR1, file=fd, all_threads=True)
    child = _Child(fd, after_interrupt)
    child.run(modname)
    child.note(f"DONE {child.calls} calls")
    os._exit(0)  # threads a call started must not hold the process open


# -- the parent: one child per module, in parallel ------------------------------

def _clean_env(home):
    env = {k: v for k, v in os.environ.items()
           if not k.upper().startswith("KVR_") and not k.lower().endswith("_proxy")}
    env["HOME"] = env["USERPROFILE"] = str(home)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT / "src"), env.get("PYTHONPATH")) if p)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


class SweepResult:
    def __init__(self, failure, calls, slow, import_error, leaks=()):
        self.failure = failure  # None when the child ended well, else how it ended
        self.calls = calls      # every call made, as "Label(args)"
        self.slow = slow        # calls interrupted after CALL_LIMIT seconds
        self.import_error = import_error  # the error class when the module did not load
        self.leaks = list(leaks)  # "Label(args): Error: text" naming the binding library's internals


def sweep_module(modname, workdir, timeout=None, path=(), after_interrupt=AFTER_INTERRUPT):
    """Run the child for `modname` and tell how it went (SweepResult).
    `timeout`: seconds the child may take, by default the tests' WAIT (a few
    seconds is normal; a busy machine must not make it a hang); the caller
    gives less when pytest's own time-out is near, so that a hung child is
    reported here, with its stacks, and not by pytest. `path`: more import
    folders. `after_interrupt`: seconds a call may go on after its interrupt."""
    import signal
    from shared_testkit import WAIT  # the parent's alone: the child runs without the tests folder
    timeout = WAIT if timeout is None else timeout
    home = Path(workdir) / modname / "home"
    home.mkdir(parents=True)
    progress = Path(workdir) / modname / "progress"
    progress.touch()
    errors = Path(workdir) / modname / "stderr"
    cmd = [sys.executable, str(Path(__file__).resolve()), modname, str(progress), repr(after_interrupt)]
    env = _clean_env(home)
    env["PYTHONPATH"] = os.pathsep.join([*map(str, path), env["PYTHONPATH"]])
    with open(errors, "wb") as err, subprocess.Popen(cmd, env=env, cwd=home, stdin=subprocess.DEVNULL,
                                                      stdout=subprocess.DEVNULL, stderr=err) as proc:
        try:
            proc.wait(timeout)
            how = None if proc.returncode == 0 else (
                f"killed by signal {-proc.returncode}" if proc.returncode < 0
                else f"exited with status {proc.returncode}")
        except subprocess.TimeoutExpired:
            # Every thread's stack into the progress file, then the end.
            proc.send_signal(signal.SIGUSR1)
            try:
                proc.wait(DUMP_GRACE)
            except subprocess.TimeoutExpired:
                pass
            proc.kill()
            proc.wait()
            how = f"hung: still running after {timeout:g} s (killed)"
    with open(errors, "rb") as err:
        err.seek(max(0, err.seek(0, os.SEEK_END) - 2000))
        tail = err.read().decode(errors="replace")
    lines = progress.read_text(encoding="utf-8", errors="replace").splitlines()
    done = any(line.startswith("DONE ") for line in lines)
    calls = [line[5:] for line in lines if line.startswith("CALL ")]
    slow = [line[5:] for line in lines if line.startswith("SLOW ")]
    leaks = [line[5:] for line in lines if line.startswith("LEAK ")]
    import_error = next((line.split(" ", 1)[1] for line in lines if line.startswith("IMPORT-ERROR ")), None)
    if how is None and done:
        return SweepResult(None, calls, slow, import_error, leaks)
    if any(line.startswith("Timeout (") for line in lines):  # the child's own watchdog of a call
        how = (f"hung: a call still running {after_interrupt:g} s after its interrupt "
               f"(at {CALL_LIMIT:g} s)")
    in_flight = calls[-1] if calls else "(module import)"
    # What faulthandler wrote: a fatal error's stack, or every thread's.
    stacks = [line for line in lines if not line.startswith(("CALL ", "SLOW ", "LEAK ", "IMPORT", "DONE "))]
    return SweepResult(f"{modname}: {how or 'ended before the sweep finished'}\n"
                       f"  call in flight: {in_flight}\n"
                       + "".join(f"  | {line}\n" for line in stacks[:200])
                       + (f"  stderr: {tail}\n" if tail.strip() else ""), calls, slow, import_error, leaks)


if __name__ == "__main__":
    _child_main(sys.argv[1], sys.argv[2], *map(float, sys.argv[3:4]))
else:
    import pytest

    MODULES = _modules()

    def sweep_within(deadline, modname, workdir):
        """sweep_module with what is left of the whole sweep's time."""
        left = deadline - time.monotonic()
        if left <= 0:
            return SweepResult(f"{modname}: not swept: the sweep's time ran out before its turn", [], [], None)
        return sweep_module(modname, workdir, timeout=left)

    @pytest.fixture(scope="module")
    def sweep_results(request):
        from shared_testkit import wait_to_report
        # The whole sweep runs in the first test's set-up: it ends, hung
        # children reported, before pytest's time-out of that test.
        deadline = time.monotonic() + wait_to_report(request.config)
        workdir = tempfile.mkdtemp(prefix="kvr-sweep-")
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 2
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(2, cores)) as pool:
            futures = {m: pool.submit(sweep_within, deadline, m, workdir) for m in MODULES}
            return {m: f.result() for m, f in futures.items()}

    @pytest.mark.parametrize("modname", MODULES)
    def test_hostile_arguments_never_end_the_process(modname, sweep_results):
        result = sweep_results[modname]
        assert result.failure is None, result.failure
        assert not result.leaks, "errors that show the binding library's internals:\n" + "\n".join(result.leaks)
        if result.slow:  # not a crash, but worth a look: a call that does not end
            warnings.warn(f"{modname}: calls interrupted after {CALL_LIMIT} s: {result.slow}")

    # Test modules whose load fails on purpose (the toolkit's load-error test).
    FAILS_TO_LOAD = {"kelvaracore._kvrtest_fail"}

    @pytest.mark.parametrize("modname", [m for m in MODULES if m not in FAILS_TO_LOAD])
    def test_every_module_imports_in_a_fresh_interpreter(modname, sweep_results):
        # The sweep takes a module that raises at import as an answer too; on
        # the running interpreter every module must load.
        assert sweep_results[modname].import_error is None, f"import {modname} raised {sweep_results[modname].import_error}"

    def test_a_module_that_fails_to_load_is_noticed(sweep_results):
        assert sweep_results["kelvaracore._kvrtest_fail"].import_error == "FileNotFoundError"

    GUARDED_CONNECTS = """
import socket, sys
sys.path.insert(0, {here!r})
from test_native_sweep import _guard_side_effects
_guard_side_effects()
other, udp = {other}, {udp}
def outcome(call):
    try:
        call()
        return "reached"
    except Exception as e:
        return str(e)
def connect(address, family=socket.AF_INET):
    with socket.socket(family) as s:
        s.settimeout(5)
        s.connect(address)
def closed_port():  # a port this process bound and gave back, another program's to take
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
def datagram(*args):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendmsg(*args)
print(outcome(lambda: socket.create_connection(("127.0.0.1", other), timeout=5).close()))
print(outcome(lambda: socket.create_connection(("192.0.2.1", 80), timeout=5).close()))
with socket.create_server(("127.0.0.1", 0)) as own:
    print(outcome(lambda: socket.create_connection(own.getsockname(), timeout=5).close()))
with socket.create_server(("", 0)) as own:  # every address: its port on any of loopback's
    print(outcome(lambda: connect(("localhost", own.getsockname()[1]))))
print(outcome(lambda: connect(("127.0.0.1", closed_port()))))
with socket.socket() as beside:  # the other program's port, bound on another address of loopback
    beside.bind(("127.0.0.2", other))
    print(outcome(lambda: connect(("127.0.0.1", other))))
    print(outcome(lambda: connect(("127.0.0.2", other))))
print(outcome(lambda: connect(("127.0.0.1", None))))
print(outcome(lambda: datagram([b"x"], [], 0, ("127.0.0.1", udp))))
print(outcome(lambda: datagram([b"x"], [], 0, ("192.0.2.1", 9))))
"""

    def test_a_swept_call_reaches_no_port_but_its_own(run_py):
        # a port of another program on loopback (a stand-in of a test run
        # beside the sweep) is refused as the network beyond it is, however
        # it is reached; a port is the process's own while a socket of it
        # holds that port there
        import socket
        with socket.create_server(("127.0.0.1", 0)) as other, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            r = run_py(GUARDED_CONNECTS.format(here=str(Path(__file__).parent), other=other.getsockname()[1],
                                               udp=udp.getsockname()[1]))
            udp.setblocking(False)
            with pytest.raises(BlockingIOError):
                udp.recv(16)  # no datagram came
        assert r.returncode == 0, r.stderr
        other_program, beyond = "native sweep: no port of another program", "native sweep: no network beyond loopback"
        assert r.stdout.splitlines() == [
            other_program, beyond,
            "reached",                          # its own server
            "reached",                          # its own server of every address, by name
            other_program,                      # a port it gave back
            other_program,                      # the port bound on 127.0.0.2, connected to on 127.0.0.1
            "[Errno 111] Connection refused",   # the same port on 127.0.0.2, where its own socket holds it
            "'NoneType' object cannot be interpreted as an integer",  # the call's own error
            other_program, beyond]              # a datagram sent with its address

    def test_every_extension_module_is_swept():
        assert {"kelvaracore.basetuning", "kelvaracore.leafbook", "kelvaracore._kvrtest"} <= set(MODULES)

    def test_the_sweep_reaches_every_kind_of_native_callable(sweep_results):
        def first_argument_only(call):  # "Point.tag.fset(None, None)" -> "Point.tag.fset(None)"
            label, args = call.split("(", 1)
            return f"{label}({args[:-1].split(', ')[0]})"

        result = sweep_results["kelvaracore._kvrtest"]
        assert result.import_error is None
        called = {first_argument_only(c) for c in result.calls}
        for expected in [
            "f(None)",                              # module function
            "Point.describe(<bare instance>)",      # method on an instance with nothing set
            "Point.describe(hostile)",              # method with a wrong receiver
            "Point.origin()",                       # static method
            "tools.ping(10**100)",                  # static method of a facade
            "Point.make(<the class>)",              # class method
            "Point.make('')",                       # class method given a wrong class
            "Shape.twice(<bare instance>)",         # method of an abstract base
            "Color.lower(<bare instance>)",         # method of an enumeration (a member)
            "Point.tag.fget('')",                   # property getter
            "Point.tag.fset(object())",             # property setter
            "NativeCounter.add(None)",              # method of a nanobind-bound type
            "NativeCounter.zero()",                 # its static method
            "NativeCounter.n.fset(hostile)",        # its property
        ]:
            assert expected in called

    # A native method whose callback retries for ever and swallows every
    # interrupt: a call that does not end at the sweep's interrupt.
    STALL = """\
import time
from kelvaracore._kvrtest import held_call

class Stall:
    run = held_call  # Stall.run(s) calls s()

    def __call__(self):
        while True:
            try:
                time.sleep(1)
            except BaseException:
                pass
"""

    @pytest.mark.parametrize("source, timeout, expected, in_flight, stack", [
        # a native function that calls std::terminate, swept like any other
        ("from kelvaracore._kvrtest import make_terminator\nterminate = make_terminator()\n",
         None, "killed by signal 6", "terminate(", "Fatal Python error"),
        ("import os\nos.abort()\n", None, "killed by signal 6", "(module import)", "Fatal Python error"),
        ("import os\nos._exit(3)\n", None, "exited with status 3", "(module import)", None),
        # hangs: every thread's stack is shown, taken before the child ends
        ("while True:\n    pass\n", 3, "hung: still running after 3 s", "(module import)", "most recent call first"),
        (STALL, 60, "hung: a call still running 1 s after its interrupt", "Stall.run(<bare instance>)",
         re.compile(r'sweep_victim\.py", line \d+ in __call__')),
    ], ids=["terminate", "abort", "exit", "endless import", "call that swallows its interrupt"])
    def test_a_child_that_dies_or_hangs_is_reported(tmp_path, source, timeout, expected, in_flight, stack):
        (tmp_path / "lib").mkdir()
        (tmp_path / "lib" / "sweep_victim.py").write_text(source)
        failure = sweep_module("sweep_victim", tmp_path / "work", timeout=timeout, path=[tmp_path / "lib"],
                               after_interrupt=1).failure
        assert failure is not None and failure.startswith(f"sweep_victim: {expected}"), failure
        assert f"call in flight: {in_flight}" in failure
        assert stack is None or re.search(stack, failure), failure

    # A call whose clean-up drops its first interrupt, as the package's quiet
    # clean-up drops every error but KeyboardInterrupt and SystemExit: it
    # ends at the next one, a slow call and no hang.
    DROPS_ONE = """\
from kelvaracore._kvrtest import held_call

class DropsOne:
    run = held_call  # DropsOne.run(s) calls s()
    calls = 0

    def __call__(self):
        DropsOne.calls += 1
        if DropsOne.calls == 1:
            try:
                while True:
                    pass
            except BaseException:
                pass
            while True:
                pass
"""

    def test_an_interrupt_dropped_by_a_clean_up_is_followed_by_another(tmp_path):
        (tmp_path / "lib").mkdir()
        (tmp_path / "lib" / "sweep_victim.py").write_text(DROPS_ONE)
        result = sweep_module("sweep_victim", tmp_path / "work", path=[tmp_path / "lib"], after_interrupt=20)
        assert result.failure is None, result.failure
        assert result.slow == ["DropsOne.run(<bare instance>)"]

    # A native method whose error has the binding library's wording as its cause.
    LEAKY = """\
from kelvaracore._kvrtest import held_call

class Leaky:
    run = held_call  # Leaky.run(s) calls s()

    def __call__(self):
        try:
            raise RuntimeError("nanobind::detail::str_from_cstr(): conversion error!")
        except RuntimeError as e:
            raise ValueError("bad text") from e
"""

    def test_an_error_in_the_binding_librarys_words_is_reported(tmp_path):
        (tmp_path / "lib").mkdir()
        (tmp_path / "lib" / "sweep_victim.py").write_text(LEAKY)
        result = sweep_module("sweep_victim", tmp_path / "work", path=[tmp_path / "lib"])
        assert result.failure is None
        assert result.leaks[0] == ("Leaky.run(<bare instance>): "
                                   "RuntimeError: nanobind::detail::str_from_cstr(): conversion error!")

    # -- the toolkit's lookups: used as objects, a failed one raises --------------

    LOOKUP_CASES = """
import json, types
from kelvaracore import _kvrtest as t

class Boom(Exception):
    pass

class Raising:
    @property
    def x(self):
        raise Boom("x")

def probe(how, obj, sink=None):
    try:
        if how.startswith("return "):
            return repr(getattr(t, how.replace(" ", "_"))(obj))
        return repr(t.use_lookup(how, obj, sink))
    except Exception as e:
        return type(e).__name__

sink = {}
out = {
    "return attr": probe("return attr", Raising()),
    "return item": probe("return item", {}),
    "return index": probe("return index", []),
    "argument": probe("argument", Raising(), lambda v: v),
    "keyword": probe("keyword", object(), lambda v: v),
    "tuple": probe("tuple", object()),
    "two arguments": probe("two arguments", Raising(), lambda a, b: (a, b)),  # the first error wins
    "own": probe("own", {}),
    "append": probe("append", Raising()),
    "assign": probe("assign", object(), sink),
    "sink": repr(sink),
    "found": [probe("return attr", types.SimpleNamespace(x=1)), probe("append", types.SimpleNamespace(x=2)),
              probe("own", {"k": 3}), probe("return index", [4])],
}
print(json.dumps(out))
"""

    def test_failed_lookups_raise_wherever_they_are_used(run_py):
        import json
        r = run_py(LOOKUP_CASES)
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout) == {
            "return attr": "Boom", "return item": "KeyError", "return index": "IndexError",
            "argument": "Boom", "keyword": "AttributeError", "tuple": "AttributeError", "two arguments": "Boom",
            "own": "KeyError", "append": "Boom", "assign": "AttributeError", "sink": "{}",
            "found": ["1", "[2]", "3", "4"],
        }
