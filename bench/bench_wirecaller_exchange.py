"""One request/reply exchange with a worker process over loopback, through
WebSocketClient (native frames, masking, lz4 and footer) against the same
exchange written with websocket-client, lz4.frame and APIFooter in Python,
on the worker stand-in with the same data: a 30 MB compressed request, a
30 MB text reply sent compressed and uncompressed, a 30 MB bytes reply.

Each case first runs one exchange of each kind (the first large exchanges
of a process pay for its memory: tens of thousands of page faults while the
allocator settles), then alternates the two, best of 5 wall times each, so
neither side is timed while the process warms up for the other. The
stand-in's record of the frames it received is emptied after each exchange
(kept, it grows by some 45 MB per exchange)."""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import lz4.frame  # noqa: E402
import websocket  # noqa: E402

from kelvaracore.api_base import KVRRequest  # noqa: E402
from kelvaracore.wirecaller import WebSocketClient  # noqa: E402
from kelvaracore.wirepact import APIFooter  # noqa: E402
from standins.worker import Reply, WorkerStandin  # noqa: E402
from benchkit import size  # noqa: E402

MB = size(30, 1)
SIZE = MB * 1024 * 1024
ROWS = "".join(f"{i},{i * 7 % 1000},name-{i % 97},2024-01-{i % 28 + 1:02d}\n" for i in range(20000))
TEXT = (ROWS * (SIZE // len(ROWS) + 1))[:SIZE]
BYTES = TEXT.encode()[::-1]


class BenchRequest(KVRRequest):
    data: str = ""


def python_exchange(url, request, compress):
    """The same exchange in plain Python: websocket-client frames, lz4.frame
    and the footer by concatenation and APIFooter.locate."""
    ws = websocket.create_connection(url, timeout=60)
    try:
        body = request.model_dump_json(exclude_none=True)
        if compress:
            footer = {"IS_STR_BEFORE_COMPRESSION": True, "COMPRESSION": "lz4"}
            ws.send_binary(lz4.frame.compress(body.encode()) + APIFooter.generate(footer).encode())
        else:
            ws.send(body)
        msg = ws.recv()
        footer, loc = APIFooter.locate(msg)
        if footer:
            body = msg[:loc]
            if footer.get("COMPRESSION") == "lz4":
                body = lz4.frame.decompress(body)
                if footer.get("IS_STR_BEFORE_COMPRESSION"):
                    body = body.decode()
        else:
            body = msg
        return "" if body == APIFooter.NO_BODY else body
    finally:
        ws.close()


def best_of_both(native, python, runs=5):
    """One warm-up call of each, then `runs` rounds alternating which goes
    first; the best wall time of each."""
    native()
    python()
    times = {native: [], python: []}
    for i in range(runs):
        for fn in (native, python) if i % 2 == 0 else (python, native):
            start = time.perf_counter()
            fn()
            times[fn].append(time.perf_counter() - start)
    return min(times[native]), min(times[python])


def case(worker, label, request, reply, compress, expect):
    client = WebSocketClient(worker.local_node(), worker.process, 60)

    def native():
        worker.queue(reply)
        body, _, op = client._api_primitive(request, compress=compress)
        client.disconnect()
        worker.frames.clear()
        assert op.success and len(body) == len(expect)

    def python():
        worker.queue(reply)
        body = python_exchange(worker.url, request, compress)
        worker.frames.clear()
        assert len(body) == len(expect)

    n, p = best_of_both(native, python)
    print(f"{label:<40} native {n * 1e3:8.1f} ms  python {p * 1e3:8.1f} ms  ratio {n / p:5.2f}")


def main():
    small = BenchRequest()
    big = BenchRequest(data=TEXT)
    with WorkerStandin(process=7) as worker:
        case(worker, f"{MB} MB request, lz4 (reply empty)", big, Reply(), True, "")
        case(worker, f"{MB} MB text reply, lz4", small, Reply(body=TEXT, compress=True), False, TEXT)
        case(worker, f"{MB} MB text reply, plain", small, Reply(body=TEXT, compress=False), False, TEXT)
        case(worker, f"{MB} MB bytes reply, plain", small, Reply(body=BYTES, compress=False, status=None,
                                                             footer={"NODE_PATH": "/home/ubuntu/f"}), False, BYTES)


if __name__ == "__main__":
    main()
