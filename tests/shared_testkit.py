"""Helpers the test folders share (imported as `shared_testkit`: the tests
folder is on the import path of every pytest run): the texts of captured log
records (with their tracebacks in log_text), the environment variables of a login, a worker or an app, which
tests that start without any remove, an app page's session state,
processes that start together and act on a word from the test, and how long
a test waits (WAIT)."""
import logging
import os
import subprocess
import sys
import traceback
from pathlib import Path

_TESTS = Path(__file__).resolve().parent

# How long a test waits for what it expects to happen (a child process to
# end, a thread to finish, a peer to start or answer, a condition to come
# true): as long as pytest's own time-out of a test, so that no busy machine
# outruns it, while a test that hangs still ends. A wait that is meant to run
# out (a time-out under test) keeps its own short figure. KVR_TEST_WAIT
# (seconds) sets it, beside pytest's --timeout.
WAIT = float(os.environ.get("KVR_TEST_WAIT", "600"))

# What the run-time context reads for a login, a worker or an app.
CONTEXT_VARIABLES = ("KVR_URL", "KVR_TOKEN", "KVR_API_TOKEN", "K8S_WORKER_NODE_INSTANCE_ID",
                     "KUBERNETES_SERVICE_HOST", "KVR_K8S_HOSTS", "KVR_USER_EMAIL", "KVR_USERNAME",
                     "KVR_PRIMARY_PROTOCOL", "KVR_APP_ID", "KVR_APP_PREFIX", "KVR_APP_NAME", "KVR_APP_VERSION",
                     "KVR_WORKER_NAME", "KVR_CONTAINER_IMAGE", "KVR_CUSTOM_NOTIFY_APP_SUFFIX")


def _level_number(level):
    if isinstance(level, str):
        number = logging.getLevelName(level)  # "WARNING" -> 30 (and "WARN", "FATAL")
        if not isinstance(number, int):
            raise ValueError(f"unknown log level {level!r}")
        return number
    return level


def messages(records, level=None):
    """The texts of the records, of one level when `level` is given (a
    number, logging.INFO, or a name, "INFO")."""
    number = None if level is None else _level_number(level)
    return [r.getMessage() for r in records if number is None or r.levelno == number]


def leveled_messages(records, level=None):
    """(level name, text) of the records, of one level when given."""
    number = None if level is None else _level_number(level)
    return [(r.levelname, r.getMessage()) for r in records if number is None or r.levelno == number]


def log_text(records):
    """All the records' texts, one a line, each followed by the traceback it
    carries."""
    return "\n".join(r.getMessage() + ("".join(traceback.format_exception(*r.exc_info)) if r.exc_info else "")
                      for r in records)


class State(dict):
    """An app page's session state: a mapping that also allows attribute access."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    __setattr__ = dict.__setitem__


class Together:
    """Fresh interpreters, one per item of `args`, each running `code` with
    that item as sys.argv[1] (and this HOME): each prints a first line (say
    "ready") once it has read what it reads at its start, then waits for a
    line on its standard input. `started()` gives those first lines; `go()`
    sends the line to all and gives (return code, output, errors) of each.
    Whatever is still running when the block ends is killed."""

    def __init__(self, code, args, env=None):
        e = dict(os.environ, PYTHONPATH=os.pathsep.join([str(_TESTS.parent / "src"), str(_TESTS)]), **(env or {}))
        self.procs = [subprocess.Popen([sys.executable, "-c", code, str(a)], env=e, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                      for a in args]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate()

    def started(self):
        return [p.stdout.readline().strip() for p in self.procs]

    def go(self, timeout=WAIT):
        for p in self.procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        results = []
        for p in self.procs:
            out, err = p.communicate(timeout=timeout)
            results.append((p.returncode, out, err))
        return results
