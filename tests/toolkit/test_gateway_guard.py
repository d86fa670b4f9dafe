"""One gateway for every request: under src/, only the gateway's pieces
(src/kvr/replies.hpp for blocking requests, with its connections.hpp and
resolver.hpp, async_replies.hpp for the
asynchronous client, websocket.hpp for websocket connections, fetched.hpp
for the addresses given to file loaders; each with its .cpp) use an HTTP client directly; every other source sends through kvr::bounded_request (or
kvr::within_deadline around it), the shims of kvr::add_async_reply_shims or
kvr::open_websocket. The guard refuses, naming file and line, a
direct use of requests, httpx, websocket-client, urllib3, urllib.request,
http.client, or a raw socket speaking HTTP, under the module's name or any
other a file binds it to. A use that must stay for now has an allowance row
in ALLOWED with its reason; its count may only go down.

What no text scan can see is checked as the suite runs
(tests/toolkit/connection_guard.py): a connection opened for package code by
a connection class that is not the gateway's fails the test it was opened
in. Planted cases of both checks are below.

Every call the gateway makes is registered by name in the hostile-peer
table (tests/toolkit/test_hostile_replies.py, GATEWAY_CALLS): a new call
fails here until it is registered there.
"""
import asyncio
import functools
import os
import re
import subprocess
import sys
import urllib.request
from pathlib import Path
from types import SimpleNamespace

import httpx
import pytest
import requests
import urllib3

import guard_testkit
from kelvaracore.basetuning import gateway_request
from toolkit import connection_guard

ROOT = Path(__file__).resolve().parents[2]

# The gateway's own pieces: the only sources that reach an HTTP client.
GATEWAY = {f"src/kvr/{name}.{ext}" for name in ("replies", "connections", "resolver", "async_replies", "websocket",
                                                "fetched") for ext in ("hpp", "cpp")}

_VERB = r"(?:get|post|put|patch|delete|head|options|request|send|Session|urlopen)"
# What of each HTTP client's module sends, or makes what sends: every name of
# urllib3 but its exceptions.
_SENDS = {"requests": _VERB, "httpx": r"(?:AsyncClient|Client|stream|request|get|post|put|patch|delete|head|send)",
          "urllib3": r"(?!exceptions\b)[A-Za-z_]\w*"}
_MODULES = "|".join(_SENDS)
# A name a file binds to one of those modules: in C++ `x = kvr::g("requests");`,
# `x = kvr::import("httpx");`, `x = kvr::take(PyImport_ImportModule("urllib3"));`;
# in Python `import requests as x`.
_BOUND = re.compile(
    r'\b(?P<cpp>\w+)\s*=\s*(?:(?:kvr::|nb::module_::)?(?:g|import|import_|import_module)\s*\(\s*(?:KVR_S\(\s*)?'
    r'"(?P<m1>' + _MODULES + r')"\s*\)?\s*\)|(?:kvr::)?take\(\s*PyImport_ImportModule\(\s*"(?P<m2>' + _MODULES
    + r')"\s*\)\s*\))\s*;'
    r'|\bimport\s+(?P<m3>' + _MODULES + r')\s+as\s+(?P<py>\w+)')


def bound_names(code):
    """{name: module} of the names `code` binds to an HTTP client's module."""
    return {m["cpp"] or m["py"]: m["m1"] or m["m2"] or m["m3"] for m in _BOUND.finditer(code)}


def sent_through_a_name(code, path):
    """Where a name bound to an HTTP client's module sends (or makes what
    sends): `http.attr("get")(url)` after `nb::object http = kvr::g("requests");`.
    A name that is the module's own is the direct patterns' to find."""
    out = []
    for name, module in bound_names(code).items():
        if name == module:
            continue
        use = (r'\b' + re.escape(name) + r'\s*\.\s*' + _SENDS[module] + r'\s*\(' if path.suffix == ".py" else
               r'\b' + re.escape(name) + r'\s*\.attr\(\s*(?:KVR_S\(\s*)?"' + _SENDS[module] + '"')
        out += [m.start() for m in re.finditer(use, code)]
    return out


