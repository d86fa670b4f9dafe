"""A stand-in for a worker's process server: a real websocket server on
loopback speaking the worker message frame.

Every message, both ways, is a body (text or bytes, or an lz4 frame of one)
followed, when the message has footer keys, by "<)(>" + JSON footer + "<)(>".
A request body is the request's JSON, whose "meta" names its kind; the
stand-in answers it with the handler registered for that kind:

    @handles("GetFileStatus")
    def get_file_status(worker, request, frame):
        return Reply(body={...}, custom={...})      # or a list of Replies (a stream)

Process n is served at ws://127.0.0.K:{50000 + n}/w{n}/, each stand-in on a
loopback address of its own (K) so suites can run side by side on the fixed
ports; with `tls=True` at wss://127.0.0.K:{port}/wn/{instance_id}/w{n}/ with
a certificate of a test CA (`ca_file`) and the bearer token checked against
the console stand-in's public key.

A stand-in starts with one process (`process`, 3 by default; 0 for a worker
whose processes are made on request). A CreateProcess request starts the
next process on the same address (its own port, or its own path in TLS and
pod mode) and KillProcess ends one: its listener stops and its open
connections are closed. Each process has a `ProcessState` in `processes`
whose `state` dict handlers use for per-process data (`worker.proc(frame)`).

Every frame received (kind, body after decompression, footer with its key
order) and every connection (path, headers) is recorded. Hostile behaviour
is scripted per connection (`refuse`, `close_handshake`, `forbid`, `redirect`) or per
reply (`queue` a `Reply` with `delay`, `raw`, `wire`, `hang_after`).
"""
from __future__ import annotations

import datetime
import ipaddress
import json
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

import jwt
import lz4.frame
import pytest
from websockets.sync.server import serve

SEP = "<)(>"
NO_BODY = ")NO_BODY("
AUTO_COMPRESS_SIZE = 10240
PORT_BASE = 50000
MAX_SIZE = 200 * 1024 * 1024 + 65536

_HANDLERS: dict = {}
_STREAM_SINKS: dict = {}  # request kind -> what takes the messages of the app-to-worker stream it opens
_sleep = time.sleep  # tests may patch time.sleep for the client; the stand-in keeps its own

# The server's own log (handshake headers included) stays out of the tests' records.
_QUIET = logging.getLogger("standins.worker.server")
_QUIET.propagate = False
_QUIET.addHandler(logging.NullHandler())


def handles(kind: str):
    """Register the handler of one request kind (its meta name)."""
    def register(fn):
        _HANDLERS[kind] = fn
        return fn
    return register


def stream_sink(kind: str):
    """Register what receives the further messages of an app-to-worker stream
    opened by a request of this kind: fn(worker, frame), once per message."""
    def register(fn):
        _STREAM_SINKS[kind] = fn
        return fn
    return register


@dataclass
class Frame:
    """One message received from the client."""
    kind: str                 # "text" or "binary"
    raw: object               # the message as received
    body: object              # body after the footer is cut and lz4 undone
    footer: dict | None       # None when the message had no footer
    footer_keys: list = field(default_factory=list)
    process: int = 0          # the worker process the message reached

    @property
    def request(self) -> dict | None:
        try:
            return json.loads(self.body)
        except (TypeError, ValueError):
            return None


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


@dataclass
class Reply:
    """One reply. `body`: a dict (sent as JSON text), str, bytes or None (the
    no-body marker). `status`/`msg`/`details` fill the OP_RESULT keys (status
    None leaves them out), `custom` the CUSTOM_RESPONSE_DICT; `footer` adds
    keys after those. `compress` None compresses above 10240, `compression`
    is the COMPRESSION value written, `store_size` whether the lz4 frame
    announces its size. `raw` is sent as the whole message, unframed;
    `wire` is written to the socket as it is (hand-made frames). After
    `delay` seconds the reply goes out; `hang_after` keeps the connection
    silent that long after it; `close_after` drops the connection."""
    body: object = None
    status: str | None = "success"
    msg: str | None = None
    details: str | None = None
    custom: dict | None = None
    footer: dict = field(default_factory=dict)
    compress: bool | None = None
    compression: str = "lz4"
    store_size: bool = True
    raw: object = None
    wire: bytes | None = None
    delay: float = 0.0
    hang_after: float = 0.0
    close_after: bool = False


def response(name: str, **fields) -> dict:
    """A reply record's JSON object."""
    return {"meta": {"meta_type": "Response", "meta_name": name}, **fields}


