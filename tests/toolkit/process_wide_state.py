"""What a fresh interpreter holds after importing every module of the
package and using each of its subsystems once, against what it held before:
run by test_process_wide_guard.py in a process of its own, which reads the
JSON this writes to argv[1] against the table of process-wide resources.

    python process_wide_state.py <result.json> <chat completions URL> <home> <free port>

The stand-in engine is `vllm` on PATH (ENGINE_ARGV_FILE set), as the model
server tests have it. Readings: the signals caught (the kernel's mask) and
each signal's Python handler; audit hooks added; every interpreter thread
started (by its target), those alive at the end, and native tasks no
interpreter thread runs on; the environment in os.environ and in the C
library's environ; the exit functions registered (and atexit's count); the
interpreter's fork handler lists (which a fork then runs); the
interpreter-state keys; the loggers' handlers, levels, propagation and
disabling; and the interpreter's and other libraries' process-wide settings.
"""
import atexit, ctypes, faulthandler, gc, importlib, json, logging, os, pkgutil, signal, subprocess, sys, threading
import warnings

import time

out_path, chat_url, home, engine_port = sys.argv[1:5]

# -- probes in place before the package loads -----------------------------------------------
exit_functions, audit_hooks = [], []
_register = atexit.register


def register(fn, *args, **kwargs):
    exit_functions.append([getattr(fn, "__module__", None) or "", getattr(fn, "__qualname__", repr(fn))])
    return _register(fn, *args, **kwargs)


atexit.register = register
sys.addaudithook(lambda event, args: audit_hooks.append(event) if event == "sys.addaudithook" else None)

# Every interpreter thread started, by its target (a thread may end before the last reading).
thread_starts = []
_start = threading.Thread.start


def start(thread):
    target = getattr(thread, "_target", None)
    thread_starts.append([getattr(target, "__module__", None) or "",
                          getattr(target, "__qualname__", None) or repr(target), thread.name])
    return _start(thread)


threading.Thread.start = start

# The interpreter's lists of fork handlers are not public: a function of our
# own registered in each is held by that list alone, which gc names.
FORK_WHEN = ("before", "after_in_parent", "after_in_child")
marks = {when: (lambda: None) for when in FORK_WHEN}
for when, mark in marks.items():
    os.register_at_fork(**{when: mark})
fork_lists = {}
for when, mark in marks.items():
    (fork_lists[when],) = [r for r in gc.get_referrers(mark) if type(r) is list]


def fork_handlers():
    return {when: [[getattr(f, "__module__", None) or "", getattr(f, "__qualname__", None) or repr(f)]
                   for f in fork_lists[when] if f is not marks[when]] for when in FORK_WHEN}


libc = ctypes.CDLL(None)


def c_environment():
    env, found, i = ctypes.POINTER(ctypes.c_char_p).in_dll(libc, "environ"), {}, 0
    while env[i]:
        name, _, value = env[i].partition(b"=")
        found[name.decode("utf-8", "replace")] = value.decode("utf-8", "replace")
        i += 1
    return found


def caught_signals():
    with open("/proc/self/status") as f:
        mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    return {n + 1 for n in range(64) if mask >> n & 1}


def python_handlers():
    return {int(s): repr(signal.getsignal(s)) for s in signal.valid_signals() if signal.getsignal(s) is not None}


def loggers():
    """{name: [handlers, level, propagates, disabled]} of the loggers set
    otherwise than a new one (a library's NullHandler on its own logger left out)."""
    found = {"root": logging.root}
    found.update((n, l) for n, l in logging.root.manager.loggerDict.items() if isinstance(l, logging.Logger))
    state = {n: [[repr(h) for h in l.handlers if not isinstance(h, logging.NullHandler)], l.level, l.propagate,
                 l.disabled] for n, l in found.items()}
    return {n: v for n, v in state.items() if v != [[], logging.NOTSET, True, False]}


def wakeup_fd():
    fd = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(fd)
    return fd


def umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


read = importlib.import_module