# name: (pattern, what to use instead)
PATTERNS = {
    # requests.post(...), kvr::g("requests").attr("get"), session.attr("post")(...), Lazy post("requests", "post")
    "requests called directly": (
        re.compile(r'\brequests\s*\.\s*' + _VERB + r'\s*\('
                   r'|"requests"\s*\)\s*\)?\s*\.attr\(\s*(?:KVR_S\(\s*)?"' + _VERB + r'"'
                   r'|\brequests\s*\.attr\(\s*(?:KVR_S\(\s*)?"' + _VERB + r'"'
                   r'|"requests(?:\.api|\.sessions)?"\s*,\s*"' + _VERB + r'"'
                   r'|\bsession\w*\s*\.attr\(\s*(?:KVR_S\(\s*)?"(?:get|post|put|patch|delete|head|request|send)"\s*\)\s*\('),
        "kvr::bounded_request(call, ..., client, \"post\", url, kwargs) (replies.hpp)"),
    "httpx client": (re.compile(r'\bhttpx\b[^\n]*\b(?:AsyncClient|Client|stream|request|get|post)\b'),
                     "kvr::add_async_reply_shims: _async_client, _send, _read_body (async_replies.hpp)"),
    "websocket-client": (re.compile(r'\bwebsocket\b[^\n]*\b(?:create_connection|WebSocket)\b'
                                    r'|"websocket"\s*\)\s*\)?\s*\.attr\(\s*"(?:create_connection|WebSocket)"'
                                    r'|\bws\s*\.attr\(\s*"(?:create_connection|WebSocket)"'),
                         "kvr::open_websocket (websocket.hpp)"),
    "urllib.request / http.client": (re.compile(r'\burllib\.request\b|\burlopen\b|\bhttp\.client\b|\bHTTPS?Connection\b'),
                                     "kvr::bounded_request (replies.hpp)"),
    "raw socket speaking HTTP": (re.compile(r'HTTP/1\.[01]'), "kvr::bounded_request (replies.hpp)"),
    # kvr::g("urllib3").attr("PoolManager"), Lazy pool("urllib3", "PoolManager"), urllib3.PoolManager(),
    # from urllib3 import PoolManager: anything of urllib3 but its exceptions
    "urllib3 used directly": (
        re.compile(r'"urllib3(?:\.\w+)*"\s*\)?\s*\)?\s*\.attr\(\s*(?:KVR_S\(\s*)?"(?!exceptions")'
                   r'|\(\s*"urllib3(?:\.(?!exceptions")\w+)*"\s*,\s*"(?!exceptions")[A-Za-z_]\w*"'
                   r'|\burllib3\s*\.\s*(?!exceptions\b)[A-Za-z_]\w*\s*\('
                   r'|\bfrom\s+urllib3(?:\.(?!exceptions\b)\w+)*\s+import\b'),
        "kvr::bounded_request (replies.hpp)"),
    # nb::object http = kvr::g("requests"); http.attr("get")(url)
    "an HTTP client through another name": (sent_through_a_name, "kvr::bounded_request (replies.hpp)"),
}

# Uses that stay for now: {file: {pattern: count}}, each with its reason.
# None is left: the asynchronous chat and the inference forwarding send
# through the asynchronous gateway, the worker's websocket opens through
# kvr::open_websocket. (Both still name httpx's exception classes, which
# send nothing and are not counted.)
ALLOWED: dict[str, dict[str, int]] = {}


def sources(root):
    base = root / "src"
    return sorted(p for p in base.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".cc", ".py")
                  and p.relative_to(root).as_posix() not in GATEWAY)


def violations(root, allowed):
    return guard_testkit.violations(root, sources(root), PATTERNS, allowed)


