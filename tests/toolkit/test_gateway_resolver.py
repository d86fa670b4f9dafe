"""The gateway's name resolution: resolver threads kept for the process, one
resolution per host name in flight (whatever the port) that every caller for
it waits on with its own time left, a hung name costing its own calls only
(a time-out naming it; other names and localhost still resolve beside any
number of hung ones), names past the busy threads waiting in line within
their own time, the asynchronous client on the same threads, late answers
dropped, threads started only while the process keeps room for its own under
an address-space limit, and a fresh start in the child of a fork."""
import asyncio
import contextlib
import socket
import threading
import time

import pytest
import requests

from kelvaracore.basetuning import gateway_request
from shared_testkit import WAIT
from standins.hostile import HostilePeer

HUNG = ".hung.test"
OK = ".ok.test"
SLOW = ".slow.test"  # answers after SLOW_SEC, as a healthy name server does
SLOW_SEC = 0.3
MOST_THREADS = 128  # the resolver's threads at most (kvr::detail::MOST_RESOLVER_THREADS)
MOST_RESOLVING = 80  # names resolved at once at most (kvr::detail::MOST_RESOLVING)
MOST_HUNG = 64  # threads for names unanswered after HUNG_SEC (kvr::detail::MOST_HUNG_NAMES)
HUNG_SEC = 2.0  # kvr::detail::RESOLVER_HUNG_SEC
GROW_SEC = 0.5  # kvr::detail::RESOLVER_GROW_SEC
# Hung names beside which other names still resolve: within the share of
# threads for them, past it, and many more than the resolver has threads.
HUNG_COUNTS = [16, 64, 80, 200, 1000]


class HungResolver:
    """socket.getaddrinfo patched so that a name ending in HUNG answers only
    once released (as 127.0.0.1), one ending in SLOW after SLOW_SEC, and one
    ending in OK at once as 127.0.0.1; `asked` lists the hung names asked for."""

    def __init__(self, monkeypatch):
        self.released = threading.Event()
        self.asked = []
        self._real = socket.getaddrinfo
        monkeypatch.setattr(socket, "getaddrinfo", self.getaddrinfo)

    def getaddrinfo(self, host, port, *args, **kwargs):
        if isinstance(host, bytes):  # as an asynchronous client may ask (encoded)
            host = host.decode("ascii")
        if isinstance(host, str) and host.endswith(HUNG):
            self.asked.append(host)
            self.released.wait(WAIT)
            host = "127.0.0.1"
        elif isinstance(host, str) and host.endswith(SLOW):
            threading.Event().wait(SLOW_SEC)
            host = "127.0.0.1"
        elif isinstance(host, str) and host.endswith(OK):
            host = "127.0.0.1"
        return self._real(host, port, *args, **kwargs)


@pytest.fixture
def hung(monkeypatch):
    resolver = HungResolver(monkeypatch)
    yield resolver
    resolver.released.set()


def resolver_threads():
    return [t for t in threading.enumerate() if t.name == "kvr-resolve"]


def outcome(call):
    try:
        return call()
    except Exception as e:
        return e


def test_a_thousand_calls_to_hung_names_leave_a_few_threads_and_the_pool_works_after(hung):
    errors = [outcome(lambda: gateway_request("The probe", "get", f"http://n{i % 10}{HUNG}:9/", timeout=0.005))
              for i in range(1000)]
    # by name: a test before this one may have imported requests anew, and its
    # classes are then not those of the module this file imported
    assert all("Timeout" in {c.__name__ for c in type(e).__mro__} for e in errors), {
        type(e).__name__: str(e) for e in errors}
    assert len(resolver_threads()) <= MOST_THREADS
    # each name resolved at most once (one that no thread had begun when its
    # callers gave up was dropped, not resolved later)
    assert len(hung.asked) == len(set(hung.asked)) and set(hung.asked) <= {f"n{i}{HUNG}" for i in range(10)}
    hung.released.set()  # the late answers come, and are dropped
    with HostilePeer("answer") as peer:
        url = peer.url.replace("127.0.0.1", "later" + HUNG)
        assert gateway_request("The probe", "get", url, timeout=WAIT).status_code == 200
    assert len(resolver_threads()) <= MOST_THREADS


def test_a_thousand_hung_names_one_after_another_leave_threads_for_localhost_and_a_healthy_name(hung):
    # each name new, its call given up before it answers: each may take a
    # thread, and those past the share are replaced only one at a time
    for i in range(1000):
        outcome(lambda: gateway_request("The probe", "get", f"http://o{i}{HUNG}:9/", timeout=0.005))
    assert len(resolver_threads()) <= MOST_THREADS
    with HostilePeer("answer") as peer:
        for url in healthy_urls(peer, "one-after-another"):
            assert gateway_request("The probe", "get", url, timeout=60).status_code == 200, url