# The interpreter's and other libraries' process-wide settings, each by its reading.
SETTINGS = {
    "sys.excepthook": lambda: sys.excepthook, "sys.breakpointhook": lambda: sys.breakpointhook,
    "sys.displayhook": lambda: sys.displayhook, "sys.unraisablehook": lambda: sys.unraisablehook,
    "sys.gettrace": sys.gettrace, "sys.getprofile": sys.getprofile,
    "threading.gettrace": threading.gettrace, "threading.getprofile": threading.getprofile,
    "threading.excepthook": lambda: threading.excepthook,
    "sys.meta_path": lambda: sys.meta_path, "sys.path_hooks": lambda: sys.path_hooks, "sys.path": lambda: sys.path,
    "sys.getrecursionlimit": sys.getrecursionlimit, "sys.getswitchinterval": sys.getswitchinterval,
    "signal.set_wakeup_fd": wakeup_fd, "faulthandler.is_enabled": faulthandler.is_enabled,
    "os.umask": umask, "os.getcwd": os.getcwd,
    "warnings.filters": lambda: warnings.filters, "warnings.showwarning": lambda: warnings.showwarning,
    "logging.getLoggerClass": logging.getLoggerClass, "logging.getLogRecordFactory": logging.getLogRecordFactory,
    "logging.lastResort": lambda: logging.lastResort, "logging.raiseExceptions": lambda: logging.raiseExceptions,
    "logging.disable": lambda: logging.root.manager.disable,
    "locale.setlocale": lambda: read("locale").setlocale(read("locale").LC_ALL),
    "socket.getdefaulttimeout": lambda: read("socket").getdefaulttimeout(),
    "ssl._create_default_https_context": lambda: read("ssl")._create_default_https_context,
    "asyncio event loop policy": lambda: type(read("asyncio").events._event_loop_policy),
    "multiprocessing start method": lambda: read("multiprocessing").get_start_method(allow_none=True),
}


def settings():
    return {name: repr(reading()) for name, reading in SETTINGS.items()}


def tasks():
    return {int(t) for t in os.listdir("/proc/self/task")}


def state_keys():
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
    api.PyInterpreterState_GetDict.restype = ctypes.py_object
    api.Py_IncRef.argtypes = [ctypes.py_object]
    state = api.PyInterpreterState_GetDict(api.PyInterpreterState_Get())
    api.Py_IncRef(state)  # a borrowed reference, which ctypes takes as its own
    return sorted(state)


# What the package's dependencies hold once imported is theirs (the numeric
# libraries' native threads, the C datetime module's interpreter-state key
# from 3.13 on): loaded before the first reading.
import datetime, numpy, pandas, requests  # noqa: E401,F401

before = dict(env=dict(os.environ), c_env=c_environment(), caught=caught_signals(), handlers=python_handlers(),
              loggers=loggers(), threads={t.ident for t in threading.enumerate()}, tasks=tasks(), keys=state_keys(),
              settings=settings(), exits=atexit._ncallbacks())

# -- every module imported, every subsystem used once ---------------------------------------
import kelvaracore
from kelvaracore import _kvrtest
for m in sorted(pkgutil.iter_modules(kelvaracore.__path__), key=lambda m: m.name):
    if m.name != "_kvrtest_fail":  # the test module that fails to load on purpose
        importlib.import_module("kelvaracore." + m.name)

from kelvaracore.basetuning import Basetuning
from kelvaracore.chronwarden import set_logging_level
from kelvaracore.museforge import OpenAIHelper
from kelvaracore.seerserve import Seerserve
from kelvaracore.shelfatlas import Shelfatlas

# a request through the gateway to a name: the resolver and the deadline watchdog
OpenAIHelper.chat([], "m", "k", None, api_url=chat_url)
# the logging levels: the logging configuration, its variables, its log files kept for a fork's child
set_logging_level("DEBUG", "")
# a model server (the stand-in engine) started, supervised and stopped: its
# process's owner, output readers and health poll, its exit function
import kelvaracore.seerserve as seerserve_module
seerserve_module._sleep = lambda seconds: time.sleep(min(seconds, 0.05))  # its pauses short, as its tests have them
assert Seerserve.start("some/model", options={"port": int(engine_port)}) is True
assert Seerserve.stop() is True
# the model server's addresses as a running server publishes them
Seerserve._port, Seerserve._status = 8585, "running"
Seerserve._set_os_env_variables()
# a child process through the starter: its handshake, reset in a fork's child
_kvrtest.start_child([sys.executable, "-c", "pass"]).wait()
# a large folder walked by native workers
folder = os.path.join(home, "walked")
os.makedirs(folder)
for n in range(256):
    open(os.path.join(folder, f"f{n}"), "w").close()
