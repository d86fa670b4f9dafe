"""A Ray cluster on this machine for the distributed job client tests: a
head node and one worker node, each started by `ray start` as Ray's pods
start them.

The head's GCS listens on a free port outside Ray's worker ports
(10002-19999); its client server takes the fixed port 10001 and its
dashboard port is 8265, as on a job's coordinator, so only one cluster runs
on a machine at a time: a file lock holds off the cluster of a concurrent
test run. Ray's client server listens on the node's own address and on
127.0.0.1 only: a coordinator's service name is mapped to 127.0.0.1.

Every process of the cluster carries the cluster's mark in its environment;
closing ends them all (Ray's daemons leave the `ray start` that made them,
and some of its workers start sessions of their own), without touching
another cluster of the machine as `ray stop` would.

The cluster's processes run with gRPC's fork handlers off: the client
server forks the server of each client connection while its other threads
are inside gRPC, and with the handlers on, about one fork in ten ended in
gRPC's own abort in the new process ("Check failed: next_worker->state ==
KICKED"), the client then told "Starting Ray client server failed". Off,
the new process only executes the server's program.
"""
from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from standins.job_pod import kill_marked, marked_processes
from standins.loopback import hold_fixed_ports
from standins.sshd import wait_port

CLIENT_SERVER_PORT = 10001
DASHBOARD_PORT = 8265
MARK = "KVR_RAY_CLUSTER_MARK"
LOCK_FILE = Path(tempfile.gettempdir()) / "kvr-ray-cluster.lock"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hold_ray_ports(timeout: float = 300):
    """The machine's Ray ports (10001, 8265) for the caller, until the file
    returned is closed: any test that starts a Ray head takes them first,
    and has them once nothing listens on them any more."""
    return hold_fixed_ports(LOCK_FILE.stem[len("kvr-"):], timeout, ports=(CLIENT_SERVER_PORT, DASHBOARD_PORT))


class RayCluster:
    """`RayCluster().start()` ... `close()`: `gcs_port` is the head's port
    (the job's coordinator port), `log` the `ray start` output."""

    def __init__(self, lock_timeout: float = 300):
        self.gcs_port = _free_port()
        self.mark = f"ray-{os.getpid()}-{time.monotonic_ns()}"
        # Ray's sockets live below its temporary folder: keep the path short.
        self.temp_dir = tempfile.mkdtemp(prefix="kvr-ray-")
        self.log = Path(self.temp_dir) / "ray-start.log"
        self.lock_timeout = lock_timeout
        self._lock = None

    def _ray(self, *args) -> subprocess.Popen:
        env = dict(os.environ, RAY_USAGE_STATS_ENABLED="0", GRPC_ENABLE_FORK_SUPPORT="false", **{MARK: self.mark})
        env["PATH"] = os.pathsep.join([str(Path(sys.executable).parent), env.get("PATH", "")])
        ray = str(Path(sys.executable).parent / "ray")
        with open(self.log, "ab") as out:
            return subprocess.Popen([ray, "start", *args, "--num-cpus", "1", "--disable-usage-stats"], env=env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)

    def start(self, timeout: float = 600, attempts: int = 3) -> "RayCluster":
        """Starts the head, then the worker node once the head is up (a
        worker gives up on a head that is slow to register). `ray start`
        waits a fixed 30 s for its node to register, which a loaded machine
        can take: a failed attempt's processes are ended and, once the fixed
        ports are free again, the cluster is started afresh, up to `attempts`
        times within `timeout` seconds."""
        self._lock = hold_ray_ports(self.lock_timeout)
        end = time.monotonic() + timeout
        for attempt in range(1, attempts + 1):
            codes = self._start_nodes(end)
            if codes == [0, 0]:
                return self
            failed = f"ray start failed {codes} (attempt {attempt}):\n{self.log.read_text(errors='replace')[-4000:]}"
            kill_marked(MARK, self.mark, rounds=50)
            ports_free = all(wait_port(port, up=False, timeout=max(0.0, end - time.monotonic()))
                             for port in (self.gcs_port, CLIENT_SERVER_PORT, DASHBOARD_PORT))
            if not ports_free or time.monotonic() >= end:
                break
        raise RuntimeError(failed)

    def _start_nodes(self, end: float) -> list:
        """The exit codes of the head's `ray start` and, once it succeeded,
        the worker node's; None for one still running at `end` (it is left
        to the caller to end)."""
        head = self._ray("--head", "--port", str(self.gcs_port), "--ray-client-server-port", str(CLIENT_SERVER_PORT),
                         "--dashboard-port", str(DASHBOARD_PORT), "--include-dashboard", "false",
                         "--temp-dir", self.temp_dir)
        codes = [self._exit_code(head, end)]
        if codes == [0]:
            codes.append(self._exit_code(self._ray("--address", f"127.0.0.1:{self.gcs_port}"), end))
        return codes

    @staticmethod
    def _exit_code(proc: subprocess.Popen, end: float):
        try:
            return proc.wait(max(0.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            return None

    def processes(self) -> list[int]:
        return marked_processes(MARK, self.mark)

    def close(self):
        kill_marked(MARK, self.mark, rounds=50)
        shutil.rmtree(self.temp_dir, ignore_errors=True)
        if self._lock is not None:
            self._lock.close()
            self._lock = None
