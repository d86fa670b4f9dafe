"""Helpers the test folders share (imported as `shared_testkit`: the tests
folder is on the import path of every pytest run): the texts of captured log
records (with their tracebacks in log_text), the environment variables of a login, a worker or an app, which
tests that start without any remove, an app page's session state,
processes that start together and act on a word from the test, how long
a test waits (WAIT), and the entry points of the package that reach the
network as the hostile-peer tables call them (CLIENTS)."""
import asyncio
import logging
import os
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path

_TESTS = Path(__file__).resolve().parent

# How long a test waits for what it expects to happen (a child process to
# end, a thread to finish, a peer to start or answer, a condition to come
# true): as long as pytest's own time-out of a test, so that no busy machine
# outruns it, while a test that hangs still ends. A wait that is meant to run
# out (a time-out under test) keeps its own short figure. KVR_TEST_WAIT
# (seconds) sets it, beside pytest's --timeout.
WAIT = float(os.environ.get("KVR_TEST_WAIT", "600"))


def wait_to_report(config):
    """Seconds a test may wait and still report what it waited for (a hung
    child's call and stacks) itself: a wait as long as pytest's own time-out
    loses that race, and pytest then shows only the waiting thread. WAIT or
    the run's time-out (--timeout, PYTEST_TIMEOUT, the ini file), whichever
    is shorter, less a tenth for the report."""
    try:
        from pytest_timeout import get_env_settings
        timeout = get_env_settings(config).timeout or 0
    except ImportError:
        timeout = 0
    limit = min(WAIT, timeout) if timeout > 0 else WAIT
    return limit * 0.9

# What the run-time context reads for a login, a worker or an app.
CONTEXT_VARIABLES = ("KVR_URL", "KVR_TOKEN", "KVR_API_TOKEN", "K8S_WORKER_NODE_INSTANCE_ID",
                     "KUBERNETES_SERVICE_HOST", "KVR_K8S_HOSTS", "KVR_USER_EMAIL", "KVR_USERNAME",
                     "KVR_PRIMARY_PROTOCOL", "KVR_APP_ID", "KVR_APP_PREFIX", "KVR_APP_NAME", "KVR_APP_VERSION",
                     "KVR_WORKER_NAME", "KVR_CONTAINER_IMAGE", "KVR_CUSTOM_NOTIFY_APP_SUFFIX")


def _level_number(level):
    if isinstance(level, str):
        number = logging.getLevelName(level)  # "WARNING" -> 30 (and "WARN", "FATAL")
        if not isinstance(number, int):
            raise ValueError(f"unknown log level {level!r}")
        return number
    return level


def messages(records, level=None):
    """The texts of the records, of one level when `level` is given (a
    number, logging.INFO, or a name, "INFO")."""
    number = None if level is None else _level_number(level)
    return [r.getMessage() for r in records if number is None or r.levelno == number]


def leveled_messages(records, level=None):
    """(level name, text) of the records, of one level when given."""
    number = None if level is None else _level_number(level)
    return [(r.levelname, r.getMessage()) for r in records if number is None or r.levelno == number]


def log_text(records):
    """All the records' texts, one a line, each followed by the traceback it
    carries."""
    return "\n".join(r.getMessage() + ("".join(traceback.format_exception(*r.exc_info)) if r.exc_info else "")
                      for r in records)


class State(dict):
    """An app page's session state: a mapping that also allows attribute access."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    __setattr__ = dict.__setitem__


def wait_for(condition, timeout=WAIT, step=0.02, what=None):
    """Polls `condition` every `step` seconds until it gives a true value or
    `timeout` seconds pass; its last value. With `what` (what is waited for)
    a time-out raises AssertionError naming it instead."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= end:
            if what is None:
                return value
            raise AssertionError(f"{what} not reached in {timeout} s")
        time.sleep(step)


def children_of(pid):
    """The processes whose parent is `pid` (running, or ended and not yet reaped)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if parent == pid:
            found.append(int(entry))
    return found


def command_line(pid):
    """The argument list of process `pid` (bytes), empty when it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []


