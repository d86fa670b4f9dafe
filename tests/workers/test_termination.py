"""Termination through the request manager and the console stand-in: the
stop reason, the region's cache, the terminated flag and its reset, and the
`with` block."""
import logging
import threading

import pytest

from kelvaracore import crewwarden
from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.crewwarden import Worker
from kelvaracore.skyframe import NodeState
from standins.console_api import API
from shared_testkit import WAIT
from workers_testkit import IID, Region, lines, make_node

POD = API + f"workernode/workernode/{IID}/"


def the_pod(console):
    [pod] = [p for p in console.pods if p["instance_id"] == IID]
    return pod


def test_terminate_once(worker, console, user_region, wlog):
    worker.terminate()
    pod = the_pod(console)
    assert (pod["state"], pod["stop_reason"]) == ("TERMINATING", "sdk requested")
    [(name, kw)] = api_manager_glbl.calls
    assert name == "terminate_node" and kw == {"region": worker._node.region, "instance_id": IID,
                                               "stop_reason": "sdk requested"}
    assert user_region.removed == ["w1"] and worker.terminating is True
    worker.terminate("again")
    assert console.count(POD) == 1 and len(api_manager_glbl.calls) == 1
    assert lines(wlog, level="INFO") == [f"Terminating w1 (instance_id: {IID}).",
                                         f"w1 (instance_id: {IID}) is terminated.", "Already terminated w1."]
    with pytest.raises(ConnectionError, match="^This worker is terminated. Please create a new worker.$"):
        worker.run_task("/home/ubuntu/x.py")


def test_terminates_racing_on_two_threads_send_one_request(worker, console, wlog):
    # The second terminate starts while the first logs its "Terminating"
    # line (a handler's write lets another thread run there).
    logger = logging.getLogger("kelvara.core.worker")
    second = threading.Thread(target=worker.terminate)

    class StartsTheSecond(logging.Handler):
        def handle(self, record):  # no handler lock: the second thread logs too
            if record.getMessage().startswith("Terminating") and not second.is_alive() and second.ident is None:
                second.start()
                second.join(WAIT)

    handler = StartsTheSecond()
    logger.addHandler(handler)
    try:
        worker.terminate()
    finally:
        logger.removeHandler(handler)
    assert not second.is_alive()
    assert console.count(POD) == 1 and [n for n, _ in api_manager_glbl.calls] == ["terminate_node"]
    assert sorted(lines(wlog, level="INFO")) == sorted([f"Terminating w1 (instance_id: {IID}).",
                                                        f"w1 (instance_id: {IID}) is terminated.",
                                                        "Already terminated w1."])


def test_a_stop_reason_and_the_end_of_a_with_block(worker, console, region, pod):
    worker.terminate(stop_reason="budget exceeded")
    assert the_pod(console)["stop_reason"] == "budget exceeded"
    other = Worker(Region())
    other.assign_node(make_node(region, pod.host))
    the_pod(console)["state"] = "RUNNING"
    with other:
        pass
    assert the_pod(console)["stop_reason"] == "sdk requested" and console.count(POD) == 2


def test_a_refused_termination_leaves_the_worker_usable(worker, console, user_region, wlog):
    console.fail(POD, 500, {"msg": "Console busy", "details": "try later"})
    worker.terminate()
    assert worker.terminating is False and user_region.removed == []
    [error] = lines(wlog, level="ERROR")
    assert error.startswith("Could not terminate worker: Could not terminate Worker.")
    worker.terminate()  # tried again
    assert worker.terminating is True and user_region.removed == ["w1"] and console.count(POD) == 2


@pytest.mark.parametrize("state", [NodeState.SHUTTING_DOWN, NodeState.TERMINATED])
def test_a_node_already_going_sends_nothing(pod, region, console, state, wlog):
    w = Worker(Region())
    w.assign_node(make_node(region, pod.host, state=state))
    api_manager_glbl.calls.clear()
    w.terminate()
    assert api_manager_glbl.calls == [] and lines(wlog) == ["Already terminated w1."]


@pytest.mark.parametrize("change, message, flag_touched", [
    (dict(name=None), "Could not locate worker name", False),
    (dict(name=""), "Could not locate worker name", False),
    (dict(instance_id=None), "Could not locate instance_id", True),
    (dict(service_type=None), "Could not locate service_type", True),
])
def test_missing_identity(pod, region, change, message, flag_touched, wlog):
    w = Worker(Region())
    node = make_node(region, pod.host)
    for k, v in change.items():
        setattr(node, k, v)
    w.assign_node(node)
    api_manager_glbl.calls.clear()
    with pytest.raises(AssertionError, match=f"^{message}$"):
        w.terminate()
    assert w.terminating is False and api_manager_glbl.calls == []
    assert bool(lines(wlog)) is flag_touched  # the "Terminating" line comes once the flag is set


def test_errors_while_terminating_reset_the_flag(worker, user_region, monkeypatch):
    class Broken:
        def terminate_node(self, **kw):
            raise OSError("console unreachable")

    monkeypatch.setattr(crewwarden, "api_manager_glbl", Broken())
    with pytest.raises(OSError, match="console unreachable"):
        worker.terminate()
    assert worker.terminating is False
    monkeypatch.undo()

    def broken_cache(name):
        raise KeyError(name)

    user_region.remove_worker_from_cache = broken_cache
    with pytest.raises(KeyError):
        worker.terminate()
    assert worker.terminating is False  # although the console took the termination


def test_the_worker_the_code_runs_on_terminates_itself(region, console, monkeypatch, wlog):
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", IID)
    console.pods.append({"name": "local_worker", "instance_id": IID, "state": "RUNNING"})
    w = Worker.local_worker_factory(region, Region())
    w.terminate()
    assert the_pod(console)["stop_reason"] == "sdk requested"
    assert lines(wlog, level="INFO")[:2] == [f"Terminating local_worker (instance_id: {IID}).", "Terminating self.."]


def test_without_node():
    with pytest.raises(AssertionError, match="^No Worker internal object located$"):
        Worker(Region()).terminate()
