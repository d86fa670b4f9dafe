"""A generated, compressible 200 MB file moved up to a worker and down from
it over loopback, three ways on the same chunks (10 MiB, lz4 frames):

  (a) WebSocketClient.api_upload_files / api_download_files (native frames);
  (b) the same protocol in plain Python: websocket-client + lz4.frame (read a
      chunk, compress, append the footer, send_binary; receive, locate the
      footer, decompress, write);
  (c) raw lz4 over a plain socket (length-prefixed chunks, no framing).

The peer runs in a process of its own and only reads what it is sent
(answering requests), or replays chunk messages prepared before the timing.
Prints t(b)/t(a) (target >= 1.5) and t(a)/t(c) (target <= 2.0) for each
direction; best of 3 wall times, after a first call of each way timed and
printed on its own: a process's first call also pays what is set up once per
process (the modules imported on first use: the package's request models and
pydantic, requests and urllib3 behind the websocket opening, websocket-client,
lz4.frame), some 0.2 s that the quick form's small file would otherwise be
read as. Files are kept in /dev/shm when there is one."""

import base64
import hashlib
import json
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from benchkit import size  # noqa: E402

SIZE = size(200, 4) * 1024 * 1024
CHUNK = size(10, 1) * 1024 * 1024
PROCESS = 9
NODE_PATH = "/home/ubuntu/data/big.csv"
EPOCH = 1_700_000_000.5
SEP = b"<)(>"
RUNS = size(3, 1)


def make_file(path: Path):
    rows = "".join(f"{i},{i * 7 % 1000},name-{i % 97},2024-01-{i % 28 + 1:02d},{(i * 13) % 100003}\n"
                   for i in range(40000)).encode()
    with open(path, "wb") as f:
        left = SIZE
        while left:
            piece = rows[:left]
            f.write(piece)
            left -= len(piece)
    os.utime(path, (EPOCH, EPOCH))


# -- the peer (its own process) ----------------------------------------------------

def recv_exact(sock, n, into=None):
    buf = into if into is not None else bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = sock.recv_into(view[got:n])
        if not k:
            raise ConnectionError("peer closed")
        got += k
    return buf


def server_frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 127]) + n.to_bytes(8, "big")
    return head + payload


def footer(d):
    return SEP + json.dumps(d).encode() + SEP


def prepared(path):
    """(websocket messages of the download stream, raw length-prefixed chunks)."""
    import lz4.frame
    frames, raw = [], []
    with open(path, "rb") as f:
        first = True
        while True:
            chunk = f.read(CHUNK)
            if not chunk:
                break
            packed = lz4.frame.compress(chunk)
            keys = {"NODE_PATH": NODE_PATH}
            if not first:
                keys["FILE_CHUNK"] = True
            keys.update(FILE_MODIFIED_EPOCH=EPOCH, COMPRESSION="lz4")
            frames.append(server_frame(0x2, packed + footer(keys)))
            raw.append(struct.pack("!Q", len(packed)) + packed)
            first = False
    frames.append(server_frame(0x1, b")NO_BODY(" + footer({"OP_RESULT": "success",
                                                            "STOP_MULTI_PART_NODE_TO_APP": True})))
    raw.append(struct.pack("!Q", 0))
    return frames, raw


def serve_websocket(conn, first, frames):
    data = first
    while b"\r\n\r\n" not in data:
        data += conn.recv(4096)
    key = [line.split(b":", 1)[1].strip() for line in data.split(b"\r\n") if line.lower().startswith(b"sec-websocket-key")][0]
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    ok = server_frame(0x1, b")NO_BODY(" + footer({"OP_RESULT": "success"}))
    sink = bytearray(CHUNK + 65536)
    while True:
        h = recv_exact(conn, 2)
        opcode, n = h[0] & 0x0F, h[1] & 0x7F
        if n == 126:
            n = int.from_bytes(recv_exact(conn, 2), "big")
        elif n == 127:
            n = int.from_bytes(recv_exact(conn, 8), "big")
        mask = recv_exact(conn, 4) if h[1] & 0x80 else b"\0\0\0\0"
        if opcode == 0x8:
            return
        if opcode != 0x1:  # chunk messages are only read
            while n:
                k = min(n, len(sink))
                recv_exact(conn, k, sink)
                n -= k
            continue
        text = bytes(b ^ mask[i % 4] for i, b in enumerate(recv_exact(conn, n)))
        if b'"DownloadFiles"' in text:
            for f in frames:
                conn.sendall(f)
        else:
            conn.sendall(ok)


