"""A process forked while another thread holds one of the library's
process-wide locks (or is inside a configuration save) gets it free: the
child can save, read and log. Each case runs in a script of its own, which
forks; the child reports what it could do through its exit status."""
import textwrap

import pytest

# {setup} runs first; {hold} runs in a thread, calls entered.set() once it
# holds, then waits for leave, which the parent sets right after the fork;
# {child} runs in the forked child (a TimeoutError there is exit status 3);
# {after} runs in the parent once the thread is done and the child has
# answered, while the child still lives.
SCRIPT = """
import os, select, sys, threading, time
{setup}
entered, leave = threading.Event(), threading.Event()

def holder():
{hold}

t = threading.Thread(target=holder, daemon=True)
t.start()
assert entered.wait(60)
told, tell = os.pipe()
heard, hear = os.pipe()
began = time.monotonic()
pid = os.fork()
if pid == 0:
    try:
{child}
        status = 0
    except TimeoutError:
        status = 3
    except BaseException:
        import traceback
        traceback.print_exc()
        status = 4
    os.write(tell, bytes([status]))
    os.read(heard, 1)           # live on until the parent is done
    os._exit(status)
took = time.monotonic() - began
leave.set()
t.join(60)
# A child that waits for the lock for ever does not hang the test.
assert select.select([told], [], [], 120)[0], "the child did not answer"
status = os.read(told, 1)[0]
try:
{after}
finally:
    os.write(hear, b"x")
    os.waitpid(pid, 0)
print("fork took", took)
print("child status", status)
"""


def run_case(run_py, setup="", hold="", child="", after="pass"):
    """Runs the case; the seconds the fork took in the parent."""
    ind = lambda code, n: textwrap.indent(textwrap.dedent(code).strip(), " " * n)
    r = run_py(SCRIPT.format(setup=textwrap.dedent(setup), hold=ind(hold, 4), child=ind(child, 8),
                             after=ind(after, 4)))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.strip().splitlines()
    assert lines[-1] == "child status 0", r.stderr
    return float(lines[-2].split()[-1])


def test_child_saves_the_configuration_a_thread_was_saving(run_py, home):
    """The thread is inside a save: it holds the save lock of the settings
    object and the lock file of the user file. The child saves through the
    same object once the parent's save is done (the lock between processes
    is the parent's to hold until then); the parent saves again while the
    child still lives."""
    run_case(run_py, setup="""
        import configparser
        from kelvaracore.basetuning import Basetuning, basetuning_glbl as conf

        def stuck_write(f, *args, **kwargs):
            entered.set()
            leave.wait()
            configparser.ConfigParser.write(conf.config, f, *args, **kwargs)
    """, hold="""
        conf.config.write = stuck_write
        conf.container__engine = "podman"
    """, child="""
        del conf.config.write
        conf.network__proxy_port = "3128"
        assert Basetuning().network__proxy_port == "3128"
    """, after="""
        del conf.config.write
        conf.network__proxy_user = "me"
        back = Basetuning()
        assert (back.container__engine, back.network__proxy_port, back.network__proxy_user) == (
            "podman", "3128", "me")
    """)


# Locks the modules keep for the whole process: (module, what holds it, attribute).
MODULE_LOCKS = [
    ("kelvaracore.skyframe", "CloudRegions", "_region_list_lock"),
    ("kelvaracore.linkledger", "DefinedConnectionLocalReaderWriter", "_change_lock"),
    ("kelvaracore.skyberth", None, "aws_node_manager_client_lock"),
    ("kelvaracore.skyberth", "cloud_manager_glbl", "_node_manager_hashset_lock"),
    ("kelvaracore.burrowline", None, "_wake"),
]


@pytest.mark.parametrize("module, owner, name", MODULE_LOCKS)
def test_child_takes_a_module_lock_a_thread_held(run_py, module, owner, name):
    where = f"m.{owner}" if owner else "m"
    run_case(run_py, setup=f"""
        import importlib
        m = importlib.import_module({module!r})
        lock = getattr({where}, {name!r})
    """, hold="""
        with lock:
            entered.set()
            leave.wait()
    """, child="""
        if not lock.acquire(timeout=3):
            raise TimeoutError
        lock.release()
    """)