def test_threads_of_hung_names_are_replaced_one_at_a_time(hung):
    # As many hung names as may resolve at once, all hung: their threads are
    # replaced one each GROW_SEC at most, however long
    # no replacement was wanted before (names kept coming from the first),
    # and only for a name that has waited GROW_SEC.
    first = [f"r{i}{HUNG}" for i in range(MOST_RESOLVING)]
    with hanging(hung, first):
        threading.Event().wait(HUNG_SEC + 0.5)  # every one of them hung
        then = [f"q{i}{HUNG}" for i in range(MOST_RESOLVING - MOST_HUNG)]
        started = time.monotonic()
        calls = [threading.Thread(target=outcome, args=(
            lambda name=name: gateway_request("The probe", "get", f"http://{name}:9/", timeout=WAIT),))
            for name in then]
        for c in calls:
            c.start()
        threading.Event().wait(0.5)
        begun = len(set(hung.asked) & set(then))
        elapsed = time.monotonic() - started
        hung.released.set()
        for c in calls:
            c.join(WAIT)
    # the first once it has waited GROW_SEC, then one each GROW_SEC
    assert begun <= int(elapsed // GROW_SEC), (begun, elapsed)


def test_calls_for_a_name_in_flight_share_its_resolution(hung):
    with HostilePeer("answer") as peer:
        url = peer.url.replace("127.0.0.1", "shared" + HUNG)
        results = []
        calls = [threading.Thread(target=lambda: results.append(outcome(
            lambda: gateway_request("The probe", "get", url, timeout=WAIT).status_code))) for _ in range(5)]
        for c in calls:
            c.start()
        while peer.requests == 0 and len(hung.asked) == 0:
            threading.Event().wait(0.01)
        threading.Event().wait(0.3)  # the other calls have come meanwhile
        hung.released.set()
        for c in calls:
            c.join(WAIT)
    assert results == [200] * 5
    assert hung.asked == ["shared" + HUNG]


@pytest.mark.parametrize("names, ports", [(4, 1), (1, 4), (4, 2)], ids=["four names", "one name, four ports",
                                                                     "four names, two ports each"])
def test_hung_names_cost_their_own_calls_and_other_names_still_resolve(hung, names, ports):
    # Names of this row alone: a name an earlier row left resolving (released
    # at its end, its thread not yet done) would be shared by this row's
    # first call for it, which would then get that late answer.
    hung_names = [f"h{n}-{names}x{ports}{HUNG}" for n in range(names)]
    # Far longer than a call takes to reach the resolver, however busy the
    # machine (a call whose time runs out before that names no step: the
    # 3.10 check once took half a second to get there); the calls run at
    # once, so a row waits one time-out.
    timeout = 3.0
    targets = [(name, port) for name in hung_names for port in range(9, 9 + ports)]
    errors = in_threads([lambda name=name, port=port: gateway_request("The probe", "get", f"http://{name}:{port}/",
                                                                      timeout=timeout) for name, port in targets])
    for (name, _), error in zip(targets, errors):
        assert isinstance(error, requests.ReadTimeout), error
        assert str(error) == (f"The probe timed out: name resolution of {name!r} did not answer within "
                              f"{timeout} s; nothing was sent"), error
    # one resolution, so at most one thread, per name whatever the port
    assert len(hung.asked) == len(set(hung.asked)) and set(hung.asked) <= set(hung_names)
    with HostilePeer("answer") as peer:
        for host in ("localhost", "fifth" + OK):
            url = peer.url.replace("127.0.0.1", host)
            assert gateway_request("The probe", "get", url, timeout=WAIT).status_code == 200, host


def in_threads(calls):
    """Each of `calls` run on a thread of its own, at once: their outcomes."""
    results = [None] * len(calls)

    def run(i):
        results[i] = outcome(calls[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    return results


@pytest.mark.parametrize("names", [24, 40])
def test_healthy_names_at_once_all_resolve_however_many_are_in_flight(hung, names):
    with HostilePeer("answer") as peer:
        urls = [peer.url.replace("127.0.0.1", f"s{i}-{names}{SLOW}") for i in range(names)]
        results = in_threads([lambda url=url: gateway_request("The probe", "get", url, timeout=WAIT).status_code
                              for url in urls])
    assert results == [200] * names


def asked_steps(hung, names):
    """Steps of a wait until every one of `names` has been asked for, or none
    more is for a while (a resolver that never gets to them)."""
    seen, still = 0, 0
    while len(set(hung.asked) & set(names)) < len(names) and still < 50:
        yield 0.1
        now = len(set(hung.asked) & set(names))
        seen, still = now, (still + 1 if now == seen else 0)


def wait_until_asked(hung, names):
    for step in asked_steps(hung, names):
        threading.Event().wait(step)


async def async_wait_until_asked(hung, names):
    for step in asked_steps(hung, names):  # on the loop itself: its executor may be what is stuck
        await asyncio.sleep(step)


@contextlib.contextmanager
def hanging(hung, names):
    """A blocking call for each of `names` on a thread of its own, every name
    asked for before the block runs, each held in its resolution until the
    block ends."""
    calls = threading.Thread(target=in_threads, args=(
        [lambda name=name: gateway_request("The probe", "get", f"http://{name}:9/", timeout=WAIT)
         for name in names],))
    calls.start()
    try:
        wait_until_asked(hung, names)
        yield
    finally:
        hung.released.set()
        calls.join(WAIT)


def healthy_urls(peer, row):
    return [peer.url.replace("127.0.0.1", host) for host in ("localhost", f"healthy-{row}{OK}")]


@pytest.mark.parametrize("count", HUNG_COUNTS)
def test_hung_names_leave_threads_for_localhost_and_a_healthy_name(hung, count):
    hung_names = [f"b{i}-{count}{HUNG}" for i in range(count)]
    with hanging(hung, hung_names):
        # each holding a thread while the resolver has one for it
        assert len(set(hung.asked)) >= min(count, MOST_HUNG)
        with HostilePeer("answer") as peer:
            for url in healthy_urls(peer, f"b{count}"):
                assert gateway_request("The probe", "get", url, timeout=60).status_code == 200, url
        assert len(resolver_threads()) <= MOST_THREADS
    # released: every name waiting for a thread was resolved after all
    assert set(hung.asked) == set(hung_names)


@pytest.mark.parametrize("count", HUNG_COUNTS)
def test_async_hung_names_leave_the_loop_resolving_localhost_and_a_healthy_name(hung, count):
    from kelvaracore import _kvrtest as t
    hung_names = [f"a{i}-{count}{HUNG}" for i in range(count)]

    async def main():
        hung_calls = [asyncio.ensure_future(t.async_get(f"http://{name}:9/", WAIT)) for name in hung_names]
        try:
            await async_wait_until_asked(hung, hung_names)
            with HostilePeer("answer") as peer:
                return [await t.async_get(url, 60) for url in healthy_urls(peer, f"a{count}")]
        finally:
            hung.released.set()
            await asyncio.gather(*hung_calls, return_exceptions=True)

    assert asyncio.run(main()) == [200, 200]
    assert len(resolver_threads()) <= MOST_THREADS
    assert set(hung.asked) == set(hung_names)


FLOOD_NAMES, FLOOD_GAP, FLOOD_TIMEOUT = 85, 0.03, 3.0


def flood(hung, row):
    """Names that hang asked for one each FLOOD_GAP, each by a blocking call
    with FLOOD_TIMEOUT on a thread of its own, until FLOOD_NAMES are: the
    calls' threads."""
    calls = []
    for i in range(FLOOD_NAMES):
        name = f"f{i}-{row}{HUNG}"
        calls.append(threading.Thread(target=outcome, args=(
            lambda name=name: gateway_request("The probe", "get", f"http://{name}:9/", timeout=FLOOD_TIMEOUT),)))
        calls[-1].start()
        threading.Event().wait(FLOOD_GAP)
    return calls


def test_names_asked_for_during_a_flood_of_names_that_hang_resolve_within_their_time(hung):
    # Names that keep arriving and hang take the threads counted as
    # resolving before any of them is known to hang; localhost and a healthy
    # name asked for after them, each with the same time-out, still begin.
    calls = flood(hung, "blocking")
    try:
        with HostilePeer("answer") as peer:
            results = in_threads([lambda url=url: gateway_request("The probe", "get", url,
                                                                  timeout=FLOOD_TIMEOUT).status_code
                                  for url in healthy_urls(peer, "flood")])
        assert results == [200, 200], results
        assert len(resolver_threads()) <= MOST_THREADS
    finally:
        hung.released.set()
        for c in calls:
            c.join(WAIT)


def test_async_names_asked_for_during_a_flood_of_names_that_hang_resolve_within_their_time(hung):
    from kelvaracore import _kvrtest as t

    async def main():
        hung_calls = []
        for i in range(FLOOD_NAMES):
            hung_calls.append(asyncio.ensure_future(t.async_get(f"http://g{i}-async{HUNG}:9/", FLOOD_TIMEOUT)))
            await asyncio.sleep(FLOOD_GAP)
        try:
            with HostilePeer("answer") as peer:
                return await asyncio.gather(*[t.async_get(url, FLOOD_TIMEOUT)
                                              for url in healthy_urls(peer, "async-flood")],
                                            return_exceptions=True)
        finally:
            hung.released.set()
            await asyncio.gather(*hung_calls, return_exceptions=True)

    assert asyncio.run(main()) == [200, 200]
    assert len(resolver_threads()) <= MOST_THREADS


ADDRESS_SPACE = """
import resource, socket, sys, threading
sys.path.insert(0, {tests!r})
threading.stack_size({stack})
limit = 2 << 30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
from standins.hostile import HostilePeer
from kelvaracore.basetuning import gateway_request
released = threading.Event()
real = socket.getaddrinfo
def getaddrinfo(host, port, *args, **kwargs):
    if host.endswith(".hung.test"):
        released.wait(600)
    return real("127.0.0.1" if host.endswith(".test") else host, port, *args, **kwargs)
socket.getaddrinfo = getaddrinfo
for i in range(200):
    try:
        gateway_request("p", "get", f"http://n{{i}}.hung.test:9/", timeout=0.05)
    except Exception:
        pass
resolvers = sum(t.name == "kvr-resolve" for t in threading.enumerate())
ran = []
for _ in range(10):
    try:
        own = threading.Thread(target=ran.append, args=(1,))
        own.start()
        own.join()
    except RuntimeError:
        pass
with HostilePeer("answer") as peer:
    codes = [gateway_request("p", "get", peer.url.replace("127.0.0.1", host), timeout=20).status_code
             for host in ("localhost", "after.ok.test")]
released.set()
print(len(ran), resolvers, codes)
"""


# The process's thread stack size: the C library's default (RLIMIT_STACK's),
# and a large one set by the program, which every thread of the process takes.
@pytest.mark.parametrize("stack", [0, 64 << 20], ids=["default-stack", "64MiB-stack"])
def test_hung_calls_leave_a_process_under_an_address_space_limit_room_for_threads_of_its_own(run_py, stack):
    # 200 hung calls close together: the threads started count what they
    # will reserve (the process's thread stack and a malloc arena) before
    # their arenas appear, and the shares are scaled to the limit, so the
    # process still starts threads of its own and names beside the hung
    # ones still resolve.
    import os
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    r = run_py(ADDRESS_SPACE.format(tests=tests, stack=stack), timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    ran, resolvers, codes = r.stdout.split(maxsplit=2)
    assert int(ran) == 10 and int(resolvers) >= 1 and codes.strip() == "[200, 200]", r.stdout + r.stderr


THREADS_AT_ONCE = """
import socket, sys, threading
sys.path.insert(0, {tests!r})
from standins.hostile import HostilePeer
from kelvaracore.basetuning import gateway_request
real = socket.getaddrinfo
def getaddrinfo(host, port, *args, **kwargs):
    if host.endswith(".slow.test"):
        threading.Event().wait(0.3)
        host = "127.0.0.1"
    return real(host, port, *args, **kwargs)
socket.getaddrinfo = getaddrinfo
results = []
with HostilePeer("answer") as peer:
    calls = [threading.Thread(target=lambda i=i: results.append(gateway_request(
        "p", "get", peer.url.replace("127.0.0.1", f"s{{i}}.slow.test"), timeout=60).status_code))
        for i in range({names})]
    for c in calls:
        c.start()
    for c in calls:
        c.join()
resolvers = sum(t.name == "kvr-resolve" for t in threading.enumerate())
print(results.count(200), resolvers)
"""


def test_names_at_once_take_about_a_thread_each(run_py):
    # In a process of its own: threads left by other rows would be counted.
    import os
    names = 40
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    r = run_py(THREADS_AT_ONCE.format(tests=tests, names=names), timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    answered, resolvers = map(int, r.stdout.split())
    assert answered == names and resolvers <= names + 4, r.stdout


RECURSION = """
import socket, sys
sys.path.insert(0, {tests!r})
from kelvaracore.basetuning import gateway_request
class Deeper:
    def __call__(self, host, port, *args, **kwargs):
        return self(host, port, *args, **kwargs)
def plain(host, port, *args, **kwargs):
    return plain(host, port, *args, **kwargs)
def through_c(host, port, *args, **kwargs):
    return list(map(lambda h: through_c(h, port, *args, **kwargs), [host]))
socket.getaddrinfo = {form}
try:
    gateway_request("p", "get", "http://deep.test:9/", timeout=60)
except BaseException as e:
    chain = []
    while e is not None:
        chain.append(type(e).__name__)
        e = e.__cause__ or e.__context__
    print(" ".join(chain))
"""


@pytest.mark.parametrize("form", ["plain", "through_c", "Deeper()"])
def test_a_replaced_getaddrinfo_recursing_to_the_limit_raises_recursion_error_on_a_resolver_thread(run_py, form):
    # The resolver thread's stack (the process's thread stack size) holds
    # the interpreter's recursion limit: the call fails with RecursionError,
    # the process does not crash.
    import os
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    r = run_py(RECURSION.format(tests=tests, form=form), timeout=60)
    assert r.returncode == 0 and "RecursionError" in r.stdout.split(), r.stdout + r.stderr


FORK = """
import os, socket, sys, threading
sys.path.insert(0, {tests!r})
from standins.hostile import HostilePeer
from kelvaracore.basetuning import gateway_request
released = threading.Event()
real = socket.getaddrinfo
def getaddrinfo(host, port, *args, **kwargs):
    if host == "hung.test":
        released.wait(60)
    return real("127.0.0.1" if host in ("hung.test", "ok.test") else host, port, *args, **kwargs)
socket.getaddrinfo = getaddrinfo
with HostilePeer("answer") as peer:
    for i in range(8):  # the parent's resolver threads are all busy at the fork
        try:
            gateway_request("p", "get", f"http://hung.test:{{i}}/", timeout=0.05)
        except Exception:
            pass
    pid = os.fork()
    if pid == 0:
        code = gateway_request("p", "get", peer.url.replace("127.0.0.1", "ok.test"), timeout=20).status_code
        os._exit(0 if code == 200 else 3)
    _, status = os.waitpid(pid, 0)
    print("child", os.waitstatus_to_exitcode(status))
"""


def test_the_child_of_a_fork_resolves_on_threads_of_its_own(run_py):
    import os
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    r = run_py(FORK.format(tests=tests), timeout=60)
    assert r.returncode == 0 and "child 0" in r.stdout, r.stdout + r.stderr


EXIT = """
import socket, time
from kelvaracore.basetuning import gateway_request
real = socket.getaddrinfo
def getaddrinfo(host, port, *args, **kwargs):
    if host == "hung.test":
        time.sleep(1.5)  # still resolving when the interpreter exits
    return real("127.0.0.1", port, *args, **kwargs)
socket.getaddrinfo = getaddrinfo
for port in (1, 2):
    try:
        gateway_request("p", "get", f"http://hung.test:{port}/", timeout=0.1)
    except Exception as e:
        print(type(e).__name__)
"""


def test_the_interpreter_exits_while_a_resolver_thread_still_resolves(run_py):
    r = run_py(EXIT, timeout=60)
    assert r.returncode == 0 and r.stdout.split() == ["ReadTimeout", "ReadTimeout"], r.stdout + r.stderr


AUDIT = """
import sys
seen = []
sys.addaudithook(lambda event, args: seen.append(args[0]) if event == "socket.getaddrinfo" else None)
sys.path.insert(0, {tests!r})
from standins.hostile import HostilePeer
from kelvaracore.basetuning import gateway_request
import socket
import urllib3.util.connection as connection
families = []
with HostilePeer("answer") as peer:
    url = peer.url.replace("127.0.0.1", "localhost")
    codes = [gateway_request("p", "get", url, timeout=20).status_code]
    # the family urllib3 allows, read at each call as urllib3 reads it (a
    # program may replace it after its first call)
    connection.allowed_gai_family = lambda: families.append(1) or socket.AF_INET
    # three calls more within a second: they reuse the first's answer, and
    # each raises the event all the same
    codes += [gateway_request("p", "get", url, timeout=20).status_code for _ in range(3)]
print(codes == [200] * 4, seen.count("localhost"), len(families) >= 3)
"""


def test_a_name_resolved_by_the_c_library_raises_the_interpreters_audit_event_and_reads_the_family(run_py):
    # The interpreter's getaddrinfo raises it; the resolver's threads ask the
    # C library in its place, and the caller raises it for them.
    import os
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    r = run_py(AUDIT.format(tests=tests), timeout=60)
    assert r.returncode == 0 and r.stdout.split() == ["True", "4", "True"], r.stdout + r.stderr