def split_message(message) -> tuple[object, dict | None, list]:
    """(body, footer, footer key order) of a message as the wire carries it."""
    sep = SEP if isinstance(message, str) else SEP.encode()
    if not message.endswith(sep):
        return message, None, []
    start = message[: -len(sep)].rfind(sep)
    if start < 0:
        raise ValueError("footer without its opening mark")
    text = message[start + len(sep): -len(sep)]
    footer = json.loads(text)
    keys = list(footer) if isinstance(footer, dict) else []
    if not footer:
        return message, footer, keys
    body = message[:start]
    if footer.get("COMPRESSION") == "lz4":
        body = lz4.frame.decompress(bytes(body))
        if footer.get("IS_STR_BEFORE_COMPRESSION"):
            body = body.decode("utf-8")
    return body, footer, keys


def encode_reply(reply: Reply):
    """The message of a reply."""
    body = reply.body
    if body is None:
        body = NO_BODY
    elif isinstance(body, (dict, list)):
        body = json.dumps(body)
    footer = {}
    if reply.status is not None:
        footer["OP_RESULT"] = reply.status
        if reply.msg is not None:
            footer["OP_RESULT_MSG"] = reply.msg
        if reply.details is not None:
            footer["OP_RESULT_DETAILS"] = reply.details
    if reply.custom is not None:
        footer["CUSTOM_RESPONSE_DICT"] = reply.custom
    footer.update(reply.footer)
    compress = reply.compress if reply.compress is not None else len(body) > AUTO_COMPRESS_SIZE
    if compress:
        if isinstance(body, str):
            footer["IS_STR_BEFORE_COMPRESSION"] = True
            body = body.encode("utf-8")
        body = lz4.frame.compress(body, store_size=reply.store_size)
        footer["COMPRESSION"] = reply.compression
    if not footer:
        return body
    tail = SEP + json.dumps(footer) + SEP
    return body + tail.encode() if isinstance(body, bytes) else body + tail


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
        self.download_chunk = 64 * 1024  # chunk size of the DownloadFiles stream
        self.files_fault: str | None = None  # a hostile file stream (see DOWNLOAD_FAULTS), or "failed-listing"
        self.fault_path = "/home/ubuntu/../../escape.txt"  # NODE_PATH of the "path" fault
        self._handshake_faults: list[str] = []
        self._lock = threading.Lock()
        self._live: list = []
        self._server = None
        self._thread = None
        self.processes: dict[int, ProcessState] = {}
        self._create_refusals: list[str] = []
        # Worker services (see start_ext_svc, serve_service_url): how
        # StartExtSvc is answered, the statuses of the next service URL
        # requests (200 after them) and what each of those requests carried.
        self.ext_svc: dict = {"options": {"token": "svc-token"}, "fail": None}
        self.service_statuses: list[int] = []
        self.service_requests: list[dict] = []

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
        # Task scripts still running end with the stand-in: they would
        # otherwise outlive it in a folder that is gone.
        for task in list(task_table(self).values()):
            if task["proc"].poll() is None:
                task["proc"].kill()
            task["proc"].wait()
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
                request = frame.request if streaming else None
                kind = ((request or {}).get("meta") or {}).get("meta_name") if isinstance(request, dict) else None
                sink = _STREAM_SINKS.get(kind)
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
            request = frame.request
            kind = ((request or {}).get("meta") or {}).get("meta_name") if isinstance(request, dict) else None
            fn = _HANDLERS.get(kind)
            try:
                replies = fn(self, request, frame) if fn else Reply(status="error", msg=f"Unknown request {kind}")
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


# -- built-in handlers ----------------------------------------------------------------

@handles("Ping")
def ping(worker, request, frame):
    return Reply()


@handles("CreateProcess")
def create_process(worker, request, frame):
    """Starts the next worker process, or refuses as scripted (`refuse_create`)."""
    with worker._lock:
        refusal = worker._create_refusals.pop(0) if worker._create_refusals else None
    if refusal is not None:
        return Reply(status="error", msg=refusal)
    n = worker.add_process()
    return Reply(body=response("CreateProcess", new_process_id=n, new_process_os_pid=worker.processes[n].os_pid))


@handles("KillProcess")
def kill_process(worker, request, frame):
    n = request.get("process_id_to_kill")
    if not isinstance(n, int) or not worker.kill_process(n):
        return Reply(status="error", msg=f"No running process {n}")
    return Reply()


@handles("HeartBeat")
def heartbeat(worker, request, frame):
    return Reply()


@handles("GetSystemStat")
def get_system_stat(worker, request, frame):
    return Reply(body=response("GetSystemStat", system_stat=worker.system_stat, node_version=worker.version))


