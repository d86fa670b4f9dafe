"""A region's cached lists (workers, sizes, images, connections) on the
region module's fake clock, the default size and image, worker lookup and
termination, worker reuse, creation from each form of configuration,
connections and personal secrets: Region members against the console
stand-in, counting its requests."""
import base64
import json

import pytest

from kelvaracore import zonewarden
from kelvaracore.api_base import ConnConfFactory, FanrunnerConfig, WorkerConfig
from kelvaracore.crewwarden import Worker
from kelvaracore.zonewarden import regions
from regions_testkit import later, leaked, messages
from standins.console_api import API
from standins.worker.pods import pod

PODS = API + "workernode/workernode/"
SIZES = API + "workernode/workernodetype/"
IMAGES = API + "workernode/workernodetemplate/"
CONNS = API + "conn/connection/"


def gets(console, path):
    """The GET requests the console received on `path`."""
    return sum(1 for q in console.requests if q.path == path and q.method == "GET")


@pytest.fixture
def r(tuning):
    """The default region of the console's saved login."""
    return regions.get_default_region()


def image(url, service_type="cloud_worker", **order):
    return {"url": url, "version": "1", "min_app_version": None, "rec_app_version": None,
            "service_type": service_type, **order}


def sized_pod(instance_id, memory_gb, service_type="cloud_worker", state="RUNNING"):
    p = pod(instance_id, name="Worker-" + instance_id, service_type=service_type, state=state)
    p["wn_type"] = dict(p["wn_type"], memory_gb=memory_gb)
    return p


@pytest.mark.parametrize("member, path, limit", [
    ("worker_list", PODS, 15), ("worker_size_list", SIZES, 30),
    ("worker_image_list", IMAGES, 30), ("connection_list", CONNS, 30),
])
def test_a_list_is_fetched_once_per_age_limit(r, console, clock, member, path, limit):
    getattr(r, member)
    getattr(r, member)
    later(clock, limit)  # exactly the limit: still fresh
    getattr(r, member)
    assert gets(console, path) == 1
    later(clock, 0.001)
    assert getattr(r, member).read_only
    assert gets(console, path) == 2


def test_copies_and_the_cached_list_itself(r, console, clock):
    console.worker_templates = [image("a")]
    assert r.worker_list is not r.worker_list and r.worker_size_list is not r.worker_size_list
    assert r.worker_image_list is r.worker_image_list and r.connection_list is r.connection_list
    sizes = r.worker_size_list
    with pytest.raises(TypeError):
        sizes.append(None)
    assert not r._Region__worker_size_list.read_only  # the cache itself stays writable


def test_images_sort_by_order_and_the_default_image_follows(r, console, clock):
    console.worker_templates = [image("o10", order=10), image("none", order=None), image("o0", order=0),
                                image("o5", order=5), image("minus1", order=-1), image("unordered"),
                                image("ws-low", "workspace", order=1), image("ws-high", "workspace", order="7")]
    assert [i.url for i in r.worker_image_list] == \
        ["o10", "ws-high", "o5", "ws-low", "o0", "none", "minus1", "unordered"]
    assert (r.get_default_worker_image(), r.get_default_worker_image("workspace")) == ("o10", "ws-high")
    with pytest.raises(SystemError, match="^Could not locate a default container image for service type: Workspace. "):
        r.get_default_worker_image("Workspace")


@pytest.mark.parametrize("sizes, default, warned", [
    ([{"name": "S"}, {"name": "M", "default": True}, {"name": "L", "default": True}], "M", False),
    ([{"name": "S"}, {"name": "M"}], "S", True),
])
def test_default_worker_size(r, console, clock, records, sizes, default, warned):
    console.worker_types = [dict(s, cpu_cores=2, memory_gb=8) for s in sizes]
    assert r.get_default_worker_size() == default
    assert any(m.startswith("Could not retrieve the default cloud worker size") for m in
               messages(records, "WARNING")) is warned


def test_empty_and_refused_size_and_image_lists(r, console, clock):
    console.worker_types = []
    with pytest.raises(SystemError, match="could not retrieve default worker sizes"):
        r.get_default_worker_size()
    with pytest.raises(SystemError):
        r.get_default_worker_size()
    assert gets(console, SIZES) == 1
    console.fail(IMAGES, 500, {"msg": "down", "details": "maintenance"})
    with pytest.raises(ConnectionError) as e:
        r.worker_image_list
    assert str(e.value).startswith("Could not load Worker Images: ") and str(e.value).endswith(
        "down\nDetails: maintenance")
    assert r._Region__worker_image_list_last_loaded is None
    assert len(r.worker_image_list) == 0 and gets(console, IMAGES) == 2


