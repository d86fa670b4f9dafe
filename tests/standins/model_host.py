"""A stand-in for a region's model host: a threaded HTTP server on loopback.

- POST `/{prefix}/{model}/{tag}/?upload_model=true` (multipart) records the
  request's headers and parts (field name, file name, bytes) and answers
  with the next status scripted for that path (`script_upload`), 200 when
  nothing is scripted.
- GET `…/?get_meta=true` answers `meta_status` with `meta_body` (a dict is
  sent as JSON, a str or bytes as they are) and the `meta_headers`, after
  `delay` seconds.
- GET on a path of `model_ids` (a model version's API URL, no query) is a
  model API read: it answers `meta_status` with `meta_body` and the header
  "x-kvr-model-id" set to the path's id; its request headers are recorded
  in `api_requests`.
- It is also a plain HTTP proxy (`LoopbackServer.split_target`), so
  in-cluster addresses that resolve nowhere reach it through a configured
  proxy; absolute targets are recorded in `proxied`.

- POST `/predict/…` is a model's prediction endpoint: it checks the bearer
  token (`predict_token`, 401 otherwise), the content type "text/csv" (415),
  the content disposition "attachment; filename=data.csv" (with ".<codec>"
  when a content-encoding is sent, 400 when they disagree) and unpacks the
  body with the codec named by content-encoding (lz4, gzip, zlib, deflate;
  415 for others). Each request is recorded in `predictions`. With `?fh=N`
  it answers a forecast of N rows (date, value), dates written as periods
  "first/last" when `forecast_periods` is set; otherwise one row per CSV row
  with `predict_columns` columns (the prediction: the first sent column times
  10, then a score, then extras). The reply is packed with the request's
  codec and carries the same content-encoding. `fail_predictions(status, n)`
  answers the next n requests with that status; `predict_answer` (a callable
  taking the `Prediction` and giving (status, body bytes) or (status, body
  bytes, reply headers)) replaces the answer altogether.

Use the `model_host` fixture (import it into the test module), or
`with ModelHost() as host:`.
"""
from __future__ import annotations

import gzip
import io
import threading
import zlib
import time
from dataclasses import dataclass, field
from urllib.parse import parse_qs

import pytest

from standins.loopback import LoopbackServer, StandinHandler, multipart_parts


@dataclass
class Upload:
    path: str
    headers: dict
    parts: list = field(default_factory=list)  # (field name, file name, bytes)

    @property
    def part_names(self) -> list:
        return [p[0] for p in self.parts]


@dataclass
class Prediction:
    path: str
    query: dict  # name -> list of values
    headers: dict  # lower-case names
    body: bytes  # as received
    csv: str = ""  # the body unpacked and decoded

    @property
    def rows(self) -> int:
        """Data rows of the CSV sent (the header line not counted)."""
        lines = [line for line in self.csv.splitlines() if line]
        return max(len(lines) - 1, 0)

    @property
    def header(self) -> list:
        return self.csv.splitlines()[0].split(",") if self.csv else []


PREDICT_CODECS = ("lz4", "gzip", "zlib", "deflate")


def _codec(codec: str):
    """(compress, decompress) of a codec name ("zlib" and "deflate" are zlib)."""
    if codec == "lz4":
        import lz4.frame
        return lz4.frame.compress, lz4.frame.decompress
    if codec == "gzip":
        return gzip.compress, gzip.decompress
    return zlib.compress, zlib.decompress


