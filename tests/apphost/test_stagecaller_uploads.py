"""App uploads against the app host stand-in: the readiness wait, the file
selection, the upload with its retries, and what reaches logs and results."""
import datetime
import json
import os
from types import SimpleNamespace

import pytest

from apphost_testkit import TOKEN, log_text, messages
from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.stagecaller import AppHostUrlInfo, AppHostUrlResolver, ApiErrorConverter, Stagecaller

CATCH_ALL = "Error happened while trying to upload app files."
NOT_READY = "App Deployment is not ready yet, waiting until it is ready."
EXCEPTION_WHILE_WAITING = "Exception occurred while waiting for app deployment to be ready. Will continue trying"


def upload(host_url, app_dir, token=TOKEN, version="3"):
    return Stagecaller().upload_app_files(host_url=host_url, token=token, prefix="p", app_id=7, app_name="a",
                                          version=version, app_dir=str(app_dir))


def contents(app_dir):
    return {(p.name, p.name, p.read_bytes()) for p in app_dir.iterdir()}


def test_client_state():
    s = Stagecaller()
    assert list(s.__dict__) == ["app_host_url_resolver", "error_converter"]
    assert isinstance(s.app_host_url_resolver, AppHostUrlResolver)
    assert isinstance(s.error_converter, ApiErrorConverter)
    assert Stagecaller._get_header_dict("t") == {"Authorization": "Bearer t"}
    assert Stagecaller._get_header_dict(token="") == {"Authorization": "Bearer "}
    with pytest.raises(AssertionError):
        Stagecaller._get_header_dict(None)


def test_version_ready_at_once(app_host, tmp_path, core_log, clock):
    d = tmp_path / "one"
    d.mkdir()
    (d / "main.py").write_text("x = 1\n")
    info, res = upload(app_host.url, d)
    assert res.status == "success" and res.success
    assert isinstance(info, AppHostUrlInfo) and info.ui_url == f"{app_host.url}/p/a/v3/"
    assert clock.sleeps == [5]
    ui, ping = info.ui_url, f"{app_host.url}/p/a/api/v3/?kvr_sys_task=ping"
    assert ping == info.ping_url
    assert messages(core_log) == [
        ("INFO", f"Waiting for app deployment version to boot: {ui}"),
        ("DEBUG", f"App deployment version is ready: {ui}"),
        ("DEBUG", f"Selecting files to upload in: {d}"),
        ("INFO", f"Uploading {d / 'main.py'}"),
        ("DEBUG", "App upload attempt: 1"),
        ("INFO", "Completed uploading app files"),
    ]
    (up,) = app_host.uploads
    assert up.route == ("p", "a", "v3") and up.query == {"kvr_sys_task": ["upload"], "kvr_sys_params": ["3"]}
    assert up.parts == [("main.py", "main.py", b"x = 1\n")]
    assert [r.task for r in app_host.requests] == ["ping", "upload"]


@pytest.mark.parametrize("failing, status_messages", [(1, []), (11, []), (12, [22]), (23, [22, 44])])
def test_readiness_wait_logs(app_host, app_dir, core_log, clock, failing, status_messages):
    app_host.script_ping(*[503] * failing)
    info, res = upload(app_host.url, app_dir)
    assert res.success and len(app_host.pings) == failing + 1
    # a pause after each failing reply; the clock moves 2 s per poll
    assert clock.sleeps == [5] + [2] * failing
    got = messages(core_log)
    assert got.count(("INFO", NOT_READY)) == 1
    assert got.count(("DEBUG", f"Ping failed: 503 - stand-in status 503 to {info.ping_url}")) == failing
    assert [m for level, m in got if m.startswith("App deployment version did not get ready")] == [
        f"App deployment version did not get ready in {s} seconds. Status 503: stand-in status 503.\n"
        "Will timeout in 10 minutes." for s in status_messages]
    # the first failing reply says it is waiting, the 12th gives the status
    first_fail = got.index(("DEBUG", f"Ping failed: 503 - stand-in status 503 to {info.ping_url}"))
    assert got[first_fail + 1] == ("INFO", NOT_READY)


def test_readiness_deadline(app_host, app_dir, clock, monkeypatch):
    monkeypatch.setattr(Baseglyphs, "APP_UPLOAD_MAX_WAIT_FOR_READY_MIN", 0.1)
    app_host.script_ping(*[503] * 100)
    info, res = upload(app_host.url, app_dir)
    # polls start at 0, 2, 4 and 6 s: the last one starts at the deadline
    assert len(app_host.pings) == 4 and app_host.uploads == []
    assert clock.sleeps == [5, 2, 2, 2, 2]
    assert info is None and res.status == "error" and res.msg.startswith(CATCH_ALL)
    assert f"ConnectionError occurred: Timeout: App host ({app_host.url}/p/a/v3/)did not get ready " in res.msg
    assert "ConnectionError: Timeout: App host" in res.details


