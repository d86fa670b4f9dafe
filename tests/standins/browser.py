"""A real browser for page tests: Debian's headless Chromium driven over the
DevTools protocol (websocket-client). It reads cookies, the page's text,
title and address, runs a line of script, and saves PNG screenshots under
build/screenshots/.

    with Browser() as b:
        b.set_cookie("refresh_token", token, front.url)
        b.goto(front.url + "/ap1/sales/v1/")
        b.wait_for(lambda: "ada" in b.text())
        b.screenshot("signed_in")
"""
from __future__ import annotations

import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path
from shared_testkit import WAIT

# The binary itself where Debian puts it (its /usr/bin entry is a shell wrapper).
CHROMIUM = next((p for p in ("/usr/lib/chromium/chromium-headless-shell", shutil.which("chromium-headless-shell"))
                 if p and os.access(p, os.X_OK)), "/usr/bin/chromium-headless-shell")
SCREENSHOTS = Path(__file__).resolve().parents[2] / "build" / "screenshots"


def available() -> bool:
    return os.access(CHROMIUM, os.X_OK)


class Browser:
    def __init__(self, wait: float = WAIT):
        self.wait = wait
        self._profile = tempfile.mkdtemp(prefix="kvr-chromium-")
        self._process = None
        self._ws = None
        self._next_id = 0

    # -- life cycle -------------------------------------------------------------
    def start(self) -> "Browser":
        import websocket
        self._process = subprocess.Popen(
            [CHROMIUM, "--remote-debugging-port=0", f"--user-data-dir={self._profile}", "--no-sandbox",
             "--disable-gpu", "--no-first-run", "--window-size=1280,900", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        port_file = Path(self._profile) / "DevToolsActivePort"
        deadline = time.monotonic() + self.wait
        while not (port_file.exists() and port_file.read_text().strip()):
            if self._process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the browser did not start")
            time.sleep(0.05)
        port = int(port_file.read_text().split()[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as reply:
            page = next(t for t in json.load(reply) if t["type"] == "page")
        self._ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=self.wait,
                                               suppress_origin=True)
        self.call("Page.enable")
        self.call("Network.enable")
        return self

    def stop(self):
        if self._ws is not None:
            self._ws.close()
        if self._process:
            try:  # the whole group: the browser's helper processes too
                os.killpg(self._process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._process.wait(10)
        shutil.rmtree(self._profile, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- the protocol -----------------------------------------------------------
    def call(self, method: str, **params) -> dict:
        """The result of one DevTools command; events in between are dropped."""
        self._next_id += 1
        ident = self._next_id
        self._ws.send(json.dumps({"id": ident, "method": method, "params": params}))
        while True:
            msg = json.loads(self._ws.recv())
            if msg.get("id") == ident:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})

    def evaluate(self, expression: str):
        """The value of a script expression in the page."""
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        return r.get("result", {}).get("value")

    # -- what tests use -------------------------------------------------------------
    def goto(self, url: str):
        self.call("Page.navigate", url=url)

    def set_cookie(self, name: str, value: str, url: str):
        self.call("Network.setCookie", name=name, value=value, url=url)

    def cookies(self, url: str) -> dict:
        return {c["name"]: c["value"] for c in self.call("Network.getCookies", urls=[url])["cookies"]}

    def clear_cookies(self):
        self.call("Network.clearBrowserCookies")

    def text(self) -> str:
        return self.evaluate("document.body ? document.body.innerText : ''") or ""

    def title(self) -> str:
        return self.evaluate("document.title") or ""

    def url(self) -> str:
        return self.evaluate("location.href") or ""

    def wait_for(self, condition, timeout: float | None = None, step: float = 0.1):
        """Polls `condition()` until it is truthy (returned) or the time runs
        out (AssertionError naming the page's address and text)."""
        deadline = time.monotonic() + (timeout or self.wait)
        while True:
            try:
                value = condition()
            except RuntimeError:  # the page was replaced while asking
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out at {self.url()!r} showing {self.text()[:500]!r}")
            time.sleep(step)

    def screenshot(self, name: str) -> Path:
        """A PNG of the page as build/screenshots/<name>.png."""
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        path = SCREENSHOTS / f"{name}.png"
        path.write_bytes(base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"]))
        return path
