"""What a call pays for the gateway: GETs of a small reply from one loopback
server, through the gateway (its address read once, its deadline armed, its
body counted, its redirects and credentials handled) against requests' own
call of the same request, on fresh connections (a call of the module, a
session of its own each time) and on a kept connection (one Session for every
call), with the server named by its address and by name (localhost), in a quiet
process and beside two busy threads (each running Python for as long as the
block runs, so every wait for the interpreter lock is a wait behind them).
Then a burst: 40 threads at once, each calling the server by a name of its
own that resolves in 0.3 s (socket.getaddrinfo patched, as a name server
that answers in 0.3 s), through the gateway against requests' own call in 40
threads (a plain getaddrinfo on each caller's thread).

The figures are made to be compared, on a machine that is not quiet too:
- the server is a process of its own, so the client's interpreter lock and
  threads are the client's alone; with two or more cores allowed (taskset)
  the server is pinned to one and the client to another;
- the two sides alternate in short blocks of calls, so a change of load
  falls on both; a side's figure is its best block's mean time per call, and
  the ratio beside it the median of each pair of neighbouring blocks' ratio
  (a slow moment spoils one pair, not the figure); the same median of the
  client process's CPU time per call is printed beside it, which a busy
  machine moves less (it leaves out waits for a core, not the resolver
  thread's work);
- the collector is held off while a block runs (it runs between blocks).
The load average is printed with the figures."""

import gc
import http.server
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "src"), str(ROOT / "tests")]

from benchkit import size  # noqa: E402
from shared_testkit import GilSeeker  # noqa: E402

BLOCK = size(50, 10)      # calls in one timed block
PAIRS = size(40, 2)       # blocks of each side, alternating
BODY = b'{"status": "ok", "items": [1, 2, 3]}'
BURST = 40                # names resolved at once
BURST_SEC = 0.3           # each name's resolution
BURSTS = size(5, 1)       # bursts of each side, alternating; the best of each


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps the connection unless the client closes it
    # The head and body go out in one write (two small writes on a kept
    # connection would wait out the client's delayed acknowledgement).
    wbufsize = 64 * 1024
    disable_nagle_algorithm = True

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


def serve():
    """The server process: prints its port, serves until its input closes."""
    server = Server(("127.0.0.1", 0), Handler)
    import threading
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()


def start_server():
    """(the server process, its port), the server and this process each
    pinned to a core of their own when two or more are allowed."""
    cores = sorted(os.sched_getaffinity(0))
    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    if len(cores) >= 2:
        os.sched_setaffinity(server.pid, {cores[-1]})
        # the threads of the server already running (its accept loop) too
        for task in os.listdir(f"/proc/{server.pid}/task"):
            os.sched_setaffinity(int(task), {cores[-1]})
        os.sched_setaffinity(0, {cores[0]})  # the threads this one starts later inherit it
    return server, port


def block(fn):
    gc.collect()
    gc.disable()
    try:
        start, cpu = time.perf_counter(), time.process_time()
        for _ in range(BLOCK):
            fn()
        return (time.perf_counter() - start) / BLOCK, (time.process_time() - cpu) / BLOCK
    finally:
        gc.enable()


def compare(gateway, plain):
    """(gateway's best time per call, requests' best, the median ratio of
    neighbouring blocks' wall times, the same of their CPU times)."""
    for _ in range(3):
        gateway()
        plain()
    g, p = [], []
    for i in range(PAIRS):
        if i % 2 == 0:
            g.append(block(gateway))
            p.append(block(plain))
        else:
            p.append(block(plain))
            g.append(block(gateway))
    return (min(a for a, _ in g), min(b for b, _ in p), statistics.median(a[0] / b[0] for a, b in zip(g, p)),
            statistics.median(a[1] / b[1] for a, b in zip(g, p)))


def burst(port, requests, t):
    """BURST threads at once, each a GET by a name of its own that resolves
    in BURST_SEC: the time until the last has its reply, through the gateway
    and through requests' own call."""
    import socket
    import threading
    real = socket.getaddrinfo

    def getaddrinfo(host, *args, **kwargs):
        if isinstance(host, str) and host.endswith(".burst.test"):
            time.sleep(BURST_SEC)
            host = "127.0.0.1"
        return real(host, *args, **kwargs)

    def run(call, round_):
        urls = [f"http://n{i}-{round_}.burst.test:{port}/" for i in range(BURST)]
        failed = []

        def one(url):
            try:
                if call(url).content != BODY:
                    failed.append(url)
            except Exception as e:
                failed.append(f"{url}: {type(e).__name__}")
        threads = [threading.Thread(target=one, args=(u,)) for u in urls]
        start = time.perf_counter()
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        took = time.perf_counter() - start
        if failed:
            print(f"  {len(failed)} of {BURST} calls failed ({failed[0]}, ...)")
        return took

    socket.getaddrinfo = getaddrinfo
    try:
        g, p = [], []
        for i in range(BURSTS):  # fresh names each round: nothing is answered from before
            g.append(run(lambda u: t.gateway_via(requests, "The bench call", "get", u, timeout=30), f"g{i}"))
            p.append(run(lambda u: requests.get(u, timeout=30), f"p{i}"))
    finally:
        socket.getaddrinfo = real
    print(f"  {BURST} names at once, each resolving in {BURST_SEC} s: gateway {min(g):.3f} s, requests in "
          f"{BURST} threads {min(p):.3f} s   {min(g) / min(p):5.2f}x")


def main():
    import requests

    from kelvaracore import _kvrtest as t

    server, port = start_server()
    print(f"{BLOCK} GETs a block, {PAIRS} blocks a side, alternating; ms per call (gateway / requests), "
          f"best block; "
          f"ratios: median of neighbouring blocks' (wall, CPU)")
    print(f"  load average before: {os.getloadavg()[0]:.2f}")
    try:
        for host in ("127.0.0.1", "localhost"):
            url = f"http://{host}:{port}/"
            for label in ("fresh connection", "keep-alive"):
                if label == "keep-alive":
                    kept, own = requests.Session(), requests.Session()

                    def gateway(kept=kept, url=url):
                        assert t.gateway_via(kept, "The bench call", "get", url, timeout=10).content == BODY

                    def plain(own=own, url=url):
                        assert own.get(url, timeout=10).content == BODY
                else:
                    def gateway(url=url):
                        assert t.gateway_via(requests, "The bench call", "get", url, timeout=10).content == BODY

                    def plain(url=url):
                        assert requests.get(url, timeout=10).content == BODY
                g, p, ratio, cpu = compare(gateway, plain)
                print(f"  {label:16} by {'address' if host[0].isdigit() else 'name   '}: "
                      f"{g * 1e3:6.3f} / {p * 1e3:6.3f} ms   {ratio:5.2f}x   CPU {cpu:5.2f}x")
        # beside two busy threads, fresh connections
        for host in ("127.0.0.1", "localhost"):
            url = f"http://{host}:{port}/"

            def gateway(url=url):
                assert t.gateway_via(requests, "The bench call", "get", url, timeout=10).content == BODY

            def plain(url=url):
                assert requests.get(url, timeout=10).content == BODY
            with GilSeeker(), GilSeeker():
                g, p, ratio, cpu = compare(gateway, plain)
            print(f"  {'2 busy threads':16} by {'address' if host[0].isdigit() else 'name   '}: "
                  f"{g * 1e3:6.3f} / {p * 1e3:6.3f} ms   {ratio:5.2f}x   CPU {cpu:5.2f}x")
        burst(port, requests, t)
    finally:
        server.stdin.close()
        server.wait(10)
    print(f"  load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    else:
        main()