@handles("GetFileStatus")
def get_file_status(worker, request, frame):
    if worker.files_fault == "failed-listing":
        return Reply(status="error", msg="Listing failed: disk unreadable")
    statuses = []
    for node_path in request.get("node_path_list") or []:
        p = worker.node_path(node_path)
        if not p.exists():
            statuses.append({"file_path": node_path, "file_size": -1, "file_epoch": -1.0})
        elif p.is_file():
            st = p.stat()
            statuses.append({"file_path": node_path, "file_size": st.st_size, "file_epoch": st.st_mtime})
        else:
            walk = sorted(p.rglob("*") if request.get("recursive") else p.glob("*"))
            for f in walk:
                if f.is_file():
                    st = f.stat()
                    rel = f.relative_to(worker.home.resolve())
                    statuses.append({"file_path": "/home/ubuntu/" + str(rel), "file_size": st.st_size,
                                     "file_epoch": st.st_mtime})
    return Reply(body=response("GetFileStatus", file_status_list=statuses))


def _stat_record(worker, f: Path) -> dict:
    st = f.stat()
    return {"file_path": "/home/ubuntu/" + str(f.relative_to(worker.home.resolve())), "file_size": st.st_size,
            "file_epoch": st.st_mtime}


@stream_sink("UploadFiles")
def upload_chunk(worker, frame):
    """One chunk of an upload: written to its NODE_PATH under the stand-in's
    /home/ubuntu, started afresh unless FILE_CHUNK is true, given the time of
    FILE_MODIFIED_EPOCH when that is positive."""
    footer = frame.footer or {}
    target = worker.node_path(footer["NODE_PATH"])
    target.parent.mkdir(parents=True, exist_ok=True)
    with open(target, "ab" if footer.get("FILE_CHUNK") is True else "wb") as f:
        f.write(frame.body)
    epoch = footer.get("FILE_MODIFIED_EPOCH")
    if epoch is not None and epoch > 0:
        os.utime(target, (epoch, epoch))


@handles("UploadFiles")
def upload_files(worker, request, frame):
    return Reply()


def _files_under(worker, node_path: str, recursive: bool) -> list:
    """(worker path, file) of every file a download of node_path sends."""
    p = worker.node_path(node_path)
    if p.is_file():
        return [(node_path, p)]
    walk = sorted(p.rglob("*") if recursive else p.glob("*"))
    return [(_stat_record(worker, f)["file_path"], f) for f in walk if f.is_file()]


def file_chunk_replies(worker, files: list) -> list:
    """The chunk replies of (worker path, file) pairs: `download_chunk` bytes
    each, footers NODE_PATH, FILE_CHUNK from the second chunk on and
    FILE_MODIFIED_EPOCH; lz4 above 10240 bytes. An empty file sends nothing
    (an empty body would end the stream)."""
    replies = []
    for node_path, f in files:
        data, epoch = f.read_bytes(), f.stat().st_mtime
        for i in range(0, len(data), worker.download_chunk):
            footer = {"NODE_PATH": node_path}
            if i:
                footer["FILE_CHUNK"] = True
            footer["FILE_MODIFIED_EPOCH"] = epoch
            replies.append(Reply(body=data[i:i + worker.download_chunk], status=None, footer=footer))
    return replies


def _bad_chunk(worker) -> list:
    return [Reply(body=b"evil", status=None, footer={"NODE_PATH": worker.fault_path})]


def _orphan_chunk(worker) -> list:
    return [Reply(body=b"tail", status=None, footer={"NODE_PATH": worker.fault_path, "FILE_CHUNK": True})]


def _stop() -> list:
    return [Reply(footer={"STOP_MULTI_PART_NODE_TO_APP": True})]


# Hostile download streams: where the normal chunk replies are broken.
# "path": a first chunk for `fault_path` ahead of the files (a ".." climb, a
# path that maps to an absolute one, one through a planted link);
# "orphan": a continuation chunk for `fault_path`, never started, ahead of
# the files; both then end as a normal stream does, with the stop reply (a
# client that takes the odd chunk is not left waiting for the end). The
# others break off after the first chunk of the last file.
DOWNLOAD_FAULTS = {
    "path": lambda w, chunks: _bad_chunk(w) + chunks + _stop(),
    "orphan": lambda w, chunks: _orphan_chunk(w) + chunks + _stop(),
    "oversized": lambda w, chunks: chunks[:-1] + [Reply(wire=hand_made_frame(0x2, b"", announced=1 << 40),
                                                        hang_after=0.3)],
    "close-mid-file": lambda w, chunks: chunks[:-1] + [Reply(body=b"half", status=None,
                                                             footer=chunks[-1].footer, close_after=True)],
    "empty-end": lambda w, chunks: chunks[:-1] + [Reply()],
}


@handles("DownloadFiles")
def download_files(worker, request, frame):
    files = []
    for node_path in request.get("node_path_list") or []:
        files += _files_under(worker, node_path, bool(request.get("recursive")))
    chunks = file_chunk_replies(worker, files)
    fault = DOWNLOAD_FAULTS.get(worker.files_fault)
    if fault:
        return fault(worker, chunks)
    return chunks + [Reply(footer={"STOP_MULTI_PART_NODE_TO_APP": True})]


