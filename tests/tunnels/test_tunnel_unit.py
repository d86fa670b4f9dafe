"""A tunnel without sshd: its command line and log line, stop requests, the
browser, the keep-alive loop driven by scripted tests and a fake clock, and
a disconnect at each point of a connect."""
import logging
import os
import signal
import threading
import time
import weakref

import pytest

from kelvaracore import burrowline
from kelvaracore.burrowline import Burrowline
from shared_testkit import WAIT, ended_for_good, wait_for
from standins.sshd import free_port


def make(**kw):
    args = dict(svc_name="svc", instance_id="i-1", host_dns="w1.example", key_path="/k/id", remote_port=9000,
                local_port=19000)
    args.update(kw)
    return Burrowline(**args)


class ProxyConf:
    proxy_enabled = True

    def get_proxy_conf_for_ssh(self):
        return '-o "ProxyCommand=nc -X connect -x u:secret@proxy:3128 %h %p"'


@pytest.mark.parametrize("kw, command", [
    ({}, 'ssh -N -C -L 19000:localhost:9000 ubuntu@w1.example -oStrictHostKeyChecking=accept-new -i "/k/id"    '),
    ({"compress": False},
     'ssh -N  -L 19000:localhost:9000 ubuntu@w1.example -oStrictHostKeyChecking=accept-new -i "/k/id"    '),
    ({"host_dns": "w 1;x"},
     "ssh -N -C -L 19000:localhost:9000 ubuntu@'w 1;x' -oStrictHostKeyChecking=accept-new -i \"/k/id\"    "),
])
def test_command_line_and_its_log(kw, command, core_log):
    t = make(**kw)
    assert t.ssh_conn_str == command
    assert core_log[-1].getMessage() == "Opening SStunnel using command:" + command


def test_proxy_option_is_in_the_command_but_never_logged(monkeypatch, core_log):
    monkeypatch.setattr(Burrowline, "basetuning", ProxyConf())
    t = make()
    assert t.ssh_conn_str.endswith('"   -o "ProxyCommand=nc -X connect -x u:secret@proxy:3128 %h %p" ')
    assert "secret" not in " ".join(r.getMessage() for r in core_log)


def test_fields_in_constructor_order():
    t = make()
    assert list(vars(t))[:16] == [
        "ssh_proc", "svc_name", "instance_id", "host_dns", "key_path", "remote_port", "local_port", "keep_alive",
        "keep_alive_thread_working", "open_browser", "ssh_conn_str", "is_http_connection", "healthy_connection",
        "start_disconnect", "std_out", "std_err"]
    assert (t.std_out, t.std_err, t.ssh_proc, t.is_http_connection) == (b"", b"", None, None)


def test_disconnect_before_connect_and_twice_only_sets_the_flag():
    t = make()
    t.disconnect()
    t.disconnect()
    assert t.start_disconnect is True and t.ssh_proc is None


def test_browser_gets_the_local_url_at_once(monkeypatch, tmp_path):
    opened = []
    monkeypatch.setattr(burrowline.webbrowser, "open", lambda url, new=0: opened.append((url, new)))
    # nothing listens for ssh on 127.0.0.1:22 here: the client ends at once
    t = make(host_dns="127.0.0.1", key_path=str(tmp_path / "id"), keep_alive=False, open_browser=True,
             local_port=19123)
    t.connect()
    assert opened == [("http://localhost:19123/", 2)]
    t.disconnect()


class Script:
    """Drives `_keep_alive_async` on the calling thread: TCP and HTTP tests
    answer from lists, restart asks are counted, `clock` advances as asked."""

    def __init__(self, t, tcp, http=(), clock_steps=None):
        self.t, self.tcp, self.http = t, list(tcp), list(http)
        self.calls, self.restarts, self.clock = [], 0, 0.0
        self.clock_steps = list(clock_steps or [])
        t.test_tcp_connection = self.tcp_test
        t.test_http_connection = self.http_test
        t._restart_worker = self.restart

    def tcp_test(self):
        if self.clock_steps:
            self.clock = self.clock_steps.pop(0)
        if not self.tcp:
            self.t.start_disconnect = True
            return False
        self.calls.append("tcp")
        return self.tcp.pop(0)

    def http_test(self):
        self.calls.append("http")
        return self.http.pop(0) if self.http else True

    def restart(self):
        self.restarts += 1


