"""The loopback HTTP server the client benchmarks time their calls against:
one fixed reply to every GET, from a process of its own, so the client's
interpreter lock and threads are the client's alone; with two or more cores
allowed (taskset) the server is pinned to one and the client to another.

The server keeps a connection unless the client closes it (HTTP/1.1) and
sends a reply's head and body in one write with Nagle's algorithm off. It
counts the connections it accepts, for a benchmark that counts what a
client opens.

Run as a script it is that process: `loopback_http.py CONTENT_TYPE BODY_HEX`
prints its port, then for each line of its input the connections accepted so
far, and serves until its input closes."""
import http.server
import os
import subprocess
import sys
import threading


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps the connection unless the client closes it
    # The head and body go out in one write (two small writes on a kept
    # connection would wait out the client's delayed acknowledgement).
    wbufsize = 64 * 1024
    disable_nagle_algorithm = True
    content_type = ""
    body = b""
    accepted = 0
    lock = threading.Lock()

    def setup(self):
        with _Handler.lock:
            _Handler.accepted += 1
        super().setup()

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", self.content_type)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


def _serve(content_type, body):
    """The server process: prints its port, then for each line of its input
    the connections it has accepted so far; serves until its input closes."""
    _Handler.content_type, _Handler.body = content_type, body
    server = _Server(("127.0.0.1", 0), _Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    for _ in sys.stdin:
        with _Handler.lock:
            print(_Handler.accepted, flush=True)


class ServerProcess:
    """The server's process answering every GET with `body` of
    `content_type`; it and this process each pinned to a core of their own
    when two or more are allowed. Its `port` and `url`; a context manager
    that closes it."""

    def __init__(self, body, content_type):
        cores = sorted(os.sched_getaffinity(0))
        self.process = subprocess.Popen([sys.executable, __file__, content_type, body.hex()],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}"
        if len(cores) >= 2:
            # every thread of the server already running (its accept loop
            # too): the threads it starts later inherit it
            for task in os.listdir(f"/proc/{self.process.pid}/task"):
                os.sched_setaffinity(int(task), {cores[-1]})
            os.sched_setaffinity(0, {cores[0]})  # the threads this one starts later inherit it

    def accepted(self):
        """The connections the server has accepted so far."""
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    _serve(sys.argv[1], bytes.fromhex(sys.argv[2]))