def test_no_http_client_outside_the_gateway():
    found = violations(ROOT, ALLOWED)
    assert not found, "\n".join(found)


def test_allowances_only_go_down():
    stale = guard_testkit.stale_allowances(ROOT, PATTERNS, ALLOWED)
    assert not stale, "\n".join(stale)


@pytest.mark.parametrize("name, suffix, snippet", [
    ("requests called directly", ".cpp", 'nb::object r = kvr::g("requests").attr("post")(url);'),
    ("requests called directly", ".cpp", 'static kvr::Lazy post("requests", "post");'),
    ("requests called directly", ".cpp", 'nb::object r = session.attr("get")(url, **kwargs);'),
    ("requests called directly", ".py", "import requests\nr = requests.get(url, timeout=3)"),
    ("requests called directly", ".py", "s = requests.Session()"),
    ("httpx client", ".cpp", '"    async with httpx.AsyncClient(timeout=t) as client:\\n"'),
    ("httpx client", ".py", "import httpx\nhttpx.get(url)"),
    ("websocket-client", ".cpp", 'nb::object c = kvr::g("websocket").attr("create_connection")(url);'),
    ("websocket-client", ".py", "import websocket\nws = websocket.create_connection(url)"),
    ("urllib.request / http.client", ".py", "from urllib.request import urlopen\nurlopen(url)"),
    ("urllib.request / http.client", ".py", "import http.client\nhttp.client.HTTPConnection(h)"),
    ("raw socket speaking HTTP", ".py", 's = socket.create_connection((h, p))\ns.sendall(b"GET / HTTP/1.1\\r\\n\\r\\n")'),
    ("raw socket speaking HTTP", ".cpp", 'sock.attr("sendall")(nb::bytes("GET / HTTP/1.0\\r\\n\\r\\n"));'),
    ("an HTTP client through another name", ".cpp", 'nb::object http = kvr::g("requests"); http.attr("get")(url);'),
    ("an HTTP client through another name", ".cpp",
     'nb::object h = kvr::take(PyImport_ImportModule("httpx"));\nnb::object r = h.attr("post")(url);'),
    ("an HTTP client through another name", ".cpp", 'nb::object u = kvr::import("urllib3");\nu.attr("PoolManager")();'),
    ("an HTTP client through another name", ".py", "import requests as http\nhttp.get(url)"),
    ("urllib3 used directly", ".cpp", 'nb::object pool = kvr::g("urllib3").attr("PoolManager")();'),
    ("urllib3 used directly", ".cpp", 'static kvr::Lazy pool_manager("urllib3", "PoolManager");'),
    ("urllib3 used directly", ".cpp", 'nb::object p = kvr::import_attr("urllib3.poolmanager", "PoolManager")();'),
    ("urllib3 used directly", ".py", "import urllib3\nurllib3.PoolManager().request('GET', url)"),
    ("urllib3 used directly", ".py", "from urllib3 import PoolManager"),
])
def test_guard_refuses_a_planted_direct_call(tmp_path, name, suffix, snippet):
    planted = tmp_path / "src" / "kelvaracore" / "planted" / ("planted" + suffix)
    planted.parent.mkdir(parents=True)
    planted.write_text(snippet + "\n")
    found = violations(tmp_path, {})
    assert any(f": {name} (" in v for v in found), found