@pytest.fixture
def ws_log(log_records):
    """Records of every logger at every level while the test runs (the
    client's own lines are on "kelvara.core.websocket")."""
    import kelvaracore.chronwarden  # noqa: F401  (its configuration first)
    return log_records("", "kelvara.core.websocket", "websocket")


@pytest.fixture
def worker():
    """A stand-in serving process 3 on 127.0.0.K:50003."""
    with WorkerStandin(process=3) as w:
        yield w


@pytest.fixture
def worker0():
    """A stand-in serving process 0, which makes further processes on request."""
    with WorkerStandin(process=0) as w:
        yield w


@pytest.fixture
def client(worker):
    """A WebSocketClient of the stand-in's process 3 (5 s timeout), disconnected after the test."""
    from kelvaracore.wirecaller import WebSocketClient
    c = WebSocketClient(worker.local_node(), 3, 5)
    yield c
    c.disconnect()


# -- worker services ------------------------------------------------------------------

@handles("StartExtSvc")
def start_ext_svc(worker, request, frame):
    """Starts a known service: answers with the asked port and the scripted
    `options`, or with the scripted failure `ext_svc["fail"]` = (msg, details)."""
    if worker.ext_svc.get("fail"):
        msg, details = worker.ext_svc["fail"]
        return Reply(status="error", msg=msg, details=details)
    return Reply(body=response("StartExtSvc", port=request.get("port"), options=worker.ext_svc.get("options")))


def serve_service_url(worker, connection, request):
    """A service URL of the worker (a plain HTTP GET, see serve_services):
    the next scripted status, 200 once there is none; the Host, the path and
    the Authorization header of each request are recorded."""
    with worker._lock:
        worker.service_requests.append({"host": request.headers.get("Host"), "path": request.path,
                                        "authorization": request.headers.get("Authorization")})
        status = worker.service_statuses.pop(0) if worker.service_statuses else 200
    return connection.respond(status, "service\n")


def serve_services(worker, port: int = 80):
    """A listener on the worker's address at `port` (80: service URLs carry
    no port) answering every request as a service URL; stop it with
    `.shutdown()`."""
    server = serve(lambda connection: None, worker.host, port, logger=_QUIET,
                   process_request=lambda connection, request: serve_service_url(worker, connection, request))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def hand_made_frame(opcode: int, payload: bytes, announced: int | None = None, fin: bool = True) -> bytes:
    """A server frame (unmasked) whose header announces `announced` bytes
    (the payload's length unless given)."""
    n = len(payload) if announced is None else announced
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + n.to_bytes(2, "big")
    else:
        head += bytes([127]) + n.to_bytes(8, "big")
    return head + payload


__all__ = ["WorkerStandin", "Reply", "Frame", "Connection", "ProcessState", "handles", "stream_sink",
           "file_chunk_replies", "DOWNLOAD_FAULTS", "response", "worker", "worker0", "ws_log", "split_message",
           "encode_reply", "hand_made_frame", "NO_BODY", "serve_service_url", "serve_services"]


# -- object storage and worker-side transfers ------------------------------------------
# Object storage is reached with boto3 at AWS_ENDPOINT_URL_S3 (the moto
# server of standins.object_storage) with the keys and bucket of the
# request's `conn_conf`. Failure modes through `files_fault`:
# "failed-cloud-listing" (GetObjectStorageMeta), "failed-cloud-upload" (the
# opening reply of UploadFilesToCloud), "failed-copy" (CopyFiles),
# "failed-worker-upload" (UploadWorkerFiles).

import shutil as _shutil  # noqa: E402
import weakref as _weakref  # noqa: E402

_CLOUD_STREAMS: "_weakref.WeakKeyDictionary" = _weakref.WeakKeyDictionary()  # worker -> open cloud upload


def _s3(conf: dict):
    import boto3
    conf = conf or {}
    return boto3.client("s3", region_name=conf.get("aws_region") or "us-east-1",
                        aws_access_key_id=conf.get("aws_access_key_id"),
                        aws_secret_access_key=conf.get("aws_secret_access_key"))


def object_storage_tree(client, bucket: str, prefix: str) -> list:
    """The objects under `prefix` as ObjectStorageMeta trees: a folder node
    (key ending in "/") for each "/"-separated level below the prefix, its
    objects and sub-folders as children, in key order."""
    roots, folders = [], {}
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        for o in page.get("Contents", []):
            key = o["Key"]
            level, path = roots, prefix
            for part in key[len(prefix):].split("/")[:-1]:
                path += part + "/"
                node = folders.get(path)
                if node is None:
                    node = folders[path] = {"key": path, "is_folder": True, "children": []}
                    level.append(node)
                level = node["children"]
            if not key.endswith("/"):  # a folder marker is its folder node
                level.append({"key": key, "size": o["Size"], "last_modified": o["LastModified"].isoformat(),
                              "is_folder": False})
    return roots


