"""Prediction step against the model endpoint stand-in (batches, codecs,
retries, forecasts, column lists) and the compression of request and reply
bodies."""
import gzip
import types
import zlib

import pandas as pd
import pytest

from engine_testkit import run
from kelvaracore.shapewright import ShapewrightC
from kelvaracore.steps import Step, StepParam, StepType
from standins.model_host import model_host  # noqa: F401 - fixture

CODECS = ["lz4", "zlib", "deflate", "gzip"]


def frame(rows=10):
    return pd.DataFrame({"a": range(rows), "b": [f"t{i}" for i in range(rows)], "y": [i % 2 for i in range(rows)]})


def step(host, path="/predict/m1", **params):
    p = {StepParam.PREDICT_API_URL: host.url + path, StepParam.PREDICT_API_TOKEN: host.predict_token}
    p.update({StepParam[k]: v for k, v in params.items()})
    return Step(StepType.PREDICT_API, p)


# --- Batches and result columns ------------------------------------------------

@pytest.mark.parametrize("rows, batch, sizes", [
    (2500, 1000, [1250, 1250]),
    (999, 1000, [999]),
    (3000, 1000, [1000, 1000, 1000]),
    (7, 3, [4, 3]),
    (0, 1000, [0]),
])
def test_batches(model_host, rows, batch, sizes):
    df = frame(rows)
    out = run(df, step(model_host, PREDICT_API_BATCH_SIZE=batch, NEW_COLUMN_NAME="pred"))
    assert [r.rows for r in model_host.predictions] == sizes
    assert list(out.columns) == ["a", "b", "y", "pred", "pred_score"]
    assert len(out) == rows
    assert out["pred"].tolist() == [a * 10 for a in range(rows)]
    if rows == 0:
        assert model_host.predictions[0].csv.strip() == "a,b,y"


def test_default_batch_and_request_headers(model_host):
    run(frame(5), step(model_host))
    (req,) = model_host.predictions
    assert req.headers["authorization"] == "Bearer " + model_host.predict_token
    assert req.headers["content-type"] == "text/csv"
    assert req.headers["content-disposition"] == "attachment; filename=data.csv"
    assert "content-encoding" not in req.headers
    assert req.header == ["a", "b", "y"] and req.rows == 5


@pytest.mark.parametrize("columns, new_name, expected", [
    (1, "pred", ["pred"]),
    (2, "pred", ["pred", "pred_score"]),
    (3, "pred", ["pred", "score", "extra2"]),
    (2, None, ["prediction", "score"]),
])
def test_reply_columns(model_host, columns, new_name, expected):
    model_host.predict_columns = columns
    params = {"NEW_COLUMN_NAME": new_name} if new_name else {}
    out = run(frame(4), step(model_host, **params))
    assert list(out.columns) == ["a", "b", "y"] + expected


def test_result_index_runs_from_zero_and_input_is_unchanged(model_host):
    df = frame(6)
    df.index = [10, 11, 12, 13, 14, 15]
    before = df.copy()
    out = run(df, step(model_host, PREDICT_API_BATCH_SIZE=3, NEW_COLUMN_NAME="pred"))
    assert list(out.index) == list(range(6))
    assert out["a"].tolist() == out["pred"].div(10).astype(int).tolist()
    pd.testing.assert_frame_equal(df, before)


def test_column_lists_and_ground_truth(model_host):
    st = step(model_host, COLUMN_LIST=["a", "b"], MODEL_COLUMN_LIST=["f1", "f2", "f3"],
              PREDICT_API_GROUND_TRUTH_COL="y")
    run(frame(3), st)
    run(frame(3), st)
    first, second = model_host.predictions
    assert first.header == second.header == ["f1", "f2", "f3"]
    assert first.query == {"ground_truth_column": ["y"]}
    assert st.step_params[StepParam.COLUMN_LIST] == ["a", "b"]


