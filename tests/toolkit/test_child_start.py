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
import socket
import struct
import subprocess
import sys
import threading
import warnings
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


def test_a_child_killed_at_its_time_out_is_reaped():
    with pytest.raises(subprocess.TimeoutExpired):
        run_child([sys.executable, "-c", "import time; time.sleep(600)"], stdout=subprocess.PIPE, timeout=0.5)
    assert [c for c in children_of(os.getpid()) if any(b"time.sleep(600)" in a for a in command_line(c))] == []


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


def _run_starter(parent, program, *argv):
    """The starter run by hand for `program` with `argv`, told `parent` is
    its parent: its exit status and what it sent back."""
    here, there = socket.socketpair()
    with here, there:
        data = b"".join(os.fsencode(a) + b"\0" for a in (program, *argv))
        here.sendall(struct.pack("=Q", len(data)) + data)
        done = subprocess.run([str(STARTER), str(there.fileno()), str(parent)], pass_fds=(there.fileno(),),
                              timeout=WAIT)
        there.close()
        return done.returncode, here.recv(4096)


def test_a_starter_whose_parent_ended_before_the_binding_runs_nothing(tmp_path):
    # The starter's parent is named by the process that starts it: another
    # process stands for a parent that ended first.
    mark = tmp_path / "ran"
    other = subprocess.Popen(["sleep", "600"])
    try:
        assert _run_starter(other.pid, "/bin/touch", "touch", str(mark)) == (-9, b"")
    finally:
        other.kill()
        other.wait()
    assert not mark.exists()
    # and told its real parent, it runs the program
    assert _run_starter(os.getpid(), "/bin/touch", "touch", str(mark)) == (0, b"R")
    assert mark.exists()


@pytest.mark.parametrize("spoil", [
    lambda cmd: cmd[:2] + ["0"] + cmd[3:],  # a parent id the starter refuses
    lambda cmd: cmd[:1] + ["999"] + cmd[2:],  # no handshake: it cannot say why
], ids=["it says why", "it cannot say why"])
def test_a_starter_that_fails_raises_naming_itself_and_the_program(monkeypatch, spoil):
    # Never an exit status that reads as the program's.
    real = subprocess.Popen
    monkeypatch.setattr(subprocess, "Popen", lambda cmd, **kw: real(spoil(list(cmd)), **kw))
    with pytest.raises(OSError) as e:
        run_child(["echo", "hello"], capture_output=True)
    assert str(STARTER) in str(e.value) and "'echo'" in str(e.value)
    assert [c for c in children_of(os.getpid()) if command_line(c)[:1] == [os.fsencode(STARTER)]] == []