@handles("GetObjectStorageMeta")
def get_object_storage_meta(worker, request, frame):
    if worker.files_fault == "failed-cloud-listing":
        return Reply(status="error", msg="Listing failed: bucket unreachable")
    conf = request.get("conn_conf") or {}
    tree = object_storage_tree(_s3(conf), conf.get("s3_bucket"), request.get("prefix") or "")
    return Reply(body=response("GetObjectStorageMeta", meta_list=tree))


@handles("UploadFilesToCloud")
def upload_files_to_cloud(worker, request, frame):
    if worker.files_fault == "failed-cloud-upload":
        return Reply(status="error", msg="Upload failed: bucket not writable")
    _CLOUD_STREAMS[worker] = {"conf": request.get("conn_conf") or {}, "key": None, "data": bytearray()}
    return Reply()


@stream_sink("UploadFilesToCloud")
def upload_chunk_to_cloud(worker, frame):
    """One chunk of a cloud upload: a first chunk starts the object of its
    CLOUD_PATH, a FILE_CHUNK true one extends it; the object is written
    whole after every chunk, so it holds every chunk received so far."""
    footer = frame.footer or {}
    stream = _CLOUD_STREAMS[worker]
    key = footer["CLOUD_PATH"]
    if footer.get("FILE_CHUNK") is not True or stream["key"] != key:
        stream["key"], stream["data"] = key, bytearray()
    stream["data"] += frame.body if isinstance(frame.body, bytes) else frame.body.encode()
    _s3(stream["conf"]).put_object(Bucket=stream["conf"].get("s3_bucket"), Key=key, Body=bytes(stream["data"]))


def _under_target(target_dir: str, node_path: str, cut) -> str:
    rest = node_path.replace(cut, "", 1) if cut else node_path
    return target_dir.rstrip("/") + "/" + rest.lstrip("/") if target_dir else rest.lstrip("/")


@handles("CopyFiles")
def copy_files(worker, request, frame):
    """Copies each source file or folder (recursively, with its times) to
    the target folder, the cut left out of its path."""
    if worker.files_fault == "failed-copy":
        return Reply(status="error", msg="Copy failed: no space left on device")
    for source in request.get("source_path_list") or []:
        src = worker.node_path(source)
        dest = worker.node_path(_under_target(request.get("target_dir_path") or "", source,
                                              request.get("source_path_to_cut")))
        if src.is_dir():
            _shutil.copytree(src, dest, dirs_exist_ok=True)
        else:
            dest.parent.mkdir(parents=True, exist_ok=True)
            _shutil.copy2(src, dest)
    return Reply()


@handles("UploadWorkerFiles")
def upload_worker_files(worker, request, frame):
    """Uploads every file under the source paths to the bucket of
    `conn_conf`, under the target folder with the cut left out."""
    if worker.files_fault == "failed-worker-upload":
        return Reply(status="error", msg="Upload failed: access denied")
    conf = request.get("conn_conf") or {}
    client = _s3(conf)
    for source in request.get("source_path_list") or []:
        for node_path, f in _files_under(worker, source, True):
            key = _under_target(request.get("target_dir_path") or "", node_path, request.get("source_path_to_cut"))
            client.upload_file(str(f), conf.get("s3_bucket"), key)
    return Reply()


# -- the worker's log and tasks -------------------------------------------------------
#
# `worker.log_text` (bytes, or None for a worker without a log) is the
# worker's own log; ViewLogs answers its last `log_size_mb` megabytes as the
# reply's text body. RunTask really runs the script (".py" with this
# interpreter, ".sh" with sh) in the stand-in's /home/ubuntu, its output in a
# log file of its own; CheckTaskState answers the task's state and, when
# asked, the Base64 of its log from the asked byte on. `worker.task_faults`
# scripts the next CheckTaskState replies, one fault each: "bad-base64"
# (wrong padding), "non-utf8" (bytes that are not UTF-8), "unknown-uuid"
# (the task is not known), "check-error" (a failed result that still carries
# the log), "no-state" (a reply without a state).

def task_table(worker) -> dict:
    """uuid -> {"proc", "log", "request"} of the tasks the stand-in started."""
    return worker.__dict__.setdefault("tasks", {})


def _task_faults(worker) -> list:
    return worker.__dict__.setdefault("task_faults", [])


def _log_text(worker):
    return worker.__dict__.get("log_text", b"worker started\nready\n")