@pytest.mark.parametrize("suffix, snippet", [
    (".cpp", 'kvr::bounded_request(CALL, kvr::g("requests"), "post", url, kwargs);'),
    (".cpp", 'nb::object v = d.attr("get")("k");  // a dict, not a client'),
    (".cpp", '"lazy import requests",'),
    (".py", "# requests.get(url) in a comment"),
    (".cpp", 'nb::object requests = kvr::g("requests");\nkvr::bounded_request(CALL, requests, "get", url, kwargs);'),
    (".cpp", 'static kvr::Lazy errors("urllib3", "exceptions");'),
    (".cpp", 'nb::object e = kvr::import_attr("urllib3.exceptions", "ProtocolError");'),
    (".cpp", 'for (const char *n : {"root", "requests", "urllib3", "urllib3.connectionpool"}) quiet(n);'),
    (".py", "from urllib3.exceptions import ProtocolError"),
])
def test_gateway_calls_and_lookups_are_not_mistaken_for_clients(tmp_path, suffix, snippet):
    planted = tmp_path / "src" / "kelvaracore" / "planted" / ("planted" + suffix)
    planted.parent.mkdir(parents=True)
    planted.write_text(snippet + "\n")
    assert violations(tmp_path, {}) == []


# -- the registry of the gateway's calls ------------------------------------------------

# A call's name as the gateway's callers write it: a ReplyCall's, a
# deadline's, the uncompiled modules' gateway_request's, a constant named
# *_CALL (an asynchronous call's _CALL), the peer kvr::open_websocket names.
CALL_NAME = re.compile(r'ReplyCall\s+\w*\s*\{\s*"([^"]+)"|bounded_request\(\s*\{\s*"([^"]+)"'
                       r'|within_deadline\(\s*"([^"]+)"|\.call\s*=\s*"([^"]+)"|gateway_request\(\s*"([^"]+)"'
                       r'|\b[A-Z_]*CALL\s*=\s*"([^"]+)"|open_websocket\([^;]*?,\s*"([^"]+)"\s*\)')


def gateway_call_names(root):
    names = {}
    for path in sources(root):
        code = guard_testkit.source_code(path)
        for m in CALL_NAME.finditer(code):
            name = next(g for g in m.groups() if g)
            names.setdefault(name, f"{path.relative_to(root).as_posix()}:{code.count(chr(10), 0, m.start()) + 1}")
    return names


def test_every_gateway_call_is_registered_in_the_hostile_peer_table():
    from toolkit.test_hostile_replies import GATEWAY_CALLS
    names = gateway_call_names(ROOT)
    missing = [f"{where}: {name!r} is not in GATEWAY_CALLS" for name, where in names.items()
               if name not in GATEWAY_CALLS]
    assert not missing, "\n".join(missing)
    # the scan finds the calls, blocking, asynchronous and websocket
    assert {"The console call", "The token call", "The local HTTP probe", "The chat call",
            "The forwarded inference request", "worker"} <= set(names)


# -- the runtime check: what connections package code opens ----------------------------
# (tests/toolkit/connection_guard.py, installed for the whole suite by tests/conftest.py)

def native(fn, *args, **kwargs):
    """fn(*args, **kwargs) called by a native function, as a native module calls a client."""
    from kelvaracore import _kvrtest
    return _kvrtest.held_call(functools.partial(fn, *args, **kwargs))


def python_code(source, module="kelvaracore._planted"):
    """The namespace of `source` run as the Python code of `module` (by
    default the package's: a shim of a native module)."""
    namespace = {"__name__": module}
    exec(compile(source, "<kvr:planted>", "exec"), namespace)
    return namespace


FETCH = "import requests\ndef fetch(url):\n    return requests.get(url, timeout=10)\n"
ASYNC_FETCH = ("import httpx\nasync def fetch(url):\n    async with httpx.AsyncClient(timeout=10) as client:\n"
               "        return await client.get(url)\n")
# Each opens one connection for package code, not through the gateway.
PLANTED = {
    "requests called by native code": lambda url: native(requests.get, url, timeout=10),
    "urllib3 called by native code": lambda url: native(urllib3.PoolManager().request, "GET", url, timeout=10),
    "urllib.request called by native code": lambda url: native(urllib.request.urlopen, url, timeout=10).read(),
    "httpx called by native code": lambda url: native(httpx.get, url, timeout=10),
    "requests called by the package's Python code": lambda url: python_code(FETCH)["fetch"](url),
    "an httpx client not made by _async_client": lambda url: asyncio.run(python_code(ASYNC_FETCH)["fetch"](url)),
    "a library without an allowance called by native code":
        lambda url: native(python_code(FETCH, module="planted_library")["fetch"], url),
}


