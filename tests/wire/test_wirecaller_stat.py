"""WebSocketClient.refresh_system_stat: the worker's statistics and version
stored on the node record, under the client's lock."""
import threading
import time

import pytest

from kelvaracore.api_base import EmptyResponse
from kelvaracore.api_def import GetSystemStatResponse
from kelvaracore.baseglyphs import OPResult
from kelvaracore.skyframe import LocalSkyberth
from kelvaracore.wirecaller import WebSocketClient
from standins.worker import Reply, WorkerStandin, worker, ws_log  # noqa: F401
from shared_testkit import WAIT


def lines(records):
    return [r.getMessage() for r in records if r.name == "kelvara.core.websocket"]


def test_statistics_and_version_from_the_worker(worker, ws_log):
    node = worker.local_node()
    c = WebSocketClient(node, 3)
    op = c.refresh_system_stat()
    assert op.success and node.system_stat == worker.system_stat and node.version == "2.7.1"
    assert worker.frames[0].request["meta"]["meta_name"] == "GetSystemStat" and not c.webs.connected
    assert lines(ws_log)[-1] == (f"Refreshed Worker system stat. Worker : {node.name} system_stat : "
                                 f"{worker.system_stat}")


@pytest.fixture
def replying(monkeypatch):
    """A client whose api_get_response returns the given reply."""
    def make(reply):
        c = WebSocketClient(LocalSkyberth(dns_address="127.0.0.7"))
        c.node.version = "old"
        monkeypatch.setattr(c, "api_get_response", lambda request: reply)
        return c
    return make


def test_stored_dict_is_the_reply_dict(replying):
    d = {"TOTAL_MEMORY": 1}
    reply = GetSystemStatResponse(system_stat=d, node_version=9)
    reply.op_result = OPResult(success=True)
    c = replying(reply)
    assert c.refresh_system_stat() is reply.op_result
    assert c.node.system_stat is reply.system_stat and c.node.version == 9


@pytest.mark.parametrize("reply, stat, version", [
    (GetSystemStatResponse(system_stat=None, node_version="v2"), None, "v2"),
    (EmptyResponse(), {"kept": 1}, "old"),
], ids=["stat-none", "empty-reply"])
def test_success_replies(replying, reply, stat, version):
    reply.op_result = OPResult(success=True)
    c = replying(reply)
    c.node.system_stat = {"kept": 1}
    assert c.refresh_system_stat().success
    assert (c.node.system_stat, c.node.version) == (stat, version)


def test_failed_refresh_clears_the_statistics(ws_log, clock):
    with WorkerStandin(process=4) as w:
        node = w.local_node()
    node.system_stat, node.version = {"old": 1}, "v1"
    op = WebSocketClient(node, 4).refresh_system_stat()
    assert op.error and op.msg.startswith("Could not run GetSystemStat API to get response. Error: ")
    assert (node.system_stat, node.version) == (None, "v1")
    assert not any(line.startswith("Refreshed") for line in lines(ws_log))


def test_worker_error_result(worker):
    worker.queue(Reply(status="error", msg="no stats"))
    node = worker.local_node()
    node.system_stat = {"old": 1}
    op = WebSocketClient(node, 3).refresh_system_stat()
    assert op.msg == "no stats" and node.system_stat is None


def test_missing_result_is_an_assertion(replying):
    with pytest.raises(AssertionError):
        replying(EmptyResponse()).refresh_system_stat()


def test_held_lock_times_out(replying):
    reply = GetSystemStatResponse(system_stat={"a": 1}, node_version=2)
    reply.op_result = OPResult(success=True)
    c = replying(reply)
    c.refresh_system_stat_lock.acquire()
    start = time.monotonic()
    with pytest.raises(TimeoutError) as e:
        c.refresh_system_stat()
    assert 2.9 < time.monotonic() - start < 10 and str(e.value) == "" and e.value.args == ()
    assert c.node.system_stat is None and c.node.version == "old"
    c.refresh_system_stat_lock.release()
    t = threading.Thread(target=c.refresh_system_stat)
    t.start()
    t.join(WAIT)
    assert c.node.system_stat == {"a": 1} and not c.refresh_system_stat_lock.locked()