def test_child_logs_through_a_handler_a_thread_held(run_py):
    run_case(run_py, setup="""
        import io, logging
        from kelvaracore.chronwarden import Log, get_logger
        logger = get_logger(Log.CORE)
        out = io.StringIO()
        handler = logging.StreamHandler(out)
        logger.addHandler(handler)
    """, hold="""
        with handler.lock:
            entered.set()
            leave.wait()
    """, child="""
        logger.warning("from the child")
        assert "from the child" in out.getvalue()
    """)


def test_child_starts_with_no_tokens_and_no_consumer_tasks(run_py):
    run_case(run_py, setup="""
        from kelvaracore.badgewarden import K8sTokenManager
        from kelvaracore.courierkit import Courierkit
        cache, tasks = K8sTokenManager.access_token_cache, Courierkit._consumer_tasks
        cache["some-key"] = "a-token"
        tasks.append(object())
    """, hold="""
        entered.set()
        leave.wait()
    """, child="""
        assert K8sTokenManager.access_token_cache is cache and cache == {}
        assert Courierkit._consumer_tasks is tasks and tasks == []
    """, after="""
        assert cache == {"some-key": "a-token"} and len(tasks) == 1
    """)


# A module imported for the first time in a thread, held there until the
# process begins to fork (then it ends at once): {target} is its name, a
# module of tmp_path ({stubs}: file name -> text), which sys.path finds first.
HELD_IMPORT = """
import importlib, importlib.abc, pathlib, signal, sys
stubs = pathlib.Path({folder!r})
for name, text in {stubs!r}.items():
    (stubs / name).parent.mkdir(parents=True, exist_ok=True)
    (stubs / name).write_text(text)
sys.path.insert(0, str(stubs))
assert {target!r} not in sys.modules
forking = threading.Event()

class HeldImport(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == {target!r}:
            # registered last, so it runs first of the functions before a fork
            os.register_at_fork(before=forking.set)
            entered.set()
            forking.wait(60)
        return None

sys.meta_path.insert(0, HeldImport())

def raise_timeout(*_):
    raise TimeoutError
"""
# The child imports the module the thread was importing; a child that
# inherited the import half done would wait for its lock for ever.
USE_HELD = """
signal.signal(signal.SIGALRM, raise_timeout)
signal.alarm(30)
assert importlib.import_module({target!r}).COMPLETE
"""
STUB = "import time\ntime.sleep(0.05)\nCOMPLETE = True\n"


# The package's own first imports in flight in another thread: a lazy name
# bound on its first read, a module the package imports by name, and the
# live view of a job, whose first run imports the data frame package (here
# a stand-in of it; the stand-in of the notebook display it imports next is
# missing, so the view ends there). The fork waits for each.
@pytest.mark.parametrize("target, setup, hold", [
    ("kvr_not_installed", "from kelvaracore import _kvrtest as kt", "kt.kvr_not_installed"),
    ("kvr_not_installed", "from kelvaracore import _kvrtest as kt", "kt._import_module('kvr_not_installed')"),
    ("pandas", "from kelvaracore.fanrunner import FanrunnerHelper", """
        try:
            FanrunnerHelper._live_view("job-folder", "j1", 10, 1)
        except ModuleNotFoundError:
            pass
    """),
], ids=["lazy-name", "package-import", "live-view"])
def test_child_imports_what_a_thread_of_the_package_was_importing(run_py, tmp_path, target, setup, hold):
    stubs = {target + "/__init__.py": STUB, "IPython/__init__.py": ""}
    run_case(run_py, setup=setup + HELD_IMPORT.format(folder=str(tmp_path), stubs=stubs, target=target),
             hold=hold, child=USE_HELD.format(target=target))