def test_model_column_list_renames_sent_columns(model_host):
    run(frame(3), step(model_host, COLUMN_LIST=["b", "a"], MODEL_COLUMN_LIST=["f1", "f2"]))
    assert model_host.predictions[0].header == ["f1", "f2"]
    assert model_host.predictions[0].csv.splitlines()[1] == "t0,0"


def test_model_column_list_of_other_length_fails_before_sending(model_host):
    with pytest.raises(AssertionError):
        run(frame(3), step(model_host, COLUMN_LIST=["a", "b"], MODEL_COLUMN_LIST=["f1"]))
    assert model_host.predictions == []


def test_ground_truth_name_is_percent_encoded(model_host):
    df = frame(3).rename(columns={"y": "y&fh=1#x"})
    run(df, step(model_host, COLUMN_LIST=["a"], PREDICT_API_GROUND_TRUTH_COL="y&fh=1#x"))
    (req,) = model_host.predictions
    assert req.query == {"ground_truth_column": ["y&fh=1#x"]}
    assert req.header == ["a", "y&fh=1#x"]


def test_ground_truth_already_in_the_frame_is_sent_once(model_host):
    run(frame(3), step(model_host, PREDICT_API_GROUND_TRUTH_COL="y"))
    assert model_host.predictions[0].header == ["a", "b", "y"]


# --- Compression ---------------------------------------------------------------

@pytest.mark.parametrize("codec", CODECS)
def test_compressed_bodies_round_trip(model_host, codec):
    out = run(frame(5), step(model_host, COMPRESSION_ALGO=codec, NEW_COLUMN_NAME="pred"))
    (req,) = model_host.predictions
    assert req.headers["content-encoding"] == codec
    assert req.headers["content-disposition"] == "attachment; filename=data.csv." + codec
    assert req.csv == frame(5).to_csv(index=False)
    assert out["pred"].tolist() == [0, 10, 20, 30, 40]


def test_gzip_body_is_gzip(model_host):
    run(frame(5), step(model_host, COMPRESSION_ALGO="gzip"))
    body = model_host.predictions[0].body
    assert body[:2] == b"\x1f\x8b" and gzip.decompress(body) == frame(5).to_csv(index=False).encode()


def test_unknown_codec_fails_before_any_request(model_host):
    with pytest.raises(AssertionError, match="^bz2 compression algorithm is not supported$"):
        run(frame(3), step(model_host, COMPRESSION_ALGO="bz2"))
    assert model_host.predictions == []


def test_reply_past_the_decompression_bound_fails_the_attempts(model_host, monkeypatch):
    monkeypatch.setattr(ShapewrightC, "PREDICT_API_MAX_REPLY_BYTES", 1000)
    bomb = zlib.compress(b"prediction\n" + b"1\n" * 100_000)
    model_host.predict_answer = lambda req: (200, bomb)
    with pytest.raises(ValueError, match="larger than 1000 bytes"):
        run(frame(3), step(model_host, COMPRESSION_ALGO="zlib"))
    assert len(model_host.predictions) == 3
    assert ShapewrightC.__dict__["PREDICT_API_MAX_REPLY_BYTES"] == 1000
    monkeypatch.undo()
    assert ShapewrightC.PREDICT_API_MAX_REPLY_BYTES == 64 * 1024 * 1024


def test_a_small_compressed_reply_stops_at_the_limit_of_every_body(model_host):
    # About 80 kB that unpack to 80 MiB: past the one limit of every successful
    # body (64 MiB), refused there, never unpacked whole nor parsed.
    import resource
    from standins.hostile import gzip_bomb
    bomb = gzip_bomb(80 * 1024 * 1024)
    model_host.predict_answer = lambda req: (200, bomb, {"Content-Encoding": "gzip"})
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError, match="larger than 67108864 bytes"):
        run(frame(3), step(model_host))
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 512 * 1024  # KiB: far below a GiB


