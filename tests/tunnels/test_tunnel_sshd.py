"""Tunnels through a real sshd: the forward, keep-alive and restarts, the
stop, host keys per worker, the bind address, hostile key paths, exit."""
import functools
import os
import signal
import threading
import time

import pytest
import requests

from kelvaracore.burrowline import Burrowline
import shared_testkit
from shared_testkit import messages
from standins.sshd import DOMAIN, free_port

HOST = "w1." + DOMAIN


# polls every 0.05 s (most conditions here are an HTTP call through the tunnel)
wait_for = functools.partial(shared_testkit.wait_for, step=0.05)


def get(port, host="127.0.0.1"):
    s = requests.Session()
    s.trust_env = False
    try:
        r = s.get(f"http://{host}:{port}/", timeout=2)
        return r.status_code == 200 and r.text == "behind sshd\n"
    except requests.RequestException:
        return False
    finally:
        s.close()


def ended(proc):
    return proc is None or proc.poll() is not None


@pytest.fixture
def tunnels():
    made = []

    def make(svc, key, remote_port, host=HOST, **kw):
        t = Burrowline(svc_name=svc, instance_id="i-" + svc, host_dns=host, key_path=str(key),
                       remote_port=remote_port, local_port=free_port(), **kw)
        made.append(t)
        return t
    yield make
    for t in made:
        t.disconnect()
    for t in made:
        assert wait_for(lambda: ended(t.ssh_proc))
    # The runner logs its ssh's end once it has ended: a later test's log
    # capture must not see this test's last lines.
    for t in made:
        assert wait_for(lambda: not tunnel_threads(t.svc_name))


def tunnel_threads(svc):
    return [t for t in threading.enumerate() if t.name.endswith("-" + svc) and t.name.startswith("burrowline-")]


def launches(monkeypatch, delay_first=0.0):
    """Records each ssh the tunnels start: (thread, process, how many started
    before it were still running). The first waits `delay_first` seconds
    before it starts."""
    import subprocess
    import types
    from kelvaracore import burrowline
    started = []

    def popen(*a, **kw):
        if not started:
            time.sleep(delay_first)
        running = sum(p.poll() is None for _, p, _ in started)
        p = subprocess.Popen(*a, **kw)
        started.append((threading.current_thread().name, p, running))
        return p
    monkeypatch.setattr(burrowline, "subprocess", types.SimpleNamespace(
        Popen=popen, PIPE=subprocess.PIPE, DEVNULL=subprocess.DEVNULL))
    return started


def one_starter(started, svc):
    """Every ssh was started by the tunnel's owner thread, none beside another."""
    return {name for name, _, _ in started} == {"burrowline-ssh-" + svc} and not any(r for *_, r in started)


def test_forward_keep_alive_restarts_and_give_up(sshd, tunnels, fast, core_log, monkeypatch, tmp_path):
    from kelvaracore import burrowline
    started = launches(monkeypatch)
    t = tunnels("notebook", sshd.worker_key(tmp_path / "w1"), sshd.http_port)
    # the one-time HTTP detection waits (3 s at most) until the tunnel is up
    monkeypatch.setattr(burrowline, "_sleep", lambda s: wait_for(lambda: get(t.local_port), s))
    # every cycle tests HTTP: a stopped ssh's port still takes TCP connections (the kernel queues them)
    monkeypatch.setattr(fast, "TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME", 1)
    t.connect()
    assert wait_for(lambda: get(t.local_port))
    assert wait_for(lambda: t.keep_alive_thread_working)
    assert t.is_http_connection is True
    assert "HTTP connection detected" in messages(core_log)
    # a tunnel that was never seen healthy is restarted without end: the
    # give-up below needs a healthy cycle before the kill
    assert wait_for(lambda: t.healthy_connection is True)

    first = t.ssh_proc
    os.kill(first.pid, signal.SIGKILL)
    assert wait_for(lambda: t.ssh_proc is not first and get(t.local_port))
    assert "Connection issue detected" in messages(core_log)
    assert t.keep_alive_thread_working

    # the restarted ssh half dead (alive, forwarding nothing): restarted in turn
    second = t.ssh_proc
    os.kill(second.pid, signal.SIGSTOP)
    assert wait_for(lambda: t.ssh_proc is not second and get(t.local_port))
    assert ended(second) and t.keep_alive_thread_working

    # restarts that keep failing, from a half-dead ssh on: the give-up comes
    monkeypatch.setattr(fast, "TRY_RECONNECTING_FOR_SEC", 1)
    os.kill(t.ssh_proc.pid, signal.SIGSTOP)
    sshd.stop()
    try:
        assert wait_for(lambda: not t.keep_alive_thread_working)
        give_up = [m for m in messages(core_log) if m.startswith("Cannot reconnect tcp tunnel notebook for ")]
        assert give_up and give_up[0].endswith(" seconds. Giving up")
        # giving up ends the ssh, and the owner with it
        assert wait_for(lambda: all(ended(p) for _, p, _ in started))
        assert wait_for(lambda: not tunnel_threads("notebook"))
    finally:
        sshd.start()
    assert len(started) >= 3 and one_starter(started, "notebook")