def _many(size):
    """`true` with `size` bytes of arguments, in as few as the kernel takes."""
    chunk = 100_000  # below the kernel's limit of one argument
    return ["true"] + ["x" * chunk] * (size // chunk) + ["x" * (size % chunk)]


def test_an_argument_list_at_the_kernel_s_limit_runs_as_with_subprocess_run():
    def runs(size):
        try:
            return subprocess.run(_many(size)).returncode == 0
        except OSError as e:
            assert e.errno == errno.E2BIG
            return False
    fits, too_long = 0, 1 << 26
    assert not runs(too_long)
    while too_long - fits > 1:
        middle = (fits + too_long) // 2
        fits, too_long = (middle, too_long) if runs(middle) else (fits, middle)
    # the longest list subprocess.run runs, run_child runs; one byte more
    # fails naming the program, as with subprocess.run
    assert run_child(_many(fits)).returncode == 0
    with pytest.raises(OSError) as e:
        run_child(_many(too_long))
    assert (e.value.errno, e.value.filename) == (errno.E2BIG, "true")


@pytest.mark.parametrize("size", [16_375, 16_376, 16_377, 40_000])
def test_an_argument_list_about_the_size_of_the_starter_s_buffer_comes_whole(size):
    # The starter reads a usual list with its length at once into a buffer
    # of its own (16 KiB with the 8-byte length), a longer one into room
    # from the heap: the list's bytes on either side of that edge.
    program = "echo"
    arg = "".join(chr(ord("a") + i % 26) for i in range(size - 2 * (len(program) + 1) - 1))
    assert len(f"{program}\0{program}\0{arg}\0") == size
    assert run_child([program, arg], capture_output=True, text=True).stdout == arg + "\n"


def _package_copy(into, starter_mode):
    """The package as a folder of links in `into`, its runtime folder too,
    the starter there a copy of the given mode."""
    pkg = into / "kelvaracore"
    for folder in (PKG, STARTER.parent):
        made = pkg / folder.relative_to(PKG)
        made.mkdir(parents=True)
        for entry in folder.iterdir():
            if entry == STARTER:
                shutil.copyfile(entry, made / entry.name)
                (made / entry.name).chmod(starter_mode)
            elif entry != STARTER.parent:
                (made / entry.name).symlink_to(entry)
    return pkg / STARTER.relative_to(PKG)


@pytest.mark.parametrize("mode, folder_mode, kwargs", [
    (0o644, 0o755, {}),
    pytest.param(0o755, 0o700, {"user": 65534}, marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs root")),
], ids=["not executable", "out of the child's user's reach"])
def test_a_starter_that_cannot_run_is_named_with_the_program(tmp_path, mode, folder_mode, kwargs):
    # The child's user may not reach the package's folder (one in root's
    # home, say): the call says the starter cannot run, never runs the
    # program unbound.
    top = tmp_path / "top"
    starter = _package_copy(top, mode)
    top.chmod(folder_mode)
    code = (f"import json\nfrom kelvaracore.basetuning import run_child\ntry:\n    run_child(['true'], **{kwargs!r})\n"
            "except OSError as e:\n    print(json.dumps([type(e).__name__, e.errno, e.filename, e.filename2, str(e)]))\n")
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=WAIT,
                              env=dict(os.environ, PYTHONPATH=str(top)))
    finally:
        top.chmod(0o755)
    name, number, filename, filename2, text = json.loads(done.stdout)
    assert (name, number, filename, filename2) == ("PermissionError", errno.EACCES, str(starter), "true"), done.stderr
    assert "the package's starter" in text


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



# -- run_child beside subprocess.run: one table of every argument ----------------

class Ctx:
    """What a row's arguments are made of: a folder holding the program
    "./here" (which prints its folder), two inheritable descriptors a and b."""

    def __init__(self, tmp_path):
        self.folder = tmp_path
        (tmp_path / "here").write_text("#!/bin/sh\npwd\n")
        (tmp_path / "here").chmod(0o755)
        self.pipes = [os.pipe() for _ in range(2)]
        for _, w in self.pipes:
            os.set_inheritable(w, True)
        self.a, self.b = (w for _, w in self.pipes)

    def close(self):
        for pair in self.pipes:
            for fd in pair:
                os.close(fd)


def py(code, *args):
    return [sys.executable, "-c", code, *map(str, args)]


# The child prints which of the descriptors named on its command line it holds.
HOLDS = "import os, sys\nfor fd in sys.argv[1:]:\n    try:\n        os.fstat(int(fd)); print(fd, 'open')\n" \
        "    except OSError:\n        print(fd, 'closed')"
LEADS_ITS_GROUP = "import os; print(os.getpgrp() == os.getpid(), os.getsid(0) == os.getpid())"
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="changing the user and groups needs root")
CAPTURE = {"capture_output": True}

