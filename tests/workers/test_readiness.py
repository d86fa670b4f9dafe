"""Readiness and logs against the worker stand-in: one ping, the wait for two
pings in a row (its client closed however it ends), the log tail."""

import datetime

import pytest

from kelvaracore import crewwarden
from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.baseglyphs import OPResult
from kelvaracore.crewwarden import Worker
from standins.loopback import free_port
from workers_testkit import Region, lines, make_node

TIMEOUT_LINES = [
    "Worker did not get ready in {} seconds. Common reasons are: ",
    "- There is no available capacity. ",
    "- A large container image is being pulled, which can take 20+ minutes. ",
    "- A new Kubernetes node is being auto-provisioned. ",
    "Please try again later. ",
]


@pytest.fixture
def down(pod, region):
    """A handle on a worker whose process 0 does not answer (nothing listens)."""
    w = Worker(Region())
    w.assign_node(make_node(region, pod.host, free_port(pod.host)))
    return w


@pytest.fixture
def closed(monkeypatch):
    """The clients the wait builds, and which of them were disconnected."""
    record = {"made": [], "closed": []}

    class Client(crewwarden.WebSocketClient):
        def __init__(self, *args, **kw):
            super().__init__(*args, **kw)
            record["made"].append((args, kw))

        def disconnect(self):
            record["closed"].append(self)
            super().disconnect()

    monkeypatch.setattr(crewwarden, "WebSocketClient", Client)
    return record


def pings(pod):
    return [f for f in pod.frames if (f.request or {}).get("meta", {}).get("meta_name") == "Ping"]


def test_ping_measures_one_ping_of_process_0(worker, pod):
    t = worker.ping()
    assert isinstance(t, float) and t > 0
    assert [f.process for f in pings(pod)] == [0]
    [(name, kw)] = api_manager_glbl.calls
    assert (name, kw["node"], kw["process_id"], kw["retry_connecting"]) == ("ping", worker._node, 0, False)


def test_ping_of_a_silent_worker(down):
    with pytest.raises(ConnectionError, match="^Could not ping. "):
        down.ping()
    assert down.ping(raise_on_error=False) == 0.0
    assert down.ready is None  # a ping never touches the flag


def test_wait_until_ready_returns_the_second_ping_and_sets_ready(worker, pod, clock, closed, monkeypatch):
    answers = []
    real = api_manager_glbl.ping

    def ping(**kw):
        answers.append(real(**kw))
        return answers[-1]

    monkeypatch.setattr(api_manager_glbl, "ping", ping)
    assert worker.ready is None
    assert worker.wait_until_ready(timeout=5) == answers[1][0]
    assert worker.ready is True and len(answers) == 2 and clock.sleeps == []
    assert [f.process for f in pings(pod)] == [0, 0]
    [(args, kw)] = closed["made"]
    assert args == (worker._node,) and kw == {"process_id": 0, "client_timeout_sec": 1}


def test_wait_until_ready_times_out_with_the_last_failure(down, clock, closed, wlog):
    with pytest.raises(TimeoutError) as e:
        down.wait_until_ready(timeout=5)
    text = str(e.value).split("\n")
    assert len(text) == 5 and text[:4] == [TIMEOUT_LINES[0].format(5)] + TIMEOUT_LINES[1:4]
    assert text[4].startswith(TIMEOUT_LINES[4]) and len(text[4]) > len(TIMEOUT_LINES[4])
    assert clock.sleeps == [1] * 5  # attempts at 0, 1, ... 5 seconds; the last one before the error
    assert down.ready is False
    assert lines(wlog, level="INFO") == ["Waiting until w1 gets ready."]


@pytest.mark.parametrize("step_hours", [-1, 1])
def test_a_wall_clock_step_neither_stretches_nor_cuts_the_wait(down, clock, closed, step_hours):
    clock.step_wall_at_first_pause(datetime.timedelta(hours=step_hours), give_up_after=50)
    with pytest.raises(TimeoutError):
        down.wait_until_ready(timeout=5)
    assert clock.sleeps == [1] * 5


class Script:
    """A request manager whose pings answer as scripted by the clock: `plan(t)`
    gives (ping time, OPResult) or raises."""

    def __init__(self, clock, plan):
        self.clock, self.plan, self.calls = clock, plan, []

    def ping(self, **kw):
        self.calls.append(kw)
        return self.plan((self.clock.now - self.start).total_seconds(), len(self.calls))


@pytest.fixture
def scripted(worker, clock, monkeypatch):
    def use(plan):
        s = Script(clock, plan)
        s.start = clock.now
        monkeypatch.setattr(crewwarden, "api_manager_glbl", s)
        return s
    return use


