"""Helpers of the distributed job adaptor tests."""
import functools
from pathlib import Path

import shared_testkit
from shared_testkit import WAIT, messages  # noqa: F401  (the tests take it from here)

LOGGER = "kelvara.core.distributed"
JOB_ID = "j1"


def executors(n):
    return [{"rank": r, "instance_id": f"w{r}"} for r in range(n)]


def rank_log(a) -> str:
    """The text of an adaptor's rank log ("" when it has none)."""
    path = Path(a.run_dir) / "logs" / f"rank_{a.rank}.log"
    return path.read_text() if path.exists() else ""


def make_run_dir(a):
    """The run folder and its logs folder, as the coordinator makes them."""
    (Path(a.run_dir) / "logs").mkdir(parents=True)
    return Path(a.run_dir)


class LocalWorker:
    """What the coordinator's clean-up sees of its own worker: `terminate`
    is recorded; `refuse` makes it only log, as a refused termination does."""

    def __init__(self):
        self.name = "w0-worker"
        self.calls = []
        self.refuse = False
        self._terminating = False

    def terminate(self, stop_reason="sdk requested"):
        self.calls.append(stop_reason)
        if not self.refuse:
            self._terminating = True

    @property
    def terminating(self):
        return self._terminating


# Polls every 0.05 s for the predicate's true value; a time-out raises
# AssertionError naming `what`.
wait_for = functools.partial(shared_testkit.wait_for, step=0.05, what="condition")


def pod_log(folder: Path, job_id: str, rank: int) -> str:
    path = Path(folder) / "run" / job_id / "logs" / f"rank_{rank}.log"
    return path.read_text(errors="replace") if path.exists() else ""


def free_port(host: str = "127.0.0.1") -> int:
    import socket
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Cell:
    """The notebook cell: what it shows now (`shown`) and everything ever
    published to it (`history`), as the text of each output (its Markdown,
    else its HTML)."""

    def __init__(self, captured, history):
        self.captured, self.history_data = captured, history
        self.on_publish = None  # called with each output's data, before it shows

    @staticmethod
    def _text(data):
        return data.get("text/markdown", data.get("text/html"))

    @property
    def shown(self):
        return [self._text(o.data) for o in self.captured.outputs]

    @property
    def history(self):
        return [self._text(d) for d in self.history_data]
