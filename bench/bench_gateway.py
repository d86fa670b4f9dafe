"""What a call pays for the gateway: GETs of a small reply from one loopback
server, through the gateway (its address read once, its deadline armed, its
body counted, its redirects and credentials handled) against requests' own
call of the same request, on fresh connections (a call of the module, a
session of its own each time) and on a kept connection (one Session for every
call), with the server named by its address and by name (localhost).

The two sides alternate in rounds, so neither is timed while the other warms
the process; each figure is the best round's mean time per call."""

import http.server
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import requests  # noqa: E402

from benchkit import size  # noqa: E402
from kelvaracore import _kvrtest as t  # noqa: E402

CALLS = size(300, 20)
ROUNDS = size(7, 2)
BODY = b'{"status": "ok", "items": [1, 2, 3]}'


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


def per_call(fn):
    start = time.perf_counter()
    for _ in range(CALLS):
        fn()
    return (time.perf_counter() - start) / CALLS


def compare(gateway, plain):
    gateway()
    plain()
    best = {gateway: float("inf"), plain: float("inf")}
    for i in range(ROUNDS):
        for fn in (gateway, plain) if i % 2 == 0 else (plain, gateway):
            best[fn] = min(best[fn], per_call(fn))
    return best[gateway], best[plain]


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    print(f"{CALLS} GETs a round, best of {ROUNDS} rounds; ms per call (gateway / requests)")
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
                g, p = compare(gateway, plain)
                print(f"  {label:16} by {'address' if host[0].isdigit() else 'name   '}: "
                      f"{g * 1e3:6.3f} / {p * 1e3:6.3f} ms   {g / p:5.2f}x")
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