def test_worker_list_reload_refused_keeps_the_cache(r, console, clock):
    console.pods = [sized_pod("1", 8)]
    assert [w.name for w in r.worker_list] == ["Worker-1"]
    later(clock, 16)
    console.fail(PODS, 500, {"msg": "down"})
    with pytest.raises(ConnectionError, match="^List workers: Could not list Workers\ndown"):
        r.worker_list
    assert [w.name for w in r._Region__worker_list] == ["Worker-1"]


def test_lookup_misses_reload_only_for_a_list_older_than_3_seconds(r, console, clock):
    console.pods = [sized_pod("1", 8)]
    r.worker_list
    later(clock, 2)
    assert r.get_worker("Worker-9") is None and gets(console, PODS) == 1
    later(clock, 8)
    console.pods.append(sized_pod("9", 8))
    assert r.get_worker(9).name == "Worker-9" and gets(console, PODS) == 2
    assert r.get_worker("").name == "Worker-1"  # every name ends in the empty text


def test_remove_worker_from_cache_drops_whole_names_only(r, console, clock):
    console.pods = [sized_pod("123", 8), sized_pod("1123", 8)]
    r.worker_list
    stamp = r._Region__worker_list_last_loaded
    r.remove_worker_from_cache("WORKER-123")
    assert [w.name for w in r.worker_list] == ["Worker-1123"]
    assert r._Region__worker_list_last_loaded == stamp and gets(console, PODS) == 1


@pytest.mark.parametrize("name", [None, 0, ""])
def test_terminate_worker_needs_a_name_or_an_instance_id(r, name):
    with pytest.raises(ValueError, match="^Could not terminate worker. If no worker name is provided"):
        r.terminate_worker(name)


def test_terminate_by_instance_id_leaves_the_cache(r, console, clock, records):
    console.pods = [sized_pod("1", 8)]
    r.worker_list
    assert r.terminate_worker(instance_id="1", stop_reason="cleanup") is True
    assert console.pods[0]["stop_reason"] == "cleanup" and [w.name for w in r.worker_list] == ["Worker-1"]
    assert r.terminate_worker(instance_id="nope") is False
    assert any(m.startswith("Could not terminate worker nope: ") for m in messages(records, "ERROR"))
    assert r.terminate_worker("Worker-77") is False
    assert "Could not locate worker: Worker-77" in messages(records, "WARNING")


def test_terminate_all_workers(r, console, clock, records):
    assert r.terminate_all_workers() is False and messages(records)[-1] == "No worker found."
    console.pods = [sized_pod("1", 8), sized_pod("2", 8, service_type="workspace")]
    later(clock, 16)
    console.fail(API + "workernode/workernode/2/", 500, {"msg": "busy"})
    assert r.terminate_worker("ignored", all_workers=True, stop_reason="cleanup") is False
    assert [w.name for w in r.worker_list] == ["Worker-2"]
    assert r.terminate_all_workers() is True and messages(records)[-1] == "Terminated all workers."
    assert [p["stop_reason"] for p in console.pods] == ["sdk requested", "sdk requested"]


def test_a_worker_already_shutting_down_counts_as_terminated(r, console, clock, records):
    console.pods = [sized_pod("1", 8), sized_pod("2", 8, state="TERMINATING")]
    assert r.terminate_worker(2) is True
    assert r.terminate_all_workers() is True and messages(records)[-1] == "Terminated all workers."
    assert not [m for m in messages(records, "WARNING") + messages(records, "ERROR") if "terminate" in m]
    # Only the running worker was asked to stop; the other is left to finish.
    assert [(q.method, q.path) for q in console.requests if q.method == "DELETE"] == [("DELETE", PODS + "1/")]
    assert [w.name for w in r._Region__worker_list] == ["Worker-2"]


@pytest.mark.parametrize("listed, reused, why", [
    ([("a", 8), ("b", 16)], "Worker-b", " (has the largest memory of running)."),
    ([("a", 16), ("b", 8)], "Worker-a", "."),
    ([("a", 8), ("b", 8)], "Worker-a", "."),
    ([("a", 0), ("b", 16)], "Worker-a", "."),
    ([("a", 4), ("w", 64, "workspace"), ("t", 64, "cloud_worker", "TERMINATING")], "Worker-a", "."),
])
def test_get_or_create_reuses_the_largest_running_worker(r, console, clock, records, listed, reused, why):
    console.pods = [sized_pod(*row) for row in listed]
    assert r.get_or_create_worker().name == reused
    assert messages(records, "INFO")[-1] == "Re-using existing " + reused + why
    assert gets(console, PODS) == 1


