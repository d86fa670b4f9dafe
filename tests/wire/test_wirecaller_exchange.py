"""WebSocketClient message exchange: request frames (footer, compression,
frame kind), reply decoding, connection retries and worker-to-app streams,
as the worker stand-in sees and answers them."""
import datetime
import json
import types

import lz4.frame
import pytest
import websocket

from kelvaracore import wirecaller
from kelvaracore.api_base import KVRRequest
from kelvaracore.api_def import HeartBeatRequest, PingRequest
from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.skyframe import LocalSkyberth
from kelvaracore.wirecaller import WebSocketClient
from standins.worker import Reply, WorkerStandin, client, handles, response, worker, ws_log  # noqa: F401


class EchoRequest(KVRRequest):
    pad: str = ""
    note: str | None = None


@handles("Echo")
def echo(worker, request, frame):
    return Reply(body=response("Echo", pad_len=len(request["pad"])))


def sized(n: int) -> EchoRequest:
    """A request whose JSON text is exactly n characters."""
    base = len(EchoRequest().model_dump_json(exclude_none=True))
    return EchoRequest(pad="x" * (n - base))


def test_small_request_is_a_bare_text_frame(client, worker):
    before = client.last_request_time
    body, custom, op = client._api_primitive(EchoRequest(pad="ab"))
    f = worker.frames[0]
    assert f.kind == "text" and f.footer is None
    assert json.loads(f.raw) == {"meta": {"meta_type": "Request", "meta_name": "Echo"}, "pad": "ab"}  # no None fields
    assert json.loads(body)["pad_len"] == 2 and custom is None and op.success
    assert client.last_request_time > before and client.webs.connected  # left open


def test_request_time_is_read_from_the_clock(worker, clock):
    c = WebSocketClient(worker.local_node(), 3, 5)
    assert c.last_request_time == clock.now
    clock.now += datetime.timedelta(minutes=5)
    assert c._api_primitive(EchoRequest())[2].success
    c.disconnect()
    assert c.last_request_time == clock.now


@pytest.mark.parametrize("n, compress, kind, keys", [
    (10240, None, "text", []),
    (10241, None, "binary", ["IS_STR_BEFORE_COMPRESSION", "COMPRESSION"]),
    (60, True, "binary", ["IS_STR_BEFORE_COMPRESSION", "COMPRESSION"]),
    (50000, False, "text", []),
])
def test_compression_by_size_or_choice(client, worker, n, compress, kind, keys):
    req = sized(n)
    assert len(req.model_dump_json(exclude_none=True)) == n
    body, _, op = client._api_primitive(req, compress=compress)
    f = worker.frames[0]
    assert (f.kind, f.footer_keys) == (kind, keys)
    if keys:
        assert f.footer == {"IS_STR_BEFORE_COMPRESSION": True, "COMPRESSION": "lz4"}
        assert f.raw[:4] == b"\x04\x22\x4d\x18"  # an LZ4 frame
    assert json.loads(f.body)["pad"] == req.pad and json.loads(body)["pad_len"] == len(req.pad)


def test_stream_flag_comes_before_compression_keys(client, worker):
    worker.queue(Reply(footer={"STOP_MULTI_PART_NODE_TO_APP": True}))
    client._api_primitive(sized(20000), start_multi_part_node_to_app=True)
    assert worker.frames[0].footer_keys == ["START_MULTI_PART_NODE_TO_APP", "IS_STR_BEFORE_COMPRESSION", "COMPRESSION"]


@pytest.mark.parametrize("message, compress, kind, keys, body", [
    ("é" * 11000, None, "binary", ["N", "IS_STR_BEFORE_COMPRESSION", "COMPRESSION"], "é" * 11000),
    (b"\x00\xff" * 6000, None, "binary", ["N", "COMPRESSION"], b"\x00\xff" * 6000),
    (b"\x00\xff" * 10, None, "binary", ["N"], b"\x00\xff" * 10),
    ("héllo", None, "text", ["N"], "héllo"),
])
def test_send_message_frames(client, worker, message, compress, kind, keys, body):
    client.connect()
    footer = {"N": "/home/ubuntu/a<)(>b"}
    worker.queue([])  # no reply
    client._send_message(message, footer, compress)
    client._send_message("tail")
    client.disconnect()
    f = worker.wait_frames(2)[0]
    assert (f.kind, f.footer_keys, f.body) == (kind, keys, body)
    assert f.footer["N"] == "/home/ubuntu/a<)(>b" and list(footer) == keys  # the caller's footer is extended
    assert (worker.frames[1].kind, worker.frames[1].raw) == ("text", "tail")


