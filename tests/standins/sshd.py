"""A real OpenSSH server on loopback for the tunnel tests, with a loopback
HTTP server and a plain TCP listener behind it.

The session fixture `sshd` (root only; it skips with a reason otherwise):
- makes a host key and a client key with ssh-keygen in a folder of its own;
- makes sure the login account `ubuntu` exists (nologin shell, password "*":
  without PAM sshd refuses a locked "!" account);
- writes a client drop-in in /etc/ssh/ssh_config.d/ that sends every host
  under DOMAIN (`*.s<pid>.kvr-standin.test`, one per test session) to
  127.0.0.1 and includes the port file PORT_FILE that this fixture writes
  (tests may add options to it);
- runs `/usr/sbin/sshd -D -e -f <config>` on a free loopback port, keys only,
  local forwarding to localhost only;
- can restart sshd with a new host key, stop it, and kills it at the end.

`map_host(name, address)` adds a name to /etc/hosts for the session (real
name resolution for the service URL tests); the entries are removed at the end.
"""
from __future__ import annotations

import contextlib
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from shared_testkit import WAIT
from standins.loopback import free_port

SSHD = "/usr/sbin/sshd"
# Names, files and /etc/hosts entries of this test session only, so sessions
# that run side by side never remove each other's.
_SESSION = f"s{os.getpid()}"
DOMAIN = f"{_SESSION}.kvr-standin.test"
DROP_IN = Path(f"/etc/ssh/ssh_config.d/kvr-standin-{_SESSION}.conf")
PORT_FILE = Path(f"/run/kvr-standin/ssh_port-{_SESSION}.conf")
HOSTS = Path("/etc/hosts")
_HOSTS_MARK = f"# kvr-standin {_SESSION}"


def wait_port(port: int, up: bool = True, timeout: float = WAIT, host: str = "127.0.0.1") -> bool:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with socket.socket() as s:
            if (s.connect_ex((host, port)) == 0) == up:
                return True
        time.sleep(0.02)
    return False