@pytest.fixture
def instant(monkeypatch):
    from kelvaracore.baseglyphs import Baseglyphs
    monkeypatch.setattr(Baseglyphs, "TEST_TUNNEL_CONNECTION_SEC", 0)
    monkeypatch.setattr(burrowline, "_sleep", lambda s: None)
    return Baseglyphs


def test_http_tunnel_uses_the_http_test_in_every_sixth_cycle(instant, core_log):
    t = make()
    s = Script(t, tcp=[True] * 13, http=[True])
    t._keep_alive_async()
    assert s.calls[0] == "http"  # the detection
    cycles = s.calls[1:]
    http_cycles = [i for i, c in enumerate(cycles) if c == "http"]
    # cycle 7 (counter 6) follows its TCP test with the HTTP test, then every sixth
    assert [cycles[:i].count("tcp") for i in http_cycles] == [7, 13]
    assert "HTTP connection detected" in [r.getMessage() for r in core_log]
    assert t.keep_alive_thread_working is False and s.restarts == 0


def test_never_healthy_restarts_every_cycle_and_never_gives_up(instant, core_log, monkeypatch):
    monkeypatch.setattr(instant, "TRY_RECONNECTING_FOR_SEC", 0)
    t = make()
    s = Script(t, tcp=[False] * 5, http=[False])
    t._keep_alive_async()
    assert s.restarts == 5 and t.is_http_connection is False
    msgs = [r.getMessage() for r in core_log]
    assert msgs.count("Connection issue detected") == 6  # the last in the cycle that saw the stop
    assert not any(m.startswith("Cannot reconnect") for m in msgs)


def test_gives_up_only_after_more_than_the_limit(instant, core_log, monkeypatch):
    t = make(svc_name="nb")
    s = Script(t, tcp=[True, False, False, False, False], http=[False], clock_steps=[0.0, 60.0, 120.0, 120.5])
    monkeypatch.setattr(burrowline, "_monotonic", lambda: 5000.0 + s.clock)
    t._keep_alive_async()
    msgs = [r.getMessage() for r in core_log]
    assert msgs[-1] == "Cannot reconnect tcp tunnel nb for 120 seconds. Giving up"
    assert s.restarts == 3 and t.keep_alive_thread_working is False and not t.start_disconnect


def test_a_stop_ends_the_pause_between_cycles(instant, monkeypatch):
    monkeypatch.setattr(instant, "TEST_TUNNEL_CONNECTION_SEC", 600)
    t = make()
    tested = threading.Event()
    t.test_http_connection = lambda: False
    t.test_tcp_connection = lambda: tested.set() or True
    loop = threading.Thread(target=t._keep_alive_async, daemon=True)
    loop.start()
    assert tested.wait(WAIT)
    t.disconnect()  # during the pause, or just before it: either way the loop ends without waiting it out
    loop.join(WAIT)
    assert not loop.is_alive() and t.keep_alive_thread_working is False


def test_an_error_in_keep_alive_ends_only_that_thread(instant):
    t = make()
    t.test_http_connection = lambda: 1 / 0
    from kelvaracore.burrowline import _keep_alive_thread
    _keep_alive_thread(t)  # logged at debug, not raised
    assert t.keep_alive_thread_working is False


# --- a disconnect that lands during connect() ---------------------------------------------------------------

@pytest.fixture
def sleepers(monkeypatch):
    """The tunnels' ssh replaced by a real child that sleeps (started with the
    tunnel's own streams); the list of those started, each killed at the end."""
    import subprocess
    import types
    started = []

    def popen(args, **kw):
        kw.pop("pass_fds")  # the starter's handshake: no starter runs here
        p = subprocess.Popen(["sleep", "60"], **kw)
        started.append(p)
        return p
    monkeypatch.setattr(burrowline, "subprocess", types.SimpleNamespace(
        Popen=popen, PIPE=subprocess.PIPE, DEVNULL=subprocess.DEVNULL))
    yield started
    for p in started:
        if p.poll() is None:
            p.kill()
        p.wait()