def test_the_still_waiting_message_once_and_a_first_success_alone_is_not_enough(worker, scripted, clock, wlog):
    ok, bad = OPResult(success=True), OPResult(error=True, msg="refused")

    def plan(t, n):
        if t < 25:
            if n == 3:
                return 0.5, ok  # a first ping that succeeds, its second fails: the wait goes on
            if n == 5:
                raise OSError("socket broke")
            if n == 7:
                return "not a pair"
            return 0.1, bad
        return 0.25, ok

    s = scripted(plan)
    assert worker.wait_until_ready() == 0.25
    assert worker.ready is True
    assert lines(wlog, level="INFO") == [
        "Waiting until w1 gets ready.",
        "Have been waiting 20 seconds for the worker to be ready. Will timeout in 40 seconds."]
    assert all(kw == {"wirecaller": s.calls[0]["wirecaller"], "retry_connecting": False} for kw in s.calls)


@pytest.mark.parametrize("plan, message", [
    (lambda t, n: (0.1, OPResult(error=True, msg="refused", details="no pod")), "refused"),
    (lambda t, n: (0.1, OPResult(success=True)) if n % 2 else (0.1, OPResult(error=True, msg="second")), "second"),
    (lambda t, n: (_ for _ in ()).throw(ConnectionResetError("reset by peer")), "reset by peer"),
    (lambda t, n: (1, 2, 3), "too many values to unpack (expected 2)"),
])
def test_the_timeout_text_ends_with_the_last_failure(worker, scripted, clock, plan, message, wlog):
    scripted(plan)
    with pytest.raises(TimeoutError) as e:
        worker.wait_until_ready(timeout=20)
    assert str(e.value).split("\n")[4] == TIMEOUT_LINES[4] + message
    assert len(clock.sleeps) == 20 and worker.ready is False
    assert not any("Have been waiting" in m for m in lines(wlog))  # never with 20 seconds or less


def test_timeout_0_makes_one_attempt_and_the_client_is_closed_either_way(worker, scripted, clock, closed):
    s = scripted(lambda t, n: (0.1, OPResult(error=True, msg="down")))
    with pytest.raises(TimeoutError, match="ready in 0 seconds"):
        worker.wait_until_ready(0)
    assert len(s.calls) == 1 and clock.sleeps == []
    assert closed["closed"] == [s.calls[0]["wirecaller"]]
    s = scripted(lambda t, n: (0.3, OPResult(success=True)))
    assert worker.wait_until_ready(0) == 0.3
    assert closed["closed"][1:] == [s.calls[0]["wirecaller"]]


def test_get_logs_reads_the_tail_through_process_0(worker, pod):
    pod.log_text = b"x" * (1024 * 1024) + b"last line\n"
    text = worker.get_logs()
    assert len(text) == 1024 * 1024 and text.endswith("x" * 10 + "last line\n")
    [(name, kw)] = api_manager_glbl.calls
    assert (name, kw) == ("view_logs", {"log_size_mb": 1, "node": worker._node})
    [frame] = [f for f in pod.frames if (f.request or {}).get("meta", {}).get("meta_name") == "ViewLogs"]
    assert frame.process == 0 and frame.request["log_size_mb"] == 1


def test_view_logs_prints_the_tail(worker, pod, capsys):
    pod.log_text = b"hello from the worker\n"
    worker.view_logs(2)
    assert capsys.readouterr().out == "hello from the worker\n\n"
    assert api_manager_glbl.calls[-1][1]["log_size_mb"] == 2
    pod.log_text = None
    assert worker.get_logs() is None
    worker.view_logs()
    assert capsys.readouterr().out == "None\n"


def test_get_logs_of_a_silent_worker(down, monkeypatch):
    from kelvaracore.baseglyphs import Baseglyphs
    monkeypatch.setattr(Baseglyphs, "RETRY_AFTER_CONNECTION_REFUSED", 0)  # the client's own connect retries
    with pytest.raises(ConnectionError, match="^Could not load worker logs. "):
        down.get_logs()
    with pytest.raises(ConnectionError, match="^Could not load worker logs. "):
        down.view_logs()


@pytest.mark.parametrize("call", ["ping", "wait_until_ready", "get_logs", "view_logs"])
def test_every_member_needs_a_node(call):
    before = len(api_manager_glbl.calls)
    with pytest.raises(AssertionError, match="^No Worker internal object located$"):
        getattr(Worker(Region()), call)()
    assert len(api_manager_glbl.calls) == before
