"""Formatting log records as JSON lines: JsonFormatter against a plain-Python
formatter that writes the same lines (datetime.now + json.dumps), over
100,000 records with a mix of ASCII, non-ASCII and multi-line messages, one
in a hundred carrying an exception (whose traceback text the standard
library formats for both). Both must give the same lines apart from the time stamp."""
import json
import logging
import os
import sys
import time
from datetime import datetime, timezone

os.environ.setdefault("KVR_DISABLE_FILE_LOGGING", "1")

from kelvaracore.chronwarden import JsonFormatter  # noqa: E402
from benchkit import size  # noqa: E402

RECORDS = size(100_000, 2_000)


class PythonJsonFormatter(logging.Formatter):
    def format(self, record):
        data = {
            "time": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f"),
            "level": record.levelname,
            "name": record.name,
            "message": record.getMessage(),
        }
        if record.exc_info:
            data["message"] = data["message"] + "\n" + self.formatException(record.exc_info)
        return json.dumps(data)


def make_records():
    try:
        raise ValueError("bad value")
    except ValueError:
        exc = sys.exc_info()
    kinds = [
        ("kelvara.core.sdk", logging.INFO, "Worker %s started on %s", ("w-12", "node-3"), None),
        ("kelvara.core.websocket", logging.DEBUG, "Received %d bytes from process %d", (4096, 7), None),
        ("kelvara.core.region", logging.WARNING, "Région « Zürich » répond lentement: %s ms", (812,), None),
        ("kelvara.core.process", logging.ERROR, "Step failed:\n\tcolumn \"price\" missing", (), None),
    ]
    failure = ("kelvara.core.engines", logging.ERROR, "Could not start session", (), exc)
    out = []
    for i in range(RECORDS):
        name, level, msg, args, exc_info = failure if i % 100 == 99 else kinds[i % len(kinds)]
        out.append(logging.LogRecord(name, level, __file__, i, msg, args, exc_info))
    return out


def run(formatter, records):
    fmt = formatter.format
    t = time.perf_counter()
    for r in records:
        fmt(r)
    return time.perf_counter() - t


def main():
    records = make_records()
    native, python = JsonFormatter(), PythonJsonFormatter()
    for r in records[:5] + records[99:100]:
        a, b = json.loads(native.format(r)), json.loads(python.format(r))
        a.pop("time"), b.pop("time")
        assert a == b
        line = native.format(r)
        assert line == json.dumps({**json.loads(line)})
    best = {}
    for name, f in (("JsonFormatter", native), ("plain Python", python)):
        best[name] = min(run(f, records) for _ in range(3))
    for name, secs in best.items():
        print(f"{name:14s} {secs * 1e3:8.1f} ms  ({secs / RECORDS * 1e9:6.0f} ns/record)")
    print(f"ratio (plain Python / JsonFormatter): {best['plain Python'] / best['JsonFormatter']:.2f}x")


if __name__ == "__main__":
    main()