def test_reply_encoded_by_http_is_bounded_too(model_host, monkeypatch):
    # Without a codec of the step, the HTTP client unpacks a reply by its own
    # content-encoding header; that unpacking stops at the bound as well.
    monkeypatch.setattr(ShapewrightC, "PREDICT_API_MAX_REPLY_BYTES", 1000)
    bomb = gzip.compress(b"prediction\n" + b"1\n" * 100_000)
    model_host.predict_answer = lambda req: (200, bomb, {"Content-Encoding": "gzip"})
    with pytest.raises(ValueError, match="larger than 1000 bytes"):
        run(frame(3), step(model_host))
    assert len(model_host.predictions) == 3


@pytest.mark.parametrize("behaviour", ["header_drip", "byte_drip"])
def test_a_dripping_host_holds_an_attempt_no_longer_than_its_time_out(behaviour, monkeypatch):
    import time

    import requests
    from kelvaracore.baseglyphs import Baseglyphs
    from standins.hostile import HostilePeer
    monkeypatch.setattr(Baseglyphs, "PREDICT_API_REQUEST_TIMEOUT_SEC", 1)
    monkeypatch.setattr(Baseglyphs, "RETRY_API_FAILURE", 2)
    with HostilePeer(behaviour, content_type="text/csv") as peer:
        start = time.monotonic()
        with pytest.raises(requests.ReadTimeout, match="The prediction request timed out: no whole reply within 1.0 s"):
            run(frame(3), Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: peer.url,
                                                       StepParam.PREDICT_API_TOKEN: "t"}))
        assert time.monotonic() - start < 2 * 1 + 10  # two attempts of a second each, and a generous margin
    assert peer.requests == 2


def test_http_encoded_reply_within_the_bound_is_read(model_host):
    body = gzip.compress(b"prediction\n1\n2\n3\n")
    model_host.predict_answer = lambda req: (200, body, {"Content-Encoding": "gzip"})
    out = run(frame(3), step(model_host, NEW_COLUMN_NAME="pred"))
    assert out["pred"].tolist() == [1, 2, 3]


def test_failed_reply_is_read_only_as_far_as_the_message_needs(model_host):
    # A gzip body that breaks far behind its first kilobytes: the message
    # takes its first 1000 characters without unpacking the rest.
    text = ("model crashed; " * 20_000).encode()
    packed = bytearray(gzip.compress(text, compresslevel=0))
    packed[200_000:200_050] = b"\xff" * 50
    model_host.predict_answer = lambda req: (500, bytes(packed), {"Content-Encoding": "gzip"})
    with pytest.raises(ConnectionError) as err:
        run(frame(3), step(model_host))
    assert str(err.value) == "Could not predict using API. Status: 500  " + text[:1000].decode()
    assert len(model_host.predictions) == 3


@pytest.mark.parametrize("token", ["tok\n", "a\r\nX-Other: 1", "t\x00k"])
def test_token_a_header_cannot_carry_is_refused_without_showing_it(model_host, token):
    st = step(model_host)
    st.step_params[StepParam.PREDICT_API_TOKEN] = token
    with pytest.raises(ValueError) as err:
        run(frame(3), st)
    assert token.strip() not in str(err.value) and "PREDICT_API_TOKEN" in str(err.value)
    assert model_host.predictions == []


# --- Failures and retries ----------------------------------------------------------

def test_three_failures_fail_after_exactly_three_requests(model_host):
    model_host.fail_predictions(500, 5, body="model crashed")
    with pytest.raises(ConnectionError) as err:
        run(frame(3), step(model_host))
    assert str(err.value) == "Could not predict using API. Status: 500  model crashed"
    assert len(model_host.predictions) == 3


def test_one_failure_then_success(model_host):
    model_host.fail_predictions(503, 1)
    out = run(frame(3), step(model_host, NEW_COLUMN_NAME="pred"))
    assert len(model_host.predictions) == 2 and out["pred"].tolist() == [0, 10, 20]


