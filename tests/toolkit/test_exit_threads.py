"""Scripts that end while daemon threads run native loops: the interpreter
ends cleanly, on a busy machine too.

A daemon thread that gave the GIL up (a block read, a pause, a file read)
and wants it back once the interpreter is finalizing is ended there by the
interpreter; native frames on its stack must neither end the process nor
touch the interpreter on the way. Each case runs many exits, a few side by
side, next to CPU burners on the cores the machine leaves idle, so that
threads wake up at every point of the exit. The exits are forked from one
interpreter that imported everything once: each child starts its threads,
lets its main thread end and goes through the interpreter's whole exit (the
script sees the exit's number as `i`, to spread its timing).
"""
import importlib.util
import json
import math
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 60        # exits per case
AT_ONCE = 4      # exits running side by side
BURNERS = 4      # busy processes beside them, at most (see busy_machine)
EXIT_LIMIT = 60  # seconds one exit may take before it counts as hung

# The plotting library, where installed (the table styler imports it): each
# of its compiled modules looks the array library up once per process, at its
# first use, under a once-only lock (see
# test_a_thread_ended_inside_another_library_s_once_routine). The first font
# makes the font module's lookup.
PLOTTING = importlib.util.find_spec("matplotlib") is not None
FIRST_FONT = """
    import matplotlib
    from matplotlib import ft2font

    def first_font():
        return ft2font.FT2Font(os.path.join(matplotlib.get_data_path(), "fonts", "ttf", "DejaVuSans.ttf"))
"""


def burners_wanted(cores, load):
    """Burners for the cores the machine leaves idle, up to BURNERS: on a
    machine that is busy already (CI running its other steps beside these
    tests), burners would only take processor time from that work."""
    return max(0, min(BURNERS, math.ceil(cores - load)))


@pytest.fixture
def busy_machine():
    # Each burner also stops by itself, should the test process die first.
    burn = "import time\nend = time.monotonic() + 300\nwhile time.monotonic() < end:\n    pass\n"
    wanted = burners_wanted(len(os.sched_getaffinity(0)), os.getloadavg()[0])
    burners = [subprocess.Popen([sys.executable, "-c", burn]) for _ in range(wanted)]
    yield
    for p in burners:
        p.kill()
    for p in burners:
        p.wait()


DRIVER = """
import json, os, signal, sys, threading, time
{setup}

def script(i):
{script}

results, running = [], {{}}

def reap():
    pid, status = os.wait()
    path = running.pop(pid)
    with open(path, errors="replace") as f:
        results.append([os.waitstatus_to_exitcode(status), f.read()[-4000:]])

for i in range({runs}):
    while len(running) >= {at_once}:
        reap()
    path = os.path.join({folder!r}, f"exit{{i}}.txt")
    pid = os.fork()
    if pid == 0:
        out = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(out, 1)
        os.dup2(out, 2)
        import faulthandler
        faulthandler.enable()  # a crashed exit shows every thread's stack
        signal.alarm({limit})  # a hung exit ends as a failure
        script(i)
        sys.exit(0)  # the child's main thread ends here: the interpreter exits
    running[pid] = path
while running:
    reap()
with open({result!r}, "w") as f:
    json.dump(results, f)
"""


def exit_results(run_py, folder, setup, script, env=None, runs=RUNS, at_once=AT_ONCE):
    """[exit status, last output] of each of `runs` exits, made in `folder`."""
    folder.mkdir()
    result = folder / "exits.json"
    code = DRIVER.format(setup=textwrap.dedent(setup), script=textwrap.indent(textwrap.dedent(script), "    "),
                         runs=runs, at_once=at_once, folder=str(folder), limit=EXIT_LIMIT, result=str(result))
    out = run_py(code, env=env, timeout=600)
    assert out.returncode == 0, out.stderr
    results = json.loads(result.read_text())
    assert len(results) == runs
    return results


def failed(results):
    return [(code, err) for code, err in results if code != 0 or "terminate called" in err or "FATAL" in err]