def test_polls_that_raise_are_paced(refused_url, app_dir, core_log, clock, monkeypatch):
    monkeypatch.setattr(Baseglyphs, "APP_UPLOAD_MAX_WAIT_FOR_READY_MIN", 0.1)
    clock.tick = datetime.timedelta(seconds=0.5)  # every reading of the clock moves it on half a second
    info, res = upload(refused_url, app_dir)
    assert info is None and "did not get ready" in res.msg
    raised = [r for r in core_log if r.getMessage() == EXCEPTION_WHILE_WAITING]
    assert all(r.levelname == "DEBUG" and r.exc_info for r in raised)
    # each refused poll is followed by the pause of a failing reply
    assert clock.sleeps == [5] + [2] * len(raised) and len(raised) == 4
    # errors are not failing replies: no waiting or status messages
    assert NOT_READY not in [r.getMessage() for r in core_log]


@pytest.mark.parametrize("pings, uploads, interrupted_pause, interruption", [
    ((), (), 1, False),          # the initial pause: the catch-all
    ((503,), (), 2, True),       # the pause after a failing reply: part of the poll
    ((), (404,), 2, False),      # the pause after a 404 upload: the catch-all
])
def test_keyboard_interrupt(app_host, app_dir, core_log, clock, pings, uploads, interrupted_pause, interruption):
    app_host.script_ping(*pings)
    app_host.script_upload(*uploads)

    def interrupt(pauses):  # the number of pauses so far
        if pauses == interrupted_pause:
            raise KeyboardInterrupt

    clock.on_sleep = interrupt
    info, res = upload(app_host.url, app_dir)
    assert info is None and res.status == "error"
    if interruption:
        assert (res.msg, res.details) == ("Interruption requested, stopping.", None)
        assert ("INFO", "Interruption requested, stopping.") in messages(core_log)
        assert app_host.uploads == []
    else:
        assert res.msg.startswith(CATCH_ALL) and "KeyboardInterrupt occurred" in res.msg
        (err,) = [r for r in core_log if r.getMessage() == CATCH_ALL]
        assert err.levelname == "ERROR" and err.exc_info


def test_upload_404_then_success(app_host, app_dir, core_log, clock):
    app_host.script_upload(404, 200)
    info, res = upload(app_host.url, app_dir)
    assert isinstance(info, AppHostUrlInfo) and res.success
    assert len(app_host.uploads) == 2 and clock.sleeps == [5, 2]
    for up in app_host.uploads:
        assert set(up.parts) == contents(app_dir)
        assert up.headers["authorization"] == f"Bearer {TOKEN}"
    got = messages(core_log)
    assert ("DEBUG", "App Upload status got status: 404. Sleeping 2 secs before retry") in got
    assert [m for _, m in got if m.startswith("App upload attempt")] == ["App upload attempt: 1",
                                                                         "App upload attempt: 2"]


def test_three_404s_give_the_last_reply(app_host, app_dir, clock):
    app_host.script_upload((404, "first"), (404, "second"), (404, "third"))
    info, res = upload(app_host.url, app_dir)
    assert info is None and res.status == "error"
    assert (res.msg, res.details) == ("Error occurred while uploading app files.", "Status: 404 Response: third")
    assert len(app_host.uploads) == 3 and clock.sleeps == [5, 2, 2, 2]


def test_other_failing_status_is_not_retried(app_host, app_dir, core_log, clock):
    app_host.script_upload((500, "boom"))
    info, res = upload(app_host.url, app_dir)
    assert info is None and len(app_host.uploads) == 1 and clock.sleeps == [5]
    assert (res.status, res.msg, res.details) == ("error", "Error occurred while uploading app files.",
                                                  "Status: 500 Response: boom")
    assert ("ERROR", " msg: Error occurred while uploading app files., details: Status: 500 Response: boom") \
        in messages(core_log)


def test_no_attempt_left(app_host, app_dir, monkeypatch):
    monkeypatch.setattr(Baseglyphs, "APP_UPLOAD_RETRY_COUNT", 0)
    info, res = upload(app_host.url, app_dir)
    assert info is None and (res.status, res.msg, res.details) == ("error", "Upload failed", None)
    assert app_host.uploads == []