def test_a_fork_waits_one_second_at_most_for_first_imports_that_do_not_end(run_py, tmp_path):
    """Two modules each have a first import in flight in a thread of its own
    (the imported module's code runs until the fork is done): the fork waits
    for them once, 1 s in all, and goes ahead."""
    for name in ("kvr_not_installed", "pandas"):
        (tmp_path / f"{name}.py").write_text("import __main__\n__main__.hold()\n")
    took = run_case(run_py, setup=f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        from kelvaracore import _kvrtest as kt
        import kelvaracore.homeshelf as hs
        held = []

        def hold():                     # the body of both imported modules
            held.append(1)
            if len(held) == 2:
                entered.set()
            leave.wait(60)

        other = threading.Thread(target=lambda: hs.pd, daemon=True)
        other.start()
        """, hold="""
        kt.kvr_not_installed
        """, child="""
        pass
        """, after="""
        other.join(60)
        """)
    assert 0.9 <= took < 5


# Each starts threads of the package in a fresh interpreter and waits for
# them to end; a recorder notes every first import made in a thread other
# than the main one.
PACKAGE_THREADS = {
    # the ssh runner and the keep-alive thread of a tunnel, whose checks go
    # over HTTP; nothing listens at the worker, so each cycle restarts ssh
    "tunnel": """
        from kelvaracore import burrowline
        from kelvaracore.baseglyphs import Baseglyphs
        Baseglyphs.TEST_TUNNEL_CONNECTION_SEC = 0.05
        burrowline._sleep = lambda s: time.sleep(min(s, 0.05))
        start()
        tunnel = burrowline.Burrowline(svc_name="svc", instance_id="i-1", host_dns="127.0.0.1",
                                       key_path={key!r}, remote_port=9, local_port=9, keep_alive=True)
        tunnel.connect()
        time.sleep(1)
        tunnel.disconnect()
    """,
    "configuration centre": """
        from kelvaracore.tunehub import ConfigCenter
        start()
        ConfigCenter().configure_async()
    """,
}


@pytest.mark.parametrize("kind", PACKAGE_THREADS)
def test_threads_of_the_package_make_no_first_import(run_py, tmp_path, kind):
    r = run_py(textwrap.dedent("""
        import importlib.abc, sys, threading, time
        found = []

        class Recorder(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if threading.current_thread() is not threading.main_thread():
                    found.append((threading.current_thread().name, name))
                return None

        def start():
            global before
            before = set(threading.enumerate())
            sys.meta_path.insert(0, Recorder())
    """) + textwrap.dedent(PACKAGE_THREADS[kind]).format(key=str(tmp_path / "id")) + textwrap.dedent("""
        for thread in set(threading.enumerate()) - before:
            thread.join(5)      # the gateway's deadline watchdog lives on
        print(found)
    """))
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.splitlines()[-1] == "[]"


FORKS = 48


def test_forks_from_threads_beside_each_kind_of_first_import(run_py, tmp_path):
    """Forty-eight forks, each from a thread of its own while another thread
    is inside one of the package's first imports (the module's code runs
    0.1 s), in turns: a lazy name bound on its first read, a module the
    package imports by name, a live view's first run. The imported modules
    are taken out of sys.modules after each round, so each round's import is
    a first one. Every child imports the module at once: none may wait for
    ever, and no fork waits over 1 s."""
    body = "import time, __main__\n__main__.importing.set()\ntime.sleep(0.1)\nCOMPLETE = True\n"
    (tmp_path / "kvr_not_installed.py").write_text(body)
    (tmp_path / "pandas").mkdir()
    (tmp_path / "pandas" / "__init__.py").write_text(body)
    (tmp_path / "IPython").mkdir()
    (tmp_path / "IPython" / "__init__.py").write_text("")
    for i in range(FORKS):
        (tmp_path / f"kvr_stub_{i}.py").write_text(body)
    r = run_py(f"""
        import importlib, os, signal, sys, threading, time
        sys.path.insert(0, {str(tmp_path)!r})
        from kelvaracore import _kvrtest as kt
        from kelvaracore.fanrunner import FanrunnerHelper

        def live_view():
            try:
                FanrunnerHelper._live_view("job-folder", "j1", 10, 1)
            except ModuleNotFoundError:
                pass

        kinds = [("kvr_not_installed", lambda i: kt.kvr_not_installed),
                 ("kvr_stub_{{}}", lambda i: kt._import_module(f"kvr_stub_{{i}}")),
                 ("pandas", lambda i: live_view())]
        blocked, longest = 0, 0.0
        for i in range({FORKS}):
            template, work = kinds[i % len(kinds)]
            name = template.format(i)
            for gone in (name, "IPython", "IPython.display"):
                sys.modules.pop(gone, None)
            vars(kt).pop("kvr_not_installed", None)
            importing, took, child = threading.Event(), [], []
            worker = threading.Thread(target=work, args=(i,))

            def fork():
                importing.wait(60)
                began = time.monotonic()
                pid = os.fork()
                if pid == 0:
                    signal.alarm(30)
                    os._exit(0 if importlib.import_module(name).COMPLETE else 1)
                took.append(time.monotonic() - began)
                child.append(pid)

            forker = threading.Thread(target=fork)
            worker.start()
            forker.start()
            worker.join(60)
            forker.join(60)
            _, status = os.waitpid(child[0], 0)
            blocked += os.waitstatus_to_exitcode(status) != 0
            longest = max(longest, took[0])
        print("blocked", blocked, "longest", longest)
    """, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    words = r.stdout.split()
    assert words[-4:-2] == ["blocked", "0"], r.stdout
    assert float(words[-1]) < 1.5


LOG_FORKS = 40
CHILD_LIMIT = 60  # seconds a child may take to log one record before it counts as stuck


def test_children_log_while_a_thread_writes_the_log_file(run_py):
    """Forty forks while a thread writes long records to the package's log
    file (its rotating file handler): the thread holds the file object's
    buffer lock through each write, and a child that kept the stream would
    wait for it for ever at its first record. Each child logs a record of
    its own and ends."""
    r = run_py(f"""
        import logging, os, signal, threading
        from kelvaracore.chronwarden import Log, get_logger

        logger = get_logger(Log.CORE)
        # The records go to the log file alone: the console is the
        # interpreter's own stream, not the package's.
        for h in list(logger.handlers):
            if not isinstance(h, logging.FileHandler):
                logger.removeHandler(h)
        assert logger.handlers
        stop = threading.Event()

        def write():
            while not stop.is_set():
                logger.warning("x" * 50_000)

        t = threading.Thread(target=write, daemon=True)
        t.start()
        children = []
        for i in range({LOG_FORKS}):
            pid = os.fork()
            if pid == 0:
                signal.alarm({CHILD_LIMIT})  # a stuck child ends by the alarm
                logger.warning("from child %d", i)
                os._exit(0)
            children.append(pid)
        statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children]
        stop.set()
        t.join(60)
        print("stuck", sum(s != 0 for s in statuses))
    """, timeout=CHILD_LIMIT + 300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1] == "stuck 0", r.stdout[-300:]


# The registries a fork's child works through (locks reset, caches emptied,
# log files reopened) are one for the process: however many modules register
# objects, each registry's function is registered with os.register_at_fork
# once, and a child resets what every module registered.
def test_every_module_shares_one_fork_function_per_registry(run_py):
    r = run_py("""
        import collections, os
        registered = collections.Counter()
        real = os.register_at_fork
        def counting(**kw):
            for fn in kw.values():
                registered[getattr(fn, "__name__", "?")] += 1
            real(**kw)
        os.register_at_fork = counting
        import kelvaracore.chronwarden, kelvaracore.basetuning, kelvaracore.baseglyphs, kelvaracore.zonewarden
        import kelvaracore.courierkit, kelvaracore.seerserve, kelvaracore.homeshelf, kelvaracore.burrowline
        print({n: registered[n] for n in ("_locks_after_fork", "_caches_after_fork", "_log_files_after_fork")})
    """)
    assert r.returncode == 0, r.stderr
    counts = eval(r.stdout.strip().splitlines()[-1])
    assert counts["_locks_after_fork"] == 1 and all(c <= 1 for c in counts.values()), counts