@handles("ViewLogs")
def view_logs(worker, request, frame):
    text = _log_text(worker)
    if text is None:
        return Reply()
    size = int(request.get("log_size_mb") or 0) * 1024 * 1024
    return Reply(body=text[-size:].decode("utf-8", "replace") if size > 0 else "")


@handles("RunTask")
def run_task(worker, request, frame):
    import subprocess
    import sys
    import uuid
    path = request.get("task_file_path") or ""
    script = worker.node_path(path)
    if not script.is_file():
        return Reply(status="error", msg=f"Task file {path} not found")
    if path.endswith(".py"):
        argv = [sys.executable, str(script)]
    elif path.endswith(".sh"):
        argv = ["sh", str(script)]
    else:
        return Reply(status="error", msg="Only .py and .sh tasks are supported")
    # The log file is named after the task's uuid: only a real uuid names
    # one, so a uuid that is a path places nothing outside the stand-in.
    try:
        log_name = str(uuid.UUID(str(request.get("task_uuid"))))
    except ValueError:
        return Reply(status="error", msg=f"Task uuid {request.get('task_uuid')} is not a UUID")
    folder = Path(worker._tmp.name) / "tasks"
    folder.mkdir(exist_ok=True)
    log = folder / f"{log_name}.log"
    capture = request.get("capture_task_output", True)
    with open(log, "wb") as out:
        proc = subprocess.Popen(argv, cwd=worker.home, stdin=subprocess.DEVNULL,
                                stdout=out if capture else subprocess.DEVNULL, stderr=subprocess.STDOUT)
    with worker._lock:
        task_table(worker)[request["task_uuid"]] = {"proc": proc, "log": log, "request": request}
    return Reply()


@handles("CheckTaskState")
def check_task_state(worker, request, frame):
    import base64
    with worker._lock:
        task = task_table(worker).get(request.get("task_uuid"))
        faults = _task_faults(worker)
        fault = faults.pop(0) if faults else None
    if task is None or fault == "unknown-uuid":
        return Reply(body=response("CheckTaskState", task_state="UNKNOWN"))
    code = task["proc"].poll()
    state = "RUNNING" if code is None else ("SUCCESS" if code == 0 else "ERROR")
    start = int(request.get("last_reported_log_byte") or 0)
    data = task["log"].read_bytes()[start:] if request.get("view_kelvara_log") else b""
    position = start + len(data)
    if fault == "non-utf8":
        data = b"\xff\xfe broken"
    encoded = base64.b64encode(data).decode() if data else None
    if fault == "bad-base64":
        encoded = "aGVsbG8"  # "hello" without its padding
    fields = dict(task_state=None if fault == "no-state" else state, kelvara_log=encoded,
                  last_reported_log_byte=position)
    if fault == "check-error":
        return Reply(body=response("CheckTaskState", **fields), status="error", msg="Task table unreadable")
    return Reply(body=response("CheckTaskState", **fields))


# -- process handles: worksheet state, export, models, heartbeats -----------------------
#
# Scripts a test sets on the stand-in (each consumed one reply at a time):
# `leafbook_busy` (busy flags of the next GetLEAFBOOKState replies, False
# once empty), `leafbook_issues` (lists of OPResult JSON texts, one list per
# reply), `leafbook_steps` (the step list the state reply carries, None
# included; by default the process's own steps); `model_replies` (dicts for
# the next CreateModel replies: {"status": "error", "msg": ...} or model fields such
# as {"state": "Building"}; "Completed" with a model folder once empty);
# `register_fault` and `search_fault` (error messages); `heartbeat_plan`
# ("ok", "fail" or "hold" for the next HeartBeat replies; "hold" waits for
# `heartbeat_release` to be set). What the requests carried is recorded in
# `state_waits` (wait_for_free_sec of each state request), `exports`,
# `registered` and `searches` (the decoded queries with their limits).

def _script(worker, name: str) -> list:
    return worker.__dict__.setdefault(name, [])


def _next(worker, name: str, default=None):
    with worker._lock:
        items = _script(worker, name)
        return items.pop(0) if items else default


def _process_df(worker, frame):
    """The frame the process holds (None before a load)."""
    return worker.proc(frame).state.get("df")


def _process_steps(worker, frame) -> list:
    return worker.proc(frame).state.get("steps") or []


@handles("GetLEAFBOOKState")
def get_leafbook_state(worker, request, frame):
    with worker._lock:
        _script(worker, "state_waits").append(request.get("wait_for_free_sec"))
    busy = bool(_next(worker, "leafbook_busy", False))
    issues = _next(worker, "leafbook_issues")
    if "leafbook_steps" in worker.__dict__:  # scripted, None included
        steps = worker.__dict__["leafbook_steps"]
    else:
        steps = _process_steps(worker, frame)
    return Reply(body=response("GetLEAFBOOKState", busy=busy, step_dict_list=steps,
                               async_op_issues_json_list=issues))


