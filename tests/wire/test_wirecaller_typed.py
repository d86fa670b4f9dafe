"""WebSocketClient typed calls: reply records, results, text and dataframes,
failures as error results, connection closing and result logging."""
import pandas as pd
import pytest

from kelvaracore import api_def
from kelvaracore.api_base import EmptyResponse, KVRRequest, KVRResponse
from kelvaracore.api_def import GetFileStatusRequest, GetFileStatusResponse, HeartBeatRequest, PingRequest
from kelvaracore.baseglyphs import OPResult
from kelvaracore.wirecaller import WebSocketClient
from standins.worker import Reply, WorkerStandin, client, response, worker, ws_log  # noqa: F401


class ListRequest(KVRRequest):
    pass


def log_lines(records):
    return [r.getMessage() for r in records if r.name == "kelvara.core.websocket"]


def test_file_status_reply_record(client, worker):
    (worker.home / "d").mkdir()
    (worker.home / "d" / "a.csv").write_text("1,2\n")
    r = client.api_get_response(GetFileStatusRequest(node_path_list=["/home/ubuntu/d", "/home/ubuntu/nope"]))
    assert isinstance(r, GetFileStatusResponse) and r.op_result.success
    assert [(s.file_path, s.file_size) for s in r.file_status_list] == [("/home/ubuntu/d/a.csv", 4),
                                                                         ("/home/ubuntu/nope", -1)]
    assert not client.webs.connected  # auto_shutdown


@pytest.mark.parametrize("reply", [Reply(status="warning", msg="w"), Reply(body="", status="warning", msg="w")])
def test_empty_replies(client, worker, reply):
    worker.queue(reply, reply, Reply(status="warning", msg="w", custom={"DF_META": {"rows": 0}}))
    r = client.api_get_response(ListRequest())
    assert type(r) is EmptyResponse and (r.op_result.status, r.op_result.msg) == ("warning", "w")
    text, op = client.api_get_str(ListRequest())
    assert text == "" and op.warning
    df, meta, op = client.api_get_df(ListRequest())
    assert df is None and meta == {"rows": 0} and op.warning


def test_bytes_reply(client, worker):
    worker.queue(*[Reply(body=b"\x00\x01")] * 3)
    r = client.api_get_response(ListRequest())
    assert type(r) is EmptyResponse and r.op_result.error
    assert r.op_result.msg == "Could not run List API to get response. Error: Expecting none or a string response object"
    assert r.op_result.details.startswith("AssertionError: Expecting none or a string response object\n")
    assert client.api_get_str(ListRequest())[0] == b"\x00\x01"
    df, meta, op = client.api_get_df(ListRequest())
    assert (df, meta) == (None, None)
    assert op.msg == "Could not run List API to receive df. Error: Expecting none, or a csv string response object"


@pytest.mark.parametrize("body, text", [
    ({"meta": {"meta_type": "Request", "meta_name": "GetFileStatus"}}, "Did not receive an KVR response json"),
    (response(""), "Could not locate Response name"),
    (response(7), "7Response"),
    ({"no_meta": 1}, "'meta'"),
    ("not json", "Expecting value"),
    (response("GetFileStatus", file_status_list=[{"file_path": 1}]), "validation error"),
    (response("Ping"), "PingResponse"),
])
def test_bad_reply_json(client, worker, body, text):
    worker.queue(Reply(body=body))
    r = client.api_get_response(ListRequest())
    assert type(r) is EmptyResponse and r.op_result.error
    assert r.op_result.msg.startswith("Could not run List API to get response. Error: ") and text in r.op_result.msg


def test_reply_record_keeps_the_worker_error(client, worker):
    worker.queue(Reply(body=response("GetFileStatus", file_status_list=[]), status="error", msg="boom"))
    r = client.api_get_response(ListRequest())
    assert isinstance(r, GetFileStatusResponse) and r.file_status_list == [] and r.op_result.msg == "boom"


def test_only_reply_records_are_built(monkeypatch, client, worker):
    built = []

    class NotARecordResponse:
        @classmethod
        def model_validate(cls, d):
            built.append(d)
            return cls()

    monkeypatch.setattr(api_def, "NotARecordResponse", NotARecordResponse, raising=False)
    worker.queue(Reply(body=response("NotARecord")))
    r = client.api_get_response(ListRequest())
    assert r.op_result.error and "NotARecordResponse is not a worker reply record" in r.op_result.msg and built == []
    with pytest.raises(TypeError):
        WebSocketClient._create_response_obj("GetFileStatus", {}, None)
    rec = WebSocketClient._create_response_obj("GetFileStatus", response("GetFileStatus"))
    assert isinstance(rec, GetFileStatusResponse) and isinstance(rec, KVRResponse)


def test_op_result_calls(client, worker):
    worker.queue(Reply(body="ignored", status="error", msg="worker failed", custom={"x": 1}))
    op = client.api_get_op_result(ListRequest())
    assert (op.status, op.msg) == ("error", "worker failed")
    worker.queue(Reply(raw="x<)(>{}<)(>"), Reply(raw="x<)(>{\"COMPRESSION\": \"zip\"}<)(>"))
    assert client.api_get_op_result(ListRequest()).success
    op = client.api_get_op_result(ListRequest())
    assert op.msg == "Could not run List API (AssertionError)" and op.details.startswith("AssertionError: \n")


