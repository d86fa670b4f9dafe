"""The local test run of an app folder on a worker: the entry page, the
refusals, and a real page server on port 8501 started, replaced and
interrupted."""
import os
import signal
import subprocess
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path
import threading

import pytest
import requests

from kelvaracore.stagekit import AppDeploymentHelper, apps
from kelvaracore.util import LocalProcessHelper
from standins import browser
from shared_testkit import WAIT

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("files, entry", [
    (["Home.py", "other.py", "notes.txt"], "Home.py"),
    (["anything.py", "notes.txt"], "anything.py"),
    (["dir.py/"], "dir.py"),
    (["a.py", "b.py"], None),
    (["home.py", "b.py"], None),
    (["notes.txt"], None),
])
def test_entry_page_of_a_folder(files, entry, tmp_path):
    for name in files:
        (tmp_path / name).mkdir() if name.endswith("/") else (tmp_path / name).write_text("")
    if entry:
        assert AppDeploymentHelper._find_first_py(str(tmp_path)) == os.path.join(str(tmp_path), entry)
        return
    with pytest.raises(FileNotFoundError) as e:
        AppDeploymentHelper._find_first_py(str(tmp_path))
    assert str(e.value).startswith(("More than one .py file found in the app directory: " + str(tmp_path)
                                    + " and none are named Home.py Please",
                                    "No .py files found in " + str(tmp_path)))


def test_off_a_worker_or_without_the_environment_nothing_starts(home, monkeypatch, tmp_path):
    monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID", raising=False)
    with pytest.raises(OSError, match="^Test App functionality can only run on a Kelvara AI Worker"):
        apps.test_app(str(tmp_path / "missing"))
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "worker-1")
    with pytest.raises(OSError, match=r"^Please test your code on a Kelvara AI Worker with Museforge capability\. "
                                      r"Museforge python virtual environment \(.*\) is missing$"):
        apps.test_app(str(tmp_path))


class _Answer(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def test_a_running_app_is_not_replaced_unless_asked(museforge, page_port, write_app):
    folder = write_app({"Home.py": "x = 1\n"})
    server = HTTPServer(("127.0.0.1", page_port), _Answer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with pytest.raises(RuntimeError, match="^Test app is already running. Please shut down"):
            apps.test_app(str(folder), kill_existing_app=False)
    finally:
        server.shutdown()
        server.server_close()


# -- a real page server ------------------------------------------------------------------

RUNNER = '''
import logging, signal, sys
# Ctrl-C as at a terminal, even when the suite runs as a background job
# (whose children start with SIGINT ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)
from kelvaracore.stagekit import apps
handler = logging.FileHandler(sys.argv[2])
handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
logger = logging.getLogger("kelvara.core.apps")
logger.addHandler(handler)
logger.setLevel(logging.DEBUG)
apps.test_app(sys.argv[1])
print("returned", flush=True)
'''


def _start(folder, log):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "tests")]))
    return subprocess.Popen([sys.executable, "-c", RUNNER, str(folder), str(log)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def _servers(prefix):
    return [(pid, line) for pid, line in LocalProcessHelper._command_lines() if line.startswith(prefix)]


def _wait(cond, what, timeout=WAIT):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.2)


def _group_gone(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


def test_the_page_server_runs_is_replaced_and_stops_on_interrupt(museforge, page_port, write_app, tmp_path):
    # A folder whose name would end a double-quoted shell word and run a command.
    folder = write_app({"Home.py": "import streamlit as st\nst.title('Orders')\n"}, name='q"; touch injected; echo "')
    prefix = f"{museforge} -m streamlit run"
    first = _start(folder, tmp_path / "first.log")
    try:
        _wait(lambda: LocalProcessHelper.test_local_http_connection(page_port), "the first page server")
        (pid, line), = _servers(prefix)
        assert line == (f"{prefix} {folder / 'Home.py'} --browser.gatherUsageStats false --server.headless true "
                        "--server.runOnSave true --server.address 0.0.0.0 --server.port 8501")
        assert os.getpgid(pid) != os.getpgid(first.pid)  # a session of its own
        assert requests.get(f"http://127.0.0.1:{page_port}/_stcore/health", timeout=WAIT).text == "ok"
        assert "<title>" in requests.get(f"http://127.0.0.1:{page_port}/", timeout=WAIT).text
        if browser.available():
            with browser.Browser() as b:
                b.goto(f"http://127.0.0.1:{page_port}/")
                b.wait_for(lambda: "Orders" in b.text(), timeout=WAIT)
                assert b.screenshot("stagekit_test_app").stat().st_size > 0

        second = _start(folder, tmp_path / "second.log")
        try:
            assert first.wait(WAIT) == 0  # its server was ended, so its run ended normally
            _wait(lambda: [p for p, _ in _servers(prefix) if p != pid]
                  and LocalProcessHelper.test_local_http_connection(page_port), "the second page server")
            (pid2, _), = _servers(prefix)
            second.send_signal(signal.SIGINT)
            assert second.wait(WAIT) == 0 and "returned" in second.stdout.read()
            assert _group_gone(pid2) and not _servers(prefix)
        finally:
            second.kill()
    finally:
        first.kill()
        for p, _ in _servers(prefix):
            os.killpg(p, signal.SIGKILL)
    first_log = (tmp_path / "first.log").read_text().splitlines()
    second_log = (tmp_path / "second.log").read_text().splitlines()
    assert first_log[0].startswith(f"INFO Starting app: {folder / 'Home.py'}")
    assert first_log[-1] == "INFO Test app stopped."
    assert second_log[0] == ("INFO A test app is already running. Will terminate existing processes "
                             "since kill_existing_app=True.")
    assert "DEBUG Interrupt received, stopping the test app." in second_log
    assert second_log[-1] == "INFO Test app stopped."
    assert not list(tmp_path.rglob("injected")) and not (Path.cwd() / "injected").exists()


def test_a_group_that_ignores_sigterm_is_killed_after_the_grace_period():
    """A page server slow to stop (here: deaf to SIGTERM) never keeps the
    interrupted run waiting: what is left of its group gets SIGKILL."""
    child = subprocess.Popen([sys.executable, "-c", "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                              "print('ready', flush=True)\ntime.sleep(60)"], stdout=subprocess.PIPE,
                             start_new_session=True)
    try:
        assert child.stdout.readline() == b"ready\n"
        assert LocalProcessHelper.kill_app_group(child.pid, wait_seconds=0.5) is True
        assert child.wait(10) == -signal.SIGKILL
        assert LocalProcessHelper.kill_app_group(child.pid) is False  # no such group any more
    finally:
        child.kill()
