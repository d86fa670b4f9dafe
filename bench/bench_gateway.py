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
threads (a plain getaddrinfo on each caller's thread). Last, GETs by name
(localhost, fresh connections) beside HUNG names that never answer while the
row runs (each called on a thread of its own; socket.getaddrinfo patched for
both sides, so each call asks it afresh), through the gateway against
requests' own call. And what N names resolved at once hold of the process,
read while every one of them is inside getaddrinfo: the threads in the
process and its address space (VmSize), through the gateway's resolver (N
calls on threads of their own) against socket.getaddrinfo called in N plain
threads, each side in a fresh process of its own (the resolver's threads of
the rows before would be counted) — printed, never compared.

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

import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "src"), str(ROOT / "tests")]

from benchkit import alternating, size  # noqa: E402
from loopback_http import ServerProcess  # noqa: E402
from shared_testkit import GilSeeker  # noqa: E402

BLOCK = size(50, 10)      # calls in one timed block
PAIRS = size(40, 2)       # blocks of each side, alternating
BODY = b'{"status": "ok", "items": [1, 2, 3]}'
BURST = 40                # names resolved at once
BURST_SEC = 0.3           # each name's resolution
BURSTS = size(5, 1)       # bursts of each side, alternating; the best of each
HUNG = size(200, 100)     # names hanging beside the last row's calls
HUNG_SETTLE = 2.5         # past the age at which the resolver counts a name as hung (2 s)
AT_ONCE = size(40, 8)     # names resolved at once for the threads and address space they hold

# One side of the threads-and-address-space line, in a fresh process: AT_ONCE
# names asked for at once, each held inside getaddrinfo until all are; then
# the process's Threads and VmSize read, before the first and at that peak.
AT_ONCE_SIDE = """
import json, socket, sys, threading
side, names = sys.argv[1], int(sys.argv[2])
import requests  # what the gateway's calls import, on both sides before the first reading
from kelvaracore.basetuning import gateway_request
def status():
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["Threads"]), int(fields["VmSize"].split()[0]) // 1024
real = socket.getaddrinfo
lock, inside, all_in, released = threading.Lock(), [0], threading.Event(), threading.Event()
def getaddrinfo(host, *args, **kwargs):
    if isinstance(host, str) and host.endswith(".peak.test"):
        with lock:
            inside[0] += 1
            if inside[0] == names:
                all_in.set()
        released.wait(60)
        host = "127.0.0.1"
    return real(host, *args, **kwargs)
socket.getaddrinfo = getaddrinfo
def gateway(name):
    try:
        gateway_request("The bench call", "get", f"http://{name}:9/", timeout=60)
    except Exception:
        pass  # the port refuses once the name is answered
def plain(name):
    socket.getaddrinfo(name, 9, 0, socket.SOCK_STREAM)
before = status()
calls = [threading.Thread(target=gateway if side == "gateway" else plain, args=(f"n{i}.peak.test",))
         for i in range(names)]
for c in calls:
    c.start()
reached = all_in.wait(60)
peak = status()
released.set()
for c in calls:
    c.join()
print(json.dumps({"reached": reached, "before": before, "peak": peak}))
"""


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


def beside_hung(port, requests, t):
    """GETs by name through the gateway and through requests, alternating,
    while HUNG names hang on the resolver's threads (each waited for by a
    call of its own), all released once the row is timed."""
    import socket
    import threading
    real = socket.getaddrinfo
    released = threading.Event()

    def getaddrinfo(host, *args, **kwargs):
        if isinstance(host, str) and host.endswith(".hung.test"):
            released.wait(600)
            host = "127.0.0.1"
        return real(host, *args, **kwargs)

    def hang(name):
        try:
            t.gateway_via(requests, "The bench call", "get", f"http://{name}:9/", timeout=600)
        except Exception:
            pass  # the port refuses once the name is answered

    url = f"http://localhost:{port}/"

    def gateway():
        assert t.gateway_via(requests, "The bench call", "get", url, timeout=10).content == BODY

    def plain():
        assert requests.get(url, timeout=10).content == BODY

    socket.getaddrinfo = getaddrinfo
    callers = [threading.Thread(target=hang, args=(f"n{i}.hung.test",)) for i in range(HUNG)]
    try:
        for c in callers:
            c.start()
        time.sleep(HUNG_SETTLE)
        g, p, ratio, cpu = alternating(gateway, plain, BLOCK, PAIRS)
    finally:
        released.set()
        for c in callers:
            c.join()
        socket.getaddrinfo = real
    print(f"  {'beside ' + str(HUNG) + ' hung':16} by name   : "
          f"{g * 1e3:6.3f} / {p * 1e3:6.3f} ms   {ratio:5.2f}x   CPU {cpu:5.2f}x")


def threads_and_address_space():
    """The threads in the process and its VmSize while AT_ONCE names are
    being resolved at once, through the gateway's resolver and through
    socket.getaddrinfo in AT_ONCE plain threads, each in a fresh process."""
    import json
    import subprocess
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "src"), os.environ.get("PYTHONPATH", "")]))
    read = {}
    for side in ("gateway", "plain"):
        out = subprocess.run([sys.executable, "-c", AT_ONCE_SIDE, side, str(AT_ONCE)], env=env, check=True,
                             capture_output=True, text=True, timeout=120).stdout
        read[side] = json.loads(out.splitlines()[-1])
    g, p = read["gateway"], read["plain"]
    if not (g["reached"] and p["reached"]):
        print("  (not every name reached getaddrinfo at once: the peak below is not theirs)")
    for label, r in ((f"{AT_ONCE} names at once, gateway's resolver", g),
                     (f"{AT_ONCE} names at once, getaddrinfo in threads", p)):
        print(f"  {label:40}: at the peak {r['peak'][0]:4} threads, VmSize {r['peak'][1]:6} MiB "
              f"(before: {r['before'][0]} threads, {r['before'][1]} MiB)")


def main():
    import requests

    from kelvaracore import _kvrtest as t

    server = ServerProcess(BODY, "application/json")
    port = server.port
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
                g, p, ratio, cpu = alternating(gateway, plain, BLOCK, PAIRS)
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
                g, p, ratio, cpu = alternating(gateway, plain, BLOCK, PAIRS)
            print(f"  {'2 busy threads':16} by {'address' if host[0].isdigit() else 'name   '}: "
                  f"{g * 1e3:6.3f} / {p * 1e3:6.3f} ms   {ratio:5.2f}x   CPU {cpu:5.2f}x")
        burst(port, requests, t)
        beside_hung(port, requests, t)
        threads_and_address_space()
    finally:
        server.close()
    print(f"  load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