@pytest.fixture
def offer(console):
    console.worker_types = [{"name": "Small", "cpu_cores": 2, "memory_gb": 8, "default": True},
                            {"name": "Big", "cpu_cores": 8, "memory_gb": 64}]
    console.worker_templates = [image("reg/worker:2", order=5), image("reg/ws:1", "workspace", order=1)]


def launched(console):
    return [(p["display_name"], p["form"]["worker_node_type"], p["container_image"], p["service_type"])
            for p in console.pods if "form" in p]


def test_creation_forms(r, console, clock, offer, records):
    r.worker_list
    record = WorkerConfig(worker_image="reg/custom:1", worker_size="Big")
    r.create_worker(record, wait_until_ready=False)
    assert record.service_type == "cloud_worker"
    ws = r.create_workspace()
    r.create_worker({"cloud_worker_size": "Big", "service_type": "batch", "worker_image": "reg/b:1"}, wait_until_ready=False)
    r.create_worker(json.dumps({"worker_size": "Small", "worker_image": "x:1"}), wait_until_ready=False)
    assert launched(console) == [("Worker-1", "Big", "reg/custom:1", "cloud_worker"),
                                 ("Workspace-2", "Small", "reg/ws:1", "workspace"),
                                 ("Worker-3", "Big", "reg/b:1", "batch"),
                                 ("Worker-4", "Small", "x:1", "cloud_worker")]
    assert "No worker name prefix defined for service type batch. Will use default" in messages(records, "WARNING")
    assert [w.name for w in r.worker_list][1] == ws.name and gets(console, PODS) == 1  # cached, not fetched
    assert not any("got ready" in m for m in messages(records))
    with pytest.raises(ValueError, match="^Incorrect workspace must be cloud_worker$"):
        r.create_worker(WorkerConfig(service_type="workspace"))


@pytest.mark.parametrize("job, waits, head, tail", [
    (dict(job_type="python", py_file="job.py", job_dir="~/jobs"), False, "Starting distributed cluster. ",
     "\nYou can view job logs using the observability service or ~/jobs/run/j-7/logs"),
    (dict(job_type="python", py_file="job.py", auto_distributed=True), True, "Distributed cluster started running. ",
     " "),
    (dict(job_type="python"), True, "Distributed cluster started running. ", " "),
])
def test_distributed_jobs_wait_by_the_rule_and_log_their_job(r, console, clock, offer, records, monkeypatch,
                                                               job, waits, head, tail):
    console.launch_hooks.append(lambda p: p.update(job_id="j-7"))
    waited = []
    monkeypatch.setattr(Worker, "wait_until_ready", lambda self, timeout=60: waited.append(timeout) or 0.01)
    prepared = []

    def prepare(conf):  # the job module's own preparation fills the ports of a job that is not auto-distributed
        prepared.append(conf.job_type)
        return None if conf.auto_distributed else conf.model_copy(update={"coordinator_port": 8786})

    monkeypatch.setattr(zonewarden.FanrunnerHelper, "prepare_fanrunner_config_or_get_none", prepare, raising=False)
    record = WorkerConfig(distributed_config=FanrunnerConfig(**job))
    assert r._Region__shall_worker_wait_until_ready(record) is waits
    w = r.create_worker(record)
    assert waited == ([60] if waits else [])
    assert len(prepared) == 1
    (line,) = [m for m in messages(records, "INFO") if "Job id: " in m]
    assert line == (f"{head}Job id: j-7 coordinator (master) name: {w.name} instance_id: {w.instance_id} "
                     f"{tail.lstrip(' ') if tail != ' ' else ''}")
    assert r._Region__shall_worker_wait_until_ready(WorkerConfig()) is True


def test_additional_params_travel_with_the_launch(r, console, clock, offer):
    params = base64.b64encode(json.dumps({"MY_FLAG": "1"}).encode()).decode()
    r.create_worker({"additional_params": params}, wait_until_ready=False)
    assert console.pods[-1]["additional_params_dict"]["MY_FLAG"] == "1"


def test_a_refused_launch(r, console, clock, offer):
    console.fail(PODS, 503, {"msg": "No capacity", "details": "try later"}, method="POST")
    with pytest.raises(SystemError) as e:
        r.create_worker(wait_until_ready=False)
    assert str(e.value).startswith("Could not launch kubernetes Worker 'Worker-1': ")
    assert str(e.value).endswith("No capacity - try later")
    assert len(r._Region__worker_list) == 0


