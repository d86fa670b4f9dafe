"""A stand-in for a worker's process server: a real websocket server on
loopback speaking the worker message frame, composed of its concerns:

- `frames`: the message frame both ways (`Frame`, `Reply`, `response`);
- `server`: the process server (`WorkerStandin`), the registry of what
  answers each request kind, and the server's own requests (ping, system
  statistics, heartbeats, making and ending processes);
- `files`: file statuses, uploads, downloads (with hostile streams), copies;
- `object_storage`: listings and uploads of object storage through the worker;
- `tasks`: the worker's log and the tasks it runs;
- `worksheet`: loads, step runs, the frame and worksheet state, exports,
  workbook import, profiles and models;
- `services`: services the worker starts and their URLs;
- `fixtures`: `worker`, `worker0`, `client`, `ws_log`.

Every message, both ways, is a body (text or bytes, or an lz4 frame of one)
followed, when the message has footer keys, by "<)(>" + JSON footer + "<)(>".
A request body is the request's JSON, whose "meta" names its kind; the
stand-in answers it with the one handler of that kind. A test adds a kind
of its own with `handles`:

    @handles("Echo")
    def echo(worker, request, frame):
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
reply (`queue` a `Reply` with `delay`, `raw`, `wire`, `hang_after`); what
each concern lets a test script is said in its module.
"""
from .files import DOWNLOAD_FAULTS, FILES, file_chunk_replies
from .fixtures import client, worker, worker0, ws_log
from .frames import (AUTO_COMPRESS_SIZE, NO_BODY, SEP, Frame, Reply, encode_reply, hand_made_frame, response,
                     split_message)
from .object_storage import OBJECT_STORAGE, object_storage_tree
from .server import (MAX_SIZE, PORT_BASE, PROCESSES, Concern, Connection, ProcessState, WorkerStandin, compose,
                     handles, stream_sink)
from .services import SERVICES, serve_service_url, serve_services
from .tasks import TASKS, task_table
from .worksheet import OWN_STEPS, WORKSHEET

compose(PROCESSES, FILES, OBJECT_STORAGE, TASKS, WORKSHEET, SERVICES)

__all__ = ["WorkerStandin", "Reply", "Frame", "Connection", "ProcessState", "Concern", "compose", "handles",
           "stream_sink", "file_chunk_replies", "DOWNLOAD_FAULTS", "response", "worker", "worker0", "client",
           "ws_log", "split_message", "encode_reply", "hand_made_frame", "NO_BODY", "SEP", "AUTO_COMPRESS_SIZE",
           "PORT_BASE", "MAX_SIZE", "serve_service_url", "serve_services", "task_table", "object_storage_tree",
           "OWN_STEPS"]
