"""Running steps: on the worker in one request, locally with the data
preparation engine, model API tokens and model files."""
import pandas as pd
import pytest

from kelvaracore.api_base import InMemoryConnConf, S3ConnConf
from kelvaracore.baseglyphs import OPResult
from kelvaracore.leafwarden import WorksheetManager
from kelvaracore.steps import Step, StepParam, StepType
from worksheet_manager.conftest import texts


def formula(name="s", expr="col[a]+col[b]"):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: name, StepParam.FORMULA_EXPRESSION: expr})


# -- on the worker -----------------------------------------------------------------------

@pytest.fixture
def loaded(worker0, frame):
    worker0.load_script = {"df": frame}
    m = WorksheetManager(node=worker0.local_node())
    assert m.load(S3ConnConf(), pool=False).success
    return m


def test_formula_step_runs_on_the_worker(loaded, worker0, api_calls):
    steps_before, log_before = list(loaded.leafbook.step_list), texts(loaded)
    step = formula()
    result = loaded.run_step_list_on_node([step])
    assert result.success and result.msg == "Steps completed"
    state = worker0.processes[1].state
    assert state["df"]["s"].tolist() == [11.5, 22.5, 33.5]
    ((name, kwargs),) = api_calls
    assert name == "get_op_result" and kwargs["wirecaller"] is loaded.wirecaller
    assert kwargs["request"].step_dict_list[0] is step.__dict__ and kwargs["request"].reset_steps is False
    # Nothing is recorded locally.
    assert loaded.leafbook.step_list == steps_before and texts(loaded) == log_before


def test_worker_step_failure_and_reset(loaded, worker0):
    assert loaded.run_step_list_on_node([formula("t", "col[a]*2")]).success
    failed = loaded.run_step_list_on_node([formula("u", "col[nope]+1")])
    assert failed.error and failed.msg.startswith("Step failed")
    assert loaded.run_step_list_on_node([], reset_steps=True).success
    assert list(worker0.processes[1].state["df"].columns) == ["a", "b", "c"]
    frames = [f.request for f in worker0.processes[1].frames if (f.request or {}).get("meta", {}).get(
        "meta_name") == "RunSteps"]
    assert frames[-1]["step_dict_list"] == [] and frames[-1]["reset_steps"] is True


def test_on_node_without_a_process_lets_the_error_through():
    with pytest.raises(ValueError):
        WorksheetManager().run_step_list_on_node([formula()])
