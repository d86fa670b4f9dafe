"""The task runner inside the workflow service: a task's script found in the
DAG folder runs on a new worker of the region its configuration names; a
failed task raises TaskError; the run settings taken from the run's
parameters; the level switch of the workflow logger."""
import json
import logging
import sys
import types
from types import SimpleNamespace

import pytest

from kelvaracore.chainkit import AirflowHelper, workflows
from kelvaracore.exceptions import TaskError
from kelvaracore.zonewarden import regions
from workflows_testkit import messages, record_texts


@pytest.fixture
def service(monkeypatch):
    """Inside the workflow service: its package is there (a bare stand-in
    module: what the runner reads of it is tested against the real one in
    the child interpreter of test_airflow_service) and its global variables
    cannot be read."""
    monkeypatch.setitem(sys.modules, "airflow", types.ModuleType("airflow"))
    monkeypatch.setitem(sys.modules, "airflow.models", None)


def context(folder, task_id="t", **more):
    return {"dag": SimpleNamespace(folder=str(folder)), "task_instance": SimpleNamespace(task_id=task_id),
            "ds": "2026-12-17", **more}


@pytest.fixture
def dag_dir(tmp_path):
    d = tmp_path / "repo" / "ada" / "etl"
    d.mkdir(parents=True)
    (d / "t.py").write_text("print('task says hello')\n")
    (d / "bad.py").write_text("import sys\nprint('going down')\nsys.exit(3)\n")
    (d / "default_worker.json").write_text(json.dumps({"worker_size": "Small"}))
    return d


def test_task_runs_on_a_stand_in_worker_of_the_configured_login(service, tuning, console, worker_pods, dag_dir,
                                                                 capsys, log_records):
    from standins.console_api import USER_EMAIL
    token = console.make_token("refresh")
    (dag_dir / "default_worker.json").write_text(json.dumps(
        {"service_url": console.url, "email": USER_EMAIL, "refresh_token": token, "worker_size": "Small"}))
    seen = log_records("kelvara.core", "kelvara.core.airflow", "kelvara.core.region", "kelvara.core.worker",
                       once=True)
    assert workflows.run_airflow_task(**context(dag_dir, params={"personal_secrets": "S1"})) is None
    assert capsys.readouterr().out.startswith(
        "Starting to run Kelvara AI Airflow task using Core SDK v25.5.0 Build 2025-04-27 21:42\n")
    (ran,) = [t["request"]["task_file_path"] for t in worker_pods.started[0].tasks.values()]
    assert ran.endswith("/kelvara/task/etl/t.py")
    said = messages(seen, "INFO")
    assert f"Will run task id: t in dag folder: {dag_dir}" in said
    assert "Success: completed running task 't.py'." in said
    assert not [t for t in record_texts(seen) if token in t or token[-40:] in t]


def test_a_failing_task_raises_task_error(service, tuning, worker_pods, dag_dir):
    with pytest.raises(TaskError, match=r"^Failed running task 'bad.py' Please view logs for details.$"):
        workflows.run_airflow_task(**context(dag_dir, "bad"))


@pytest.fixture
def region_calls(monkeypatch):
    """The region the configuration names, recording its run_task calls;
    `outcome` is what they return."""
    calls = SimpleNamespace(factory=[], runs=[], outcome=(None, True))

    class Region:
        def run_task(self, **kwargs):
            calls.runs.append(kwargs)
            return calls.outcome

    def factory(worker_config):
        calls.factory.append(worker_config)
        return Region()

    monkeypatch.setattr(regions, "region_factory", factory)
    return calls