def test_disconnect_right_after_connect_leaves_no_ssh(sshd, tunnels, fast, tmp_path):
    t = tunnels("quickstop", sshd.worker_key(tmp_path / "w1"), sshd.http_port)
    t.connect()
    t.disconnect()
    assert wait_for(lambda: not tunnel_threads("quickstop"))
    assert ended(t.ssh_proc)
    assert not t.keep_alive_thread_working
    assert not get(t.local_port)
    # a later connect starts normally
    t.connect()
    assert wait_for(lambda: get(t.local_port))


def test_a_restart_asked_while_the_start_is_under_way_leaves_one_ssh(sshd, tunnels, fast, monkeypatch, tmp_path):
    # The keep-alive's first check comes while the first ssh is still being
    # started, and asks for a restart: only the owner starts ssh, one at a
    # time, and the stop leaves none.
    started = launches(monkeypatch, delay_first=1)
    t = tunnels("overlap", sshd.worker_key(tmp_path / "w1"), sshd.http_port)
    t.connect()
    assert wait_for(lambda: started and get(t.local_port))
    t.disconnect()
    assert wait_for(lambda: all(ended(p) for _, p, _ in started))
    assert wait_for(lambda: not tunnel_threads("overlap"))
    assert not get(t.local_port) and one_starter(started, "overlap")


def test_without_keep_alive_an_ended_ssh_stays_down(sshd, tunnels, fast, tmp_path):
    t = tunnels("nokeep", sshd.worker_key(tmp_path / "w1"), sshd.tcp_port, keep_alive=False)
    t.connect()
    assert wait_for(lambda: Burrowline.test_tcp_connection_on_port(t.local_port) and t.ssh_proc)
    proc = t.ssh_proc
    proc.kill()
    assert wait_for(lambda: ended(proc))
    time.sleep(0.5)
    assert t.ssh_proc is proc and not t.keep_alive_thread_working
    assert not tunnel_threads("nokeep")


def test_host_keys_are_recorded_per_worker(sshd, tunnels, fast, tmp_path):
    old_worker = sshd.worker_key(tmp_path / "old")
    t = tunnels("keys1", old_worker, sshd.http_port, keep_alive=False)
    t.connect()
    assert wait_for(lambda: get(t.local_port))
    assert os.path.getsize(str(old_worker) + ".known_hosts") > 0
    t.disconnect()
    assert wait_for(lambda: ended(t.ssh_proc))

    sshd.restart(new_host_key=True)
    # the same worker with a changed host key is refused
    again = tunnels("keys2", old_worker, sshd.http_port, keep_alive=False)
    again.connect()
    assert wait_for(lambda: again.ssh_proc is not None and ended(again.ssh_proc))
    # std_err is stored by the tunnel's thread once ssh has ended: wait for it
    assert wait_for(lambda: b"has changed" in again.std_err) and not get(again.local_port)
    # a new worker given the same host name is accepted
    new = tunnels("keys3", sshd.worker_key(tmp_path / "new"), sshd.http_port, keep_alive=False)
    new.connect()
    assert wait_for(lambda: get(new.local_port))


def test_forward_listens_on_loopback_only_whatever_the_config_says(sshd, tunnels, fast, tmp_path):
    sshd.write_port_file("GatewayPorts yes")
    try:
        t = tunnels("bind", sshd.worker_key(tmp_path / "w1"), sshd.http_port, keep_alive=False)
        t.connect()
        assert wait_for(lambda: get(t.local_port))
        assert not get(t.local_port, host="127.0.0.2")
    finally:
        sshd.write_port_file()