def ended_for_good(pid):
    """The process is gone, or is a zombie nobody will signal any more."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def fifo_in_place(folder, name, linked):
    """A FIFO at folder/name, or (linked) a link there to a FIFO beside it: a
    settings file that is no regular file. Makes the folder; gives the FIFO."""
    folder.mkdir(parents=True, exist_ok=True)
    fifo = folder / ("pipe" if linked else name)
    os.mkfifo(fifo)
    if linked:
        (folder / name).symlink_to(fifo)
    return fifo


class Together:
    """Fresh interpreters, one per item of `args`, each running `code` with
    that item as sys.argv[1] (and this HOME): each prints a first line (say
    "ready") once it has read what it reads at its start, then waits for a
    line on its standard input. `started()` gives those first lines; `go()`
    sends the line to all and gives (return code, output, errors) of each.
    Whatever is still running when the block ends is killed."""

    def __init__(self, code, args, env=None):
        e = dict(os.environ, PYTHONPATH=os.pathsep.join([str(_TESTS.parent / "src"), str(_TESTS)]), **(env or {}))
        self.procs = [subprocess.Popen([sys.executable, "-c", code, str(a)], env=e, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                      for a in args]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate()

    def started(self):
        return [p.stdout.readline().strip() for p in self.procs]

    def go(self, timeout=WAIT):
        for p in self.procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        results = []
        for p in self.procs:
            out, err = p.communicate(timeout=timeout)
            results.append((p.returncode, out, err))
        return results


# -- the entry points of the hostile-peer tables -----------------------------------------
# Each is called as client(url, ctx): `ctx` has the call's `timeout` and,
# where the call needs them, `region`, `tmp_path` and `monkeypatch` (put
# back after the test). The package is imported at the call, so that
# importing this file costs the other tests nothing. Every client sends
# SECRET as its credential: no outcome may quote it (a peer that echoes the
# request).

MESSAGES = [{"role": "user", "content": "hi"}]
SECRET = "hostile-secret-0123456789"


def tool(name):
    """The module of the project's tools/<name>.py, loaded once."""
    import importlib.util
    key = f"kvr_tools_{name}"
    if key not in sys.modules:
        spec = importlib.util.spec_from_file_location(key, _TESTS.parent / "tools" / f"{name}.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules[key] = module
    return sys.modules[key]


def outcome(call):
    """The text of what a call gave: its result's repr, or its error's type and message."""
    try:
        return repr(call())
    except Exception as e:  # the tables compare texts of any error
        return f"{type(e).__name__}: {e}"


def chat(url, ctx):
    from kelvaracore.museforge import OpenAIHelper
    return OpenAIHelper.chat(MESSAGES, "m", SECRET, None, timeout_sec=ctx.timeout, api_url=url)


def chat_stream(url, ctx):
    from kelvaracore.museforge import OpenAIHelper
    return list(OpenAIHelper.chat(MESSAGES, "m", SECRET, None, timeout_sec=ctx.timeout, stream=True, api_url=url))


def chat_async(url, ctx):
    from kelvaracore.museforge import OpenAIHelper
    ctx.monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", url)
    return asyncio.run(OpenAIHelper.chat_async(MESSAGES, "m", SECRET, "org", timeout_sec=ctx.timeout))


def chat_async_stream(url, ctx):
    from kelvaracore.museforge import OpenAIHelper
    ctx.monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", url)

    async def collect():
        stream = await OpenAIHelper.chat_async(MESSAGES, "m", SECRET, "org", timeout_sec=ctx.timeout, stream=True)
        return [f async for f in stream]
    return asyncio.run(collect())


def forward(url, ctx):
    """Seerserve.serve forwarding a request that carries SECRET as its Authorization."""
    from kelvaracore.seerserve import Seerserve
    from starlette.requests import Request
    for name in ("initialized", "_stdout_buffer", "_stderr_buffer", "_logger"):  # put back after the test
        ctx.monkeypatch.setattr(Seerserve, name, getattr(Seerserve, name))
    Seerserve._ensure_initialized()
    ctx.monkeypatch.setattr(Seerserve, "_port", int(url.rstrip("/").rsplit(":", 1)[1]))
    ctx.monkeypatch.setattr(Seerserve, "_status", "running")
    incoming = Request({"type": "http", "method": "POST", "path": "/p/m/v1/generate", "query_string": b"",
                        "headers": [(b"authorization", ("Bearer " + SECRET).encode())]})
    meta = {"model_prefix": "p", "model_name": "m", "model_version": "1"}
    return asyncio.run(Seerserve.serve(incoming, meta, {}, timeout=ctx.timeout))


def ws_connect(url, ctx):
    """The worker client's websocket opening to the peer (a plain ws://
    address of its host and port), its handshake carrying SECRET as the
    worker's token; the client is kept in ctx.client."""
    from urllib.parse import urlsplit
    parts = urlsplit(url)
    return worker_connect(ctx, parts.hostname, parts.port)


def worker_connect(ctx, dns, port, proxy_port=None):
    """The worker client's websocket opening to a Kubernetes worker at `dns`
    whose handshake carries SECRET as its bearer token (ctx.timeout the
    client's time-out; the client kept in ctx.client). Directly: over ws on
    `port`. Through the settings' proxy at 127.0.0.1:`proxy_port` (user
    "user", password SECRET): the worker's port says the scheme, 80 ws and
    443 wss, and the worker's name is only named to the proxy."""
    from types import SimpleNamespace

    from kelvaracore import wirecaller
    from kelvaracore.skyframe import CloudRegion, K8sSkyberth

    class Token:
        def get_access_token(self, validity=None):
            return SECRET

    if proxy_port is None:
        ctx.monkeypatch.setattr(wirecaller.SysCmd, "INTERNAL_PORT_RANGE_BEGIN", port)
    else:
        ctx.monkeypatch.setattr(wirecaller, "basetuning_glbl", SimpleNamespace(
            network__bypass_ssl_verification=False, proxy_enabled=True, network__proxy_host="127.0.0.1",
            network__proxy_port=str(proxy_port), network__proxy_user="user", network__proxy_pwd=SECRET))
    region = CloudRegion("k8s", "hostile", "Hostile region", "hostile")
    node = K8sSkyberth(region, "I", None, "u", "n", dns, Token(), port=port)
    ctx.client = wirecaller.WebSocketClient(node, 0, ctx.timeout)
    ctx.client.connect()
    return ctx.client.webs is not None


def console(url, ctx):
    from kelvaracore.deckcaller import Deckcaller
    client = Deckcaller(ctx.region)
    client._get_console_api_url = lambda path: url + path
    client._get_auth_header = lambda: {"Authorization": "Bearer " + SECRET}
    client.NORMAL_APIS_TIMEOUT = ctx.timeout
    nodes, res = client.get_skyberths(None)
    return res.status, res.details


def upload(url, ctx):
    tmp_path = ctx.tmp_path
    from kelvaracore.seercaller import Seercaller
    (tmp_path / "model").mkdir(exist_ok=True)
    (tmp_path / "model" / "model.pkl").write_bytes(b"\x80pickled")
    _, res = Seercaller().upload_model_files(host_url=url.rstrip("/"), deployment_key="dk", token=SECRET, prefix="p",
                                             model_id=7, model_name="m", version="1.0",
                                             model_dir=str(tmp_path / "model"))
    return res.status, res.details


def token(url, ctx):
    from kelvaracore.badgewarden import K8sTokenManager
    return K8sTokenManager(url.rstrip("/"), refresh_token=SECRET).get_access_token()


def openapi(url, ctx):
    from kelvaracore.museforge import OpenAPISpecHelper
    return OpenAPISpecHelper.load_spec_online(url + "api/x", SECRET)


def predict(url, ctx):
    import pandas as pd
    from kelvaracore.baseglyphs import Baseglyphs
    from kelvaracore.shapewright import ShapewrightC
    from kelvaracore.steps import Step, StepParam, StepType
    ctx.monkeypatch.setattr(Baseglyphs, "RETRY_API_FAILURE", 1)
    ctx.monkeypatch.setattr(Baseglyphs, "PREDICT_API_REQUEST_TIMEOUT_SEC", ctx.timeout)
    step = Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: url + "predict", StepParam.PREDICT_API_TOKEN: SECRET})
    return ShapewrightC().run_step(pd.DataFrame({"a": [1]}), step)


