"""A real RabbitMQ broker (the Debian package) on loopback for the message
queue tests.

The session fixture `rabbitmq` (skips with a reason when the package is
missing):
- runs `rabbitmq-server` as a node of its own (`kvrtest<pid>@localhost`) whose
  data, logs, configuration, plugin list and Erlang cookie live in a
  temporary folder; AMQP listens on a free port of 127.0.0.1 only, the
  Erlang port mapper (epmd) and the node's distribution port on 127.0.0.1
  only, so a suite run beside this one has a node of its own (a node that
  fails to start is started again on other ports);
- waits with `rabbitmqctl await_startup`, then hands out a `Broker` that
  reaches the node with `rabbitmqctl` (queue listings, queue purges, a
  stop and restart for the tests that need the broker down);
- stops the node at the end (and the port mapper, when it started one).

The broker's stock account guest/guest serves the tests (the broker lets it
in from loopback only). Each test takes queue names of its own (`Broker.name`).
"""
from __future__ import annotations

import itertools
import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
from shared_testkit import WAIT

# The package's own scripts, not the /usr/sbin wrappers (those switch to the
# package's system account, whose HOME and rights are not the test's).
SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"
CTL = "/usr/lib/rabbitmq/bin/rabbitmqctl"
HOST = "127.0.0.1"
USER = PASSWORD = "guest"


def _port_open(port: int, host: str = HOST) -> bool:
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex((host, port)) == 0


def _unused_port() -> int:
    """A port of HOST that nothing has bound just now (the broker binds it
    itself, without the address reuse a reserved port would need)."""
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Broker:
    """One RabbitMQ node run by the test session."""

    def __init__(self):
        self.folder = Path(tempfile.mkdtemp(prefix="kvr-rabbitmq-"))
        self.node = f"kvrtest{os.getpid()}@localhost"
        self._proc = None
        self._names = itertools.count(1)
        self._epmd_before = _port_open(4369)
        self._choose_ports()
        (self.folder / "enabled_plugins").write_text("[].\n")
        # The node and rabbitmqctl meet through the cookie in HOME.
        cookie = self.folder / ".erlang.cookie"
        cookie.write_text("KVRSTANDINCOOKIE")
        cookie.chmod(0o400)
        self.env = {
            **{k: v for k, v in os.environ.items() if not k.startswith(("RABBITMQ_", "ERL_"))},
            "HOME": str(self.folder),
            "RABBITMQ_NODENAME": self.node,
            "RABBITMQ_NODE_IP_ADDRESS": HOST,
            "ERL_EPMD_ADDRESS": HOST,
            "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS": "-kernel inet_dist_use_interface {127,0,0,1}",
            "RABBITMQ_CONFIG_FILE": str(self.folder / "rabbitmq"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": str(self.folder / "enabled_plugins"),
            "RABBITMQ_MNESIA_BASE": str(self.folder / "mnesia"),
            "RABBITMQ_LOG_BASE": str(self.folder / "log"),
            "RABBITMQ_PID_FILE": str(self.folder / "rabbitmq.pid"),
        }

    def _choose_ports(self):
        """Free AMQP and distribution ports for the node, written to its
        configuration."""
        self.port, self.dist_port = _unused_port(), _unused_port()
        self.url = f"amqp://{USER}:{PASSWORD}@{HOST}:{self.port}/"
        (self.folder / "rabbitmq.conf").write_text(
            f"listeners.tcp.1 = {HOST}:{self.port}\n"
            "loopback_users.guest = true\n"
            "log.console = false\n"
        )

    # -- life cycle --------------------------------------------------------------

    def start(self, attempts: int = 2):
        """Start the node; one whose start fails (another program took a
        port between the choice and the bind) is started again on new ports."""
        for attempt in range(attempts):
            try:
                return self._start_once()
            except Exception:
                if attempt == attempts - 1:
                    raise
                shutil.rmtree(self.folder / "mnesia", ignore_errors=True)
                self._choose_ports()

    def _start_once(self):
        env = {**self.env, "RABBITMQ_NODE_PORT": str(self.port), "RABBITMQ_DIST_PORT": str(self.dist_port)}
        self._proc = subprocess.Popen([SERVER], env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True)
        # await_startup fails at once while the node has not registered
        # with the port mapper yet: ask again until the node runs.
        end = time.monotonic() + WAIT
        while True:
            try:
                self.ctl("await_startup", "--timeout", str(int(WAIT)), timeout=WAIT + 30)
                return self
            except Exception:
                if self._proc.poll() is not None or time.monotonic() > end:
                    self.stop()
                    raise
                time.sleep(0.5)

    def stop(self):
        if self._proc is None:
            return
        try:
            self.ctl("stop", timeout=60)
        except Exception:
            pass
        try:
            self._proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self._proc.pid, 9)
            self._proc.wait(10)
        self._proc = None
        end = time.monotonic() + 10
        while _port_open(self.port) and time.monotonic() < end:
            time.sleep(0.05)

    def close(self):
        self.stop()
        if not self._epmd_before:
            subprocess.run(["epmd", "-kill"], env=self.env, capture_output=True, timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)

    # -- what tests ask of the node -------------------------------------------------

    def ctl(self, *args: str, timeout: float = WAIT) -> str:
        r = subprocess.run([CTL, "-n", self.node, *args], env=self.env, capture_output=True,
                           text=True, timeout=timeout)
        if r.returncode:
            raise RuntimeError(f"rabbitmqctl {' '.join(args)} failed: {r.stdout}{r.stderr}")
        return r.stdout

    def name(self, what: str = "q") -> str:
        """A queue or exchange name no other test of the session uses."""
        return f"kvr-{what}-{os.getpid()}-{next(self._names)}"

    def queues(self) -> dict:
        """Queue name -> number of messages ready and unacknowledged."""
        out = self.ctl("list_queues", "name", "messages", "--quiet", "--no-table-headers")
        found = {}
        for line in out.splitlines():
            parts = line.split("\t")
            if len(parts) == 2 and parts[1].strip().isdigit():
                found[parts[0]] = int(parts[1])
        return found

    def messages(self, queue: str, timeout: float = 10.0, expect=None) -> int:
        """The queue's message count; with `expect`, waits up to `timeout`
        seconds for that count (the broker's statistics lag a little)."""
        end = time.monotonic() + timeout
        while True:
            n = self.queues().get(queue)
            if expect is None or n == expect or time.monotonic() > end:
                return n
            time.sleep(0.2)


@pytest.fixture(scope="session")
def rabbitmq():
    """The session's RabbitMQ node on loopback (guest/guest; `url` names its port)."""
    if not (os.path.exists(SERVER) and os.path.exists(CTL)):
        pytest.skip("rabbitmq-server is not installed (tools/install-deps.sh installs it)")
    broker = Broker()
    try:
        broker.start()
    except Exception:
        broker.close()
        raise
    yield broker
    broker.close()