class HookedSet(weakref.WeakSet):
    """The set of connected tunnels, whose add() runs the hook first."""

    def __init__(self, hook):
        super().__init__()
        self.hook = hook

    def add(self, item):
        self.hook()
        super().add(item)


class OnMessage(logging.Handler):
    def __init__(self, text, hook):
        super().__init__(logging.DEBUG)
        self.text, self.hook = text, hook

    def emit(self, record):
        if record.getMessage() == self.text:
            self.hook()


# Points of the connect sequence: (name, on the connecting thread)
POINTS = [("recorded", True), ("keep-alive started", True), ("owner thread", False), ("before launch", False),
          ("after launch", False)]


@pytest.mark.parametrize("point, by", [(p, by) for p, here in POINTS for by in (("thread", "signal") if here
                                                                               else ("thread",))])
def test_a_disconnect_at_any_point_of_connect_ends_what_it_started(point, by, sleepers, instant, monkeypatch,
                                                                 log_records):
    t = make(svc_name="race", keep_alive=True, local_port=free_port())  # nothing listens there
    fired = []

    def disconnect():
        if fired:
            return
        fired.append(threading.current_thread().name)
        if by == "signal":
            signal.raise_signal(signal.SIGUSR1)  # its handler runs here, on this thread
        else:
            th = threading.Thread(target=t.disconnect)
            th.start()
            th.join()

    previous = signal.signal(signal.SIGUSR1, lambda *a: t.disconnect())
    log_records("kelvara.core")  # its debug lines are emitted
    core = logging.getLogger("kelvara.core")
    handler = None
    try:
        if point == "recorded":
            monkeypatch.setattr(burrowline, "_connected", HookedSet(disconnect))
        elif point == "keep-alive started":
            handler = OnMessage("Keeping tcp tunnel alive", disconnect)
        elif point == "before launch":
            handler = OnMessage("Connecting to TCP tunnel", t.disconnect)
        elif point == "owner thread":
            runner = burrowline._runner_thread
            monkeypatch.setattr(burrowline, "_runner_thread", lambda *a: (t.disconnect(), runner(*a)))
        elif point == "after launch":
            popen = burrowline.subprocess.Popen
            monkeypatch.setattr(burrowline.subprocess, "Popen", lambda *a, **k: (popen(*a, **k), t.disconnect())[0])
        if handler:
            core.addHandler(handler)
        t.connect()
        assert wait_for(lambda: not [th for th in threading.enumerate() if th.name.endswith("-race")])
    finally:
        if handler:
            core.removeHandler(handler)
        signal.signal(signal.SIGUSR1, previous)
        t.disconnect()
    assert t.start_disconnect is True
    assert all(p.poll() is not None for p in sleepers)
    assert len(sleepers) <= 1


def test_the_ssh_ends_with_a_killed_parent(start_py):
    parent = start_py("""
        import time
        from kelvaracore.burrowline import Burrowline
        t = Burrowline("orphan", "i-o", "127.0.0.1", "/no/key", 9000, 19000, keep_alive=False)
        t._ssh_args = ["sleep", "600"]  # stands in for ssh
        t.connect()
        while t.ssh_proc is None:
            time.sleep(0.01)
        print("child:", t.ssh_proc.pid, flush=True)
        time.sleep(600)
    """)
    pid = int(next(line for line in parent.stdout if line.startswith("child:")).split()[1])
    try:
        with open(f"/proc/{pid}/cmdline") as f:
            assert f.read().split("\0")[:-1] == ["sleep", "600"]  # its own argument list
        parent.kill()
        parent.wait()
        assert wait_for(lambda: ended_for_good(pid))
    finally:
        if not ended_for_good(pid):
            os.kill(pid, signal.SIGKILL)


def test_a_program_not_found_starts_nothing_and_is_the_runners_failure(core_log):
    t = make(svc_name="missing", keep_alive=False)
    t._ssh_args = ["kvr-no-such-program"]
    t.connect()
    assert wait_for(lambda: not [th for th in threading.enumerate() if th.name.endswith("-missing")])
    [failed] = [r for r in core_log if r.getMessage() == "TCP tunnel runner failed"]
    assert failed.exc_info[0] is FileNotFoundError and t.ssh_proc is None
    t.disconnect()