def serve_raw(conn, mode, raw):
    if mode == b"D":
        for r in raw:
            conn.sendall(r)
        return
    sink = bytearray(CHUNK + 65536)
    while True:
        n = struct.unpack("!Q", recv_exact(conn, 8))[0]
        if not n:
            conn.sendall(b"k")
            return
        recv_exact(conn, n, sink)


def peer(path):
    frames, raw = prepared(path)
    for _ in range(50):
        host = f"127.0.0.{random.randint(2, 250)}"
        try:
            srv = socket.create_server((host, 50000 + PROCESS))
            break
        except OSError:
            continue
    print(host, flush=True)
    def serve(conn, first):
        try:
            if first in (b"U", b"D"):
                serve_raw(conn, first, raw)
            else:
                serve_websocket(conn, first, frames)
        except (ConnectionError, OSError):
            pass
        finally:
            conn.close()

    while True:  # a connection left open by a client does not hold up the next one
        conn, _ = srv.accept()
        first = conn.recv(1)
        if first == b"Q":
            return
        threading.Thread(target=serve, args=(conn, first), daemon=True).start()


# -- the three clients ------------------------------------------------------------------

class Native:
    def __init__(self, host):
        from kelvaracore.skyframe import LocalSkyberth
        from kelvaracore.wirecaller import WebSocketClient
        self.client = WebSocketClient(LocalSkyberth(dns_address=host), PROCESS, 120)

    def upload(self, path):
        from kelvaracore.api_def import PingRequest
        self.client.api_upload_files([str(path)], "/home/ubuntu/data", client_path_to_cut=str(path.parent),
                                     skip_unmodified_files=False)
        assert self.client.api_get_op_result(PingRequest(), reconnect=False).success  # the peer has read it all

    def download(self, folder):
        self.client.api_download_files([NODE_PATH], str(folder), node_path_to_cut="/home/ubuntu",
                                       skip_unmodified_files=False)
        self.client.disconnect()  # the download leaves its connection open
        return folder / "data" / "big.csv"


class PlainPython:
    def __init__(self, host):
        self.url = f"ws://{host}:{50000 + PROCESS}/w{PROCESS}/"

    def request(self, name):
        return json.dumps({"meta": {"meta_type": "Request", "meta_name": name}})

    def upload(self, path):
        import lz4.frame
        import websocket
        ws = websocket.create_connection(self.url, timeout=120)
        try:
            ws.send(self.request("UploadFiles") + footer({"START_MULTI_PART_APP_TO_NODE": True}).decode())
            ws.recv()
            with open(path, "rb") as f:
                first = True
                while True:
                    chunk = f.read(CHUNK)
                    if not chunk:
                        break
                    keys = {"NODE_PATH": NODE_PATH}
                    if not first:
                        keys["FILE_CHUNK"] = True
                    keys["FILE_MODIFIED_EPOCH"] = EPOCH
                    if len(chunk) > 10240:
                        chunk = lz4.frame.compress(chunk)
                        keys["COMPRESSION"] = "lz4"
                    ws.send_binary(chunk + footer(keys))
                    first = False
            ws.send(self.request("Ping"))
            ws.recv()
        finally:
            ws.close()

    def download(self, folder):
        import lz4.frame
        import websocket
        from kelvaracore.wirepact import APIFooter
        ws = websocket.create_connection(self.url, timeout=120)
        target = folder / "data" / "big.csv"
        target.parent.mkdir(parents=True, exist_ok=True)
        try:
            ws.send(self.request("DownloadFiles") + footer({"START_MULTI_PART_NODE_TO_APP": True}).decode())
            epoch = None
            while True:
                msg = ws.recv()
                keys, loc = APIFooter.locate(msg)
                if keys.get("STOP_MULTI_PART_NODE_TO_APP"):
                    break
                body = msg[:loc]
                if keys.get("COMPRESSION") == "lz4":
                    body = lz4.frame.decompress(body)
                with open(target, "ab" if keys.get("FILE_CHUNK") is True else "wb") as f:
                    f.write(body)
                epoch = keys.get("FILE_MODIFIED_EPOCH")
            if epoch:
                os.utime(target, (epoch, epoch))
        finally:
            ws.close()
        return target


