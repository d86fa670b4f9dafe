"""The process server of a worker stand-in: a real websocket server on
loopback speaking the worker message frame (see `frames`), the registry of
what answers each request kind, and the handlers of the process server
itself (ping, system statistics, heartbeats, making and ending processes).

What answers a request comes from concerns (`Concern`): the handlers of
their request kinds, what takes the further messages of the app-to-worker
streams those requests open, the state they keep on each stand-in (set up
when the stand-in is made) and what ends with it. The package composes its
concerns once (`compose`), each request kind handled by one of them; a test
adds a kind of its own with `handles`.
"""
from __future__ import annotations

import datetime
import ipaddress
import logging
import os
import random
import socket
import ssl
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import jwt
from websockets.sync.server import serve

from .frames import Frame, Reply, encode_reply, response, split_message
from shared_testkit import WAIT

PORT_BASE = 50000
MAX_SIZE = 200 * 1024 * 1024 + 65536

_sleep = time.sleep  # tests may patch time.sleep for the client; the stand-in keeps its own

# The server's own log (handshake headers included) stays out of the tests' records.
_QUIET = logging.getLogger("standins.worker.server")
_QUIET.propagate = False
_QUIET.addHandler(logging.NullHandler())


# -- what answers each request kind ------------------------------------------------------

@dataclass(frozen=True)
class Concern:
    """What one concern of the stand-in adds: `handlers` by request kind
    (fn(worker, request, frame) -> a Reply or a list of Replies, a stream),
    `sinks` by the kind of request that opens an app-to-worker stream
    (fn(worker, frame), once per further message), `setup(worker)` giving
    each new stand-in the state the concern keeps (what tests script and
    read), and `teardown(worker)`, what ends with the stand-in."""
    name: str
    handlers: dict = field(default_factory=dict)
    sinks: dict = field(default_factory=dict)
    setup: Callable | None = None
    teardown: Callable | None = None


_HANDLERS: dict = {}
_STREAM_SINKS: dict = {}
_CONCERNS: list = []


def compose(*concerns: Concern) -> None:
    """Add the concerns to the stand-in; a request kind is answered by one
    handler only, so a kind handled already is refused."""
    for concern in concerns:
        taken = sorted(set(concern.handlers) & set(_HANDLERS) | set(concern.sinks) & set(_STREAM_SINKS))
        if taken:
            raise ValueError(f"{concern.name}: request kinds handled already: {taken}")
        _HANDLERS.update(concern.handlers)
        _STREAM_SINKS.update(concern.sinks)
        _CONCERNS.append(concern)


def handles(kind: str):
    """Add the handler of one request kind of a test's own."""
    def register(fn):
        compose(Concern(kind, handlers={kind: fn}))
        return fn
    return register


def stream_sink(kind: str):
    """Add what receives the further messages of an app-to-worker stream
    opened by a request of a test's own kind: fn(worker, frame)."""
    def register(fn):
        compose(Concern(kind, sinks={kind: fn}))
        return fn
    return register


@dataclass
class ProcessState:
    """One worker process of a stand-in: its number, operating-system pid, the
    frames it received, whether it runs, and `state`, a dict handlers keep
    per-process data in (a loaded frame, steps, ...)."""
    id: int
    os_pid: int
    frames: list = field(default_factory=list)
    state: dict = field(default_factory=dict)
    alive: bool = True
    sockets: list = field(default_factory=list)
    server: object = None


@dataclass
class Connection:
    path: str
    headers: dict
    refused: str | None = None  # how the handshake was refused, if it was