@pytest.fixture
def peer():
    from standins.loopback import Recorder
    with Recorder() as recorder:
        yield recorder.url + "/"


@pytest.mark.parametrize("case", list(PLANTED))
def test_a_connection_opened_for_package_code_outside_the_gateway_is_found(peer, case):
    with connection_guard.collecting() as found:
        PLANTED[case](peer)
    assert len(found) == 1 and "not the gateway's, opened for package code" in found[0], found


def test_a_finding_fails_the_test_it_was_made_in(tmp_path):
    (tmp_path / "test_planted.py").write_text(
        "import functools, requests\n"
        "from kelvaracore import _kvrtest\n"
        "from standins.loopback import Recorder\n\n"
        "def test_planted():\n"
        "    with Recorder() as peer:\n"
        "        _kvrtest.held_call(functools.partial(requests.get, peer.url, timeout=10))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "tests")]))
    # the suite's conftest as a plugin: its guard, for a test outside the suite
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "conftest", "-p", "no:cacheprovider",
                        "--rootdir", str(tmp_path), str(tmp_path / "test_planted.py")],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert "1 passed, 1 error" in r.stdout, r.stdout[-3000:]
    assert "HTTP connections opened for package code outside the gateway" in r.stdout


def the_async_gateway(url, monkeypatch):
    from shared_testkit import chat_async, outcome
    return outcome(lambda: chat_async(url, SimpleNamespace(monkeypatch=monkeypatch, timeout=10)))


# Connections that are not findings: the gateway's, a test's own, an
# allowed library's.
NOT_FOUND = {
    "the blocking gateway": lambda url, mp: gateway_request("The local HTTP probe", "get", url, timeout=10),
    "the asynchronous gateway": the_async_gateway,
    "a test's own requests": lambda url, mp: requests.get(url, timeout=10),
    "a test's own httpx": lambda url, mp: httpx.get(url, timeout=10),
    "a library with an allowance called by native code": lambda url, mp: (
        mp.setitem(connection_guard.ALLOWED, "planted_library", "a test of the allowance"),
        native(python_code(FETCH, module="planted_library")["fetch"], url)),
}


@pytest.mark.parametrize("case", list(NOT_FOUND))
def test_connections_of_the_gateway_of_tests_and_of_allowed_libraries_are_not_findings(peer, case, monkeypatch):
    with connection_guard.collecting() as found:
        NOT_FOUND[case](peer, monkeypatch)
    assert found == []


# The gateway's headers: what they make once (a class, a registry, a kept
# dict) must be one for the process, so it lives in the toolkit's library
# (src/kvr/*.cpp) and the header only declares the function that gives it. A
# static in a header's inline function is compiled into every module that
# calls it: the first module to do so would get a second reply class (its
# replies no instances of the library's) or a second pool registry. An
# imported name kept so (`static Lazy x("module", "attr")`) is the same
# object in every module and may stay.
GATEWAY_HEADERS = sorted(f"src/kvr/{name}.hpp" for name in (
    "replies", "connections", "async_replies", "fetched", "addresses", "host_requests", "masking"))
_MADE_ONCE = re.compile(r'\bstatic\s+(?:kvr::)?Lazy\s+\w+\s*\((?!\s*"[\w.]+"\s*,\s*(?:nullptr|"\w+")\s*\))')


@pytest.mark.parametrize("header", GATEWAY_HEADERS)
def test_the_gateways_headers_keep_no_state_of_their_own(header):
    found = [f"{header}:{i}: {line.strip()}" for i, line in enumerate((ROOT / header).read_text().splitlines(), 1)
             if _MADE_ONCE.search(line) and not line.lstrip().startswith("//")]
    assert found == []