def test_hostile_key_path_is_one_argument_and_runs_nothing(sshd, tunnels, fast, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "it's a \"$(touch X)\" `touch Y` %d dir"
    key = sshd.worker_key(folder)
    t = tunnels("hostile", key, sshd.http_port, keep_alive=False)
    assert f'-i "{key}"' in t.ssh_conn_str
    t.connect()
    assert wait_for(lambda: get(t.local_port))
    assert not list(tmp_path.rglob("X")) and not list(tmp_path.rglob("Y"))
    assert os.path.getsize(str(key) + ".known_hosts") > 0


class ProxyConf:
    """A configuration whose ssh proxy option is `text`."""
    proxy_enabled = True

    def __init__(self, text):
        self.text = text

    def get_proxy_conf_for_ssh(self):
        return self.text


def test_proxy_option_is_split_without_a_shell_and_kept_out_of_the_log(sshd, tunnels, fast, core_log, monkeypatch,
                                                                      tmp_path):
    # The proxy command prints bytes that are not UTF-8 and ends the
    # connection: the runner logs them with replacements, keep-alive goes on.
    proxy = r'''-o "ProxyCommand=sh -c 'printf \"\\377 x\" >&2'"'''
    monkeypatch.setattr(Burrowline, "basetuning", ProxyConf(proxy))
    t = tunnels("bytes", sshd.worker_key(tmp_path / "w1"), sshd.http_port)
    assert t.ssh_conn_str.endswith('"   ' + proxy + " ")
    assert not any("ProxyCommand" in m for m in messages(core_log))
    t.connect()
    assert wait_for(lambda: sum(m.startswith("Connecting to TCP tunnel") for m in messages(core_log)) >= 3)
    assert b"\xff x" in t.std_err
    stopped = [m for m in messages(core_log) if m.startswith("Stopped TCP tunnel. std_out:")]
    assert stopped and "\ufffd x" in stopped[0]
    assert t.keep_alive_thread_working
    assert not any(m.startswith("Cannot reconnect") for m in messages(core_log))


def test_tunnel_left_connected_is_ended_at_exit(sshd, run_py, tmp_path):
    key = sshd.worker_key(tmp_path / "w1")
    port = free_port()
    r = run_py(f"""
        import socket, time
        from kelvaracore.burrowline import Burrowline
        t = Burrowline("exit", "i-exit", {HOST!r}, {str(key)!r}, {sshd.http_port}, {port})
        t.connect()
        for _ in range(200):
            if t.ssh_proc is not None and Burrowline.test_http_connection_on_port({port}):
                break
            time.sleep(0.05)
        print(t.ssh_proc.pid)
    """)
    assert r.returncode == 0 and r.stderr == ""
    pid = int(r.stdout.split()[-1])

    def gone():
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split(") ")[1].startswith("Z")
        except FileNotFoundError:
            return True
    assert wait_for(gone)


def test_a_forked_child_leaves_the_ssh_alone(sshd, run_py, tmp_path):
    key = sshd.worker_key(tmp_path / "w1")
    port = free_port()
    r = run_py(f"""
        import os, sys, time
        from kelvaracore.burrowline import Burrowline
        t = Burrowline("fork", "i-fork", {HOST!r}, {str(key)!r}, {sshd.http_port}, {port}, keep_alive=False)
        t.connect()
        for _ in range(200):
            if t.ssh_proc is not None and Burrowline.test_http_connection_on_port({port}):
                break
            time.sleep(0.05)
        child = os.fork()
        if child == 0:
            t.disconnect()  # the parent's ssh: not this process's to end, nor is its exit
            sys.exit(0)
        os.waitpid(child, 0)
        print(t.ssh_proc.poll(), Burrowline.test_http_connection_on_port({port}))
        t.disconnect()
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["None", "True"]


def test_ssh_never_prompts(sshd, tunnels, fast, tmp_path, monkeypatch):
    # A key with a passphrase: asked for it, ssh would run the askpass program
    # (forced here even without a terminal); in batch mode it gives up instead.
    key = tmp_path / "w1" / "id_ed25519"
    key.parent.mkdir()
    import subprocess
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", str(key)], check=True)
    asked = tmp_path / "asked"
    askpass = tmp_path / "askpass.sh"
    askpass.write_text(f"#!/bin/sh\ntouch {asked}\necho secret\n")
    askpass.chmod(0o755)
    monkeypatch.setenv("SSH_ASKPASS", str(askpass))
    monkeypatch.setenv("SSH_ASKPASS_REQUIRE", "force")
    monkeypatch.setenv("DISPLAY", ":0")
    t = tunnels("batch", key, sshd.http_port, keep_alive=False)
    t.connect()
    assert wait_for(lambda: t.ssh_proc is not None and ended(t.ssh_proc))
    # std_err is stored by the tunnel's thread once ssh has ended: wait for it
    assert wait_for(lambda: b"Permission denied" in t.std_err)
    assert not asked.exists()
