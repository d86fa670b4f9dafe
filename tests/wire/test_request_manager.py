"""The request manager against the worker stand-in: processes made and ended
on request, requests carried one at a time per client."""
import threading

import pytest

from kelvaracore.api_def import GetSystemStatRequest, PingRequest
from kelvaracore.api_manager import api_manager_glbl as manager
from standins.worker import Reply, WorkerStandin, response, worker0  # noqa: F401


def test_created_process_is_a_new_listener_answering_requests(worker0):
    client, n, result = manager.create_process(worker0.local_node(), pool=False)
    try:
        assert result.success and n == 1 and client.process_id == 1
        second, m, _ = manager.create_process(node=worker0.local_node(), pool=True)
        second.disconnect()
        assert m == 2
        reply = manager.get_response(wirecaller=client, request=GetSystemStatRequest())
        assert reply.op_result.success and reply.system_stat["MAX_PROCESS_COUNT"] == 4
        kinds = [(f.process, f.request["meta"]["meta_name"]) for f in worker0.frames]
        assert kinds[:2] == [(0, "CreateProcess"), (1, "Ping")]  # pinged once before it is handed out
        assert (1, "GetSystemStat") in kinds
        assert [f.request.get("pool") for f in worker0.frames if f.request["meta"]["meta_name"] == "CreateProcess"] \
            == [False, True]
    finally:
        client.disconnect()


def test_refused_or_unreachable_worker_gives_an_error_result(worker0):
    worker0.refuse_create("No free memory for a new process")
    client, n, result = manager.create_process(node=worker0.local_node(), pool=True)
    assert (client, n) == (None, None)
    assert result.error and result.msg == "No free memory for a new process"

    gone = WorkerStandin(process=0).start()
    node = gone.local_node()
    gone.stop()
    client, n, result = manager.create_process(node)
    assert (client, n) == (None, None) and result.error


def test_killed_process_is_gone(worker0):
    client, n, _ = manager.create_process(worker0.local_node())
    assert manager.get_op_result(wirecaller=client, request=PingRequest()).success
    assert manager.kill_process(node=worker0.local_node(), process_id=n, kill_async=True).success
    assert not worker0.processes[n].alive
    assert not manager.get_op_result(wirecaller=client, request=PingRequest()).success
    again = manager.kill_process(node=worker0.local_node(), process_id=n)
    assert not again.success and f"No running process {n}" in again.msg
    assert manager.calls[-1] == ("kill_process", {"node": manager.calls[-1][1]["node"], "process_id": n,
                                                  "kill_async": False})


def test_two_threads_on_one_client_never_interleave(worker0):
    client, _, _ = manager.create_process(worker0.local_node())
    results = []

    def run():
        for _ in range(15):
            r = manager.get_response(wirecaller=client, request=GetSystemStatRequest())
            results.append(r.op_result.success and r.system_stat is not None)

    threads = [threading.Thread(target=run) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    client.disconnect()
    assert results == [True] * 45


def test_upload_reports_failure_as_a_result(worker0, tmp_path):
    client, _, _ = manager.create_process(worker0.local_node())
    f = tmp_path / "a.csv"
    f.write_text("a\n1\n")
    assert manager.upload_files(client_path_list=[str(f)], node_path="/home/ubuntu/in",
                                client_path_to_cut=str(tmp_path), wirecaller=client).success
    assert (worker0.home / "in" / "a.csv").read_text() == "a\n1\n"
    worker0.queue(Reply(body=response("GetFileStatus", file_status_list=[])), Reply(status="error", msg="disk full"))
    bad = manager.upload_files(client_path_list=[str(f)], node_path="/home/ubuntu/in", wirecaller=client)
    assert bad.error and bad.msg.startswith("Could not upload files to worker. AssertionError")
    assert not client.multi_part_app_to_node
    assert manager.get_op_result(wirecaller=client, request=PingRequest()).success  # usable again
    client.disconnect()
    with pytest.raises(ValueError):
        manager.get_op_result(wirecaller=None, request=PingRequest())