def test_op_result_of_an_unreachable_worker(clock):
    with WorkerStandin(process=4) as w:
        node = w.local_node()
    c = WebSocketClient(node, 4)
    op = c.api_get_op_result(ListRequest(), retry_connecting=False)
    assert op.error and op.msg == "Could not run List API (ConnectionRefusedError)"
    assert "ConnectionRefusedError" in op.details and c.webs is None


@pytest.mark.parametrize("call", ["api_get_response", "api_get_op_result", "api_get_str", "api_get_df"])
def test_auto_shutdown_off_keeps_the_connection(client, worker, call):
    worker.queue(Reply(), Reply(raw="x<)(>no json<)(>"))
    getattr(client, call)(ListRequest(), auto_shutdown=False)
    assert client.webs.connected
    first = client.webs
    getattr(client, call)(ListRequest(), True, False)  # failure: bad footer
    assert client.webs.connected and client.webs is not first


def test_dataframe_with_dtypes_and_dates(client, worker):
    meta = {"DF_DTYPE": {"a": "int64", "t": "datetime64[ns]"}, "DF_WORKER_ROWS": 2}
    worker.queue(Reply(body="a,t,s\n1,2024-01-02,x\n2,2024-03-04,y\n", custom={"DF_META": meta}))
    df, got_meta, op = client.api_get_df(ListRequest())
    assert op.success and got_meta == meta
    assert df.dtypes.astype(str).to_dict() == {"a": "int64", "t": "datetime64[ns]", "s": "object"}
    assert df["t"].iloc[1] == pd.Timestamp("2024-03-04")


def test_dataframe_without_dtypes(client, worker):
    worker.queue(Reply(body="a,t\n1,2024-01-02\n", custom={"DF_META": {}}), Reply(body="a\n3\n"))
    df, meta, _ = client.api_get_df(ListRequest())
    assert meta == {} and str(df["t"].dtype) == "object"  # no date parsing
    df, meta, _ = client.api_get_df(ListRequest())
    assert meta is None and df["a"].tolist() == [3]


def test_large_csv_reply_is_decompressed(client, worker):
    csv = "a,b\n" + "".join(f"{i},{i * 2}\n" for i in range(50000))
    worker.queue(Reply(body=csv, custom={"DF_META": {"DF_DTYPE": {"a": "int32"}}}))
    df, _, op = client.api_get_df(ListRequest())
    assert op.success and len(df) == 50000 and str(df["a"].dtype) == "int32" and df["b"].iloc[-1] == 99998


def test_dataframe_failures(client, worker):
    worker.queue(Reply(body="a\n1\n", custom={"DF_META": None}),
                 Reply(body="a\nnot a number\n", custom={"DF_META": {"DF_DTYPE": {"a": "int64"}}}))
    df, meta, op = client.api_get_df(ListRequest())
    assert (df, meta) == (None, None) and op.msg == "Could not run List API to receive df. Error: "
    df, meta, op = client.api_get_df(ListRequest())
    assert df is None and meta == {"DF_DTYPE": {"a": "int64"}} and op.error


def test_result_logging(client, worker, ws_log):
    worker.queue(Reply(body=response("GetFileStatus"), status="warning", msg="slow disk"),
                 Reply(status="error", msg="bad", details="trace"))
    client.api_get_response(ListRequest())
    client.api_get_op_result(ListRequest())
    lines = log_lines(ws_log)
    assert "Returning GetFileStatusResponse" in lines
    assert "Connection warning: slow disk" in lines and "Connection error: bad\nDetails: trace" in lines


@pytest.mark.parametrize("request_", [PingRequest(), HeartBeatRequest()])
def test_ping_results_are_not_logged_by_response_calls(client, worker, ws_log, request_):
    worker.queue(*[Reply(body=response("GetFileStatus"), status="error", msg="e")] * 4)
    client.api_get_response(request_)
    client.api_get_op_result(request_)
    assert log_lines(ws_log) == []
    client.api_get_str(request_)
    client.api_get_df(request_)
    assert log_lines(ws_log) == ["Connection error: e"] * 2


def test_verbose_log_op_result(ws_log):
    c = WebSocketClient(None)
    for op in (OPResult(success=True), OPResult(status="still_working", msg="m", details=None),
               OPResult(status="warning", msg="w", details="d"), OPResult(error=True, msg="e")):
        assert c._verbose_log_op_result(op) is None
    assert log_lines(ws_log) == ["Connection warning: w\nDetails: d", "Connection error: e"]


def test_interrupts_are_not_caught(client, monkeypatch):
    def interrupted(*a, **kw):
        raise KeyboardInterrupt

    monkeypatch.setattr(client, "_api_primitive", interrupted)
    with pytest.raises(KeyboardInterrupt):
        client.api_get_response(ListRequest())


@pytest.mark.parametrize("values, kind, error", [
    (("body", OPResult(success=True)), "ValueError", "not enough values to unpack (expected 3, got 2)"),
    (("body", None, OPResult(success=True), 4), "ValueError", "too many values to unpack (expected 3)"),
    (None, "TypeError", "cannot unpack non-iterable NoneType object"),
])
def test_exchange_is_unpacked_as_three_values(client, monkeypatch, values, kind, error):
    monkeypatch.setattr(client, "_api_primitive", lambda *a, **kw: values)
    op = client.api_get_op_result(PingRequest())
    assert op.error and op.msg == f"Could not run Ping API ({kind})" and error in op.details
    body, op = client.api_get_str(PingRequest())
    assert body is None and op.error and error in op.msg
