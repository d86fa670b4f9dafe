"""The task flow text as task groups and back, the DAG identity a DAG file's
folder gives, and the facade's refusals."""
import pytest

from kelvaracore.chainkit import DagFlowConverter, workflows


@pytest.mark.parametrize("flow, groups", [
    ("a >> [b, c] >> d", [["a"], ["b", " c"], ["d"]]),
    ("extract_data >> transform_data >> load_data", [["extract_data"], ["transform_data"], ["load_data"]]),
    ("a>>b", [["a"], ["b"]]),
    ("[b,c]", [["b", "c"]]),
    ("[[b]]", [["b"]]),
    ("[]", [[""]]),
    ("[b, c", [["[b, c"]]),
    ("a > b", [["a > b"]]),
    ("", [[""]]),
    ("   ", [[""]]),
    ("a >> >> b", [["a"], [""], ["b"]]),
    ("a>>>b", [["a"], [">b"]]),
])
def test_flow_text_parses_into_groups(flow, groups):
    assert DagFlowConverter.dag_string_to_list(flow) == groups


@pytest.mark.parametrize("groups, flow", [
    ([["a"], ["b", "c"], ["d"]], "a >> [b, c] >> d"),
    ([["a"], ["b", " c"], ["d"]], "a >> [b,  c] >> d"),
    ([], ""),
])
def test_groups_write_back_as_flow_text(groups, flow):
    assert DagFlowConverter.list_to_dag_string(dag_list=groups) == flow


def test_an_empty_group_cannot_be_written():
    with pytest.raises(IndexError):
        DagFlowConverter.list_to_dag_string([["a"], []])


@pytest.mark.parametrize("path, identity", [
    ("/repo/alice/etl/etl_dag.py", ("etl", "alice")),
    ("/alice/etl_dag.py", ("alice", "")),
    ("/etl_dag.py", ("", "")),
])
def test_dag_identity_comes_from_the_folders(path, identity):
    assert workflows.get_dag_info(path) == identity


def test_relative_dag_path_counts_from_the_working_folder(tmp_path, monkeypatch):
    (tmp_path / "bob" / "sales").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "bob" / "sales")
    assert workflows.get_dag_info("sales_dag.py") == ("sales", "bob")


def test_dag_identity_failure_is_a_name_error_with_its_cause():
    with pytest.raises(NameError) as caught:
        workflows.get_dag_info(None)
    cause = caught.value.__cause__
    assert isinstance(cause, TypeError)
    assert str(caught.value) == ("Could not generate (infer) DAG Id. Please fix the issue or assign a DAG id "
                                 "manually in the python file that contains your DAG. " + str(cause))


def test_facade_refuses_construction_naming_the_class():
    class mine(workflows):
        pass

    for cls in (workflows, mine):
        with pytest.raises(SystemError, match=f"^{cls.__name__} class cannot be instantiated. Please call methods "
                                              f"directly, e.g. {cls.__name__}.some_method\\(\\)$"):
            cls()


def test_task_runner_takes_the_context_by_name_only():
    with pytest.raises(TypeError):
        workflows.run_airflow_task({"dag": None})
    with pytest.raises(TypeError):
        workflows.generate_files("etl")


def test_package_root_exports():
    import kelvaracore as kvr
    from kelvaracore.api_base import WorkerConfig
    from kelvaracore.zonewarden import regions
    assert kvr.workflows is workflows and kvr.WorkerConfig is WorkerConfig
    assert kvr.run_task is regions.run_task
