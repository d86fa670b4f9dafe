"""A workflow's files from its task flow: task scripts, worker configuration
files (owner-only: the default one holds the region's login) and the DAG
file, which compiles for every flow accepted; names that would leave the
folder or reach the DAG source as code, names Python reads as one, retries
that are no whole number and DAGs that would not compile are refused before
anything is written."""
import ast
import datetime
import decimal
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


@pytest.mark.parametrize("retries, written", [(3, 3), ("3", 3), (" 4 ", 4), (2.0, 2), (decimal.Decimal(5), 5)])
def test_retries_reach_the_dag_as_a_whole_number(tuning, etl, retries, written):
    workflows.generate_files("etl", "a", str(etl), retries=retries)
    assert f'default_args={{"retries": {written}}},' in (etl / "etl_dag.py").read_text()


@pytest.mark.parametrize("retries", ["abc", None, 2.5, "2.5", float("nan"), float("inf"), 1j, "1}; import os #", [1]])
def test_retries_that_are_no_whole_number_are_refused_before_writing(tuning, etl, retries):
    with pytest.raises(ValueError, match=r"^Invalid retries .*, please use a whole number$"):
        workflows.generate_files("etl", "a", str(etl), default_worker_config=WorkerConfig(), retries=retries)
    assert listing(etl) == []


def task_names_of(dag):
    """The TASKS literal of a DAG file, as Python reads it."""
    (value,) = [n.value for n in ast.parse(dag).body
                if isinstance(n, ast.Assign) and getattr(n.targets[0], "id", None) == "TASKS"]
    return ast.literal_eval(value)


@pytest.mark.parametrize("flow, tasks, dependencies", [
    ("a >>\nb", ["a", "b"], "a >> b"),
    ("a >>\r\nb", ["a", "b"], "a >> b"),
    ("\ta >> b", ["a", "b"], "a >> b"),
    ("a >>\x0cb", ["a", "b"], "a >> b"),
    ("a >>\u00a0b", ["a", "b"], "a >> b"),
    ("a\u2028>> b", ["a", "b"], "a >> b"),
    ("a >> [b,\nc] >> d", ["a", "b", "c", "d"], "a >> [b, c] >> d"),
    ("[[a]] >> b", ["a", "b"], "a >> b"),
    ("a>>b>>[c ,d]", ["a", "b", "c", "d"], "a >> b >> [c, d]"),
    ("\U0001d41d >> e", ["\U0001d41d", "e"], "\U0001d41d >> e"),
    ("caf\u00e9 >> \u4efb\u52a1", ["caf\u00e9", "\u4efb\u52a1"], "caf\u00e9 >> \u4efb\u52a1"),
])
def test_every_accepted_flow_gives_a_dag_that_compiles(tuning, etl, flow, tasks, dependencies):
    workflows.generate_files("etl", flow, str(etl))
    dag = (etl / "etl_dag.py").read_text()
    compile(dag, "etl_dag.py", "exec", dont_inherit=True)
    assert dag.endswith(f"\n    {dependencies}\n")
    assert task_names_of(dag) == tasks  # the task ids are the names of the task files
    assert listing(etl) == sorted([f"{t}.py" for t in tasks] + ["etl_dag.py"])


@pytest.mark.parametrize("flow, message", [
    ("H >> \u210c", "Invalid task names 'H' and '\u210c', Python reads both as the name 'H'; please use names "
                    "that differ"),
    ("a >> [\ufb01, fi]", "Invalid task names '\ufb01' and 'fi', Python reads both as the name 'fi'; please use "
                           "names that differ"),
    ("a >> __debug__", "The DAG file generated for the flow 'a >> __debug__' does not compile: cannot assign to "
                       "__debug__"),
])
def test_flows_whose_dag_would_not_work_are_refused_before_writing(tuning, etl, flow, message):
    with pytest.raises(ValueError) as caught:
        workflows.generate_files("etl", flow, str(etl), default_worker_config=WorkerConfig())
    assert str(caught.value).startswith(message)
    assert listing(etl) == []


def test_a_dag_template_that_gives_no_python_is_refused(tuning, etl, monkeypatch):
    templates = {"bad.j2.py": "{{ dag_key }} = (\n", "python_task.j2.py": "TASK = {{ task_name|tojson }}\n"}
    monkeypatch.setattr(chainkit, "TemplateHelper", type("T", (), {"get_template": staticmethod(templates.get)}))
    with pytest.raises(ValueError, match=r"^The DAG file generated for the flow 'a >>\\n b' does not compile: ") \
            as caught:
        workflows.generate_files("etl", "a >>\n b", str(etl), dag_template="bad.j2.py")
    assert isinstance(caught.value.__cause__, SyntaxError)
    assert listing(etl) == []