def test_send_without_connection_or_with_bad_body(client):
    with pytest.raises(AssertionError) as e:
        client._send_message("x")
    assert str(e.value) == ""
    client.connect()
    with pytest.raises(TypeError):
        client._send_message(12345, None, False)


def test_compression_size_that_does_not_compare_raises_type_error(monkeypatch):
    monkeypatch.setattr(Baseglyphs, "API_AUTO_COMPRESS_SIZE", None)
    sent = []
    c = WebSocketClient(types.SimpleNamespace(is_k8s=False, service_type="cloud_worker"))
    c.webs = types.SimpleNamespace(connected=True, send=lambda *args, **kwargs: sent.append(args))
    with pytest.raises(TypeError, match="'>' not supported"):
        c._send_message("hello")
    with pytest.raises(TypeError, match="'>' not supported"):
        c._api_primitive(PingRequest(), reconnect=False)
    assert sent == []


@pytest.mark.parametrize("reply, body, custom, status, msg", [
    (Reply(raw="plain text"), "plain text", None, "success", None),
    (Reply(raw=b"raw bytes"), b"raw bytes", None, "success", None),
    (Reply(raw="body<)(>{}<)(>"), "body<)(>{}<)(>", None, "success", None),
    (Reply(), "", None, "success", None),
    (Reply(status="error"), "", None, "error", None),
    (Reply(body="x", status="warning", msg="careful", details="d"), "x", None, "warning", "careful"),
    (Reply(body="y", status=None, custom={"k": [1]}), "y", {"k": [1]}, "success", None),
    (Reply(body="ü" * 20000), "ü" * 20000, None, "success", None),
    (Reply(body=b"\x01" * 20000), b"\x01" * 20000, None, "success", None),
    (Reply(body="z" * 20000, store_size=False), "z" * 20000, None, "success", None),
    (Reply(body=b"12", compress=True), b"12", None, "success", None),
], ids=["no-footer", "no-footer-bytes", "empty-footer", "no-body", "error-no-msg", "warning", "custom",
        "lz4-text", "lz4-bytes", "lz4-unsized", "lz4-tiny"])
def test_reply_decoding(client, worker, reply, body, custom, status, msg):
    worker.queue(reply)
    got_body, got_custom, op = client._api_primitive(PingRequest())
    assert got_body == body and type(got_body) is type(body)
    assert got_custom == custom and (op.status, op.msg) == (status, msg)


def test_reply_details_and_unknown_status(client, worker):
    worker.queue(Reply(status="error", msg="m", details="dd"), Reply(status="bogus"))
    _, _, op = client._api_primitive(PingRequest())
    assert op.msgs == "m\nDetails: dd"
    with pytest.raises(AssertionError):
        client._api_primitive(PingRequest())


def test_reconnect_choice(client, worker):
    client._api_primitive(PingRequest(), reconnect=False)
    client._api_primitive(PingRequest(), reconnect=False)
    assert len(worker.connections) == 1
    client._api_primitive(PingRequest())
    client._api_primitive(PingRequest())
    assert len(worker.connections) == 3
    client.disconnect()
    client._api_primitive(PingRequest(), reconnect=False)  # a closed connection is opened again
    assert len(worker.connections) == 4


def test_preconditions(client):
    with pytest.raises(AssertionError, match="^Cannot start a multi-part send and receive in the same communication$"):
        client._api_primitive(PingRequest(), start_multi_part_app_to_node=True, start_multi_part_node_to_app=True)
    client.node.service_type = "model_host"
    with pytest.raises(AssertionError, match="^Websocket call can only be made to Kelvara AI Worker$"):
        client._api_primitive(PingRequest())
    assert client.webs is None


@pytest.fixture
def attempts(monkeypatch):
    calls = []
    real = WebSocketClient.connect

    def counting(self):
        calls.append(datetime.datetime.now())
        return real(self)

    monkeypatch.setattr(WebSocketClient, "connect", counting)
    return calls