Shelfatlas().get_tree(folder)
# a settings save waiting for the file lock another process holds (its timer
# signal), until its time-out
settings_dir = os.path.join(home, ".kelvara")
os.makedirs(settings_dir, mode=0o700, exist_ok=True)
holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys\n"
                           "f = open(sys.argv[1], 'a')\nfcntl.lockf(f, fcntl.LOCK_EX)\nprint('held', flush=True)\n"
                           "sys.stdin.read()\n", os.path.join(settings_dir, "core.conf.lock")],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
try:
    assert holder.stdout.readline() == "held\n"
    Basetuning().container__engine = "podman"
    lock_waited = "saved"
except TimeoutError:
    lock_waited = "timed out"
finally:
    holder.stdin.close()
    holder.wait()

# -- the readings after -------------------------------------------------------------------
after_loggers, after_settings = loggers(), settings()
after_caught = caught_signals()
threads_after = [t for t in threading.enumerate() if t.ident not in before["threads"]]


def outlives(tid):
    """A task that no interpreter thread runs on is a native thread, but for
    an interpreter thread just ended, whose task outlives its place in
    threading for a moment: it is a native thread when it is still there
    after a minute."""
    end = time.monotonic() + 60
    while os.path.exists(f"/proc/self/task/{tid}") and time.monotonic() < end:
        time.sleep(0.01)
    return os.path.exists(f"/proc/self/task/{tid}")


known = {t.native_id for t in threading.enumerate()}
found = tasks()
known |= {t.native_id for t in threading.enumerate()}
native = [tid for tid in sorted(found - before["tasks"] - known) if outlives(tid)]
handlers = fork_handlers()

# a fork: which handlers run, in the parent and in the child
ran = []


def recorded(f, when):
    def run():
        ran.append([when, getattr(f, "__qualname__", None) or repr(f)])
        f()
    return run


for when in FORK_WHEN:
    fork_lists[when][:] = [f if f is marks[when] else recorded(f, when) for f in fork_lists[when]]
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read_end)
    os.write(write_end, json.dumps([r for r in ran if r[0] == "after_in_child"]).encode())
    os._exit(0)
os.close(write_end)
with os.fdopen(read_end) as f:
    child_ran = json.loads(f.read())
os.waitpid(pid, 0)

c_env = c_environment()
with open(out_path, "w") as f:
    json.dump({
        "environment": sorted(k for k, v in os.environ.items() if before["env"].get(k) != v)
                       + sorted(k for k in before["env"] if k not in os.environ),
        "C environment": sorted(k for k, v in c_env.items() if before["c_env"].get(k) != v)
                         + sorted(k for k in before["c_env"] if k not in c_env),
        "signals caught": sorted(after_caught - before["caught"]),
        "python signal handlers": sorted(s for s, h in python_handlers().items() if before["handlers"].get(s) != h),
        "real-time signals": [int(signal.SIGRTMIN), int(signal.SIGRTMAX)],
        "threads": sorted(t.name for t in threads_after),
        "threads started": thread_starts,
        "native tasks": native,
        "exit functions": exit_functions,
        "exit functions counted": atexit._ncallbacks() - before["exits"],
        "fork handlers": handlers,
        "fork handlers run": [r for r in ran if r[0] != "after_in_child"] + child_ran,
        "interpreter-state keys": sorted(set(_kvrtest.interpreter_state_keys()) - set(before["keys"])),
        "audit hooks": audit_hooks,
        "loggers changed": sorted(n for n in set(after_loggers) | set(before["loggers"])
                                  if before["loggers"].get(n) != after_loggers.get(n)),
        "settings changed": {n: [before["settings"][n], v] for n, v in after_settings.items()
                             if before["settings"][n] != v},
        "file lock": lock_waited,
    }, f, indent=1)
