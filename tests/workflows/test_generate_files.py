"""A workflow's files from its task flow: task scripts, worker configuration
files (the default one holding the region's login, owner-only) and the DAG
file; names that would leave the folder or reach the DAG source as code are
refused before anything is written."""
import datetime
import json
import os
import stat

import pytest

from kelvaracore import chainkit
from kelvaracore.api_base import WorkerConfig
from kelvaracore.chainkit import workflows
from kelvaracore.zonewarden import regions
from workflows_testkit import messages


def listing(folder):
    return sorted(os.listdir(folder))


def test_files_of_a_flow_with_the_regions_login(tuning, etl, records):
    config = WorkerConfig(worker_size="Small")
    workflows.generate_files("etl", "extract >> [clean, enrich] >> load", files_path=str(etl),
                             default_worker_config=config)
    assert listing(etl) == ["clean.py", "default_worker.json", "enrich.py", "etl_dag.py", "extract.py", "load.py"]
    region = regions.current_region()
    saved = json.loads((etl / "default_worker.json").read_text())
    assert saved == {"worker_size": "Small", "service_url": region.url, "email": region.email,
                     "refresh_token": region.refresh_token}
    assert stat.S_IMODE(os.stat(etl / "default_worker.json").st_mode) == 0o600
    assert config.email == region.email  # the caller's configuration was filled in place
    compile((etl / "extract.py").read_text(), "extract.py", "exec")
    assert '"clean"' in (etl / "clean.py").read_text()
    dag = (etl / "etl_dag.py").read_text()
    compile(dag, "etl_dag.py", "exec")
    assert 'TASKS = ["extract", "clean", "enrich", "load"]' in dag
    assert "    extract >> [clean, enrich] >> load\n" in dag
    said = messages(records, "INFO")
    assert [m for m in said if m.startswith("Generated")] == [
        f"Generated task file: {etl}/{n}.py" for n in ("extract", "clean", "enrich", "load")] + [
        f"Generated DAG file: {etl}/etl_dag.py"]
    assert f"Saving default worker configuration file with credentials to {etl}/default_worker.json" in said
    assert not [t for t in said if region.refresh_token in t]


def test_existing_files_are_kept_unless_overwritten(tuning, etl, records):
    (etl / "b.sh").write_text("echo b\n")
    (etl / "k_dag.py").write_text("kept = 1\n")
    workflows.generate_files("k", "a >> b >> a", str(etl))
    assert listing(etl) == ["a.py", "b.sh", "k_dag.py"]
    assert (etl / "k_dag.py").read_text() == "kept = 1\n"
    said = messages(records, "INFO")
    assert f"Skipping to generate for b since {etl}/b.sh already exists and overwrite_existing=False" in said
    assert f"Skipping to generate for a since {etl}/a.py already exists and overwrite_existing=False" in said
    assert f"Skipping to generate DAG since {etl}/k_dag.py already exists and overwrite_existing=False." in said

    workflows.generate_files("k", "a >> b", str(etl), overwrite_existing=True)
    assert listing(etl) == ["a.py", "b.py", "b.sh", "k_dag.py"]
    assert "kept" not in (etl / "k_dag.py").read_text()


def test_dag_file_values_and_the_working_folder(tuning, etl, monkeypatch, records):
    monkeypatch.chdir(etl)
    monkeypatch.setattr(chainkit, "_now", lambda: datetime.datetime(2025, 12, 16, 4, 7, 59))
    workflows.generate_files("etl", "a", schedule_interval="0 2 * * THU", retries=3)
    dag = (etl / "etl_dag.py").read_text()
    assert "start_date=datetime.datetime(2025, 12, 16, 4, 7)," in dag
    assert 'schedule="0 2 * * THU",' in dag and '"retries": 3' in dag
    assert messages(records, "INFO")[0] == f"Defaulting files_path to {etl}"
    workflows.generate_files("etl", "a", str(etl), overwrite_existing=True,
                             start_date=datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc))
    dag = (etl / "etl_dag.py").read_text()
    assert "start_date=datetime.datetime(2024, 1, 1, 0, 0)," in dag and "schedule=None," in dag


@pytest.mark.parametrize("dag_key, flow, message", [
    ("etl", "a >> b; import os", "Invalid task name 'b; import os', please use letters, numbers"),
    ("../x", "a >> b", "Invalid DAG key, please use letters, numbers"),
    ("etl", "a >> ../../evil", "Invalid task name '../../evil'"),
    ("etl", "", "Invalid task name ''"),
    ("etl", "a >> [b, class]", "Invalid task name 'class'"),
    ("etl", "a >> b)\nimport os\n(c", "Invalid task name"),
])
def test_names_that_are_no_python_names_are_refused_before_writing(tuning, etl, dag_key, flow, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        workflows.generate_files(dag_key, flow, str(etl), default_worker_config=WorkerConfig(worker_size="S"))
    assert listing(etl) == [] and listing(etl.parent) == ["etl"]


def test_retries_reach_the_dag_only_as_a_number(tuning, etl):
    workflows.generate_files("etl", "a", str(etl), retries="1}; import os #")
    compile((etl / "etl_dag.py").read_text(), "etl_dag.py", "exec")
    assert "import os" not in (etl / "etl_dag.py").read_text()


def test_worker_files_without_credentials_and_custom_ones(tuning, etl, records):
    (etl / "t.py").write_text("")
    custom = WorkerConfig(worker_image="reg/x:1")
    workflows._generate_worker_conf(str(etl), WorkerConfig(email="me@x.io"), [("t", custom)], save_credentials=False)
    assert json.loads((etl / "default_worker.json").read_text()) == {"email": "me@x.io"}
    assert json.loads((etl / "t_worker.json").read_text()) == {"worker_image": "reg/x:1"}
    said = messages(records, "INFO")
    assert f"Saving default worker configuration file to {etl}/default_worker.json" in said
    assert f"Saving custom worker configuration file for 't' to {etl}/t_worker.json" in said


def test_an_existing_default_file_is_tightened(tuning, etl):
    path = etl / "default_worker.json"
    path.write_text("{}")
    os.chmod(path, 0o644)
    workflows._generate_worker_conf(str(etl), WorkerConfig())
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert "refresh_token" in json.loads(path.read_text())


G = ("custom_worker_configs parameter must be a list of tuples with task name and a kvr.WorkerConfig() instance. "
     "E.g. [ ('task_name', worker_config), ... ]  ")


@pytest.mark.parametrize("item, tail", [
    (["t", None], "An item in the list '['t', None]' has wrong type: 'list'"),
    (("t", "x", 1), "An item in the list '('t', 'x', 1)' has wrong number of tuple elements of 3."),
    (("u", WorkerConfig()), "Could not locate task file for 'u' in the expected location {etl}/u.py"),
    (("t", {"worker_size": "S"}), "worker_config object has a wrong type of: 'dict'"),
])
def test_bad_custom_items_are_refused_after_the_earlier_files(tuning, etl, item, tail):
    (etl / "t.py").write_text("")
    (etl / "u.sh").write_text("")
    with pytest.raises(ValueError) as caught:
        workflows._generate_worker_conf(str(etl), None, [("t", WorkerConfig(worker_size="L")), item])
    assert str(caught.value) == G + tail.format(etl=etl)
    assert (etl / "t_worker.json").exists()


def test_nothing_to_write_needs_no_region(etl, monkeypatch):
    monkeypatch.setattr(regions, "current_region", lambda: pytest.fail("no region wanted"))
    assert workflows._generate_worker_conf(str(etl), None, []) is None
    assert listing(etl) == []