def test_worker_files_without_credentials_and_custom_ones(tuning, etl, records):
    (etl / "t.py").write_text("")
    custom = WorkerConfig(worker_image="reg/x:1")
    workflows._generate_worker_conf(str(etl), WorkerConfig(email="me@x.io"), [("t", custom)], save_credentials=False)
    assert json.loads((etl / "default_worker.json").read_text()) == {"email": "me@x.io"}
    assert json.loads((etl / "t_worker.json").read_text()) == {"worker_image": "reg/x:1"}
    assert stat.S_IMODE(os.stat(etl / "t_worker.json").st_mode) == 0o600  # it may hold a refresh token too
    said = messages(records, "INFO")
    assert f"Saving default worker configuration file to {etl}/default_worker.json" in said
    assert f"Saving custom worker configuration file for 't' to {etl}/t_worker.json" in said


@pytest.mark.parametrize("name", ["default_worker.json", "t_worker.json"])
def test_an_existing_worker_file_is_tightened(tuning, etl, name):
    (etl / "t.py").write_text("")
    path = etl / name
    path.write_text("{}")
    os.chmod(path, 0o644)
    workflows._generate_worker_conf(str(etl), WorkerConfig(), [("t", WorkerConfig(refresh_token="tok"))])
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


def name_room(folder):
    """The longest file name the workflow files may have: the file system's
    limit less the temporary file's additions (".", ".<8 hex>.tmp")."""
    return os.pathconf(folder, "PC_NAME_MAX") - 14


@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("dag_key, flow, custom, message", [
    ("etl", "a >> etl_dag", [],
     "Invalid task name 'etl_dag' of the flow {flow!r}: its file 'etl_dag.py' would be the DAG file of the DAG key "
     "'etl'; please use another name"),
    ("etl", "default >> b", [("default", WorkerConfig(worker_size="XL"))],
     "Invalid task name 'default' of the flow {flow!r}: its file 'default_worker.json' would be the default worker "
     "configuration file; please use another name"),
    ("etl", "a >> " + "x" * 300, [],
     "Invalid task name '{x300}' of the flow {flow!r}: its file name '{x300}.py' is 303 bytes long, more than the "
     "{room} the file system takes here; please use another name"),
    ("etl", "a >> " + "\u00e9" * 120, [],  # bytes count, not letters: 243 of them
     "Invalid task name '{e120}' of the flow {flow!r}: its file name '{e120}.py' is 243 bytes long, more than the "
     "{room} the file system takes here; please use another name"),
    ("k" * 240, "a", [],
     "Invalid DAG key '{k240}' of the flow {flow!r}: its file name '{k240}_dag.py' is 247 bytes long, more than "
     "the {room} the file system takes here; please use another name"),
    ("etl", "a >> " + "t" * 230, [("t" * 230, WorkerConfig())],  # its task file fits, its worker file does not
     "Invalid task name '{t230}' of the flow {flow!r}: its file name '{t230}_worker.json' is 242 bytes long, more "
     "than the {room} the file system takes here; please use another name"),
])
def test_names_of_files_that_would_clash_or_not_fit_are_refused_before_writing(tuning, etl, dag_key, flow, custom,
                                                                              message, overwrite):
    with pytest.raises(ValueError) as caught:
        workflows.generate_files(dag_key, flow, str(etl), default_worker_config=WorkerConfig(),
                                 custom_worker_configs=custom, overwrite_existing=overwrite)
    assert str(caught.value) == message.format(flow=flow, room=name_room(etl), x300="x" * 300, e120="\u00e9" * 120,
                                               k240="k" * 240, t230="t" * 230)
    assert listing(etl) == []


def test_names_as_long_as_the_file_system_takes_are_written(tuning, etl):
    room = name_room(etl)
    task, key = "t" * (room - len("_worker.json")), "k" * (room - len("_dag.py"))
    workflows.generate_files(key, task, str(etl), default_worker_config=WorkerConfig(),
                             custom_worker_configs=iter([(task, WorkerConfig(worker_size="L"))]))  # read once
    assert listing(etl) == sorted(["default_worker.json", f"{task}.py", f"{task}_worker.json", f"{key}_dag.py"])
    assert json.loads((etl / f"{task}_worker.json").read_text()) == {"worker_size": "L"}


def test_a_custom_default_configuration_is_refused_before_the_default_one_is_written(tuning, etl):
    (etl / "default.py").write_text("")
    with pytest.raises(ValueError) as caught:
        workflows._generate_worker_conf(str(etl), WorkerConfig(), [("default", WorkerConfig(worker_size="XL"))])
    assert str(caught.value) == ("Invalid task name 'default': its file 'default_worker.json' would be the default "
                                 "worker configuration file; please use another name")
    assert listing(etl) == ["default.py"]
