"""A generated workflow as the real workflow service sees it, in one child
interpreter (its package reconfigures logging on import and is slow to
import) with a workflow service home of its own: the DAG loader finds one DAG
with the flow's tasks and edges and the twelve run parameters (also of a
flow over two lines with a name beyond the Basic Multilingual Plane); the run
parameters are the service's own Params; the global variables are read
through the service's Variable; a task hands its whole context to the runner."""
import importlib.util
import json

import pytest

from kelvaracore.api_base import WorkerConfig
from kelvaracore.chainkit import workflows

# Looked up, not imported: importing it here would reconfigure logging.
if importlib.util.find_spec("airflow") is None:
    pytest.skip("the workflow service (apache-airflow, of the test extra) is not installed",
                allow_module_level=True)

CHECKS = r'''
import json, sys
from types import SimpleNamespace
from airflow.dag_processing.dagbag import DagBag
from kelvaracore.chainkit import AirflowHelper, workflows

out = {}
bag = DagBag(dag_folder=sys.argv[1])
out["errors"] = {str(k): str(v) for k, v in bag.import_errors.items()}
out["dags"] = sorted(bag.dags)
dag = next(iter(bag.dags.values()))
out["edges"] = {t.task_id: sorted(t.downstream_task_ids) for t in dag.tasks}
out["dag_params"] = list(dag.params.keys())
out["retries"] = [t.retries for t in dag.tasks]

first, second = workflows.get_airflow_params(), workflows.get_airflow_params()
from airflow.models import Param
first["env_variables"].value["X"] = "1"
out["params"] = {k: [type(p) is Param, p.value, p.schema] for k, p in second.items()}
out["distinct"] = first is not second and all(first[k] is not second[k] for k in first)

out["globals"] = AirflowHelper._read_cloud_worker_config_from_airflow_global()

task = dag.get_task("extract")
context = {"params": {}, "dag": SimpleNamespace(folder=sys.argv[1]),
           "task_instance": SimpleNamespace(task_id="extract"), "ds": "2026-12-17"}
out["handed"] = sorted(task.determine_kwargs(context))

other = DagBag(dag_folder=sys.argv[2])
out["other_errors"] = {str(k): str(v) for k, v in other.import_errors.items()}
out["other_edges"] = {t.task_id: sorted(t.downstream_task_ids) for d in other.dags.values() for t in d.tasks}
print("RESULT " + json.dumps(out))
'''

ORDER = ["service_url", "worker_size", "worker_image", "email", "refresh_token", "log_level",
         "capture_task_output", "env_variables", "personal_secrets", "shared_secrets", "startup_script",
         "python_venv_name"]


@pytest.fixture
def results(tuning, etl, tmp_path, run_py):
    workflows.generate_files("etl", "extract >> [clean, enrich] >> load", files_path=str(etl),
                             default_worker_config=WorkerConfig(worker_size="Small"), retries=2)
    # a flow pasted over two lines, a name beyond the Basic Multilingual Plane
    other = etl.parent / "uni"
    other.mkdir()
    workflows.generate_files("uni", "\U0001d41d >>\n[e,\u00a0f]", files_path=str(other), retries="1")
    home = tmp_path / "airflow"
    home.mkdir()
    env = {"AIRFLOW_HOME": str(home), "AIRFLOW__CORE__LOAD_EXAMPLES": "False",
           "AIRFLOW__CORE__DAGS_FOLDER": str(etl), "AIRFLOW__CORE__UNIT_TEST_MODE": "False",
           "AIRFLOW_VAR_SERVICE_URL": "https://kvr.example.com", "AIRFLOW_VAR_WORKER_SIZE": "Large",
           "AIRFLOW_VAR_WORKER_IMAGE": "reg/w:3", "AIRFLOW_VAR_REFRESH_TOKEN": "tok"}
    code = f"import sys; sys.argv[1:] = [{str(etl)!r}, {str(other)!r}]\n" + CHECKS
    done = run_py(code, env=env)
    line = [x for x in done.stdout.splitlines() if x.startswith("RESULT ")]
    assert line, done.stdout[-3000:] + done.stderr[-3000:]
    return json.loads(line[0][len("RESULT "):])


def test_the_workflow_service_loads_and_runs_the_generated_workflow(results):
    assert results["errors"] == {} and results["dags"] == ["alice_etl"]
    assert results["edges"] == {"extract": ["clean", "enrich"], "clean": ["load"], "enrich": ["load"], "load": []}
    assert results["retries"] == [2, 2, 2, 2]
    assert results["dag_params"] == ORDER

    params = results["params"]
    assert list(params) == ORDER and all(is_param for is_param, _, _ in params.values())
    assert {k for k, (_, value, _) in params.items() if value is not None} == {"env_variables"}
    assert params["env_variables"][1:] == [{}, {"type": ["null", "object"]}]
    assert {k for k, (_, _, schema) in params.items() if "format" in schema} == {"startup_script"}
    assert params["startup_script"][2] == {"type": ["null", "string"], "format": "multiline"}
    assert results["distinct"]

    assert results["globals"] == {"service_url": "https://kvr.example.com", "worker_size": "Large",
                                  "worker_image": "reg/w:3", "email": None, "refresh_token": "tok"}
    assert {"params", "dag", "task_instance", "ds"} <= set(results["handed"])

    # the task ids are the names of the task files
    assert results["other_errors"] == {}
    assert results["other_edges"] == {"\U0001d41d": ["e", "f"], "e": [], "f": []}
