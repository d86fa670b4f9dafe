"""The worker handle: properties read from the node record, the CSV row and
listing, the image id, the terminating state, the handle of the worker the
code runs on, and the `with` block."""
import datetime

import pytest

from kelvaracore.crewwarden import Worker
from kelvaracore.skyframe import CloudRegion, K8sSkyberth, LocalSkyberth, NodeState
from workers_testkit import IID, Region, lines, make_node, size

HEADER = "name,service_type,size,total_mem_gb,cpu,gpu,instance_id,job_id,image_id,image,creation_time,status,ready"
REGION = CloudRegion("k8s", "standin", "Stand-in region", "standin")


def node(**kw):
    return make_node(REGION, **kw)


def test_a_handle_without_node_shows_none_everywhere():
    w = Worker(Region())
    assert str(w) == ",".join(["None"] * 13)
    assert repr(w).split("\n") == [f"{h}: None" for h in HEADER.split(",")]
    assert w.get_csv_header() == HEADER
    for name in ("server_name", "server_addr", "server_addr_fqdn", "image", "image_id", "status", "ready"):
        assert getattr(w, name) is None
    with pytest.raises(AssertionError, match="^No Worker internal object located$"):
        w.terminating
    assert list(vars(w)) == ["region", "_node", "_Worker__proc_list", "create_model_response",
                             "async_op_issue_list", "async_op_issue_history_list", "_Worker__terminated"]


def test_a_node_gives_identity_size_image_and_state(monkeypatch):
    monkeypatch.setenv("KVR_NAMESPACE", "team-ns")
    created = datetime.datetime(2026, 12, 16, 10, 0)
    w = Worker(Region())
    w.assign_node(node(creation_time=created, job_id="job-9", ready=True))
    assert (w.name, w.service_type, w.size, w.total_mem_gb, w.cpu, w.gpu) == ("w1", "cloud_worker", "Medium", 16.0,
                                                                            4.0, 0.0)
    assert (w.server_name, w.server_addr) == (f"kvr-pod-wn-{IID}", f"kvr-svc-wn-{IID}")
    assert w.server_addr_fqdn == f"kvr-svc-wn-{IID}.team-ns.svc.cluster.local"
    monkeypatch.delenv("KVR_NAMESPACE")
    assert w.server_addr_fqdn == f"kvr-svc-wn-{IID}.kvr-ns.svc.cluster.local"  # read at each access
    assert (w.image, w.image_id, w.status, w.ready, w.job_id) == ("team/worker:2.0", "worker", "Running", True, "job-9")
    assert str(w) == f"w1,cloud_worker,Medium,16.0,4.0,0.0,{IID},job-9,worker,team/worker:2.0,{created},Running,True"
    assert repr(w).split("\n")[0] == "name: w1" and repr(w).split("\n")[-1] == "ready: True"
    w._node.state = NodeState.STOPPED  # read from the record at each access
    assert w.status == "Stopped"


def test_empty_instance_id_and_missing_image():
    w = Worker(Region())
    w.assign_node(node(iid="", image=None))
    assert (w.server_name, w.server_addr, w.server_addr_fqdn, w.image, w.image_id) == (None,) * 5
    w._node.instance_config = type("Config", (), {"instance_template": None})()
    assert w.image is None


@pytest.mark.parametrize("image, expected", [
    ("org/repo/image:1.0", "image"),
    ("image:1.0", "image"),
    ("org/image", "image"),
    ("image", "image"),
    ("team/base-image:1.2", "base-image"),
    ("", ""),
    # A registry with a port: the tag is cut from the last piece only.
    ("reg.example:5000/team/img:1.0", "img"),
    ("reg.example:5000/img", "img"),
])
def test_image_id(image, expected):
    w = Worker(Region())
    w.assign_node(node(image=image))
    assert w.image_id == expected


def test_an_image_that_is_not_text_gives_none_and_an_error_record(wlog):
    w = Worker(Region())
    w.assign_node(node())
    w._node.instance_config.instance_template.instance_template_id = 42
    assert w.image_id is None
    [record] = [r for r in wlog if r.levelname == "ERROR"]
    assert record.getMessage() == "Could not parse image id from 42" and record.exc_info


def test_commas_and_line_breaks_in_values(wlog):
    w = Worker(Region())
    w.assign_node(node(name="a\nb\rc"))
    assert str(w).startswith("a b c,cloud_worker,")
    w.assign_node(node(name="w,1"))  # a second node replaces the first
    assert repr(w) == str(w) and str(w).startswith("w,1,")
    assert lines(wlog, level="WARNING") == [
        "Header items do not match string items for Worker. Will return a simpler representation."]


@pytest.mark.parametrize("state, expected", [
    (NodeState.SHUTTING_DOWN, True), (NodeState.TERMINATED, True),
    (NodeState.RUNNING, False), (NodeState.STOPPED, False), (NodeState.FAILED, False)])
def test_terminating_follows_the_node_state(state, expected):
    w = Worker(Region())
    w.assign_node(node(state=state))
    assert w.terminating is expected


def test_local_worker_factory(monkeypatch):
    monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID", raising=False)
    with pytest.raises(SystemError, match="^Your code is not running on a Kelvara AI Worker. Please run on a "
                                          "Worker, or create and connect to a remote Worker.$"):
        Worker.local_worker_factory(REGION, Region())
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "self-1")
    user_region = Region()
    w = Worker.local_worker_factory(k8s_region=REGION, region=user_region)
    assert isinstance(w._node, LocalSkyberth) and w._node.region is REGION
    assert (w.region, w.instance_id, w.name) == (user_region, "self-1", "local_worker")
    assert user_region.removed == []
    # Both ways of building the node record of the worker the code runs on hold.
    assert LocalSkyberth().instance_id == LocalSkyberth(region=REGION).instance_id == "self-1"


def test_a_with_block_terminates_even_when_it_raises(monkeypatch):
    calls = []
    monkeypatch.setattr(Worker, "terminate", lambda self, stop_reason="sdk requested": calls.append(stop_reason))
    w = Worker(Region())
    with pytest.raises(KeyError):
        with w as same:
            assert same is w
            raise KeyError("inside")
    assert calls == ["sdk requested"]


def test_a_with_block_without_node_ends_with_the_node_guard():
    with pytest.raises(AssertionError, match="No Worker internal object located"):
        with Worker(Region()):
            pass


def test_node_kinds_and_sizes_pass_through():
    w = Worker(Region())
    n = K8sSkyberth(REGION, "i-2", size("Large", 8.0, 32.0, 1.0), "u", "Worker-123", "h", None)
    w.assign_node(n)
    assert (w.size, w.cpu, w.gpu, w.total_mem_gb, w.image) == ("Large", 8.0, 1.0, 32.0, None)
