"""Trial runs of a workflow's tasks on workers from the author's machine:
one worker per task, a banner per task and a summary, workers terminated or
kept as asked."""
import os
from types import SimpleNamespace

import pytest

import kelvaracore
from kelvaracore.api_base import WorkerConfig
from kelvaracore.chainkit import workflows
from workflows_testkit import messages

DASHES, STARS = "-" * 93, "*" * 93


def test_a_failing_task_on_stand_in_workers(tuning, worker_pods, console, tmp_path, capsys):
    for name in ("extract", "load"):
        (tmp_path / f"{name}.py").write_text(f"print('{name} ok')\n")
    (tmp_path / "transform.py").write_text("raise SystemExit(2)\n")
    ok, failed = workflows.test_tasks("extract >> transform >> load", files_path=str(tmp_path),
                                      default_worker_config=WorkerConfig(worker_size="Small"))
    launched = [p for p in console.pods if "form" in p]
    assert len(launched) == 3 and ok == []
    (kept,) = failed
    assert kept.name == launched[1]["display_name"] and "stop_reason" not in launched[1]
    assert [launched[i]["stop_reason"] for i in (0, 2)] == ["Task successful"] * 2
    out = capsys.readouterr().out
    assert f"\n{STARS}\n*** TASK FAILED: transform.py on {kept.name} (instance_id: {kept.instance_id})\n{STARS}\n" in out
    assert out.endswith(f"\n{DASHES}\nSuccessful Tasks: extract.py, load.py\n*** Failed Tasks: transform.py\n"
                        f"{DASHES}\n\n")
    kept.terminate()


class FakeWorker:
    def __init__(self, n):
        self.name, self.instance_id, self.stops = f"W-{n}", f"i-{n}", []

    def terminate(self, stop_reason="sdk requested"):
        self.stops.append(stop_reason)


@pytest.fixture
def runs(monkeypatch):
    """kelvaracore.run_task recorded; a task file whose name is in `failing`
    fails, one in `no_worker` fails before its worker exists."""
    state = SimpleNamespace(calls=[], workers=[], failing=set(), no_worker=set())

    def run_task(**kwargs):
        state.calls.append(kwargs)
        if kwargs["file_name"] in state.no_worker:
            return None, False
        w = FakeWorker(len(state.calls))
        state.workers.append(w)
        return w, kwargs["file_name"] not in state.failing

    monkeypatch.setattr(kelvaracore, "run_task", run_task, raising=False)
    return state


@pytest.fixture
def folder(tmp_path):
    for name in ("a.py", "b.sh", "c.py", "c.sh"):
        (tmp_path / name).write_text("")
    return tmp_path


@pytest.mark.parametrize("on_success, on_failed, completion, ok_kept, failed_kept, stops", [
    (True, False, False, [], ["c.py"], [["Task successful"], []]),
    (True, True, True, [], [], [["Task successful"], ["Task failed"]]),
    (False, False, False, ["a.py"], ["c.py"], [[], []]),
    (False, True, False, ["a.py"], [], [[], ["Task failed"]]),
])
def test_workers_kept_or_terminated_by_the_flags(runs, folder, on_success, on_failed, completion, ok_kept,
                                                 failed_kept, stops):
    runs.failing = {"c.py"}
    ok, failed = workflows.test_tasks(task_list=["a", "c"], files_path=str(folder),
                                      default_worker_config=WorkerConfig(), terminate_on_success=on_success,
                                      terminate_on_failed=on_failed)
    assert [c["terminate_on_completion"] for c in runs.calls] == [completion] * 2
    names = {w.name: c["file_name"] for w, c in zip(runs.workers, runs.calls)}
    assert ([names[w.name] for w in ok], [names[w.name] for w in failed]) == (ok_kept, failed_kept)
    assert [w.stops for w in runs.workers] == stops


def test_task_names_files_and_custom_configurations(runs, folder, records):
    default = WorkerConfig(worker_size="Small", worker_image="reg/w:1")
    custom = [("b", WorkerConfig(worker_size="Large")), ("b.sh", WorkerConfig(worker_size="Huge")),
              ("b", WorkerConfig(email="b@x.io"))]
    workflows.test_tasks("a >> [b, c] >> a", None, str(folder), default, custom)
    assert [c["file_name"] for c in runs.calls] == ["a.py", "b.sh", "c.py"]
    assert runs.calls[1]["worker_config"] == {"worker_size": "Large", "worker_image": "reg/w:1", "email": "b@x.io"}
    assert runs.calls[0]["worker_config"] == {"worker_size": "Small", "worker_image": "reg/w:1"}
    assert messages(records, "INFO").count("Task b has a custom worker configuration, overriding.") == 2

    runs.calls.clear()
    workflows.test_tasks(task_list=[" a ", "a"], files_path=str(folder), default_worker_config=default)
    assert [c["file_name"] for c in runs.calls] == ["a.py", "a.py"]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"dag_flow": "a", "task_list": ["a"]}, ValueError, "Only one of dag_flow or task_list can be provided."),
    ({}, ValueError, "Either dag_flow or task_list must be provided."),
    ({"dag_flow": "", "task_list": []}, ValueError, "Either dag_flow or task_list must be provided."),
    ({"dag_flow": "a"}, ValueError, "No default_worker_config provided"),
    ({"dag_flow": "a >> d", "default_worker_config": WorkerConfig()}, FileNotFoundError,
     "No task file (d.py, d.sh) found for 'd'."),
])
def test_refusals_before_any_worker(runs, folder, kwargs, error, message):
    with pytest.raises(error) as caught:
        workflows.test_tasks(files_path=str(folder), **kwargs)
    assert str(caught.value) == message and runs.calls == []


def test_a_run_without_a_worker_is_reported_failed(runs, folder, capsys, monkeypatch):
    runs.no_worker = {"a.py"}
    monkeypatch.chdir(folder)
    assert workflows.test_tasks("a >> c", default_worker_config=WorkerConfig()) == ([], [])
    assert runs.calls[0]["files_path"] == os.getcwd()
    out = capsys.readouterr().out
    assert f"\n{STARS}\n*** TASK FAILED: a.py\n{STARS}\n" in out
    assert out.endswith(f"\n{DASHES}\nSuccessful Tasks: c.py\n*** Failed Tasks: a.py\n{DASHES}\n\n")


def test_only_successes_print_no_failed_line(runs, folder, capsys):
    workflows.test_tasks("a", files_path=str(folder), default_worker_config=WorkerConfig())
    assert capsys.readouterr().out.endswith(f"\n{DASHES}\nSuccessful Tasks: a.py\n{DASHES}\n\n")