def assert_clean_exits(run_py, tmp_path, setup, script, env=None, runs=RUNS, at_once=AT_ONCE):
    bad = failed(exit_results(run_py, tmp_path / "exits", setup, script, env, runs, at_once))
    assert not bad, f"{len(bad)} of {runs} exits failed; first: {bad[0]}"


def test_native_frames_of_daemon_threads(busy_machine, run_py, tmp_path):
    """The smallest form: threads giving the GIL up in native work, and in a
    pause called from a native frame that holds a reference and may not
    unwind."""
    setup = "from kelvaracore import _kvrtest"
    script = """
        def work():
            while True:
                _kvrtest.unlocked_spin(200_000)
                _kvrtest.held_call(lambda: time.sleep(0.0005))

        for _ in range(4):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.2)
    """
    assert_clean_exits(run_py, tmp_path, setup, script)


@pytest.mark.parametrize("first", ["", "_kvrtest.f(1)  # a toolkit native call first"],
                         ids=["runtime dispatch only", "after a native call"])
def test_callbacks_through_the_binding_runtime_in_daemon_threads(busy_machine, run_py, tmp_path, first):
    """Threads inside a nanobind function (the runtime's own dispatch, no
    toolkit native call around it) that calls back into Python and pauses
    there: the first native frames the exit's unwinding meets are the
    runtime's, whose clean-ups and catch of every exception must not run
    without a thread state. A thread that made a toolkit native call before
    is stopped as well, though it is inside none at that moment."""
    setup = "from kelvaracore import _kvrtest"
    script = f"""
        def work():
            {first}
            while True:
                _kvrtest.runtime_call(lambda: time.sleep(0.0005))

        for _ in range(4):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.05 + (i % 10) * 0.005)
    """
    assert_clean_exits(run_py, tmp_path, setup, script)


def test_native_calls_through_frames_that_catch_every_unwinding(busy_machine, run_py, tmp_path):
    """Native calls into code whose own compiled frames catch every
    unwinding and do not rethrow it: a validated record class whose field
    validator pauses, so the threads are mostly inside the validator library
    when the script ends. A thread ended there must not unwind at all."""
    setup = """
        import pydantic
        from kelvaracore import _kvrtest

        class Record(pydantic.BaseModel):
            name: str

            @pydantic.field_validator("name")
            @classmethod
            def pause(cls, value):
                time.sleep(0.0005)
                return value
    """
    script = """
        def work():
            while True:
                _kvrtest.held_call(lambda: Record(name="x"))

        for _ in range(4):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.2)
    """
    assert_clean_exits(run_py, tmp_path, setup, script)


def test_folder_walks_in_daemon_threads(busy_machine, run_py, tmp_path):
    """Four daemon threads listing a folder tree: the walk gives the GIL up
    for its system calls and shares a large folder among native worker
    threads, and the first walk of each process binds the listing records
    lazily, an import that runs the record classes' compiled validator
    library (whose own frames catch every unwinding). The script ends while
    the threads are anywhere in that, the import included. Rare per exit, so
    a few hundred exits."""
    root = tmp_path / "tree"
    for d in range(4):
        sub = root / f"d{d}"
        sub.mkdir(parents=True)
        for f in range(200):
            (sub / f"f{f}").touch()
    for f in range(200):
        (root / f"g{f}").touch()
    setup = "from kelvaracore.shelfatlas import Shelfatlas"  # the records are bound in the threads
    script = f"""
        atlas = Shelfatlas(max_level=1)

        def walk():
            while True:
                atlas.get_tree({str(root)!r})

        for _ in range(4):
            threading.Thread(target=walk, daemon=True).start()
        time.sleep((i % 30) * 0.012)
    """
    assert_clean_exits(run_py, tmp_path, setup, script, runs=300, at_once=6)