@handles("ExportData")
def export_data(worker, request, frame):
    """Writes the process's frame as CSV to the local file of a HOMESHELF
    destination."""
    conf = request.get("conn_conf") or {}
    with worker._lock:
        _script(worker, "exports").append(request)
    df = _process_df(worker, frame)
    if df is None:
        return Reply(status="error", msg="No data loaded in this process")
    if str(conf.get("conn_type", "")).upper() != "HOMESHELF" or not conf.get("file_path"):
        return Reply(status="error", msg=f"Cannot export to {conf.get('conn_type')}", details="unsupported destination")
    Path(conf["file_path"]).parent.mkdir(parents=True, exist_ok=True)
    df.to_csv(conf["file_path"], index=False)
    return Reply()


@handles("CreateModel")
def create_model(worker, request, frame):
    step = dict(_next(worker, "model_replies",
                      {"state": "Completed", "model_dir": "/home/ubuntu/models/model/1", "score": 0.9}))
    conf = dict(request.get("model_conf") or {})
    if step.get("status") == "error":  # a failed build still answers with its record
        return Reply(body=response("CreateModel", model_conf=conf), status="error", msg=step.get("msg"),
                     details=step.get("details"))
    conf.update(step)
    return Reply(body=response("CreateModel", model_conf=conf))


@handles("RegisterModel")
def register_model(worker, request, frame):
    with worker._lock:
        _script(worker, "registered").append(request.get("model_dir"))
    fault = worker.__dict__.get("register_fault")
    if fault:
        return Reply(status="error", msg=fault)
    return Reply()


@handles("SearchModels")
def search_models(worker, request, frame):
    import base64
    query = base64.b64decode(request.get("filter_string_b64") or "").decode("utf-8")
    with worker._lock:
        _script(worker, "searches").append((query, request.get("max_results")))
    fault = worker.__dict__.get("search_fault")
    if fault:
        return Reply(status="error", msg=fault)
    return Reply(body=response("SearchModels", model_search_results={"models": [{"name": "m1", "query": query}]}))


# Takes over the plain HeartBeat handler above: answers as `heartbeat_plan` says.
@handles("HeartBeat")
def scripted_heartbeat(worker, request, frame):
    plan = _next(worker, "heartbeat_plan", "ok")
    if plan == "hold":
        release = worker.__dict__.setdefault("heartbeat_release", threading.Event())
        release.wait(30)
    if plan == "fail":
        return Reply(status="error", msg="heartbeat refused")
    return Reply()


# -- worksheet loads, step runs, workbook import and profiles --------------------------
# A process keeps its worksheet in `worker.proc(frame).state`: "df" (the
# loaded frame, steps applied), "steps" (the step dictionaries it ran) and
# "uuid" (its identity, sent back with every load as DF_META "PROCESS_UUID").
# What a Load gives is scripted on the stand-in (`load_script`):
#   worker.load_script = {"df": frame}             any configuration loads this frame
#   worker.load_script = {"fail": "msg"}           an error result (with "df": and a frame too)
# otherwise an S3 configuration loads the CSV object `file_path` (or the first
# object) of its `s3_bucket` from the object storage stand-in. A workbook
# import answers `xl_import` = {"status", "msg", "dp_content", "dp_err_warning"}
# for a workbook uploaded before into ~/excel_cache. Worker paths starting
# with "~" name the stand-in's /home/ubuntu.

import dataclasses as _dataclasses  # noqa: E402
import io as _io  # noqa: E402
import uuid as _uuid  # noqa: E402


def _home_path(path):
    """A worker path with a leading "~" as the path under /home/ubuntu."""
    if isinstance(path, str) and (path == "~" or path.startswith("~/")):
        return "/home/ubuntu" + path[1:]
    return path


_plain_upload_chunk = _STREAM_SINKS["UploadFiles"]
_plain_file_status = _HANDLERS["GetFileStatus"]


@stream_sink("UploadFiles")
def upload_chunk_home(worker, frame):
    """A chunk for "~/..." goes under /home/ubuntu; the recorded frame keeps
    the path the client sent."""
    footer = frame.footer or {}
    home = _home_path(footer.get("NODE_PATH"))
    if home != footer.get("NODE_PATH"):
        frame = _dataclasses.replace(frame, footer={**footer, "NODE_PATH": home})
    _plain_upload_chunk(worker, frame)