def _make_ca(host: str, folder: Path):
    """A test CA and a server certificate for `host`: (CA file, cert file, key file)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    valid = dict(not_valid_before=now - datetime.timedelta(days=1), not_valid_after=now + datetime.timedelta(days=2))

    def cert(subject, issuer, key, signer, ca):
        b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
             .serial_number(x509.random_serial_number())
             .not_valid_before(valid["not_valid_before"]).not_valid_after(valid["not_valid_after"])
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if not ca:
            b = b.add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(host))]),
                                critical=False)
        return b.sign(signer, hashes.SHA256())

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "kelvara stand-in CA")])
    ca_cert = cert(ca_name, ca_name, ca_key, ca_key, True)
    key = ec.generate_private_key(ec.SECP256R1())
    srv = cert(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]), ca_name, key, ca_key, False)
    pem = serialization.Encoding.PEM
    files = (folder / "ca.pem", folder / "server.pem", folder / "server.key")
    files[0].write_bytes(ca_cert.public_bytes(pem))
    files[1].write_bytes(srv.public_bytes(pem))
    files[2].write_bytes(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return files


class WorkerStandin:
    """The process server of one worker process (number `process`)."""

    # A worker pod of a Kubernetes region is reached at /wn/{instance_id}/w{n}/
    # also without TLS (`pod_address`); a `silent` worker accepts connections
    # and messages but never replies.
    pod_address = False
    silent = False

    def __init__(self, process: int = 3, tls: bool = False, instance_id: str = "inst-1",
                 public_key: str | None = None, host: str | None = None):
        self.process = process
        self.fixed_host = host  # a loopback address of its own choosing unless given
        self.tls = tls
        self.instance_id = instance_id
        self.public_key = public_key
        self.frames: list[Frame] = []
        self.connections: list[Connection] = []
        self.system_stat = {"TOTAL_MEMORY": 8 * 2 ** 30, "FREE_MEMORY": 6 * 2 ** 30, "PROCESS_MEMORY_LIST": [],
                            "MAX_PROCESS_COUNT": 4, "DISK_TOTAL": 100 * 2 ** 30, "DISK_FREE": 50 * 2 ** 30}
        self.version = "2.7.1"
        self._tmp = tempfile.TemporaryDirectory(prefix="kvr-worker-")
        self.home = Path(self._tmp.name) / "home" / "ubuntu"  # the worker's /home/ubuntu
        self.home.mkdir(parents=True)
        self._queue: list[Reply] = []
        self._handshake_faults: list[str] = []
        self._lock = threading.Lock()
        self._live: list = []
        self._server = None
        self._thread = None
        self.processes: dict[int, ProcessState] = {}
        self._create_refusals: list[str] = []
        for concern in _CONCERNS:
            if concern.setup:
                concern.setup(self)

    # -- set-up ---------------------------------------------------------------
    def queue(self, *replies: Reply):
        """Answer the next requests with these replies, whatever their kind; a
        list among them is one stream of replies."""
        with self._lock:
            self._queue.extend(replies)

    def refuse(self, n: int = 1, status: int = 503):
        """Answer the next n handshakes with an HTTP status instead of 101."""
        with self._lock:
            self._handshake_faults.extend([f"status:{status}"] * n)

    def forbid(self, n: int = 1):
        self.refuse(n, 403)

    def redirect(self, location: str, n: int = 1, status: int = 302):
        """Answer the next n handshakes with a redirect to `location`."""
        with self._lock:
            self._handshake_faults.extend([f"redirect:{status}:{location}"] * n)

    def close_handshake(self, n: int = 1):
        """Drop the next n connections during the handshake."""
        with self._lock:
            self._handshake_faults.extend(["close"] * n)

    def refuse_create(self, message: str, n: int = 1):
        """Answer the next n CreateProcess requests with an error result
        carrying `message`."""
        with self._lock:
            self._create_refusals.extend([message] * n)

    def take(self, name: str, default=None, frame: "Frame | None" = None):
        """The next item of the scripted list `name` (taken off it), or
        `default` once the list is empty. With `frame`, for the process that
        received it: None, and nothing taken, once that process has been
        killed."""
        with self._lock:
            if frame is not None and not self.processes[frame.process].alive:
                return None
            items = getattr(self, name)
            return items.pop(0) if items else default

    def record(self, name: str, item) -> None:
        """Add `item` to the record list `name`."""
        with self._lock:
            getattr(self, name).append(item)

    def proc(self, frame: "Frame") -> ProcessState:
        """The process that received `frame`."""
        return self.processes[frame.process]

    def wait_frames(self, n: int, timeout: float = 5.0) -> list:
        """The frames received, once there are at least n of them."""
        end = time.monotonic() + timeout
        while len(self.frames) < n and time.monotonic() < end:
            _sleep(0.005)
        return self.frames

    def node_path(self, path: str) -> Path:
        """The stand-in file of a worker path under /home/ubuntu."""
        rel = os.path.relpath(os.path.normpath(path), "/home/ubuntu")
        p = (self.home / rel).resolve()
        if p != self.home.resolve() and self.home.resolve() not in p.parents:
            raise ValueError(f"{path} is outside /home/ubuntu")
        return p

    # -- nodes ------------------------------------------------------------------
    def local_node(self, **kw):
        from kelvaracore.skyframe import LocalSkyberth
        return LocalSkyberth(dns_address=self.host, **kw)

    def k8s_node(self, token_manager, **kw):
        from kelvaracore.skyframe import CloudRegion, K8sSkyberth
        region = CloudRegion("k8s", "standin", "Stand-in region", "standin")
        return K8sSkyberth(region, self.instance_id, None, "u-" + self.instance_id, "w-standin", self.host,
                           token_manager, port=self.port, **kw)

    # -- life cycle -------------------------------------------------------------
    @property
    def port(self) -> int:
        return self._server.socket.getsockname()[1]

    @property
    def path(self) -> str:
        return self.path_of(self.process)

    @property
    def _routed(self) -> bool:
        """One listener for every process, told apart by path (TLS and pod
        mode); otherwise each process listens on a port of its own."""
        return bool(self.tls or self.pod_address)

    def path_of(self, n: int) -> str:
        return (f"/wn/{self.instance_id}" if self._routed else "") + f"/w{n}/"

    def _process_of_path(self, path: str) -> int | None:
        prefix = f"/wn/{self.instance_id}/w" if self._routed else "/w"
        if not (path.startswith(prefix) and path.endswith("/")):
            return None
        number = path[len(prefix):-1]
        return int(number) if number.isdigit() and str(int(number)) == number else None

    def _listen(self, port: int, only: int | None, ssl_ctx=None):
        server = serve(self._serve, self.host, port, ssl=ssl_ctx,
                       process_request=lambda c, r: self._process_request(c, r, only), max_size=MAX_SIZE,
                       compression=None, ping_interval=None, close_timeout=1, logger=_QUIET)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    def add_process(self) -> int:
        """Start the next worker process (the lowest free number above every
        process so far, at least 1); its number."""
        with self._lock:
            n = max([0, *self.processes]) + 1
            while True:
                state = ProcessState(n, 40000 + n)
                if self._routed:
                    break
                try:
                    state.server = self._listen(PORT_BASE + n, n)
                    break
                except OSError:  # the port is taken on this address: the next number
                    n += 1
            self.processes[n] = state
        return n

    def kill_process(self, n: int) -> bool:
        """End process n: its listener stops and its connections close. False
        when there is no such running process."""
        with self._lock:
            state = self.processes.get(n)
            if state is None or not state.alive:
                return False
            state.alive = False
            sockets = list(state.sockets)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if state.server is not None and state.server is not self._server:
            threading.Thread(target=state.server.shutdown, daemon=True).start()
        return True

    @property
    def url(self) -> str:
        return f"{'wss' if self.tls else 'ws'}://{self.host}:{self.port}{self.path}"

    def start(self):
        ssl_ctx = None
        for _ in range(50):
            self.host = self.fixed_host or f"127.0.0.{random.randint(2, 250)}"
            if self.tls:
                ssl_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                self.ca_file, cert, key = _make_ca(self.host, Path(self._tmp.name))
                ssl_ctx.load_cert_chain(cert, key)
            try:
                self._server = serve(self._serve, self.host, 0 if self.tls else PORT_BASE + self.process,
                                     ssl=ssl_ctx,
                                     process_request=lambda c, r: self._process_request(
                                         c, r, None if self._routed else self.process),
                                     max_size=MAX_SIZE, compression=None, ping_interval=None, close_timeout=1,
                                     logger=_QUIET)
                break
            except OSError:
                continue
        else:
            raise RuntimeError("no free loopback address for the worker stand-in")
        self.processes[self.process] = ProcessState(self.process, 40000 + self.process, server=self._server)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        for sock in list(self._live):  # open connections end at once
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for state in list(self.processes.values()):
            if state.server is not None and state.server is not self._server and state.alive:
                state.server.shutdown()
        if self._server:
            self._server.shutdown()
        if self._thread:
            self._thread.join(5)
        for concern in _CONCERNS:
            if concern.teardown:
                concern.teardown(self)
        self._tmp.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- handshake --------------------------------------------------------------
    def _process_request(self, connection, request, only: int | None = None):
        conn = Connection(request.path, {k.lower(): v for k, v in request.headers.raw_items()})
        with self._lock:
            self.connections.append(conn)
            fault = self._handshake_faults.pop(0) if self._handshake_faults else None
        if fault == "close":
            conn.refused = "closed"
            connection.socket.shutdown(socket.SHUT_RDWR)
            return connection.respond(500, "")
        if fault and fault.startswith("redirect:"):
            _, status, location = fault.split(":", 2)
            conn.refused = "redirected"
            response = connection.respond(int(status), "moved\n")
            response.headers["Location"] = location
            return response
        if fault:
            conn.refused = fault
            return connection.respond(int(fault.split(":")[1]), "refused by the stand-in\n")
        n = self._process_of_path(request.path)
        state = self.processes.get(n) if n is not None else None
        if state is None or not state.alive or (only is not None and n != only):
            conn.refused = "path"
            return connection.respond(404, "no such worker process\n")
        if self.tls:
            auth = conn.headers.get("authorization", "")
            try:
                if not auth.startswith("Bearer "):
                    raise jwt.InvalidTokenError("no bearer")
                claims = jwt.decode(auth[len("Bearer "):], self.public_key, algorithms=["RS256"])
                if claims.get("token_type") != "access":
                    raise jwt.InvalidTokenError("not an access token")
            except jwt.PyJWTError:
                conn.refused = "unauthorized"
                return connection.respond(401, "unauthorized\n")
        return None

    # -- messages -----------------------------------------------------------------
    def _serve(self, connection):
        n = self._process_of_path(connection.request.path)
        state = self.processes[n]
        self._live.append(connection.socket)
        state.sockets.append(connection.socket)
        try:
            streaming = False
            sink = None
            for message in connection:
                body, footer, keys = split_message(message)
                frame = Frame("text" if isinstance(message, str) else "binary", message, body, footer, keys, n)
                with self._lock:
                    self.frames.append(frame)
                    state.frames.append(frame)
                footer = footer or {}
                if streaming:  # further messages of an app-to-worker stream get no reply
                    if footer.get("STOP_MULTI_PART_APP_TO_NODE"):
                        streaming = False
                    elif sink:
                        sink(self, frame)
                    continue
                streaming = bool(footer.get("START_MULTI_PART_APP_TO_NODE"))
                sink = _STREAM_SINKS.get(frame.request_kind) if streaming else None
                if not self._answer(connection, frame):
                    return
        finally:
            self._live.remove(connection.socket)
            state.sockets.remove(connection.socket)

    def _answer(self, connection, frame: Frame) -> bool:
        if self.silent:
            return True
        with self._lock:
            replies = self._queue.pop(0) if self._queue else None
        if replies is None:
            kind = frame.request_kind
            fn = _HANDLERS.get(kind)
            try:
                replies = fn(self, frame.request, frame) if fn else Reply(status="error", msg=f"Unknown request {kind}")
            except Exception as e:  # a worker reports its failures in the footer
                replies = Reply(status="error", msg=f"{type(e).__name__}: {e}")
        for reply in replies if isinstance(replies, list) else [replies]:
            if reply.delay:
                _sleep(reply.delay)
            if reply.wire is not None:
                connection.socket.sendall(reply.wire)
            else:
                connection.send(reply.raw if reply.raw is not None else encode_reply(reply))
            if reply.hang_after:
                _sleep(reply.hang_after)
            if reply.close_after:
                connection.socket.shutdown(socket.SHUT_RDWR)
                return False
        return True


# -- the process server's own requests ------------------------------------------------
# `heartbeat_plan` scripts the next HeartBeat replies: "ok", "fail", or
# "hold", which waits (30 s at most) for `heartbeat_release` to be set.

def _setup_processes(worker):
    worker.heartbeat_plan = []
    worker.heartbeat_release = threading.Event()


def ping(worker, request, frame):
    return Reply()


def create_process(worker, request, frame):
    """Starts the next worker process, or refuses as scripted (`refuse_create`)."""
    refusal = worker.take("_create_refusals")
    if refusal is not None:
        return Reply(status="error", msg=refusal)
    n = worker.add_process()
    return Reply(body=response("CreateProcess", new_process_id=n, new_process_os_pid=worker.processes[n].os_pid))


def kill_process(worker, request, frame):
    n = request.get("process_id_to_kill")
    if not isinstance(n, int) or not worker.kill_process(n):
        return Reply(status="error", msg=f"No running process {n}")
    return Reply()


def heartbeat(worker, request, frame):
    """Answers as `heartbeat_plan` says; "ok" once it is empty. A beat of a
    process killed meanwhile (read before the kill, answered after it) is
    refused and takes nothing from the plan, which scripts the processes
    that still run: the real server has no process left to ask."""
    plan = worker.take("heartbeat_plan", "ok", frame)
    if plan is None:
        return Reply(status="error", msg=f"No running process {frame.process}")
    if plan == "hold":
        worker.heartbeat_release.wait(WAIT)
    if plan == "fail":
        return Reply(status="error", msg="heartbeat refused")
    return Reply()


def get_system_stat(worker, request, frame):
    return Reply(body=response("GetSystemStat", system_stat=worker.system_stat, node_version=worker.version))


PROCESSES = Concern("processes", handlers={
    "Ping": ping,
    "CreateProcess": create_process,
    "KillProcess": kill_process,
    "HeartBeat": heartbeat,
    "GetSystemStat": get_system_stat,
}, setup=_setup_processes)