@pytest.mark.parametrize("record", ["kelvaracore.sampling:SamplingSettings", "kelvaracore.api_k8s:K8sConfig"])
def test_a_record_class_first_built_in_a_daemon_thread(run_py, record):
    """A daemon thread that never ran the package's native code builds a
    record class on its first use when the script ends: the build runs the
    validator library's compiled frames, which catch every unwinding. A
    literal value whose hash pauses holds the thread inside those frames (the
    library hashes literal values as it builds) until the exit ends it."""
    module, name = record.split(":")
    script = f"""
        import threading, time
        from typing import Literal
        from {module} import {name} as Base

        inside = threading.Event()

        class Pausing:
            armed = False

            def __hash__(self):
                if Pausing.armed:
                    inside.set()
                    for _ in range(3000):
                        time.sleep(0.01)
                return 1

        PAUSING = Pausing()

        class Record(Base):
            kind: Literal[PAUSING] = PAUSING

        Pausing.armed = True
        threading.Thread(target=Record, daemon=True).start()  # its first use builds it
        assert inside.wait(30)
    """
    out = run_py(script)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""


def test_package_logging_in_daemon_threads(busy_machine, run_py, tmp_path):
    """Four daemon threads logging through the package's logger: each
    record is formatted by the package's native JSON formatter for the
    console and written there and to the log file (writes with the GIL given
    up), while the exit shuts logging down (an exit function) and then ends
    them."""
    setup = """
        from kelvaracore import Log, get_logger
        from kelvaracore.chronwarden import Chronwarden

        Chronwarden.configure_global_logger(force_json_formatter=True)
        logger = get_logger(Log.SDK)
        logger.warning("first record")  # the handlers and the formatter made once, before any thread starts
    """
    script = """
        def log():
            n = 0
            while True:
                n += 1
                logger.warning("record %d", n, extra={"n": n})

        for _ in range(4):
            threading.Thread(target=log, daemon=True).start()
        time.sleep(0.05 + (i % 10) * 0.02)
    """
    assert_clean_exits(run_py, tmp_path, setup, script)


def test_sampled_csv_loads_in_daemon_threads(busy_machine, run_py, tmp_path):
    """Four daemon threads loading the bottom of a CSV file (block reads
    with the GIL given up) while the main thread ends after 0.3 s."""
    path = tmp_path / "a.csv"
    path.write_text("id,name\n" + "".join(f"{i:06d},n{i:06d}\n" for i in range(20_000)))
    setup = f"""
        from kelvaracore.homeshelf import Homeshelf
        from kelvaracore.sampling import SamplingSettings

        shelf = Homeshelf()
        bottom = SamplingSettings(sampling_method="BOTTOM", sample_size_app=1000, sample_size_worker=None)
        shelf.load_csv({str(path)!r}, bottom)  # the imports done once, before any thread starts
    """
    script = f"""
        def load():
            while True:
                shelf.load_csv({str(path)!r}, bottom)

        for _ in range(4):
            threading.Thread(target=load, daemon=True).start()
        time.sleep(0.3)
    """
    assert_clean_exits(run_py, tmp_path, setup, script)


def test_live_views_in_daemon_threads(busy_machine, run_py, tmp_path):
    """Two live views left running in daemon threads, one redrawing a job's
    workers and one waiting for a job to start; their pauses are short, so
    the threads are in file reads, pauses and drawing when the script ends."""
    run = tmp_path / "run" / "j1"
    run.mkdir(parents=True)
    (run / "kvr_fanrunner.json").write_text('{"executors": [{"rank": 0}, {"rank": 1}]}')
    (run / "rank_0.json").write_text('{"rank": 0, "instance_id": "w0", "state": "running",'
                                     ' "total_ram": 1, "used_ram": 1}')
    setup = textwrap.dedent("""
        import IPython.display, pandas
        from kelvaracore import fanrunner

        fanrunner._sleep = lambda seconds: time.sleep(0.001)
    """)
    if PLOTTING:
        # The font module's one-time lookup is made before the forks: a
        # thread ended inside it crashes the exit with or without the
        # package (test_a_thread_ended_inside_another_library_s_once_routine).
        setup += textwrap.dedent(FIRST_FONT) + "first_font()\n"
    # The first drawing of each exit's process imports the table styler and
    # the plotting interface (more compiled modules set up in the thread) and
    # builds the plotting library's font list in the exit's own home folder:
    # the exits end from 0.3 s to 2.2 s in, so that some end in each of those.
    script = f"""
        os.environ["HOME"] = {str(tmp_path)!r} + f"/home{{i}}"
        for job in ("j1", "j2"):
            threading.Thread(target=fanrunner.FanrunnerHelper.live_view, args=({str(tmp_path)!r}, job),
                             daemon=True).start()
        time.sleep(0.3 + (i % 20) * 0.1)
    """
    assert_clean_exits(run_py, tmp_path, setup, script, env={"K8S_WORKER_NODE_INSTANCE_ID": "w0"})