class ModelHost(LoopbackServer):
    def __init__(self):
        self.uploads: list[Upload] = []
        self.meta_requests: list[dict] = []  # headers of each metadata read
        self.model_ids: dict[str, int] = {}  # model API path -> the model id its answers name
        self.api_requests: list[dict] = []  # headers of each model API read
        self.meta_status = 200
        self.meta_body: object = {"state": "Completed"}
        self.meta_headers: dict = {}
        self.delay = 0.0
        self._scripts: dict[str, list] = {}
        self._lock = threading.Lock()
        # the prediction endpoint
        self.predict_token = "stand-in-token"
        self.predictions: list[Prediction] = []
        self.predict_columns = 2
        self.forecast_periods = False
        self.predict_answer = None
        self._predict_failures: list = []
        super().__init__(_handler_for(self))

    def fail_predictions(self, status: int, times: int, body: str = "stand-in failure"):
        """Answer the next `times` prediction requests with `status`."""
        with self._lock:
            self._predict_failures.extend([(status, body)] * times)

    def _predict(self, req: Prediction):
        """(status, reply bytes, reply headers) of one prediction request."""
        import pandas as pd
        with self._lock:
            self.predictions.append(req)
            failure = self._predict_failures.pop(0) if self._predict_failures else None
        if failure:
            return failure[0], failure[1].encode(), {}
        if self.predict_answer is not None:
            status, body, *headers = self.predict_answer(req)
            return status, body, (headers[0] if headers else {})
        if "fh" in req.query:
            days = pd.date_range("2030-01-01", periods=int(req.query["fh"][0]), freq="MS")
            when = [f"{d.date()}/{(d + pd.offsets.MonthEnd(0)).date()}" if self.forecast_periods else str(d.date())
                    for d in days]
            reply = pd.DataFrame({"date": when, "forecast": [float(i) for i in range(len(days))]})
        else:
            sent = pd.read_csv(io.StringIO(req.csv))
            first = sent.iloc[:, 0] if len(sent.columns) else pd.Series([], dtype=float)
            reply = pd.DataFrame({"prediction": pd.to_numeric(first, errors="coerce") * 10})
            if self.predict_columns >= 2:
                reply["score"] = 0.5
            for k in range(2, self.predict_columns):
                reply[f"extra{k}"] = k
        data = reply.to_csv(index=False).encode()
        codec = req.headers.get("content-encoding")
        if codec:
            return 200, _codec(codec)[0](data), {"Content-Encoding": codec}
        return 200, data, {}


    def script_upload(self, path: str, *answers):
        """Answer the next uploads to `path` with these answers in turn: a
        status, or (status, body text)."""
        self._scripts[path] = [a if isinstance(a, tuple) else (a, f"stand-in status {a}") for a in answers]

    def _next_upload_answer(self, path: str):
        with self._lock:
            script = self._scripts.get(path)
            return script.pop(0) if script else (200, "uploaded")


def _handler_for(host: ModelHost):
    class Handler(StandinHandler):
        def _target(self):
            return host.split_target(self.path)

        def _predict(self, path, query, body):
            headers = {k.lower(): v for k, v in self.headers.items()}
            if headers.get("authorization") != f"Bearer {host.predict_token}":
                return self.reply(401, {"msg": "bad token"})
            if headers.get("content-type") != "text/csv":
                return self.reply(415, {"msg": "content type must be text/csv"})
            codec = headers.get("content-encoding")
            if codec is not None and codec not in PREDICT_CODECS:
                return self.reply(415, {"msg": f"unknown encoding {codec}"})
            expected = "attachment; filename=data.csv" + (f".{codec}" if codec else "")
            if headers.get("content-disposition") != expected:
                return self.reply(400, {"msg": "content disposition does not match the encoding"})
            try:
                csv = (_codec(codec)[1](body) if codec and body else body).decode("utf-8")
            except Exception as e:  # noqa: BLE001 - any bad body is the client's fault
                return self.reply(400, {"msg": f"cannot unpack the body: {e}"})
            req = Prediction(path, parse_qs(query, keep_blank_values=True), headers, body, csv)
            status, data, extra = host._predict(req)
            self.reply(status, data, extra, content_type="text/csv" if status == 200 else "text/plain")

        def do_POST(self):
            path, query = self._target()
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            if path.startswith("/predict/"):
                return self._predict(path, query, body)
            if parse_qs(query).get("upload_model") != ["true"]:
                return self.reply(404, {"msg": "unknown route"})
            up = Upload(path, {k.lower(): v for k, v in self.headers.items()},
                        multipart_parts(self.headers.get("Content-Type", ""), body))
            with host._lock:
                host.uploads.append(up)
            status, text = host._next_upload_answer(path)
            self.reply(status, text)

        def do_GET(self):
            path, query = self._target()
            if not query and path in host.model_ids:
                with host._lock:
                    host.api_requests.append({k.lower(): v for k, v in self.headers.items()})
                return self.reply(host.meta_status, host.meta_body, {"x-kvr-model-id": str(host.model_ids[path])})
            if parse_qs(query).get("get_meta") != ["true"]:
                return self.reply(404, {"msg": "unknown route"})
            with host._lock:
                host.meta_requests.append({k.lower(): v for k, v in self.headers.items()})
            if host.delay:
                time.sleep(host.delay)
            self.reply(host.meta_status, host.meta_body, host.meta_headers)

    return Handler


@pytest.fixture
def model_host():
    with ModelHost() as host:
        yield host
