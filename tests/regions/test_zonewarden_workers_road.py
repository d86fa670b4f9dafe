"""Workers of a region end to end against the console stand-in and a worker
stand-in per pod: login, a worker created with the region's defaults that
answers, a CSV loaded from object storage into it, its termination; a script
run as a task (success, failure, a pod that never answers); lookups among
listed pods."""
import datetime
import time

import pytest

from kelvaracore import crewwarden, zonewarden
from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.zonewarden import regions
from regions_testkit import leaked, messages
from standins.console_api import API
from standins.object_storage import moto_server, s3, sales_csv  # noqa: F401  (fixtures)
from standins.worker.pods import pod, pods  # noqa: F401  (fixture)

PODS = API + "workernode/workernode/"


def image(url, service_type="cloud_worker", order=None):
    return {"url": url, "version": "1", "min_app_version": None, "rec_app_version": None,
            "service_type": service_type, **({} if order is None else {"order": order})}


@pytest.fixture
def quick_waits(monkeypatch):
    """The worker handle's pauses last a moment and its clock moves 30 s at
    each reading, so a wait for a pod that never answers ends after a few
    one-second pings."""
    now = [datetime.datetime(2026, 12, 17, 1)]

    def read():
        now[0] += datetime.timedelta(seconds=30)
        return now[0]

    monkeypatch.setattr(crewwarden, "_sleep", lambda seconds: time.sleep(0.02))
    monkeypatch.setattr(crewwarden, "_now", read)


@pytest.fixture
def offer(console):
    """Two sizes (the second the default) and images of two service types."""
    console.worker_types = [{"name": "Small", "cpu_cores": 2, "memory_gb": 8},
                            {"name": "Medium", "cpu_cores": 4, "memory_gb": 16, "default": True}]
    console.worker_templates = [image("reg/worker:1", order=1), image("reg/ws:1", "workspace", 9),
                                image("reg/worker:2", order=5), image("reg/worker:0")]


def launched(console):
    return [p for p in console.pods if "form" in p]


def test_login_create_load_terminate(console, pods, offer, sales_csv, quick_waits, records):
    pods.launched()
    token = console.make_token("refresh")
    r = regions.login(url=console.url, token=token)
    w = regions.create_worker()
    (pod_record,) = launched(console)
    assert w.name == pod_record["display_name"] and w.name.startswith("Worker-")
    assert (pod_record["form"]["worker_node_type"], pod_record["container_image"]) == ("Medium", "reg/worker:2")
    assert pod_record["service_type"] == "cloud_worker"
    assert any(m.startswith(w.name + " got ready in ") for m in messages(records, "INFO"))

    proc = w.load(sales_csv)
    assert list(proc.get_df_copy()["a"]) == [3, 1, 2]
    proc.kill()

    number = int(w.name.split("-")[1])
    assert r.terminate_worker(number) is True
    assert pod_record["state"] == "TERMINATING" and pod_record["stop_reason"] == "sdk requested"
    assert w.name not in [x.name for x in r.worker_list]
    assert leaked(records, [token]) == []


@pytest.fixture
def task_dir(tmp_path):
    d = tmp_path / "project"
    d.mkdir()
    (d / "t.py").write_text("print('task says hello')\n")
    (d / "bad.py").write_text("import sys\nprint('going down')\nsys.exit(3)\n")
    return d


@pytest.mark.parametrize("script, ok, said", [("t.py", True, "task says hello"), ("bad.py", False, "going down")])
def test_run_task_runs_the_script_and_terminates_the_worker(console, pods, offer, tuning, task_dir, quick_waits,
                                                            log_records, script, ok, said):
    pods.launched()
    task_log = log_records("kelvara.core.region", "kelvara.core.worker")
    worker, success = regions.run_task(file_name=script, files_path=str(task_dir))
    assert worker is not None and success is ok
    assert any(said in r.getMessage() for r in task_log)
    (pod_record,) = launched(console)
    assert pod_record["stop_reason"] == "sdk requested" and worker.terminating
    ran = pods.started[0].tasks
    assert [t["request"]["task_file_path"] for t in ran.values()] == [f"/home/ubuntu/kelvara/task/project/{script}"]
    errors = messages(task_log, "ERROR")
    assert not [m for m in errors if m.startswith("Failed running task")]


def test_run_task_on_a_pod_that_never_answers_terminates_it(console, pods, offer, tuning, task_dir, quick_waits,
                                                            records):
    pods.launched(silent=True)
    assert regions.run_task(file_name="t.py", files_path=str(task_dir)) == (None, False)
    (pod_record,) = launched(console)
    assert pod_record["stop_reason"] == "sdk requested"
    failed = [m for m in messages(records, "ERROR") if m.startswith("Failed running task  ")]
    assert failed and "did not get ready in 60 seconds" in failed[0]
    assert any(m.startswith("Cleaning up for task: Terminating Worker-") for m in messages(records))


def test_run_task_keeps_a_silent_worker_when_told(console, pods, offer, tuning, task_dir, quick_waits):
    pods.launched(silent=True)
    r = regions.current_region()
    assert r.run_task(file_name="t.py", files_path=str(task_dir), terminate_on_completion=False) == (None, False)
    assert "stop_reason" not in launched(console)[0]
    # The worker stays a worker of the region, found by its name.
    assert r.get_worker(launched(console)[0]["display_name"]) is not None


def test_lookup_prefers_the_exact_number_and_terminate_reports_the_outcome(console, pods, tuning):
    pods(answering=["i-1123", "i-23"],
         records={"i-1123": pod("i-1123", name="Worker-1123"), "i-23": pod("i-23", name="Worker-23")})
    r = regions.current_region()
    assert [r.get_worker(q).name for q in (23, "23", "worker-23", "1123", "WORKER-1123")] == \
        ["Worker-23", "Worker-23", "Worker-23", "Worker-1123", "Worker-1123"]
    assert r.get_worker("3").name == "Worker-1123"  # the plain suffix rule after the "-" rule
    r.worker_list
    assert console.count(PODS) == 1  # listed once for all these lookups

    console.fail(API + "workernode/workernode/i-23/", 500, {"msg": "busy"})
    assert r.terminate_worker(23) is False  # refused: still listed
    assert [w.name for w in r.worker_list] == ["Worker-1123", "Worker-23"]
    assert r.terminate_worker(23) is True
    assert [w.name for w in r.worker_list] == ["Worker-1123"]
    assert [p.get("stop_reason") for p in console.pods] == [None, "sdk requested"]
    assert api_manager_glbl.calls  # the terminations went through the request manager
