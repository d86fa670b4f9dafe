"""The runtime half of the gateway guard (the text half is
test_gateway_guard.py): every HTTP connection opened while the tests run is
looked at where it is opened, and one opened for package code by a
connection class that is not the gateway's is recorded; the test it was
opened in fails (tests/conftest.py).

Where connections are opened: urllib3's connection pools (each new
connection: its ConnectionCls), httpx's transports (each request sent) and
http.client's connections (each connect of a class that keeps http.client's
own, as urllib.request does).

What counts as the gateway's: a urllib3 connection whose connect is one of
the gateway's connection classes (kvr.gateway's GatewayHTTPConnection and
GatewayHTTPSConnection, connections.hpp), an httpx transport made inside the
asynchronous gateway's `_async_client` (async_replies.hpp). Nothing made by
http.client itself is.

When it is for package code: a frame of one of the package's native modules
(a shared object under src/kelvaracore) is on the thread's C stack - a
native call is under way on the thread - or a Python frame of the package
(its uncompiled modules, the shims of its native modules) is on the Python
stack. Tests, stand-ins and the libraries they run open connections of their
own all the time, and those are not package code's.

Each finding names its opener, the innermost Python frame outside the HTTP
client libraries (the code that asked for the connection: package code, a
third-party library the package started, or a test's callback that package
code called). ALLOWED lists the openers that may, each with its reason.
"""
import ctypes
import sys
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PACKAGE_DIR = str(ROOT / "src" / "kelvaracore") + "/"

# The gateway's connection classes (kvr::detail::make_gateway_pools).
GATEWAY_MODULE = "kvr.gateway"
GATEWAY_CONNECTIONS = {"GatewayHTTPConnection", "GatewayHTTPSConnection"}
# The asynchronous gateway's maker of clients (kvr::add_async_reply_shims).
ASYNC_CLIENT_MAKER = "_async_client"

# Modules whose frames lie between a connection and the code that asked for
# it: the HTTP clients and what they run on. The opener is the first frame
# outside them.
HTTP_LIBRARIES = {"urllib3", "requests", "http", "urllib", "httpx", "httpcore", "h11", "h2", "anyio", "sniffio",
                  "ssl", "socket", "asyncio", "contextlib", "selectors", "functools", "threading", "concurrent",
                  "certifi"}

# Openers that may open a connection of their own for package code:
# {opener module (or package), or a test file: reason}.
_STAND_IN_CLIENT = ("a test's stand-in for the requests module, handed to the gateway as the client it sends "
                    "with: it records each call and sends it with requests itself")
ALLOWED: dict[str, str] = {
    "tests/console/test_deckcaller_errors.py": _STAND_IN_CLIENT,
    "tests/auth/test_badgewarden_token_manager.py": _STAND_IN_CLIENT,
    "tests/tunnels/test_tunnel_sshd.py": "the test's stand-in for the tunnel's pause (the `_sleep` hook its native "
                                         "code calls) checks the forwarded port with requests while it waits",
}

_found: list[str] = []
_lock = threading.Lock()


# -- the C stack -----------------------------------------------------------------

class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _c_library():
    libc = ctypes.CDLL(None)
    try:
        dladdr = libc.dladdr
    except AttributeError:  # a C library that keeps it in libdl
        dladdr = ctypes.CDLL("libdl.so.2").dladdr
    backtrace = libc.backtrace
    backtrace.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]
    backtrace.restype = ctypes.c_int
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    dladdr.restype = ctypes.c_int
    return backtrace, dladdr


_backtrace, _dladdr = _c_library()
_DEPTH = 2048


def native_package_frame():
    """The file of the innermost frame of a package native module on this
    thread's C stack (a shared library's, the nanobind runtime's or the
    toolkit's, only where no module's is), or None."""
    addresses = (ctypes.c_void_p * _DEPTH)()
    n = _backtrace(addresses, _DEPTH)
    info = _DlInfo()
    runtime = None
    for i in range(n):
        if _dladdr(addresses[i], ctypes.byref(info)) and info.dli_fname:
            name = info.dli_fname.decode(errors="replace")
            if name.startswith(PACKAGE_DIR):
                # the binding runtime and the toolkit's library, named for their interpreter
                if not Path(name).name.startswith(("libnanobind-kelvaracore.", "libkvr_toolkit.")):
                    return name[len(PACKAGE_DIR):]
                runtime = runtime or name[len(PACKAGE_DIR):]
    return runtime


# -- the Python stack ------------------------------------------------------------

def _module(frame):
    return frame.f_globals.get("__name__") or ""


def _is_package(frame):
    name = _module(frame)
    return name == "kelvaracore" or name.startswith("kelvaracore.")