def test_file_selection(app_host, tmp_path, core_log):
    d = tmp_path / "app"
    for rel, data in [("main.py", b"m"), (".env", b"secret"), ("cache.pyc", b"c"), (".git/config", b"g"),
                      ("__pycache__/main.cpython-311.pyc", b"p"), ("__pycache__/notes.txt", b"n"),
                      ("pkg/util.py", b"u"), ("pkg/my__pycache__.txt", b"x"), ("pkg/a.ipynb_checkpoints", b"y"),
                      ("elsewhere/far.py", b"f")]:
        (d / rel).parent.mkdir(parents=True, exist_ok=True)
        (d / rel).write_bytes(data)
    (d / "elsewhere").rename(tmp_path / "elsewhere")
    (d / "linked").symlink_to(tmp_path / "elsewhere", target_is_directory=True)
    util = os.path.join("pkg", "util.py")
    files = Stagecaller()._create_uploading_files_dict(app_dir=str(d))
    assert files == {"main.py": str(d / "main.py"), util: os.path.join(str(d), util)}
    ignored = sorted(m[len("Ignoring: "):] for _, m in messages(core_log) if m.startswith("Ignoring: "))
    assert ignored == sorted([".env", "cache.pyc", os.path.join("__pycache__", "main.cpython-311.pyc"),
                              os.path.join("__pycache__", "notes.txt"), os.path.join("pkg", "my__pycache__.txt"),
                              os.path.join("pkg", "a.ipynb_checkpoints")])
    info, res = upload(app_host.url, d)
    assert res.success
    assert app_host.uploads[0].parts == [(k, k, (d / k).read_bytes()) for k in files]


def test_missing_folder_uploads_no_parts(app_host, tmp_path):
    assert Stagecaller()._create_uploading_files_dict(str(tmp_path / "none")) == {}
    info, res = upload(app_host.url, tmp_path / "none")
    assert res.success and app_host.uploads[0].parts == []


@pytest.mark.parametrize("app_dir_arg", ["", None])
def test_app_dir_is_required_after_readiness(app_host, app_dir_arg):
    with pytest.raises(AssertionError, match="^app_dir must be provided$"):
        Stagecaller._create_uploading_files_dict(Stagecaller(), app_dir_arg)
    info, res = Stagecaller().upload_app_files(app_host.url, TOKEN, "p", 7, "a", "3", app_dir_arg)
    assert info is None and res.msg.startswith(CATCH_ALL) and "app_dir must be provided" in res.msg
    assert len(app_host.pings) == 1 and app_host.uploads == []


def test_missing_token_fails_before_the_pause(app_host, app_dir, clock):
    info, res = upload(app_host.url, app_dir, token=None)
    assert info is None and res.msg.startswith(CATCH_ALL) and "AssertionError" in res.msg
    assert clock.sleeps == [] and app_host.requests == []


def test_unreadable_file_is_an_error_result(app_host, app_dir):
    (app_dir / "dangling").symlink_to(app_dir / "gone")
    info, res = upload(app_host.url, app_dir)
    assert info is None and res.msg.startswith(CATCH_ALL) and "FileNotFoundError" in res.msg
    assert app_host.uploads == []


def test_token_only_in_the_upload_header(app_host, app_dir, core_log):
    app_host.script_upload(404, (500, "nope"))
    _, res = upload(app_host.url, app_dir)
    app_host.script_ping(503)
    app_host.script_upload(500)
    _, res2 = upload(app_host.url, app_dir / "missing")
    (app_dir / "dangling").symlink_to(app_dir / "gone")
    _, res3 = upload(app_host.url, app_dir)
    Stagecaller().get_app_config(f"{app_host.url}/p/a/api/v3/")
    seen = log_text(core_log) + json.dumps([r.__dict__ for r in (res, res2, res3)], default=str)
    assert TOKEN not in seen
    assert all("authorization" not in r.headers for r in app_host.requests if r.task != "upload")
    assert all(r.headers["authorization"] == f"Bearer {TOKEN}" for r in app_host.uploads)


class Recorder:
    """The HTTP client and the user configuration, recorded."""

    def __init__(self):
        self.calls = []
        self.proxy_reads = 0

    def get_requests_proxy_settings(self):
        self.proxy_reads += 1
        return {"http": "http://proxy:3128", "https": "http://proxy:3128"}, False

    def _reply(self, method, url, kwargs):
        self.calls.append((method, url, kwargs))
        return SimpleNamespace(status_code=200, text="ok", headers={"x": "y"}, json=lambda: {"app_id": 7})

    def get(self, url, **kwargs):
        return self._reply("get", url, kwargs)

    def post(self, url, **kwargs):
        return self._reply("post", url, kwargs)