def model_meta(url, ctx):
    from kelvaracore.seercaller import Seercaller
    _, _, res = Seercaller().get_model_config(None, SECRET, url, None, None, None)
    return res.status, res.msg, res.details


def app_meta(url, ctx):
    from kelvaracore.stagecaller import Stagecaller
    _, _, res = Stagecaller().get_app_config(url + "p/a/api/v3/")
    return res.status, res.msg, res.details


def sign_in(url, ctx):
    """The cookies, or the error records the failed sign-in wrote (with their errors' texts)."""
    from kelvaracore.deckcaller import Deckcaller
    client = Deckcaller(ctx.region)
    client.get_full_url = lambda path: url + path
    client.NORMAL_APIS_TIMEOUT = ctx.timeout
    client.k8s_token_manager.password = SECRET
    records = []
    handler = logging.Handler(logging.ERROR)
    handler.emit = records.append
    client.logger.addHandler(handler)
    try:
        cookies = client.get_console_browser_session_cookies()
    finally:
        client.logger.removeHandler(handler)
    return cookies, [(r.getMessage(), str(r.exc_info[1]) if r.exc_info else "") for r in records]


def _port(url):
    return int(url.rstrip("/").rsplit(":", 1)[1])


def local_probe(url, ctx):
    """Whether an HTTP server answers on the peer's port of this machine."""
    from kelvaracore.util import LocalProcessHelper
    return LocalProcessHelper.test_local_http_connection(_port(url), timeout=ctx.timeout)


