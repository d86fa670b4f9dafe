"""What the worker websocket opening costs, and what a hostile proxy costs it.

1. Openings of a websocket to a worker stand-in on loopback through
   WebSocketClient.connect (the gateway's opening: the address read once,
   one deadline, the socket made by the gateway's connection class, the name
   resolved on the resolver's threads) against websocket-client's own
   create_connection of the same address, each closed at once; by address
   (127.0.0.1) and by name (localhost). The two sides alternate in blocks; a
   side's figure is its best block's mean time per opening, the ratio the
   median of neighbouring blocks' ratios; the same median of the opening
   thread's own CPU time (the stand-in's threads left out) beside it, which
   a busy machine moves less.
2. A 3-s opening through the settings' proxy when the proxy answers CONNECT
   with "200 Connection established" and then one header line without end,
   header lines without end, or its answer dripped a byte at a time: the
   time the opening took, its error, and how much the process's peak
   resident memory grew.

Prints the figures."""
import resource
import statistics
import sys
import time
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import pytest  # noqa: E402
import websocket  # noqa: E402

from benchkit import size, timed_block  # noqa: E402
from kelvaracore import wirecaller  # noqa: E402
from kelvaracore.skyframe import LocalSkyberth  # noqa: E402
from shared_testkit import worker_connect  # noqa: E402
from standins.hostile import HostilePeer  # noqa: E402
from standins.worker import WorkerStandin  # noqa: E402

BLOCK = size(40, 5)   # openings in one timed block
PAIRS = size(15, 2)   # blocks of each side, alternating
HOSTILE = ["endless_line", "endless_headers", "header_drip"]
OPENING_SEC = 3


def openings(worker, host):
    url = f"ws://{host}:{worker.port}/w0/"
    wirecaller.SysCmd.INTERNAL_PORT_RANGE_BEGIN = worker.port
    client = wirecaller.WebSocketClient(LocalSkyberth(dns_address=host, port=worker.port), 0, 10)

    def gateway():
        client.connect()
        client.webs.close()

    def plain():
        websocket.create_connection(url, timeout=10).close()

    gateway(), plain()  # first connections of each kind, not timed
    ours, theirs = [], []
    for _ in range(PAIRS):
        ours.append(timed_block(gateway, BLOCK, time.thread_time))
        theirs.append(timed_block(plain, BLOCK, time.thread_time))
    wall = statistics.median(a[0] / b[0] for a, b in zip(ours, theirs))
    cpu = statistics.median(a[1] / b[1] for a, b in zip(ours, theirs))
    print(f"opening by {'address' if host[0].isdigit() else 'name':7}  gateway {min(o[0] for o in ours) * 1e3:6.3f} ms"
          f"   websocket-client {min(t[0] for t in theirs) * 1e3:6.3f} ms   ratio {wall:.2f}"
          f"   (the opening thread's CPU time: ratio {cpu:.2f})")


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def hostile_proxy(behaviour):
    patch = pytest.MonkeyPatch()
    ctx = SimpleNamespace(monkeypatch=patch, timeout=OPENING_SEC)
    try:
        with HostilePeer(behaviour) as proxy:
            before = peak_mib()
            start = time.monotonic()
            try:
                worker_connect(ctx, "worker.example", 443, proxy_port=proxy.url.rstrip("/").rsplit(":", 1)[1])
                text = "opened"
            except Exception as e:  # the figure is what it raised
                text = f"{type(e).__name__}: {e}"
            took = time.monotonic() - start
            grew = peak_mib() - before
    finally:
        patch.undo()
    print(f"proxy {behaviour:16} {took:6.2f} s   peak memory +{grew:6.1f} MiB   {text[:110]}")


def started_worker():
    """The worker stand-in on 127.0.0.1 and its fixed port (the by-name rows
    reach it as localhost), waited for while a test running beside holds
    that port (the suite's stand-ins take it for a moment)."""
    end = time.monotonic() + 300
    while True:
        worker = WorkerStandin(process=0, host="127.0.0.1")
        try:
            return worker.start()
        except RuntimeError:
            if time.monotonic() > end:
                raise
            time.sleep(0.2)


def main():
    worker = started_worker()
    try:
        for host in ("127.0.0.1", "localhost"):
            openings(worker, host)
    finally:
        worker.stop()
    for behaviour in HOSTILE:
        hostile_proxy(behaviour)


if __name__ == "__main__":
    main()
