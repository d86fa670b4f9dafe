"""Refreshes against the stand-ins: the console lists the region's pods, and
each running worker is pinged on process 0 at its Kubernetes address."""
import logging
import time

import pytest

from kelvaracore import skyberth
from kelvaracore.skyframe import NodeState
from standins.console_api import API
from nodes.conftest import SlowCopy, node, pod

PODS = API + "workernode/workernode/"


def by_id(nodes):
    return {n.instance_id: n for n in nodes}


def test_list_refresh_pings_running_workers_and_keeps_process_ids(region, console, pods):
    workers = pods(answering=["pod-a"], silent=["pod-b"])
    console.pods.append(pod("pod-c", state="PENDING"))
    console.pods.append(pod("pod-m", service_type="model"))  # not a worker: left out by default
    cm = skyberth.cloud_manager_glbl
    # Process ids recorded for the workers before the refresh.
    listed, _ = cm.list_instances(region)
    listed = [n for n in listed if n.service_type == "cloud_worker"]
    for n in listed:
        n.process_id_list = {"pod-a": [3, 7], "pod-b": [], "pod-c": [5]}[n.instance_id]
    cm.get_node_manager(region).set_node_list(listed)

    start = time.monotonic()
    res = cm.refresh_node_list(region)
    assert res.success and time.monotonic() - start < 15  # the silent worker costs one 2-s ping time-out
    got = by_id(cm.get_node_list(region))
    assert sorted(got) == ["pod-a", "pod-b", "pod-c"]
    a, b, c = got["pod-a"], got["pod-b"], got["pod-c"]
    assert (a.ready, a.system_stat, a.version) == (True, workers["pod-a"].system_stat, "2.7.1")
    assert (b.ready, b.system_stat, b.version) == (False, None, None)  # silent: as listed
    assert c.state == NodeState.PENDING and c.ready is False
    assert (a.process_id_list, b.process_id_list, c.process_id_list) == ([3, 7], [], [5])
    # Process 0 at /wn/{instance id}/w0/, a ping then the statistics; nothing for the pending pod.
    kinds = [f.request["meta"]["meta_name"] for f in workers["pod-a"].frames]
    assert kinds == ["Ping", "GetSystemStat"]
    assert {c.path for c in workers["pod-a"].connections} == {"/wn/pod-a/w0/"}
    assert not any("pod-c" in u for u in pods.ingress.urls)


@pytest.mark.parametrize("failure", [dict(status=500, body={"msg": "down"}), dict(status=401)],
                         ids=["server-error", "refused-token"])
def test_failed_listing_changes_nothing(region, console, pods, cm, failure):
    pods(answering=["pod-a"])
    assert cm.refresh_node_list(region).success
    nm = cm.get_node_manager(region)
    nm.change_node_state("pod-a", NodeState.RUNNING, True)
    stored = nm.get_node_list()[0]
    stored.process_id_list = [4]
    nm.set_node(stored)
    console.fail(PODS, **failure)
    res = cm.refresh_node_list(region)
    assert res.error and res.msg.startswith("Could not list Workers")
    [kept] = nm.get_node_list()
    assert kept.process_id_list == [4] and kept.ready is True


def test_console_that_never_answers_ends_the_refresh(region, console, pods, cm):
    # The console client's time-out (read at call time) bounds the listing;
    # the refresh reports it as an error result.
    pods(answering=["pod-a"])
    cm.get_node_manager(region).console_client.NORMAL_APIS_TIMEOUT = 1
    console.fail(PODS, status=200, body=[], delay=3)
    start = time.monotonic()
    res = cm.refresh_node_list(region)
    assert res.error and res.msg.startswith("Error occurred while refreshing Worker list")
    assert time.monotonic() - start < 2.9  # the 1 s time-out, not the 3 s reply


def test_node_refresh_stores_a_pinged_copy(region, pods, cm):
    workers = pods(answering=["pod-a"], silent=["pod-b"])
    listed = by_id(cm.list_instances(region)[0])
    a, b = listed["pod-a"], listed["pod-b"]
    b.system_stat = {"old": 1}
    for n in (a, b):
        assert cm.refresh_node(n).success
    assert a.ready is False and a.system_stat is None  # the given node is not changed
    stored = by_id(cm.get_node_list(region))
    assert stored["pod-a"].ready is True and stored["pod-a"].system_stat == workers["pod-a"].system_stat
    assert stored["pod-b"].ready is False and stored["pod-b"].system_stat == {"old": 1}
    assert list(stored) == ["pod-a", "pod-b"]  # appended in call order


class Listing(skyberth.K8sNodeManager):
    """A Kubernetes node manager whose listing answers what the test sets."""
    answer = None

    def list_instances(self, service_type=None):
        self.asked = service_type
        return self.answer


@pytest.fixture
def listing(region):
    return Listing(region)


def test_listing_without_a_list_keeps_the_stored_one(listing, region):
    from kelvaracore.baseglyphs import OPResult
    listing.set_node_list([node(region, "x")])
    res = OPResult(success=True)
    listing.answer = (None, res)
    assert listing.refresh_node_list() is res and [n.instance_id for n in listing.get_node_list()] == ["x"]
    listing.answer = ([], res)
    assert listing.refresh_node_list() is res and listing.get_node_list() == []


def test_only_running_workers_are_pinged_and_ids_go_to_every_match(listing, region, monkeypatch):
    from kelvaracore.baseglyphs import OPResult
    pinged = []

    class Client:
        def __init__(self, n, client_timeout_sec):
            assert client_timeout_sec == 2
            self.n = n

        def api_get_op_result(self, request):
            pinged.append(self.n.instance_id)
            return OPResult(success=True)

        def refresh_system_stat(self):
            self.n.system_stat = {"s": 1}

    monkeypatch.setattr(skyberth, "WebSocketClient", Client)
    prev = node(region, "dup")
    prev.process_id_list = [3, 7]
    listing.set_node_list([prev])
    listing.answer = ([node(region, "dup"), node(region, "dup"), node(region, "stopped", state=NodeState.STOPPED),
                       node(region, "svc", service_type="model", ready=None)], OPResult(success=True))
    assert listing.refresh_node_list(None).success and listing.asked is None
    assert pinged == ["dup", "dup"]
    d1, d2, stopped, svc = listing.get_node_list()
    assert d1.process_id_list == d2.process_id_list == [3, 7]
    d1.process_id_list.append(9)
    stored = listing.get_node_list()
    assert stored[0].process_id_list == stored[1].process_id_list == [3, 7]
    assert (stopped.ready, stopped.system_stat, svc.ready) == (None, None, None)


def test_refresh_under_a_held_list_lock_is_an_error_result(listing, region, core_log):
    listing.set_node_list([node(region, "x")])
    lock = listing._NodeManager__node_list_lock
    lock.acquire()
    try:
        res = listing.refresh_node_list()
    finally:
        lock.release()
    assert res.error and res.msg.startswith("Error occurred while refreshing Worker list\n\nTimeoutError occurred")
    assert [n.instance_id for n in listing.get_node_list()] == ["x"]
    rec = [r for r in core_log if r.getMessage() == "Error occurred while refreshing Worker list"]
    assert rec and rec[0].levelno == logging.DEBUG and rec[0].exc_info[0] is TimeoutError


def test_node_refresh_of_an_uncopyable_node_is_an_error_result(listing, region):
    n = node(region, "x", cls=SlowCopy)
    n.__dict__["lock"] = __import__("threading").Lock()
    res = listing.refresh_node(n)
    assert res.error and res.msg.startswith("Error occurred while refreshing Worker\n\nTypeError occurred")
    assert listing.get_node_list() == []