def tunnel_http(url, ctx):
    """The tunnel's HEAD to a port of this machine (a fixed 5-s time-out)."""
    from kelvaracore.burrowline import Burrowline
    return Burrowline.test_http_connection_on_port(_port(url))


def tunnel_remote(url, ctx):
    """The tunnel's GET of its far end, SECRET in its headers (a fixed 5-s time-out)."""
    from kelvaracore.burrowline import Burrowline
    return Burrowline.test_remote_http_connection(url, headers={"Authorization": "Bearer " + SECRET})


def build_config(url, ctx):
    """The build service configuration call of a builder worker whose build
    folder is the test's and whose build service is the peer (a fixed 30-s
    time-out): True when updated."""
    from kelvaracore.baseglyphs import Baseglyphs
    from kelvaracore.boxkit import Boxkit
    ctx.monkeypatch.setattr(Baseglyphs, "CONTAINER_BUILDER_DIR", str(ctx.tmp_path))
    ctx.monkeypatch.setattr(Baseglyphs, "CONTAINER_BUILDER_INTERNAL_ADDR", url.rstrip("/"))
    return Boxkit.update_build_config(insecure_registries="registry.local")


def notification(url, ctx):
    """A notification posted to the peer as a region's notification app,
    with a token (carrying SECRET) that stays valid; raises on a failed delivery
    (a fixed 3-s time-out)."""
    import base64
    import json
    import time
    from kelvaracore.heraldkit import Heraldkit
    from kelvaracore.zonewarden import Region

    def part(d):
        return base64.urlsafe_b64encode(json.dumps(d).encode()).rstrip(b"=").decode()
    now = time.time()
    jwt = ".".join([part({"alg": "HS256", "typ": "JWT"}), part({"exp": now + 3600, "iat": now, "user_id": 1, "iss": "i", "sub": SECRET,
                                                              "username": "u"}), "sig"])
    region = Region(url.rstrip("/"), email="a@example.com", username="a")
    Heraldkit.send(recipients=["a@example.com"], title="t", body="b", token=jwt, region=region, raise_on_error=True)
    return "delivered"


def readiness(url, ctx):
    """An app upload to the peer as its app host, without its first pause and
    with a short readiness deadline: the readiness poll (a fixed 3-s time-out),
    then the upload when a poll says ready. (whether uploaded, status, message)"""
    from kelvaracore.baseglyphs import Baseglyphs
    from kelvaracore.stagecaller import Stagecaller
    ctx.monkeypatch.setattr(Baseglyphs, "APP_UPLOAD_INITIAL_WAIT_SEC", 0)
    ctx.monkeypatch.setattr(Baseglyphs, "APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", 0.01)
    ctx.monkeypatch.setattr(Baseglyphs, "APP_UPLOAD_MAX_WAIT_FOR_READY_MIN", 0.01)
    (ctx.tmp_path / "app").mkdir(exist_ok=True)
    (ctx.tmp_path / "app" / "main.py").write_text("x = 1\n")
    info, res = Stagecaller().upload_app_files(host_url=url.rstrip("/"), token=SECRET, prefix="p", app_id=7,
                                               app_name="a", version="3", app_dir=str(ctx.tmp_path / "app"))
    return info is not None, res.status, res.msg


def spark_workers(url, ctx):
    """(client, count) of the Spark worker count call of a job whose
    coordinator's service name is mapped to this machine (the hosts_file
    fixture, ctx.map_host) and whose master web UI is the peer (a fixed 3-s
    time-out)."""
    from kelvaracore.api_base import FanrunnerConfig
    from kelvaracore.fanrunner import SparkAdaptor
    ctx.map_host("kvr-svc-wn-hostile", "127.0.0.1")
    ctx.monkeypatch.setenv("KVR_JOB_ID", "j1")
    ctx.monkeypatch.setenv("KVR_JOB_RANK", "0")
    ctx.monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "hostile")
    conf = FanrunnerConfig(job_dir=str(ctx.tmp_path), executors=[{"rank": 0, "instance_id": "hostile"}],
                           coordinator_port=7077, additional_ports=[_port(url), 4040])
    return SparkAdaptor(conf)._get_active_agent_count(client=None)


