"""What an object storage call pays for the gateway: ListBuckets calls (and
small GetObject reads) of one
storage client the package makes (every request sent through the gateway:
its deadline armed, its body counted, its credentials kept out of failed
texts, its connections kept in the client's pool) against a plain boto3
client of the same configuration, on the same loopback endpoint, and the
TCP connections each opens for its calls (the plain client keeps one).

The figures are made to be compared, on a machine that is not quiet too:
- the endpoint is a process of its own, so the client's interpreter lock and
  threads are the client's alone; with two or more cores allowed (taskset)
  the endpoint is pinned to one and the client to another;
- the two sides alternate in short blocks of calls, so a change of load
  falls on both; a side's figure is its best block's mean time per call, and
  the ratio beside it the median of each pair of neighbouring blocks' ratio
  (a slow moment spoils one pair, not the figure); the same median of the
  client process's CPU time per call is printed beside it;
- the collector is held off while a block runs (it runs between blocks).
The load average is printed with the figures."""

import gc
import http.server
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "src"))

from benchkit import size  # noqa: E402

BLOCK = size(50, 10)      # calls in one timed block
PAIRS = size(40, 2)       # blocks of each side, alternating
COUNTED = 50              # calls whose connections are counted
BODY = (b'<?xml version="1.0" encoding="UTF-8"?>'
        b'<ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
        b'<Owner><ID>bench</ID><DisplayName>bench</DisplayName></Owner>'
        b'<Buckets><Bucket><Name>lake</Name><CreationDate>2026-01-01T00:00:00.000Z</CreationDate></Bucket>'
        b'</Buckets></ListAllMyBucketsResult>')
KEYS = {"aws_access_key_id": "AKIABENCHKEY0000", "aws_secret_access_key": "bench-secret-key"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps the connection unless the client closes it
    # The head and body go out in one write (two small writes on a kept
    # connection would wait out the client's delayed acknowledgement).
    wbufsize = 64 * 1024
    disable_nagle_algorithm = True
    accepted = 0
    lock = threading.Lock()

    def setup(self):
        with Handler.lock:
            Handler.accepted += 1
        super().setup()

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


def serve():
    """The endpoint's process: prints its port, then for each line of its
    input the connections it has accepted so far; serves until its input
    closes."""
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    for _ in sys.stdin:
        with Handler.lock:
            print(Handler.accepted, flush=True)


class Endpoint:
    """The endpoint's process, pinned as the module text says."""

    def __init__(self):
        cores = sorted(os.sched_getaffinity(0))
        self.process = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self.process.stdout.readline())}"
        if len(cores) >= 2:
            for task in os.listdir(f"/proc/{self.process.pid}/task"):
                os.sched_setaffinity(int(task), {cores[-1]})
            os.sched_setaffinity(0, {cores[0]})

    def accepted(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)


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


def compare(ours, plain):
    """(ours' best time per call, the plain client's best, the median ratio
    of neighbouring blocks' wall times, the same of their CPU times)."""
    for _ in range(3):
        ours()
        plain()
    o, p = [], []
    for i in range(PAIRS):
        if i % 2 == 0:
            o.append(block(ours))
            p.append(block(plain))
        else:
            p.append(block(plain))
            o.append(block(ours))
    return (min(a for a, _ in o), min(b for b, _ in p), statistics.median(a[0] / b[0] for a, b in zip(o, p)),
            statistics.median(a[1] / b[1] for a, b in zip(o, p)))


def connections_of(endpoint, make):
    """The connections a new client made by make() opens for COUNTED calls."""
    client = make()
    before = endpoint.accepted()
    for _ in range(COUNTED):
        client.list_buckets()
    opened = endpoint.accepted() - before
    client.close()
    return opened


def main():
    import boto3
    from botocore.config import Config

    from kelvaracore.api_base import UploadS3Conf
    from kelvaracore.linkkit import S3Uploader

    endpoint = Endpoint()

    def package_client():
        return S3Uploader._create_s3_client(UploadS3Conf(endpoint_url=endpoint.url, **KEYS))

    def plain_client():
        # the configuration the package gives its client: the same waits and retries
        config = Config(connect_timeout=60, read_timeout=60, retries={"mode": "standard", "total_max_attempts": 2})
        return boto3.session.Session(**KEYS).client("s3", endpoint_url=endpoint.url, config=config)

    print(f"{BLOCK} ListBuckets calls a block, {PAIRS} blocks a side, alternating; ms per call "
          f"(package's client / plain boto3 client), best block; ratios: median of neighbouring blocks' (wall, CPU)")
    print(f"  load average before: {os.getloadavg()[0]:.2f}")
    try:
        ours, plain = package_client(), plain_client()
        g, p, ratio, cpu = compare(lambda: ours.list_buckets(), lambda: plain.list_buckets())
        print(f"  one client, kept connections: {g * 1e3:6.3f} / {p * 1e3:6.3f} ms   {ratio:5.2f}x   CPU {cpu:5.2f}x")
        # a small object read whole (a streamed body: its reads too)
        g, p, ratio, cpu = compare(lambda: ours.get_object(Bucket="lake", Key="k")["Body"].read(),
                                   lambda: plain.get_object(Bucket="lake", Key="k")["Body"].read())
        print(f"  a small GetObject, read:      {g * 1e3:6.3f} / {p * 1e3:6.3f} ms   {ratio:5.2f}x   CPU {cpu:5.2f}x")
        ours.close()
        plain.close()
        print(f"  connections opened by {COUNTED} calls of one client: "
              f"{connections_of(endpoint, package_client)} / {connections_of(endpoint, plain_client)}")
    finally:
        endpoint.close()
    print(f"  load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    else:
        main()
