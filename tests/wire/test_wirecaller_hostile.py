"""A worker that misbehaves: slow or broken replies, malformed footers and
bodies, lz4 bombs and oversized frames. Each gives an error result (never a
crash or a hang), and the client stays usable."""
import itertools
import os
import time
import tracemalloc

import lz4.frame
import pytest

from kelvaracore.api_base import KVRRequest
from kelvaracore import wirecaller
from kelvaracore.wirecaller import WebSocketClient
from standins.worker import Reply, hand_made_frame, worker  # noqa: F401

LIMIT = 1 << 20
# The client's time-out of a reply, and how long a peer that must be timed
# out waits: twice that, so that a reply that should arrive still does
# within the bound on a busy machine.
BOUND = 2.0
PAST = 2 * BOUND


class ListRequest(KVRRequest):
    pass


@pytest.fixture
def client(worker, monkeypatch, clock):  # no waits between handshake retries
    monkeypatch.setattr(WebSocketClient, "_MAX_MESSAGE_BYTES", LIMIT)
    c = WebSocketClient(worker.local_node(), 3, BOUND)
    yield c
    c.disconnect()


def bomb(n: int, store_size: bool) -> bytes:
    return lz4.frame.compress(b"\0" * n, store_size=store_size)


HOSTILE = {
    "slow": (Reply(delay=PAST), "WebSocketTimeoutException"),
    "silent-mid-frame": (Reply(wire=hand_made_frame(0x1, b"x" * 10, announced=100), hang_after=PAST),
                         "WebSocketTimeoutException"),
    "closed-mid-frame": (Reply(wire=hand_made_frame(0x1, b"x" * 10, announced=100), close_after=True),
                         "WebSocketConnectionClosedException"),
    "closed-before-reply": (Reply(wire=b"", close_after=True), "WebSocketConnectionClosedException"),
    "close-frame": (Reply(wire=hand_made_frame(0x8, b"\x03\xe8")), "WebSocketConnectionClosedException"),
    "first-fragment-only": (Reply(wire=b"\x01\x03abc", hang_after=PAST), "WebSocketTimeoutException"),
    "no-opening-mark": (Reply(raw="body" + "x" * 10 + "<)(>"),
                        "Could not get message footer. Found the end tag but not the opening tag"),
    "other-compression": (Reply(body="b" * 20000, compression="gzip"), "AssertionError: \n"),
    "footer-not-json": (Reply(raw=b"body<)(>\xff\xfe<)(>"), "JSONDecodeError"),
    "bad-lz4": (Reply(raw=b"\x04\x22\x4d\x18garbage<)(>{\"COMPRESSION\": \"lz4\"}<)(>"), "LZ4F_"),
    "truncated-lz4": (Reply(raw=bomb(5000, True)[:-9] + b"<)(>{\"COMPRESSION\": \"lz4\"}<)(>"), "truncated"),
    "not-utf8-text": (Reply(raw=lz4.frame.compress(b"\xff\xfe") + b'<)(>{"COMPRESSION": "lz4", '
                                                                  b'"IS_STR_BEFORE_COMPRESSION": true}<)(>'),
                      "UnicodeDecodeError"),
    "lz4-bomb-announced": (Reply(raw=bomb(5 * LIMIT, True) + b"<)(>{\"COMPRESSION\": \"lz4\"}<)(>"),
                           "Decompressed message of more than 1048576 bytes refused"),
    "lz4-bomb-unannounced": (Reply(raw=bomb(5 * LIMIT, False) + b"<)(>{\"COMPRESSION\": \"lz4\"}<)(>"),
                             "Decompressed message of more than 1048576 bytes refused"),
    "frame-over-bound": (Reply(wire=hand_made_frame(0x2, b"", announced=1 << 40), hang_after=PAST),
                         "Message of more than 1048576 bytes refused"),
    "fragments-over-bound": (Reply(wire=hand_made_frame(0x2, b"y" * 70000, fin=False)
                                   + hand_made_frame(0x0, b"", announced=LIMIT), hang_after=PAST),
                             "Message of more than 1048576 bytes refused"),
    "bad-opcode": (Reply(wire=b"\x8f\x00"), "Invalid opcode 15"),
}