class RawSocket:
    def __init__(self, host):
        self.addr = (host, 50000 + PROCESS)

    def upload(self, path):
        import lz4.frame
        with socket.create_connection(self.addr) as s, open(path, "rb") as f:
            s.sendall(b"U")
            while True:
                chunk = f.read(CHUNK)
                if not chunk:
                    break
                packed = lz4.frame.compress(chunk)
                s.sendall(struct.pack("!Q", len(packed)))
                s.sendall(packed)
            s.sendall(struct.pack("!Q", 0))
            assert s.recv(1) == b"k"

    def download(self, folder):
        import lz4.frame
        target = folder / "data" / "big.csv"
        target.parent.mkdir(parents=True, exist_ok=True)
        buf = bytearray(CHUNK + 65536)
        with socket.create_connection(self.addr) as s, open(target, "wb") as f:
            s.sendall(b"D")
            while True:
                n = struct.unpack("!Q", recv_exact(s, 8))[0]
                if not n:
                    break
                recv_exact(s, n, buf)
                f.write(lz4.frame.decompress(memoryview(buf)[:n]))
        os.utime(target, (EPOCH, EPOCH))
        return target


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def best(fn):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    # Files live in memory where the machine offers it, so disk write-back
    # (the same for every way, and noisy) does not drown the transfer.
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(prefix="kvr-bench-files-", dir=shm) as tmp:
        tmp = Path(tmp)
        src = tmp / "up" / "big.csv"
        src.parent.mkdir()
        make_file(src)
        digest = hashlib.sha256(src.read_bytes()).hexdigest()
        proc = subprocess.Popen([sys.executable, __file__, "--peer", str(src)], stdout=subprocess.PIPE, text=True)
        try:
            host = proc.stdout.readline().strip()
            ways = {"a": Native(host), "b": PlainPython(host), "c": RawSocket(host)}
            results, first = {}, {}
            for direction in ("upload", "download"):
                for name, way in ways.items():
                    def run(way=way, name=name):
                        if direction == "upload":
                            way.upload(src)
                            return
                        folder = tmp / f"down-{name}"
                        out = way.download(folder)
                        assert out.stat().st_size == SIZE and out.stat().st_mtime == EPOCH
                    first[direction, name] = timed(run)
                    results[direction, name] = best(run)
                    if direction == "download":
                        out = tmp / f"down-{name}" / "data" / "big.csv"
                        assert hashlib.sha256(out.read_bytes()).hexdigest() == digest
                        out.unlink()
            print(f"{SIZE >> 20} MB file, {CHUNK >> 20} MiB chunks, lz4, loopback; best of {RUNS}")
            for direction in ("upload", "download"):
                a, b, c = (results[direction, k] for k in "abc")
                print(f"{direction:<9} (a) native {a:6.3f} s  (b) python {b:6.3f} s  (c) raw lz4+socket {c:6.3f} s  "
                      f"t(b)/t(a) {b / a:5.2f} (target >= 1.5)  t(a)/t(c) {a / c:5.2f} (target <= 2.0)")
            for direction in ("upload", "download"):
                a, b, c = (first[direction, k] for k in "abc")
                print(f"{direction:<9} first call of the process (one-time imports included): "
                      f"(a) {a:6.3f} s  (b) {b:6.3f} s  (c) {c:6.3f} s")
        finally:
            try:
                with socket.create_connection((host, 50000 + PROCESS), timeout=5) as s:
                    s.sendall(b"Q")
            except OSError:
                pass
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        peer(sys.argv[2])
    else:
        main()
