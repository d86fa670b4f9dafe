"""The one way the package starts a child (kvr::start_child, kvr::run_child):
through the starter program, bound to the thread that starts it, the real
error of a program that cannot run, the program looked up on the PATH the
child gets, and the starter's own edges. The children of the package's
modules that end with a killed parent are proved beside each module (the
tunnel's ssh, the model server, git)."""
import errno
import importlib.machinery
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from kelvaracore import _kvrtest as kt
from kelvaracore.basetuning import run_child
from shared_testkit import WAIT, children_of, command_line, ended_for_good, wait_for

PKG = Path(kt.__file__).resolve().parent
STARTER = PKG / ".libs" / ("kvr-child-start" + importlib.machinery.EXTENSION_SUFFIXES[0][:-len(".so")])


def _missing(tmp_path):
    return "kvr-no-such-program-here"


def _not_executable(tmp_path):
    (tmp_path / "plain").write_text("#!/bin/sh\necho ran\n")
    return str(tmp_path / "plain")


def _no_program(tmp_path):
    (tmp_path / "garbage").write_bytes(b"\x00\x01 not a program\n")  # no "#!": never handed to a shell
    (tmp_path / "garbage").chmod(0o755)
    return str(tmp_path / "garbage")


def _folder(tmp_path):
    return str(tmp_path)


@pytest.mark.parametrize("program, error", [
    (_missing, errno.ENOENT), (_not_executable, errno.EACCES), (_no_program, errno.ENOEXEC),
    (_folder, errno.EACCES),
], ids=["not found", "not executable", "no program", "a folder"])
def test_a_program_that_cannot_run_raises_its_own_error(tmp_path, program, error):
    name = program(tmp_path)
    with pytest.raises(OSError) as e:
        run_child([name, "x"], capture_output=True)
    assert (e.value.errno, e.value.filename) == (error, name)
    assert type(e.value) is type(OSError(error, ""))  # FileNotFoundError, PermissionError, OSError


@pytest.fixture
def only_in(tmp_path):
    """A folder holding the program "kvr-only-here", which prints its folder."""
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "kvr-only-here").write_text("#!/bin/sh\necho here\n")
    (folder / "kvr-only-here").chmod(0o755)
    return folder


def test_the_program_is_looked_up_on_the_path_the_child_gets(only_in, monkeypatch):
    env = dict(os.environ, PATH=f"{only_in}{os.pathsep}{os.environ['PATH']}")
    done = run_child(["kvr-only-here"], env=env, capture_output=True, text=True)
    assert (done.args, done.returncode, done.stdout) == (["kvr-only-here"], 0, "here\n")
    # and the parent's own PATH does not stand in for the child's
    monkeypatch.setenv("PATH", env["PATH"])
    with pytest.raises(FileNotFoundError):
        run_child(["kvr-only-here"], env=dict(env, PATH="/nonexistent"))
    assert run_child(["kvr-only-here"], capture_output=True).stdout == b"here\n"


def test_run_child_keeps_subprocess_run_s_contract():
    code = "import sys; print('o'); sys.stderr.write('e'); sys.exit(3)"
    with pytest.raises(subprocess.CalledProcessError) as e:
        run_child([sys.executable, "-c", code], capture_output=True, check=True)
    assert (e.value.returncode, e.value.cmd, e.value.stdout, e.value.stderr) == (
        3, [sys.executable, "-c", code], b"o\n", b"e")
    # past its time-out the child is killed and reaped
    with pytest.raises(subprocess.TimeoutExpired):
        run_child([sys.executable, "-c", "import time; time.sleep(600)"], stdout=subprocess.PIPE, timeout=0.5)
    assert [c for c in children_of(os.getpid()) if any(b"time.sleep(600)" in a for a in command_line(c))] == []
    with pytest.raises(ValueError):
        run_child(["true"], capture_output=True, stdout=subprocess.PIPE)



def test_a_process_whose_standard_streams_are_closed_starts_children(run_py):
    # The handshake's pipe then takes the lowest numbers, those the child's
    # redirections take over.
    r = run_py("""
        import json, os, sys
        from kelvaracore.basetuning import run_child
        os.close(0)
        os.close(1)
        done = run_child([sys.executable, "-c", "print('out')"], capture_output=True)
        try:
            run_child(["kvr-no-such-program-here"], capture_output=True)
        except FileNotFoundError:
            missing = True
        sys.stderr.write(json.dumps([done.returncode, done.stdout.decode(), missing]))
    """)
    assert json.loads(r.stderr) == [0, "out\n", True]