@pytest.mark.parametrize("retry, tries", [(True, 6), (False, 1)])
def test_refusing_worker_is_retried(attempts, clock, retry, tries, ws_log):
    with WorkerStandin(process=4) as w:
        node = w.local_node()
    c = WebSocketClient(node, 4)
    with pytest.raises(ConnectionRefusedError):
        c._api_primitive(EchoRequest(), retry_connecting=retry)
    assert len(attempts) == tries and clock.sleeps == [1.0] * (tries - 1)
    lines = [r for r in ws_log if r.name == "kelvara.core.websocket"]
    assert [r.getMessage() for r in lines] == ["Connection error details:"]
    assert lines[0].exc_info[0] is ConnectionRefusedError


def test_retry_limit_that_does_not_compare_raises_type_error(attempts, clock, monkeypatch):
    monkeypatch.setattr(Baseglyphs, "RETRY_AFTER_CONNECTION_REFUSED", None)
    with WorkerStandin(process=4) as w:
        node = w.local_node()
    with pytest.raises(TypeError, match="'<' not supported"):
        WebSocketClient(node, 4)._api_primitive(EchoRequest())
    assert len(attempts) == 1 and clock.sleeps == []


def test_retry_pause_is_real(attempts, monkeypatch):
    monkeypatch.setattr(Baseglyphs, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.05)
    monkeypatch.setattr(Baseglyphs, "RETRY_AFTER_CONNECTION_REFUSED", 2)
    with WorkerStandin(process=4) as w:
        node = w.local_node()
    with pytest.raises(ConnectionRefusedError):
        WebSocketClient(node, 4)._api_primitive(EchoRequest())
    assert len(attempts) == 3 and (attempts[-1] - attempts[0]).total_seconds() >= 0.1


@pytest.mark.parametrize("fault, error", [
    (lambda w: w.refuse(2), None),
    (lambda w: w.forbid(2), None),
    (lambda w: w.close_handshake(2), None),
    (lambda w: w.refuse(6), websocket.WebSocketBadStatusException),
    (lambda w: w.close_handshake(6), websocket.WebSocketConnectionClosedException),
], ids=["503-then-ok", "403-then-ok", "closed-then-ok", "503-always", "closed-always"])
def test_handshake_refusals_are_retried(client, worker, attempts, clock, fault, error):
    fault(worker)
    if error is None:
        assert client._api_primitive(EchoRequest())[2].success
        assert len(attempts) == 3
    else:
        with pytest.raises(error):
            client._api_primitive(EchoRequest())
        assert len(attempts) == 6


def test_other_connect_errors_are_not_retried(attempts, clock, ws_log):
    node = LocalSkyberth(dns_address="no-such-host.invalid")
    with pytest.raises(websocket.WebSocketAddressException):
        WebSocketClient(node, 1)._api_primitive(PingRequest())
    assert len(attempts) == 1 and clock.sleeps == []
    assert [r for r in ws_log if r.name == "kelvara.core.websocket"] == []


@pytest.mark.parametrize("request_", [PingRequest(), HeartBeatRequest()])
def test_ping_and_heartbeat_leave_no_trace(request_, clock, ws_log):
    with WorkerStandin(process=4) as w:
        node = w.local_node()
    with pytest.raises(ConnectionRefusedError):
        WebSocketClient(node, 4)._api_primitive(request_)
    with WorkerStandin(process=4) as w:
        w.queue(Reply(body="q" * 30000, custom={"a": 1}))
        WebSocketClient(w.local_node(), 4)._api_primitive(request_)
    assert [r for r in ws_log if r.name == "kelvara.core.websocket"] == []


def test_log_lines(client, worker, ws_log):
    worker.queue(Reply(body="é" * 20000, custom={"a": 1}))
    client._api_primitive(sized(20000))
    lines = [r.getMessage() for r in ws_log if r.name == "kelvara.core.websocket"]
    received = [line for line in lines if line.startswith("Received for Echo, message of ")]
    assert lines[0] == "Sending request: Echo (will compress)."
    assert len(received) == 1 and received[0].endswith(" bytes.")
    assert "Decompressed to 20000 bytes." in lines
    assert "Received for Echo, message: \n{'a': 1}" in lines
    assert all(r.levelname == "DEBUG" for r in ws_log if r.name == "kelvara.core.websocket")


# -- worker-to-app streams -----------------------------------------------------

def chunks(*bodies, stop=Reply(body="last", footer={"STOP_MULTI_PART_NODE_TO_APP": True}, custom={"n": 4})):
    return [Reply(body=b, footer={"NODE_PATH": f"/home/ubuntu/{i}"}, status=None) for i, b in enumerate(bodies)] + \
        ([stop] if stop else [])