@pytest.mark.skipif(not PLOTTING, reason="the plotting library is not installed")
def test_a_thread_ended_inside_another_library_s_once_routine(run_py, tmp_path):
    """A daemon thread ended while it makes the process's first font, held
    inside the array-library lookup that the plotting library's font module
    makes once per process, under a once-only lock, in a routine that takes
    the GIL and calls back into Python. The C library runs the clean-up of a
    thread ended there before any other, the package's stop of the thread
    included, so the routine's own frames unwind first, and the GIL they give
    back on the way is the exiting thread's: the exit crashes with or without
    the package around the call. The plain twin runs beside the package's
    exits: the package adds no failure to it, and stops the thread as soon as
    that routine has unwound, so none of the frames around the routine unwind
    (the twin's do, as far as the C++ runtime's terminate)."""
    # The lookup imports the array library; a thread's import of it is held.
    hold = textwrap.dedent(FIRST_FONT) + textwrap.dedent("""
        import builtins
        from kelvaracore import _kvrtest

        plain_import = builtins.__import__
        inside = threading.Event()

        def holding_import(name, *args, **kwargs):
            if name.startswith("numpy") and threading.current_thread() is not threading.main_thread():
                inside.set()
                while True:
                    time.sleep(0.001)
            return plain_import(name, *args, **kwargs)
    """)
    probe = run_py("import os, threading, time\n" + hold + "builtins.__import__ = holding_import\n"
                   "threading.Thread(target=first_font, daemon=True).start()\n"
                   "print(inside.wait(10))\n")
    if probe.stdout.split()[:1] != ["True"]:
        pytest.skip("this version of the plotting library makes its first font without an array lookup")
    outcomes = {}
    for name, call in {"plain": "first_font", "package": "lambda: _kvrtest.held_call(first_font)"}.items():
        script = f"""
            builtins.__import__ = holding_import
            threading.Thread(target={call}, daemon=True).start()
            assert inside.wait(30)
        """
        outcomes[name] = exit_results(run_py, tmp_path / name, hold, script, runs=8)
    plain, package = failed(outcomes["plain"]), failed(outcomes["package"])
    assert plain or not package, f"{len(package)} of 8 exits failed with the package only; first: {package[0]}"
    assert not [err for _, err in outcomes["package"] if "terminate called" in err]


@pytest.mark.parametrize("inside", ["time.sleep(0.01)  # stopped by the exit", "_kvrtest.unlocked_spin(10**7)"],
                         ids=["stopped by the exit", "at work without the GIL"])
def test_native_state_left_half_made_by_a_daemon_thread(run_py, tmp_path, inside):
    """A daemon thread inside a native call whose library holds an
    interpreter reference in a static holder until the call ends (as a
    compiled module's set-up does): the exit leaves the call half done, and
    the holder's destructor, run by the C library's exit after the
    interpreter's end, would release the reference without a thread state.
    The process ends with its exit status, its exit functions run, and
    nothing on stderr."""
    ran = tmp_path / "atexit-ran"
    script = f"""
        import atexit, sys, threading, time
        from kelvaracore import _kvrtest

        atexit.register(lambda: open({str(ran)!r}, "w").close())
        inside = threading.Event()

        def work():
            inside.set()
            while True:
                {inside}

        threading.Thread(target=_kvrtest.half_made_call, args=(work,), daemon=True).start()
        assert inside.wait(30)
        sys.exit(3)
    """
    out = run_py(script)
    assert out.returncode == 3, out.stderr
    assert out.stderr == ""
    assert ran.exists()