def test_local_worker(r, console, clock, monkeypatch, records):
    with pytest.raises(SystemError, match="^This code is not running on a Kelvara AI Worker$"):
        r.get_local_worker()
    console.pods = [sized_pod("a", 8), sized_pod("b", 8)]
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "b")
    assert r.get_local_worker().name == "Worker-b"
    assert r.get_or_create_worker(service_type="workspace").name == "Worker-b"
    assert "Code running on a worker, returning self." in messages(records)
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "c")
    with pytest.raises(SystemError, match="^Could not locate worker"):
        r.get_local_worker()


def test_connections(r, console, clock, records):
    conf = {"conn_type": "S3", "s3_bucket": "b", "aws_access_key_id": "AKIA-ID", "aws_secret_access_key": "sekrit-99"}
    s3_conf = ConnConfFactory.create_or_get(conf)
    r.connection_list
    first = r.create_connection("Sales", s3_conf)
    assert [c.uuid for c in r.connection_list] == []  # not listed before a reload
    r.reload_connection_list()
    assert r.get_connection(first.upper()).uuid == first
    r.create_connection("sales", s3_conf, tree_path="team")
    r.create_connection("SALES", s3_conf)
    r.reload_connection_list()
    assert [c.name for c in r.connection_list] == ["Sales", "SALES", "team/sales"]
    with pytest.raises(NameError, match="^2 connections have the same name 'sales'. Please rename"):
        r.get_connection("Sales")
    assert r.get_connection("team/SALES").name == "team/sales"
    lists = gets(console, CONNS)
    assert r.get_connection("missing") is None and gets(console, CONNS) == lists  # loaded within 3 s
    later(clock, 10)
    console.fail(CONNS, 500, {"msg": "down"}, method="GET")
    assert r.get_connection("missing") is None and gets(console, CONNS) == lists + 1
    assert len(r.connection_list) == 3  # the refused reload kept the list
    (refused,) = messages(records, "ERROR")
    assert refused.startswith("Could not load connections: Could not get defined connections.\ndown")
    assert leaked(records, ["sekrit-99"]) == []


def test_personal_secrets(r, console, records):
    assert r.create_or_update_secret("API_KEY", "s3cr") == "created"
    assert r.create_or_update_secret(name="API_KEY", key="s3cr") == "updated"
    assert "Updated personal secret 'API_KEY'" in messages(records, "INFO")
    assert r.get_secret("API_KEY") == ("s3cr", 3)
    asked = [q.form for q in console.requests if q.path.endswith("conn/secret/retrieve/")]
    assert asked == [{"name": "API_KEY"}]
    r.get_secret("API_KEY", shared=False)
    assert "shared" in [q.form for q in console.requests if q.path.endswith("conn/secret/retrieve/")][-1]
    r.delete_secret("API_KEY")
    assert "Deleted personal secret 'API_KEY'" in messages(records, "INFO")
    with pytest.raises(ConnectionError, match="^Could not get personal secret."):
        r.get_secret("API_KEY")
    assert leaked(records, ["s3cr"]) == []


@pytest.mark.parametrize("kwargs, text", [
    (dict(), "if upload_files=True, file_name must be provided."),
    (dict(file_name="t.py", file_path_on_worker="/x.sh"), "if upload_files=True, file_path_on_worker cannot be set."),
    (dict(upload_files=False, file_name="t.py", file_path_on_worker="/x.sh"),
     "if upload_files=False, file_name cannot be set."),
    (dict(upload_files=False, file_path_on_worker=""), "if upload_files=False, file_path_on_worker must be set."),
])
def test_run_task_refuses_its_arguments_without_a_worker(r, console, records, kwargs, text):
    assert r.run_task(**kwargs) == (None, False)
    (line,) = [x for x in records if x.levelname == "ERROR"]
    assert line.getMessage().startswith("Failed running task  " + text) and line.exc_info
    assert gets(console, PODS) == 0


def test_facade_shortcuts_act_on_the_current_region(tuning, console, clock, offer, monkeypatch):
    console.pods = [sized_pod("a", 8), sized_pod("w", 8, service_type="workspace")]
    assert regions.get_or_create_worker(service_type="workspace").name == "Worker-w"
    ws = regions.create_workspace({"worker_size": "Big"})
    assert (ws.name, console.pods[-1]["form"]["worker_node_type"]) == ("Workspace-1", "Big")
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "a")
    assert regions.get_local_worker("ignored", extra=1).name == "Worker-a"