def test_stream_feeds_the_handler_until_the_stop_reply(client, worker):
    got = []
    client.multi_part_node_to_app_receive_handler = lambda *a: got.append(a)
    worker.queue(chunks(b"a" * 20000, "b", b"c"))
    body, custom, op = client._api_primitive(PingRequest(), start_multi_part_node_to_app=True)
    assert [(g[0], g[1], g[2]["NODE_PATH"]) for g in got] == [(b"a" * 20000, None, "/home/ubuntu/0"),
                                                               ("b", None, "/home/ubuntu/1"),
                                                               (b"c", None, "/home/ubuntu/2")]
    assert (body, custom, op.success) == ("last", {"n": 4}, True)
    assert not client.multi_part_node_to_app and client.multi_part_node_to_app_receive_handler is None
    assert worker.frames[0].footer == {"START_MULTI_PART_NODE_TO_APP": True}


@pytest.mark.parametrize("end", [Reply(), Reply(body=b"")], ids=["no-body", "empty-bytes"])
def test_stream_ending_without_stop_leaves_the_client_idle(client, worker, end):
    got = []
    client.multi_part_node_to_app_receive_handler = lambda *a: got.append(a[0])
    worker.queue(chunks("a", stop=end))
    body, _, op = client._api_primitive(PingRequest(), start_multi_part_node_to_app=True)
    assert got == ["a"] and not body and op.success
    assert not client.multi_part_node_to_app and client.multi_part_node_to_app_receive_handler is None
    # A later request's reply goes to the caller, not to the old handler.
    worker.queue(Reply(body="answer"))
    assert client._api_primitive(PingRequest())[0] == "answer" and got == ["a"]


def test_stream_breaking_off_leaves_the_client_idle(client, worker):
    client.multi_part_node_to_app_receive_handler = lambda *a: None
    worker.queue(chunks("a", stop=Reply(body="half", close_after=True)))
    with pytest.raises(websocket.WebSocketConnectionClosedException):
        client._api_primitive(PingRequest(), start_multi_part_node_to_app=True, reconnect=True)
    assert not client.multi_part_node_to_app and client.multi_part_node_to_app_receive_handler is None


def test_stream_handler_errors_and_missing_handler(client, worker):
    def fail(*a):
        raise OSError("disk full")

    client.multi_part_node_to_app_receive_handler = fail
    worker.queue(chunks("a"))
    with pytest.raises(OSError, match="disk full"):
        client._api_primitive(PingRequest(), start_multi_part_node_to_app=True)
    worker.queue(chunks("a"))
    with pytest.raises(AssertionError, match="^Started multi_part_receive but not provided handler in init\\(\\)$"):
        client._api_primitive(PingRequest(), start_multi_part_node_to_app=True)


def test_app_to_node_stream_opening(client, worker):
    op = client._api_primitive(EchoRequest(), start_multi_part_app_to_node=True)[2]
    assert op.success and client.multi_part_app_to_node and not client.multi_part_node_to_app
    assert worker.frames[0].footer == {"START_MULTI_PART_APP_TO_NODE": True}
    client._send_message(b"chunk", {"NODE_PATH": "/home/ubuntu/f"})
    client._send_message(")NO_BODY(", {"STOP_MULTI_PART_APP_TO_NODE": True})
    client._api_primitive(PingRequest(), reconnect=False)
    assert [f.kind for f in worker.frames] == ["text", "binary", "text", "text"]
    assert client.multi_part_app_to_node  # only a reset clears it


def test_ping_from_the_worker_is_answered(client, worker):
    from standins.worker import hand_made_frame
    worker.queue(Reply(wire=hand_made_frame(0x9, b"hi") + hand_made_frame(0x1, b"after ping")))
    assert client._api_primitive(PingRequest())[0] == "after ping"


def test_lz4_body_in_a_text_frame_round_trip(client, worker):
    # The footer is located in the raw message and only the body is decoded.
    payload = lz4.frame.compress("ünï".encode() * 5000)
    msg = payload + b'<)(>{"COMPRESSION": "lz4", "IS_STR_BEFORE_COMPRESSION": true, "OP_RESULT": "success"}<)(>'
    worker.queue(Reply(raw=msg))
    assert client._api_primitive(PingRequest())[0] == "ünï" * 5000
    assert wirecaller.APIFooter.NO_BODY == ")NO_BODY("