@pytest.mark.parametrize("reply, text", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_reply_gives_an_error_result(client, worker, reply, text):
    worker.queue(reply)
    start = time.monotonic()
    op = client.api_get_op_result(ListRequest())
    assert op.error and op.msg.startswith("Could not run List API (") and text in op.details
    assert time.monotonic() - start < 20  # bounded, not hung
    # The next request gets an ordinary answer.
    worker.queue(Reply(status="success", msg="fine"))
    assert client.api_get_op_result(ListRequest()).msg == "fine"


def test_slow_reply_message(client, worker):
    worker.queue(Reply(delay=PAST))
    text, op = client.api_get_str(ListRequest())
    assert text is None and op.msg.startswith("Could not run List API to receive string. Error: Connection timed out")


def test_a_read_deadline_reads_the_monotonic_hook(client, worker, monkeypatch):
    """A reply's read deadline is measured on the module's `_monotonic` hook:
    each reading here is 1000 s after the one before, so the deadline has
    passed before the first byte is read."""
    readings = itertools.count(0.0, 1000.0)
    monkeypatch.setattr(wirecaller, "_monotonic", lambda: next(readings))
    worker.queue(Reply(status="success", msg="fine"))
    op = client.api_get_op_result(ListRequest())
    assert op.error and "WebSocketTimeoutException" in op.details


def test_bound_is_exact(client, worker):
    worker.queue(Reply(raw=b"\1" * LIMIT), Reply(raw=bomb(LIMIT, False) + b"<)(>{\"COMPRESSION\": \"lz4\"}<)(>"))
    body, op = client.api_get_str(ListRequest())
    assert op.success and len(body) == LIMIT
    body, op = client.api_get_str(ListRequest())
    assert op.success and body == b"\0" * LIMIT


@pytest.mark.parametrize("fault, text", [
    (lambda w: w.close_handshake(6), "WebSocketConnectionClosedException"),
    (lambda w: w.forbid(6), "403"),
])
def test_refused_handshakes(client, worker, fault, text):
    fault(worker)
    op = client.api_get_op_result(ListRequest())
    assert op.error and text in op.details and len(worker.connections) == 6


def test_bytes_where_json_is_due(client, worker):
    worker.queue(Reply(body=b'{"meta": {"meta_type": "Response", "meta_name": "GetFileStatus"}}'))
    r = client.api_get_response(ListRequest())
    assert r.op_result.error and r.op_result.msg.endswith("Expecting none or a string response object")


def test_late_reply_never_answers_the_next_request(client, worker):
    worker.queue(Reply(body="late", delay=PAST), Reply(body="second"))
    text, op = client.api_get_str(ListRequest(), auto_shutdown=False)
    assert text is None and op.error and not client.webs.connected  # the half-read stream is closed
    text, op = client.api_get_str(ListRequest(), reconnect=False)
    assert (text, op.success) == ("second", True) and len(worker.connections) == 2


LZ4 = b'<)(>{"COMPRESSION": "lz4"}<)(>'


def claiming(size: int, data: bytes) -> bytes:
    """An lz4 frame of `data` whose header claims `size` bytes of content."""
    c = lz4.frame.LZ4FrameCompressor(auto_flush=True)
    return c.begin(source_size=size) + c.compress(data) + b"\0\0\0\0"


@pytest.mark.parametrize("reply, text", [
    (Reply(raw=claiming(1_900_000_000, b"\0" * 1000) + LZ4), "ERROR_frameSize_wrong"),  # 37 bytes claim 1.9 GB
    (Reply(wire=hand_made_frame(0x2, b"x" * 1000, announced=1_900_000_000), hang_after=PAST),
     "WebSocketTimeoutException"),
], ids=["lz4-content-size", "frame-length"])
def test_claimed_sizes_are_not_reserved_ahead_of_the_data(worker, reply, text):
    c = WebSocketClient(worker.local_node(), 3, BOUND)  # the 2 GiB message bound
    worker.queue(reply)
    tracemalloc.start()
    try:
        op = c.api_get_op_result(ListRequest())
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert op.error and text in op.details
    assert peak < 64 << 20


@pytest.mark.parametrize("compress, store_size", [(True, True), (True, False), (False, True)],
                         ids=["lz4-sized", "lz4-unsized", "plain"])
def test_large_bodies_grow_their_buffers_to_the_end(worker, compress, store_size):
    c = WebSocketClient(worker.local_node(), 3, 20)
    body = os.urandom(1 << 20) + b"\0" * (24 << 20) + os.urandom(3 << 20)
    worker.queue(Reply(body=body, compress=compress, store_size=store_size))
    got, op = c.api_get_str(ListRequest())
    assert op.success and got == body
