"""Helpers of the model server runner tests: the stand-in engine on PATH,
waits for the runner's threads, log messages."""
import base64
import functools
import json
import os
from pathlib import Path

import shared_testkit
from kelvaracore.seerserve import Seerserve
from shared_testkit import WAIT, messages  # noqa: F401  (the tests take it from here)
from standins.loopback import free_port

ENGINE = Path(__file__).resolve().parent.parent / "standins" / "vllm_engine.py"


def settle(timeout=WAIT):
    """Wait until the runner's daemon thread has finished its work."""
    thread = Seerserve._thread
    if thread is not None:
        thread.join(timeout)
        assert not thread.is_alive(), "the runner thread did not end"


# Waits until `condition()` is true (the runner's threads move on their own);
# a time-out raises AssertionError.
wait_for = functools.partial(shared_testkit.wait_for, what="the condition")


class Engine:
    """The stand-in engine, first on PATH as `vllm`, with a free port for it
    and the environment that scripts it."""

    def __init__(self, folder: Path, monkeypatch):
        self._mp = monkeypatch
        self.port = free_port()
        self.argv_file = folder / "argv.jsonl"
        bin_dir = folder / "bin"
        bin_dir.mkdir()
        (bin_dir / "vllm").symlink_to(ENGINE)
        monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
        monkeypatch.setenv("ENGINE_ARGV_FILE", str(self.argv_file))
        for name in ("ENGINE_UNHEALTHY_SECONDS", "ENGINE_EXIT_CODE", "ENGINE_EXIT_AFTER",
                     "ENGINE_IGNORE_SIGTERM", "ENGINE_STDOUT_B64", "ENGINE_STDERR_B64"):
            monkeypatch.delenv(name, raising=False)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def server_file(self) -> str:
        """The stand-in as a local server file (local test mode)."""
        return str(ENGINE)

    def script(self, unhealthy=None, exit_code=None, exit_after=None, ignore_sigterm=False,
               stdout=b"", stderr=b""):
        """Script the next engine: 503 on /health for `unhealthy` seconds,
        end with `exit_code` after `exit_after` seconds, ignore SIGTERM, write
        these bytes on its standard output and error."""
        settings = {"ENGINE_UNHEALTHY_SECONDS": unhealthy, "ENGINE_EXIT_CODE": exit_code,
                    "ENGINE_EXIT_AFTER": exit_after, "ENGINE_IGNORE_SIGTERM": "1" if ignore_sigterm else None,
                    "ENGINE_STDOUT_B64": base64.b64encode(stdout).decode() if stdout else None,
                    "ENGINE_STDERR_B64": base64.b64encode(stderr).decode() if stderr else None}
        for name, value in settings.items():
            if value is not None:
                self._mp.setenv(name, str(value))

    @property
    def argv(self) -> list:
        """The arguments (after the program) of the last engine started."""
        lines = self.argv_file.read_text().splitlines() if self.argv_file.exists() else []
        assert lines, "no engine was started"
        return json.loads(lines[-1])