@pytest.mark.parametrize("inside, runs", [(False, True), (True, False)], ids=["outside every native call", "inside one"])
def test_the_c_exit_runs_unless_a_thread_is_left_inside_a_native_call(run_py, tmp_path, inside, runs):
    """Daemon threads that ran the package's native code and wait outside it
    at the exit (a user's idle workers, the toolkit's own threads) leave the
    C library's exit as it is: other libraries' exit functions and static
    destructors run. Only a thread left inside a native call makes the
    process end before them."""
    mark = tmp_path / "c-exit-ran"
    script = f"""
        import sys, threading, time
        from kelvaracore import _kvrtest

        _kvrtest.mark_at_c_exit({str(mark)!r})
        ready = threading.Event()

        def work():
            _kvrtest.f(1)  # a native call made and ended: the thread holds a record
            if {inside!r}:
                _kvrtest.half_made_call(lambda: (ready.set(), time.sleep(60)))
            ready.set()
            time.sleep(60)

        threading.Thread(target=work, daemon=True).start()
        assert ready.wait(30)
        sys.exit(3)
    """
    out = run_py(script)
    assert out.returncode == 3, out.stderr
    assert out.stderr == ""
    assert mark.exists() is runs


def test_an_exit_past_a_thread_holding_a_c_stream_s_lock_ends_and_flushes_the_streams(run_py, tmp_path):
    """A thread left inside a native call while it holds a C stream's lock
    (as a library does while the stream's own write calls back into Python):
    the process ends with its exit status as the C library's exit would end
    it, which flushes the streams without their locks, and every stream's
    pending output is written, the held one's included."""
    held, other = tmp_path / "held.txt", tmp_path / "other.txt"
    script = f"""
        import ctypes, sys, threading, time
        from kelvaracore import _kvrtest

        libc = ctypes.CDLL(None)
        libc.fopen.restype = ctypes.c_void_p
        libc.fputs.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
        libc.flockfile.argtypes = [ctypes.c_void_p]
        streams = [ctypes.c_void_p(libc.fopen(path.encode(), b"w")) for path in ({str(held)!r}, {str(other)!r})]
        for s in streams:
            libc.fputs(b"pending", s)  # buffered: only the exit's flush writes it
        ready = threading.Event()

        def work():
            libc.flockfile(streams[0])
            _kvrtest.held_call(lambda: (ready.set(), time.sleep(60)))

        threading.Thread(target=work, daemon=True).start()
        assert ready.wait(30)
        sys.exit(3)
    """
    out = run_py(script)
    assert out.returncode == 3, out.stderr
    assert (held.read_text(), other.read_text()) == ("pending", "pending")


def test_an_exit_during_a_streamed_chat_prints_nothing_of_the_binding_runtime(run_py):
    """A daemon thread left reading a streamed chat answer when the script
    ends holds native objects the interpreter never frees: the binding
    runtime's report of them is for its own developers and stays unprinted."""
    from standins.chat_api import COMPLETIONS, ChatAPI, event

    with ChatAPI() as api:
        api.reply(pieces=[event("first"), 30, event("never")])
        script = f"""
            import threading
            from kelvaracore.museforge import OpenAIHelper

            first = threading.Event()

            def read():
                for _ in OpenAIHelper.chat([], "m", "k", None, stream=True, api_url={api.url + COMPLETIONS!r}):
                    first.set()

            threading.Thread(target=read, daemon=True).start()
            assert first.wait(30)
        """
        out = run_py(script)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