@handles("GetFileStatus")
def get_file_status_home(worker, request, frame):
    """GetFileStatus of "~/..." paths, answered under the paths asked for."""
    asked = list((request or {}).get("node_path_list") or [])
    back = {_home_path(p): p for p in asked if _home_path(p) != p}
    if not back:
        return _plain_file_status(worker, request, frame)
    reply = _plain_file_status(worker, {**request, "node_path_list": [_home_path(p) for p in asked]}, frame)
    if isinstance(reply.body, dict):
        for st in reply.body.get("file_status_list") or []:
            for home, asked_path in back.items():
                if st["file_path"] == home or st["file_path"].startswith(home.rstrip("/") + "/"):
                    st["file_path"] = asked_path + st["file_path"][len(home):]
                    break
    return reply


def _process_uuid(worker, frame) -> str:
    return worker.proc(frame).state.setdefault("uuid", str(_uuid.uuid4()))


def _frame_reply(worker, frame, df, status="success", msg=None, extra_meta=None) -> Reply:
    """The first rows of `df` as CSV with their DF_META."""
    import pandas as pd
    meta = {"DF_DTYPE": {str(c): str(t) for c, t in df.dtypes.items()}, "DF_WORKER_ROWS": int(len(df)),
            "DF_TOTAL_ROWS": int(len(df)), "DF_TOTAL_ROWS_IS_ESTIMATED": False,
            "PROCESS_UUID": _process_uuid(worker, frame), **(extra_meta or {})}
    assert isinstance(df, pd.DataFrame)
    return Reply(body=df.to_csv(index=False), status=status, msg=msg, custom={"DF_META": meta})


def _load_source(conf: dict):
    import boto3
    import pandas as pd
    bucket = conf.get("s3_bucket")
    if not bucket:
        raise ValueError(f"Cannot load a {conf.get('conn_type')} connection")
    client = boto3.client("s3", region_name=conf.get("aws_region") or "us-east-1",
                          aws_access_key_id=conf.get("aws_access_key_id"),
                          aws_secret_access_key=conf.get("aws_secret_access_key"))
    key = conf.get("file_path")
    if not key:
        listed = client.list_objects_v2(Bucket=bucket).get("Contents") or []
        if not listed:
            raise FileNotFoundError(f"Bucket {bucket} is empty")
        key = listed[0]["Key"]
    body = client.get_object(Bucket=bucket, Key=key)["Body"].read()
    return pd.read_csv(_io.BytesIO(body))


@handles("Load")
def load(worker, request, frame):
    state = worker.proc(frame).state
    script = getattr(worker, "load_script", None) or {}
    if "df" in script:
        df = script["df"].copy()
    else:
        df = _load_source(request.get("conn_conf") or {})
    state["df"], state["original_df"], state["steps"] = df, df.copy(), []
    state["load_request"] = request
    if script.get("fail"):
        return _frame_reply(worker, frame, df, status="error", msg=script["fail"])
    return _frame_reply(worker, frame, df)


@handles("RunSteps")
def run_steps(worker, request, frame):
    """Runs the steps on the process's frame with the package's own engine."""
    from kelvaracore.shapewright import ShapewrightC
    from kelvaracore.steps import Step
    state = worker.proc(frame).state
    if "df" not in state:
        return Reply(status="error", msg="Nothing loaded in this process")
    if request.get("reset_steps"):
        state["df"], state["steps"] = state["original_df"].copy(), []
    engine = ShapewrightC()
    for step_dict in request.get("step_dict_list") or []:
        try:
            state["df"] = engine.run_step(state["df"], Step.create_from_dict(step_dict))
        except Exception as e:  # noqa: BLE001  (reported in the reply)
            return Reply(status="error", msg=f"Step failed: {type(e).__name__}: {e}")
        state["steps"].append(step_dict)
    return Reply(msg="Steps completed")


@handles("GetDF")
def get_df(worker, request, frame):
    state = worker.proc(frame).state
    if "df" not in state:
        return Reply(status="error", msg="Nothing loaded in this process")
    return _frame_reply(worker, frame, state["df"])


@handles("XLImport")
def xl_import(worker, request, frame):
    """Answers the scripted command text for a workbook found in ~/excel_cache."""
    name = request.get("file_name") or ""
    if not worker.node_path("/home/ubuntu/excel_cache/" + name).is_file():
        return Reply(status="error", msg=f"Workbook {name} not found in ~/excel_cache")
    script = dict(getattr(worker, "xl_import", None) or {})
    status = script.pop("status", "success")
    msg = script.pop("msg", None)
    return Reply(body=response("XLImport", dp_content=script.get("dp_content", ""),
                               dp_err_warning=script.get("dp_err_warning", "")), status=status, msg=msg)


@handles("ProfileLEAFBOOK")
def profile_leafbook(worker, request, frame):
    worker.proc(frame).state.setdefault("profiles", []).append(request)
    return Reply(msg="Profile " + str(request.get("title")) + " created")


__all__ += ["upload_chunk_home", "get_file_status_home"]