@pytest.mark.parametrize("params, capture, venv", [
    (None, True, None),
    ({"capture_task_output": "FALSE"}, False, None),
    ({"capture_task_output": False}, False, None),
    ({"capture_task_output": None}, True, None),
    ({"capture_task_output": 0}, True, None),
    ({"capture_task_output": "no", "python_venv_name": "v1"}, True, "v1"),
])
def test_run_settings_from_the_parameters(service, region_calls, dag_dir, params, capture, venv):
    extra = {} if params is None else {"params": params}
    AirflowHelper.run_airflow_task(**context(dag_dir, **extra))
    (run,) = region_calls.runs
    assert run == {"files_path": str(dag_dir), "file_name": "t.py", "worker_config": region_calls.factory[0],
                   "capture_task_output": capture, "python_venv_name": venv}


def test_shell_script_wins_and_runtime_variables_reach_the_worker(service, region_calls, dag_dir):
    (dag_dir / "t.sh").write_text("echo t\n")
    AirflowHelper.run_airflow_task(**context(dag_dir, params={}, env_variables={"RUN": "1"}))
    run = region_calls.runs[0]
    assert run["file_name"] == "t.sh" and run["worker_config"]["worker_size"] == "Small"
    import base64
    assert json.loads(base64.b64decode(run["worker_config"]["additional_params"])) == {
        "env_variables": {"RUN": "1"}}


@pytest.mark.parametrize("ctx, error, message", [
    ({"env_variables": [1]}, ValueError, "The env_variables passed to dynamic task parameters is not a dictionary"),
    ({"dag": None, "task_instance": None, "drop": "dag"}, AssertionError, ""),
    ({"task_instance": SimpleNamespace(task_id="nope")}, FileNotFoundError,
     "Task 'nope' file with .sh or .py extensions not found in "),
])
def test_context_faults(service, region_calls, dag_dir, ctx, error, message):
    c = context(dag_dir, **ctx)
    if c.pop("drop", None):
        del c["dag"]
    with pytest.raises(error) as caught:
        AirflowHelper.run_airflow_task(**c)
    assert str(caught.value).startswith(message)
    assert region_calls.runs == []


def test_empty_env_variables_pass_and_a_failed_run_raises(service, region_calls, dag_dir):
    region_calls.outcome = ("worker", False)
    with pytest.raises(TaskError):
        AirflowHelper.run_airflow_task(**context(dag_dir, env_variables=[]))


def test_without_the_workflow_service_package(dag_dir, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "airflow", None)
    with pytest.raises(ModuleNotFoundError, match="^Airflow is not installed. Please use this method on an Airflow "
                                                  "system, e.g. Kelvara AI Airflow. ") as caught:
        AirflowHelper.run_airflow_task(**context(dag_dir))
    assert isinstance(caught.value.__cause__, ImportError)
    assert capsys.readouterr().out.startswith("Starting to run Kelvara AI Airflow task")


@pytest.fixture
def passed():
    """The records the workflow logger lets through at the level of the
    moment (a handler of its own, its level untouched)."""
    logger = AirflowHelper.logger
    logger.setLevel(logging.INFO)
    handler = logging.Handler()
    seen = []
    handler.emit = seen.append
    logger.addHandler(handler)
    yield seen
    logger.removeHandler(handler)


@pytest.mark.parametrize("level, set_to, said", [
    ("DEBUG", logging.DEBUG, "Changed log level to: DEBUG"),
    ("WARNING", logging.WARNING, None),
    ("debug", None, "Unsupported log level debug. Please use DEBUG, INFO or WARNING"),
    ("ERROR", None, "Unsupported log level ERROR. Please use DEBUG, INFO or WARNING"),
])
def test_log_level_switch(level, set_to, said, passed):
    AirflowHelper.set_log_level(level)
    assert AirflowHelper.logger.level == (set_to or logging.INFO)
    assert [r.getMessage() for r in passed] == ([said] if said else [])


def test_warning_level_from_the_run_quiets_the_runner(service, region_calls, dag_dir, passed):
    AirflowHelper.run_airflow_task(**context(dag_dir, params={"log_level": "WARNING"}))
    assert region_calls.runs and not [r for r in passed if r.levelno < logging.WARNING]