ARGUMENTS = [
    ("preexec_fn", lambda c: (py(LEADS_ITS_GROUP), dict(CAPTURE, preexec_fn=os.setpgrp))),
    ("close_fds=False", lambda c: (py(HOLDS, c.a, c.b), dict(CAPTURE, close_fds=False))),
    ("close_fds=False with pass_fds", lambda c: (py(HOLDS, c.a, c.b), dict(CAPTURE, close_fds=False, pass_fds=[c.a]))),
    ("pass_fds", lambda c: (py(HOLDS, c.a, c.b), dict(CAPTURE, pass_fds=(c.b,)))),
    ("close_fds", lambda c: (py(HOLDS, c.a, c.b), dict(CAPTURE, close_fds=True))),
    ("start_new_session", lambda c: (py(LEADS_ITS_GROUP), dict(CAPTURE, start_new_session=True))),
    ("process_group", lambda c: (py(LEADS_ITS_GROUP), dict(CAPTURE, process_group=0))),
    ("restore_signals", lambda c: (["grep", "^SigIgn", "/proc/self/status"], dict(CAPTURE, restore_signals=True))),
    ("restore_signals=False", lambda c: (["grep", "^SigIgn", "/proc/self/status"],
                                         dict(CAPTURE, restore_signals=False))),
    ("user, group, extra_groups", lambda c: (["id"], dict(CAPTURE, user=65534, group=65534, extra_groups=[65534])),
     as_root),
    ("umask", lambda c: (["sh", "-c", "umask"], dict(CAPTURE, umask=0o027))),
    ("cwd, a program relative to it", lambda c: (["./here"], dict(CAPTURE, cwd=c.folder))),
    ("cwd that is missing", lambda c: (["true"], dict(CAPTURE, cwd=c.folder / "missing"))),
    ("env", lambda c: (["env"], dict(CAPTURE, env={"KVR_ONLY": "1"}))),
    ("env with a bad name", lambda c: (["env"], dict(CAPTURE, env={"A=B": "1"}))),
    ("executable", lambda c: (["foo", "hi"], dict(CAPTURE, executable="/bin/echo"))),
    ("one program as text", lambda c: ("true", CAPTURE)),
    ("a tuple", lambda c: (("echo", "hi"), CAPTURE)),
    ("a path", lambda c: (Path("/bin/true"), CAPTURE)),
    ("bytes", lambda c: ([b"echo", b"hi"], CAPTURE)),
    ("shell text", lambda c: ("echo hi $0", dict(CAPTURE, shell=True))),
    ("shell list", lambda c: (["echo hi $0", "zero"], dict(CAPTURE, shell=True))),
    ("shell and executable", lambda c: ("echo $0", dict(CAPTURE, shell=True, executable="/bin/bash"))),
    ("shell and a path", lambda c: (Path("/bin/true"), dict(CAPTURE, shell=True))),
    ("input", lambda c: (["cat"], dict(CAPTURE, input=b"abc"))),
    ("input as text", lambda c: (["cat"], dict(CAPTURE, input="abc\n", text=True))),
    ("input and stdin=None", lambda c: (["cat"], dict(CAPTURE, input=b"abc", stdin=None))),
    ("input and stdin", lambda c: (["cat"], dict(CAPTURE, input=b"abc", stdin=subprocess.DEVNULL))),
    ("stdout and stderr", lambda c: (py("import sys; print('o'); print('e', file=sys.stderr)"),
                                     dict(stdout=subprocess.PIPE, stderr=subprocess.STDOUT))),
    ("capture_output and stdout", lambda c: (["true"], dict(CAPTURE, stdout=subprocess.PIPE))),
    ("capture_output and stdout=None", lambda c: (["true"], dict(CAPTURE, stdout=None))),
    ("timeout", lambda c: (["sleep", "600"], dict(CAPTURE, timeout=0.2))),
    ("timeout not reached", lambda c: (["echo", "hi"], dict(CAPTURE, timeout=WAIT))),
    ("check", lambda c: (py("import sys; print('o'); sys.stderr.write('e'); sys.exit(3)"), dict(CAPTURE, check=True))),
    ("check of a success", lambda c: (["true"], dict(CAPTURE, check=True))),
    ("check of a killed child", lambda c: (["sh", "-c", "kill -9 $$"], dict(CAPTURE, check=True))),
    ("text", lambda c: (py("import sys; sys.stdout.buffer.write(b'a\\r\\nb\\xc3\\xa9')"), dict(CAPTURE, text=True))),
    ("encoding, errors", lambda c: (py("import sys; sys.stdout.buffer.write(b'a\\xff\\xc3\\xa9')"),
                                    dict(CAPTURE, encoding="latin-1", errors="strict"))),
    ("errors", lambda c: (py("import sys; sys.stdout.buffer.write(b'a\\xff')"), dict(CAPTURE, errors="replace"))),
    ("universal_newlines", lambda c: (py("print('a')"), dict(CAPTURE, universal_newlines=True))),
    ("bufsize", lambda c: (["echo", "hi"], dict(CAPTURE, bufsize=0))),
    ("a program that is missing", lambda c: (["kvr-no-such-program-here"], CAPTURE)),
    ("a missing executable", lambda c: (["true"], dict(CAPTURE, executable="/kvr/no/such/program"))),
    ("a missing program as a path", lambda c: ([Path("/kvr/no/such/program")], CAPTURE)),
    ("a missing program as bytes", lambda c: ([b"kvr-no-such-program-here"], CAPTURE)),
    ("an argument with a NUL", lambda c: (["echo", "a\0b"], CAPTURE)),
    ("an argument of undecodable bytes", lambda c: (["echo", "\udcff"], CAPTURE)),
    ("an argument that is no text", lambda c: (["echo", 1], CAPTURE)),
    ("an unknown argument", lambda c: (["true"], dict(CAPTURE, no_such_argument=1))),
]


def result(run, args, kwargs):
    """What a call gave, as a text and the fields of its error, and the
    warnings it gave."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            got = repr(run(args, **kwargs))
            fields = None
        except Exception as e:  # the table compares errors of any class
            got = f"{type(e).__name__}: {e}"
            fields = {k: getattr(e, k, None) for k in ("errno", "filename", "filename2", "returncode", "cmd",
                                                        "output", "stderr", "timeout")}
    return got, fields, [(w.category, str(w.message)) for w in seen]


@pytest.mark.parametrize("make", [pytest.param(row[1], id=row[0], marks=row[2:]) for row in ARGUMENTS])
def test_run_child_gives_what_subprocess_run_gives(tmp_path, make):
    # Every argument subprocess.run takes, through run_child and
    # subprocess.run alike: the same result, the same error, the same
    # warnings. The child runs through the starter all the same.
    ctx = Ctx(tmp_path)
    try:
        args, kwargs = make(ctx)
        ours = result(run_child, args, kwargs)
        plain = result(subprocess.run, args, kwargs)
    finally:
        ctx.close()
    assert ours == plain