def test_wrong_token_is_a_401_failure(model_host):
    st = step(model_host)
    st.step_params[StepParam.PREDICT_API_TOKEN] = "wrong"
    with pytest.raises(ConnectionError, match="^Could not predict using API. Status: 401"):
        run(frame(3), st)


@pytest.mark.parametrize("host_name, hinted", [("localhost", True), ("127.0.0.1", False)])
def test_404_hint_for_the_local_desktop_host(model_host, host_name, hinted):
    model_host.fail_predictions(404, 3)
    st = step(model_host)
    st.step_params[StepParam.PREDICT_API_URL] = model_host.url.replace("127.0.0.1", host_name) + "/predict/m2"
    with pytest.raises(ConnectionError) as err:
        run(frame(3), st)
    text = str(err.value)
    assert text.startswith("Could not predict using API. Status: 404 ")
    assert ("IMPORTANT NOTE: For local desktop k8s deployments" in text) is hinted
    if hinted:
        assert "other than 127.0.0.1 (or localhost)\n\n" in text


def test_token_never_reaches_errors_or_logs(model_host, core_log):
    token = model_host.predict_token
    model_host.predict_answer = lambda req: (500, ("echo: " + req.headers["authorization"]).encode())
    with pytest.raises(ConnectionError) as err:
        run(frame(3), step(model_host))
    model_host.predict_answer = None
    run(frame(3), step(model_host))
    assert token not in str(err.value) and "echo: Bearer ***" in str(err.value)
    messages = [r.getMessage() for r in core_log]
    assert any(m.startswith("Prediction head: ") for m in messages)
    assert all(token not in m for m in messages)


def test_connection_error_after_three_attempts_propagates():
    import requests
    from standins.model_host import ModelHost
    host = ModelHost().start()
    url = host.url
    host.stop()
    st = Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: url + "/predict/m", StepParam.PREDICT_API_TOKEN: "t"})
    with pytest.raises(requests.ConnectionError):
        run(frame(3), st)


def test_row_count_mismatch(model_host):
    model_host.predict_answer = lambda req: (200, b"prediction\n1\n")
    with pytest.raises(AssertionError, match="^Data chunk sent for prediction, and prediction result row count"):
        run(frame(3), step(model_host))


def test_missing_token_and_url():
    def bare(**params):
        return types.SimpleNamespace(step_type=StepType.PREDICT_API, step_params={StepParam[k]: v for k, v in params.items()})
    with pytest.raises(AssertionError, match="^PREDICT_API_TOKEN must be provided$"):
        ShapewrightC._step_predict_with_api(frame(3), bare(PREDICT_API_URL="x"))
    with pytest.raises(KeyError):
        ShapewrightC._step_predict_with_api(frame(3), bare(PREDICT_API_TOKEN="t"))


# --- Forecasts -----------------------------------------------------------------------

@pytest.mark.parametrize("periods", [False, True])
def test_forecast_rows_go_below_the_frame(model_host, periods):
    model_host.forecast_periods = periods
    df = pd.DataFrame({"month": pd.to_datetime(["2029-11-01", "2029-12-01"]), "sales": [1.0, 2.0]})
    out = run(df, step(model_host, MODEL_FORECAST_HORIZON=12, COLUMN_LIST=["month"], NEW_COLUMN_NAME="sales"))
    (req,) = model_host.predictions
    assert req.query == {"fh": ["12"]} and req.body == b""
    assert len(out) == 14 and list(out.index) == list(range(14))
    assert list(out.columns) == ["month", "sales"]
    expected = pd.Timestamp("2030-01-31") if periods else pd.Timestamp("2030-01-01")
    assert out["month"].iloc[2] == expected
    assert out["sales"].tolist()[2:4] == [0.0, 1.0]


def test_forecast_with_two_columns_fails_the_check(model_host):
    with pytest.raises(AssertionError, match=r"only uses date \(1\) column. 2 columns were provided.$"):
        run(frame(3), step(model_host, MODEL_FORECAST_HORIZON=2, COLUMN_LIST=["a", "b"]))