def build(url, ctx):
    """A container image build of a builder worker whose build folder is the
    test's and whose build service is the peer (no read time-out: a build
    takes as long as it takes), its pauses (the log tail's) cut to 0.1 s:
    True when built."""
    import time
    from kelvaracore import boxkit
    from kelvaracore.baseglyphs import Baseglyphs
    from kelvaracore.boxkit import Boxkit
    ctx.monkeypatch.setattr(boxkit, "_sleep", lambda s: time.sleep(min(s, 0.1)))
    for name, path in (("CONTAINER_BUILDER_DIR", ctx.tmp_path), ("CONTAINER_BUILDER_DOCKER_FILE_PATH",
                       ctx.tmp_path / "Dockerfile"), ("CONTAINER_BUILDER_LOG_FILE_PATH", ctx.tmp_path / "build.log")):
        ctx.monkeypatch.setattr(Baseglyphs, name, str(path))
    ctx.monkeypatch.setattr(Baseglyphs, "CONTAINER_BUILDER_INTERNAL_ADDR", url.rstrip("/"))
    (ctx.tmp_path / "Dockerfile").write_text("FROM scratch\n")
    return Boxkit.build_image("n", "t", push_image=False)


def health(url, ctx):
    """The model server's health checks (a fixed 10-s time-out each) of a
    server process still starting whose port is the peer's, polled for a
    second: (status, error message) of the runner afterwards."""
    from kelvaracore.seerserve import Seerserve
    for name in ("initialized", "_stdout_buffer", "_stderr_buffer", "_logger", "_error_message"):  # put back after
        ctx.monkeypatch.setattr(Seerserve, name, getattr(Seerserve, name))
    Seerserve._ensure_initialized()
    ctx.monkeypatch.setattr(Seerserve, "_port", _port(url))
    ctx.monkeypatch.setattr(Seerserve, "_status", Seerserve.STATUS_STARTING)
    server = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    ctx.monkeypatch.setattr(Seerserve, "_process", server)
    try:
        Seerserve._poll_health(timeout=1, interval=0.1)
    finally:
        server.kill()
        server.wait()
    return Seerserve._status, Seerserve._error_message


def file_fetch(url, ctx):
    """A JSON file named by the peer's address (SECRET as its password), read
    whole by the local file loader."""
    import kelvaracore.homeshelf as homeshelf
    ctx.monkeypatch.setattr(homeshelf, "FETCH_TIMEOUT_SEC", ctx.timeout)
    return homeshelf.Homeshelf.load_non_csv(url.replace("http://", f"http://user:{SECRET}@") + "t.json")


# Every entry point above by the name the tables give it.
CLIENTS = {"chat": chat, "chat_stream": chat_stream, "chat_async": chat_async, "chat_async_stream": chat_async_stream,
           "forward": forward, "ws_connect": ws_connect, "console": console, "upload": upload, "token": token,
           "openapi": openapi, "predict": predict, "model_meta": model_meta, "app_meta": app_meta,
           "sign_in": sign_in, "local_probe": local_probe, "tunnel_http": tunnel_http, "tunnel_remote": tunnel_remote,
           "build_config": build_config, "notification": notification, "readiness": readiness,
           "spark_workers": spark_workers, "build": build, "health": health, "file_fetch": file_fetch}


class GilSeeker:
    """A thread of the process that runs Python code for as long as it is
    on (a context manager), so that every time another thread gives the GIL
    up it waits to get it back; with `switch_interval` set the process's
    switch interval is that for the while (a long one makes each wait long)."""

    def __init__(self, switch_interval=None):
        self.switch_interval = switch_interval

    def __enter__(self):
        self.on, self.interval = True, sys.getswitchinterval()
        if self.switch_interval:
            sys.setswitchinterval(self.switch_interval)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        return self

    def run(self):
        n = 0
        while self.on:
            n += 1

    def __exit__(self, *exc):
        self.on = False
        self.thread.join()
        sys.setswitchinterval(self.interval)


def refused_in_fresh_interpreter(run_py, setup, call, packages):
    """What `call` (an expression) does in a fresh interpreter after `setup`
    (statements): (the class name and text of the error it raises, or None,
    and those of `packages` that are in sys.modules after it), for a wrong
    argument that must be refused before a heavy package is imported."""
    import json
    import textwrap
    code = textwrap.dedent(setup) + textwrap.dedent(f"""
        import json as _json, sys as _sys
        try:
            {call}
            _error = None
        except Exception as _e:
            _error = [type(_e).__name__, str(_e)]
        print(_json.dumps({{"error": _error, "loaded": [p for p in {list(packages)!r} if p in _sys.modules]}}))
        """)
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    outcome = json.loads(r.stdout.strip().splitlines()[-1])
    return (tuple(outcome["error"]) if outcome["error"] else None), outcome["loaded"]