@contextlib.contextmanager
def _hosts_held():
    """The machine-wide lock of /etc/hosts for one read and write of it: a
    session running beside this one that removes its own entries rewrites
    the file whole, which would drop an entry added between its read and
    its write."""
    with open(Path(tempfile.gettempdir()) / "kvr-etc-hosts.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def map_host(name: str, address: str = "127.0.0.1") -> None:
    """Resolve `name` to `address` through /etc/hosts (written in place: it
    may be a bind mount)."""
    line = f"{address} {name} {_HOSTS_MARK}\n"
    with _hosts_held():
        text = HOSTS.read_text()
        if line not in text:
            with HOSTS.open("a") as f:
                f.write(("" if text.endswith("\n") or not text else "\n") + line)


def _unmap_hosts() -> None:
    """The session's lines taken out, the file rewritten in place without
    being emptied first: every lookup on the machine reads it, and an empty
    file for a moment fails `localhost` in whatever runs beside (the kept
    lines are written over the old text, then the rest cut off)."""
    with _hosts_held():
        text = HOSTS.read_text()
        kept = "".join(line for line in text.splitlines(keepends=True) if _HOSTS_MARK not in line)
        if kept != text:
            with HOSTS.open("r+") as f:
                f.write(kept)
                f.flush()
                f.truncate(len(kept.encode()))


class _Http(BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"behind sshd\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "12")
        self.end_headers()

    def log_message(self, *args):
        pass


class SshdStandin:
    """One sshd on 127.0.0.1:`port`, a login key for `ubuntu` (`client_key`),
    an HTTP server (`http_port`) and a TCP listener (`tcp_port`) behind it."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="kvr-sshd-"))
        self.dir.chmod(0o755)
        self.port = free_port()
        self.host_key = self.dir / "host_key"
        self.client_key = self.dir / "client" / "id_ed25519"
        self.config = self.dir / "sshd_config"
        self.proc: subprocess.Popen | None = None
        self._http = None
        self._tcp = None

    # -- set-up -------------------------------------------------------------------
    def prepare(self):
        self.client_key.parent.mkdir(mode=0o700)
        _keygen(self.client_key)
        _keygen(self.host_key)
        keys = self.dir / "authorized_keys"
        keys.write_text(Path(str(self.client_key) + ".pub").read_text())
        keys.chmod(0o644)
        subprocess.run(["id", "ubuntu"], capture_output=True).returncode == 0 or subprocess.run(
            ["useradd", "--create-home", "--shell", "/usr/sbin/nologin", "ubuntu"], check=True, capture_output=True)
        subprocess.run(["usermod", "-p", "*", "ubuntu"], check=True, capture_output=True)
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        self.config.write_text("\n".join([
            f"Port {self.port}", "ListenAddress 127.0.0.1", f"HostKey {self.host_key}",
            f"PidFile {self.dir / 'sshd.pid'}", "AllowUsers ubuntu", "UsePAM no", "PasswordAuthentication no",
            "KbdInteractiveAuthentication no", "PubkeyAuthentication yes", f"AuthorizedKeysFile {keys}",
            "StrictModes no", "AllowTcpForwarding local", "PermitOpen localhost:*", "X11Forwarding no",
            "AllowAgentForwarding no", "PermitTTY no", "LogLevel ERROR", ""]))
        PORT_FILE.parent.mkdir(parents=True, exist_ok=True)
        self.write_port_file()
        DROP_IN.parent.mkdir(parents=True, exist_ok=True)
        DROP_IN.write_text(f"Host *.{DOMAIN}\n    HostName 127.0.0.1\n    Include {PORT_FILE}\n")
        self._http = ThreadingHTTPServer(("127.0.0.1", 0), _Http)
        self._http.daemon_threads = True
        threading.Thread(target=self._http.serve_forever, args=(0.05,), daemon=True).start()
        self._tcp = socket.socket()
        self._tcp.bind(("127.0.0.1", 0))
        self._tcp.listen(16)
        return self

    def write_port_file(self, *extra: str):
        """The options every `*.kvr-standin.test` ssh connection gets."""
        PORT_FILE.write_text("\n".join([f"Port {self.port}", *extra, ""]))

    @property
    def http_port(self) -> int:
        return self._http.server_address[1]

    @property
    def tcp_port(self) -> int:
        return self._tcp.getsockname()[1]

    def worker_key(self, folder: Path) -> Path:
        """A copy of the login key in `folder` (each worker has its own key
        file, and its host keys are recorded beside it)."""
        folder.mkdir(parents=True, exist_ok=True)
        key = folder / "id_ed25519"
        shutil.copy(self.client_key, key)
        key.chmod(0o600)
        return key

    # -- life cycle -------------------------------------------------------------------
    def start(self):
        # Its log goes to a file: a pipe nobody reads fills up over a long
        # session, and the server then stalls on its next log line.
        with open(self.dir / "sshd.log", "ab") as log:
            self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(self.config)], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log)
        if not wait_port(self.port):
            self.stop()
            raise RuntimeError("sshd did not start")
        return self

    def stop(self):
        if self.proc is None:
            return
        # The per-connection servers start sessions of their own: end them too
        # (first, so the listener still collects them), so the clients see
        # their connections drop.
        for pid in [*reversed(_descendants(self.proc.pid)), self.proc.pid]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(5)
        self.proc = None
        wait_port(self.port, up=False, timeout=5)

    def restart(self, new_host_key: bool = False):
        self.stop()
        if new_host_key:
            for p in (self.host_key, Path(str(self.host_key) + ".pub")):
                p.unlink()
            _keygen(self.host_key)
        return self.start()

    def close(self):
        self.stop()
        if self._http:
            self._http.shutdown()
            self._http.server_close()
        if self._tcp:
            self._tcp.close()
        DROP_IN.unlink(missing_ok=True)
        PORT_FILE.unlink(missing_ok=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def _descendants(pid: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(") ", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _keygen(path: Path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True)


@pytest.fixture(scope="session")
def hosts_file():
    """/etc/hosts entries of the session (`map_host`), removed at the end."""
    if os.geteuid() != 0:
        pytest.skip("mapping test host names needs root (/etc/hosts)")
    yield map_host
    _unmap_hosts()


@pytest.fixture(scope="session")
def sshd():
    if os.geteuid() != 0:
        pytest.skip("the sshd stand-in needs root (login account, ssh client drop-in)")
    if not os.path.exists(SSHD) or shutil.which("ssh") is None:
        pytest.skip("openssh-server and openssh-client are not installed (tools/install-deps.sh installs them)")
    s = SshdStandin()
    try:
        s.prepare().start()
        yield s
    finally:
        s.close()


__all__ = ["SshdStandin", "sshd", "hosts_file", "map_host", "free_port", "wait_port", "DOMAIN", "PORT_FILE"]