# --- Compression members ------------------------------------------------------------------

@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("data", [b"", b"a,b\n1,2\n" * 1000])
def test_compress_round_trip(codec, data):
    packed = ShapewrightC._compress_df(codec, data)
    assert packed and ShapewrightC._decompress_df(codec, packed) == data


def test_compressed_forms():
    data = b"x,y\n" * 50
    assert ShapewrightC._compress_df("gzip", data)[:2] == b"\x1f\x8b"
    assert ShapewrightC._compress_df("lz4", data)[:4] == b"\x04\x22\x4d\x18"
    z = ShapewrightC._compress_df("zlib", data)
    assert z[0] == 0x78 and z == ShapewrightC._compress_df("deflate", data)
    assert ShapewrightC._decompress_df("deflate", z) == data


def test_unknown_names():
    with pytest.raises(NotImplementedError) as err:
        ShapewrightC._compress_df("LZ4", b"x")
    assert str(err.value) == ("Compression type LZ4 is not supported. Please use one of the supported algorithms: "
                              "['lz4', 'zlib', 'deflate', 'gzip']")
    with pytest.raises(NotImplementedError, match="^Compression type LZ4 is not supported.$"):
        ShapewrightC._decompress_df("LZ4", b"x")


@pytest.mark.parametrize("codec, error", [("zlib", zlib.error), ("gzip", gzip.BadGzipFile), ("lz4", RuntimeError)])
def test_invalid_streams_fail_with_the_codec_error(codec, error):
    with pytest.raises(error):
        ShapewrightC._decompress_df(codec, b"not a stream")


@pytest.mark.parametrize("codec", CODECS)
def test_decompression_bound(codec, monkeypatch):
    monkeypatch.setattr(ShapewrightC, "PREDICT_API_MAX_REPLY_BYTES", 100)
    ok = ShapewrightC._compress_df(codec, b"x" * 100)
    assert ShapewrightC._decompress_df(codec, ok) == b"x" * 100
    with pytest.raises(ValueError, match="larger than 100 bytes"):
        ShapewrightC._decompress_df(codec, ShapewrightC._compress_df(codec, b"x" * 101))


@pytest.mark.parametrize("codec", CODECS)
def test_decompression_sets_no_buffer_of_the_bound_aside(codec):
    import tracemalloc
    packed = ShapewrightC._compress_df(codec, b"a,b\n1,2\n" * 10)
    tracemalloc.start()
    try:
        assert ShapewrightC._decompress_df(codec, packed) == b"a,b\n1,2\n" * 10
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 64 << 20


@pytest.mark.parametrize("codec", CODECS)
def test_output_of_many_pieces_round_trips(codec):
    data = bytes(range(256)) * (12 << 12)  # 12 MiB, many pieces of output
    assert ShapewrightC._decompress_df(codec, ShapewrightC._compress_df(codec, data)) == data


@pytest.mark.parametrize("codec", ["zlib", "gzip", "lz4"])
def test_truncated_stream_fails(codec):
    packed = ShapewrightC._compress_df(codec, bytes(range(256)) * 40)
    with pytest.raises(Exception):
        ShapewrightC._decompress_df(codec, packed[:-6])


def test_requests_use_the_configured_proxy(model_host, monkeypatch):
    from kelvaracore.basetuning import basetuning_glbl
    proxies = {"http": model_host.url, "https": model_host.url}
    monkeypatch.setattr(basetuning_glbl, "get_requests_proxy_settings", lambda: (proxies, False))
    st = step(model_host, NEW_COLUMN_NAME="pred")
    st.step_params[StepParam.PREDICT_API_URL] = "http://model-m1.cluster.invalid/predict/m1"
    out = run(frame(3), st)
    assert model_host.proxied == ["http://model-m1.cluster.invalid/predict/m1"]
    assert out["pred"].tolist() == [0, 10, 20]