def test_request_options(app_dir, monkeypatch):
    import kelvaracore.stagecaller as sc
    rec = Recorder()
    monkeypatch.setattr(sc, "requests", rec)
    monkeypatch.setattr(sc, "basetuning_glbl", rec)
    info, res = upload("http://h", app_dir)
    assert res.success and rec.proxy_reads == 1
    Stagecaller().get_app_config("http://h/p/a/api/v3/")
    assert rec.proxy_reads == 2
    proxy = {"proxies": {"http": "http://proxy:3128", "https": "http://proxy:3128"}, "verify": False}
    (ping, up, meta) = rec.calls
    # each reply is read within bounds: opened as a stream, its body read by a reply hook, its
    # redirects followed by the gateway, not by the HTTP client
    assert all(kw.pop("stream") is True and callable(kw.pop("hooks")["response"][-1])
               and kw.pop("allow_redirects") is False for _, _, kw in rec.calls)
    # and offers only the encodings the gateway undoes
    offered = {"Accept-Encoding": "gzip, deflate"}
    assert ping == ("get", "http://h/p/a/api/v3/?kvr_sys_task=ping", {**proxy, "timeout": 3, "headers": offered})
    assert up[:2] == ("post", "http://h/p/a/api/v3/?kvr_sys_task=upload&kvr_sys_params=3")
    assert {k: v for k, v in up[2].items() if k != "files"} == {
        "headers": {"Authorization": f"Bearer {TOKEN}", **offered}, **proxy, "timeout": 60}
    assert {(k, k, v) for k, v in up[2]["files"]} == contents(app_dir)
    assert meta == ("get", "http://h/p/a/api/v3/?kvr_sys_task=meta", {**proxy, "timeout": 5, "headers": offered})


def test_in_cluster_upload_through_the_proxy(app_host, app_dir, run_py):
    code = f"""
        from kelvaracore.basetuning import basetuning_glbl
        from kelvaracore.baseglyphs import Baseglyphs
        from kelvaracore.stagecaller import Stagecaller
        basetuning_glbl.network__proxy_host = "127.0.0.1"
        basetuning_glbl.network__proxy_port = "{app_host.url.rsplit(':', 1)[1]}"
        Baseglyphs.APP_UPLOAD_INITIAL_WAIT_SEC = 0
        Baseglyphs.APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC = 0.01
        info, res = Stagecaller().upload_app_files("http://h:1", "tok", "p", 7, "a", "3", {str(app_dir)!r})
        print("RESULT", info.ui_url, info.api_url, info.in_cluster, res.status)
    """
    app_host.script_ping(503)
    env = {"KUBERNETES_SERVICE_HOST": "10.0.0.1", "KVR_K8S_HOSTS": "h:1", "KVR_NAMESPACE": "ns1"}
    out = run_py(code, env=env, clear_env=("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                           "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"))
    assert out.returncode == 0, out.stderr
    assert [line for line in out.stdout.splitlines() if line.startswith("RESULT ")] == [
        "RESULT http://h:1/p/a/v3/ http://h:1/p/a/api/v3/ True success"]
    inside = "http://kvr-svc-apphost-api-7-v3.ns1.svc.cluster.local:8000/p/a/api/v3/"
    assert app_host.proxied == [f"{inside}?kvr_sys_task=ping"] * 2 + [
        f"{inside}?kvr_sys_task=upload&kvr_sys_params=3"]
    assert set(app_host.uploads[0].parts) == contents(app_dir)
    assert app_host.uploads[0].headers["authorization"] == "Bearer tok"


@pytest.mark.parametrize("behaviour", ["not_utf8", "header_drip"])
def test_hostile_readiness_replies_are_read_within_bounds(app_dir, core_log, clock, monkeypatch, behaviour):
    import time

    from standins.hostile import HostilePeer
    monkeypatch.setattr(Baseglyphs, "APP_UPLOAD_MAX_WAIT_FOR_READY_MIN", 0.05)  # a few polls of the test clock
    with HostilePeer(behaviour, status=500) as peer:
        start = time.monotonic()
        info, res = upload(peer.url.rstrip("/"), app_dir)
        polls = peer.requests
        assert time.monotonic() - start < polls * (3 + 10)  # each poll ends within its 3-s time-out, and a margin
    assert polls >= 2 and info is None and res.status == "error"
    if behaviour == "header_drip":
        assert log_text(core_log).count("ReadTimeout: The readiness poll timed out: no whole reply within 3.0 s") == polls
        return
    failed = [m for _, m in messages(core_log) if m.startswith("Ping failed: 500 - ")]
    # 64 kB of the body, undecodable bytes replaced (no guess), "…" where cut
    assert len(failed) == polls
    assert all(len(m) < 64 * 1024 + 200 and "\ufffd" in m and "\u2026 to " in m for m in failed)