def test_a_child_ends_with_the_thread_that_started_it():
    # Once start_child returns the binding is made: a thread that ends at
    # once takes its child with it, whatever the starter's own pace.
    for _ in range(20):
        box = []
        t = threading.Thread(target=lambda: box.append(kt.start_child(["sleep", "600"])))
        t.start()
        t.join(WAIT)
        [p] = box
        assert p.args == ["sleep", "600"] and p.wait(WAIT) == -9


@pytest.mark.parametrize("start", [
    "from kelvaracore.basetuning import run_child\nrun_child(['sleep', '606'])",
    "import threading\nfrom kelvaracore import _kvrtest as kt\n"
    "t = threading.Thread(target=lambda: kt.start_child(['sleep', '606']).wait())\nt.start()\nt.join()",
], ids=["a caller that waits", "a thread that waits"])
def test_a_child_ends_with_its_killed_parent(start_py, start):
    parent = start_py(start)
    children = []
    try:
        assert wait_for(lambda: [c for c in children_of(parent.pid) if command_line(c) == [b"sleep", b"606"]])
        children = children_of(parent.pid)
        parent.kill()
        parent.wait()
        assert wait_for(lambda: all(ended_for_good(c) for c in children))
    finally:
        for c in children:
            if not ended_for_good(c):
                os.kill(c, signal.SIGKILL)


def test_a_starter_whose_parent_ended_before_the_binding_runs_nothing(tmp_path):
    # The starter's parent is named by the process that starts it: another
    # process (this test's parent) stands for a parent that ended first.
    mark = tmp_path / "ran"
    r, w = os.pipe()
    try:
        done = subprocess.run([str(STARTER), str(w), str(os.getppid()), "/bin/touch", "touch", str(mark)],
                              pass_fds=(w,), timeout=WAIT)
    finally:
        os.close(r)
        os.close(w)
    assert done.returncode == -9 and not mark.exists()


def test_a_starter_that_is_not_executable_is_named(tmp_path):
    # The package as a folder of links, its runtime folder too, the starter
    # there a copy without the right to run it.
    pkg = tmp_path / "kelvaracore"
    for folder in (PKG, STARTER.parent):
        into = pkg / folder.relative_to(PKG)
        into.mkdir()
        for entry in folder.iterdir():
            if entry == STARTER:
                shutil.copyfile(entry, into / entry.name)
                (into / entry.name).chmod(0o644)
            elif entry != STARTER.parent:
                (into / entry.name).symlink_to(entry)
    code = ("import json\nfrom kelvaracore.basetuning import run_child\ntry:\n    run_child(['true'])\n"
            "except OSError as e:\n    print(json.dumps([type(e).__name__, e.errno, e.filename]))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=WAIT,
                          env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert json.loads(done.stdout) == ["PermissionError", errno.EACCES, str(pkg / STARTER.relative_to(PKG))], done.stderr


def test_a_fork_while_a_child_starts_holds_no_start_up(run_py):
    # A process forked while the handshake is open (here: from inside the
    # Popen that starts the starter) lives on; the start still returns as
    # soon as the program runs, not when that process ends.
    r = run_py("""
        import os, signal, subprocess, time
        from kelvaracore.basetuning import run_child
        real, forked = subprocess.Popen, []
        def popen(*args, **kwargs):
            pid = os.fork()
            if pid == 0:
                time.sleep(120)
                os._exit(0)
            forked.append(pid)
            return real(*args, **kwargs)
        subprocess.Popen = popen
        done = run_child(["true"]).returncode
        alive = os.waitpid(forked[0], os.WNOHANG) == (0, 0)
        os.kill(forked[0], signal.SIGKILL)
        os.waitpid(forked[0], 0)
        print(done, alive)
    """, timeout=WAIT)
    assert r.returncode == 0 and r.stdout.split() == ["0", "True"], r.stdout + r.stderr



@pytest.mark.parametrize("args, kwargs", [
    ("true", {}),
    ("echo hi", {"shell": True}),
    (["echo hi"], {"shell": True}),
    (["foo", "hi"], {"executable": "/bin/echo"}),
    (["cat"], {"input": b"abc"}),
], ids=["one program as text", "shell text", "shell list", "executable", "input"])
def test_run_child_reads_its_arguments_as_subprocess_run_does(args, kwargs):
    # a text is one program (not a list of letters); shell, executable and
    # input as subprocess.run takes them, the child still through the starter
    got = run_child(args, capture_output=True, **kwargs)
    want = subprocess.run(args, capture_output=True, **kwargs)
    assert (got.args, got.returncode, got.stdout, got.stderr) == (want.args, want.returncode, want.stdout, want.stderr)