def _frames():
    """The Python frames of this thread, innermost first, this module's left out."""
    frame = sys._getframe(1)
    while frame is not None:
        if _module(frame) != __name__:
            yield frame
        frame = frame.f_back


def _where(frame):
    return f"{_module(frame)} ({frame.f_code.co_filename}:{frame.f_lineno}, {frame.f_code.co_name})"


def made_by_async_gateway():
    """Whether the asynchronous gateway's maker of clients is on the stack."""
    return any(f.f_code.co_name == ASYNC_CLIENT_MAKER and f.f_code.co_filename == f"<kvr:{ASYNC_CLIENT_MAKER}>"
               and _is_package(f) for f in _frames())


def allowance(frame):
    """The reason the code of `frame` may open connections of its own for
    package code, or None."""
    module = _module(frame)
    if module in ALLOWED:
        return ALLOWED[module]
    for key, reason in ALLOWED.items():
        if module.startswith(key + "."):
            return reason
    try:
        return ALLOWED.get(Path(frame.f_code.co_filename).resolve().relative_to(ROOT).as_posix())
    except ValueError:  # a file outside the project
        return None


def check(kind, cls, target):
    """A connection of class `cls` (`kind`: where it is opened) to `target`
    opened for whatever is on this thread: recorded when it is package
    code's and its opener has no allowance."""
    opener = package = None
    for frame in _frames():
        if opener is None and _module(frame).split(".")[0] not in HTTP_LIBRARIES:
            opener = frame
        if _is_package(frame):
            package = _where(frame)
            break
    if package is None:
        native = native_package_frame()
        if native is None:
            return
        package = "native module " + native
    if opener is not None and allowance(opener):
        return
    name = f"{getattr(cls, '__module__', '?')}.{getattr(cls, '__qualname__', cls)}"
    with _lock:
        _found.append(f"{kind}: a connection to {target} of {name}, not the gateway's, opened for package code "
                      f"({package}); asked for by {_where(opener) if opener is not None else 'no Python frame'}")


def take():
    """The findings since the last take, cleared."""
    with _lock:
        found = list(_found)
        _found.clear()
    return found


class collecting:
    """The findings of a block, kept apart from the test's own."""

    def __enter__(self):
        self.found = []
        with _lock:
            self._before = list(_found)
            _found.clear()
        return self.found

    def __exit__(self, *exc):
        with _lock:
            self.found.extend(_found)
            _found[:] = self._before


# -- the places where connections are opened ---------------------------------------

def _gateway_connection(cls):
    """Whether connections of `cls` connect by the gateway's connect."""
    for k in getattr(cls, "__mro__", ()):
        if "connect" in vars(k):
            return k.__module__ == GATEWAY_MODULE and k.__name__ in GATEWAY_CONNECTIONS
    return False


def _watch_urllib3():
    from urllib3 import connectionpool

    def wrap(pool_class):
        new_conn = pool_class._new_conn

        def _new_conn(self):
            cls = self.ConnectionCls
            if not _gateway_connection(cls):
                check("urllib3 connection pool", cls, f"{self.host}:{self.port}")
            return new_conn(self)

        pool_class._new_conn = _new_conn

    wrap(connectionpool.HTTPConnectionPool)
    wrap(connectionpool.HTTPSConnectionPool)


def _watch_httpx():
    import httpx

    def mark(transport_class):
        init = transport_class.__init__

        def __init__(self, *args, **kwargs):
            init(self, *args, **kwargs)
            self._kvr_gateway = made_by_async_gateway()

        transport_class.__init__ = __init__

    mark(httpx.HTTPTransport)
    mark(httpx.AsyncHTTPTransport)
    handle, handle_async = httpx.HTTPTransport.handle_request, httpx.AsyncHTTPTransport.handle_async_request

    def handle_request(self, request):
        if not getattr(self, "_kvr_gateway", False):
            check("httpx transport", type(self), request.url.netloc.decode("ascii", "replace"))
        return handle(self, request)

    async def handle_async_request(self, request):
        if not getattr(self, "_kvr_gateway", False):
            check("httpx transport", type(self), request.url.netloc.decode("ascii", "replace"))
        return await handle_async(self, request)

    httpx.HTTPTransport.handle_request = handle_request
    httpx.AsyncHTTPTransport.handle_async_request = handle_async_request


def _watch_http_client():
    import http.client
    connect = http.client.HTTPConnection.connect

    def watched_connect(self):
        check("http.client connection", type(self), f"{self.host}:{self.port}")
        return connect(self)

    http.client.HTTPConnection.connect = watched_connect


_installed = False


def install():
    """Watch every place where a connection is opened (once a process)."""
    global _installed
    if _installed:
        return
    _installed = True
    _watch_urllib3()
    _watch_httpx()
    _watch_http_client()
