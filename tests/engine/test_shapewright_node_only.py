"""Which step lists need a worker, the comparison of a worksheet's step lists
and duplicate snippet names."""
import base64

import pandas as pd
import pytest

from kelvaracore.api_base import HomeshelfConnConf, InMemoryConnConf, S3ConnConf
from kelvaracore.shapewright import ShapewrightC
from kelvaracore.steps import Step, StepParam, StepType

S = ShapewrightC


def b64(code):
    return base64.b64encode(code.encode()).decode()


def local(name="a"):
    return Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: [name]})


def node():
    return Step(StepType.NODE_RUN_SQL, {StepParam.CODE_BLOCK: b64("SELECT 1"), StepParam.TABLE_NAME: "t"})


def join(conf):
    return Step(StepType.JOIN, {StepParam.CONN_CONF: conf, StepParam.LEFT_KEY_COLUMN_NAME: "k",
                                StepParam.RIGHT_KEY_COLUMN_NAME: "k", StepParam.JOIN_TECHNIQUE: "left",
                                StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r", StepParam.JOIN_SUMMARY_COLUMN: False})


def code(text):
    return Step(StepType.RUN_CODE, {StepParam.CODE_BLOCK: b64(text)})


def snippet(path, text="def f(df):\n    return df\n"):
    return Step(StepType.RUN_CODE, {StepParam.CODE_BLOCK: b64(text), StepParam.SNIPPET_PATH: path,
                                    StepParam.SNIPPET_PARAMS: {}})


HEAVY = "def heavy(df):\n    return df\n\nheavy.worker_required = True\n"
LIGHT = "def light(df):\n    return df\n"


def test_empty_and_local_lists_need_no_worker():
    assert S.has_node_only_step([]) is False
    assert S.has_node_only_step([local(), local("b")]) is False
    assert S.analyze_node_sync_steps([], []) == (False, False, False)


def test_worker_kind_needs_a_worker_and_is_marked():
    n = node()
    assert S.has_node_only_step([local(), n]) is True
    assert n.run_on_node is True


def test_step_marked_to_run_on_a_worker():
    s = local()
    s.run_on_node = True
    assert S.has_node_only_step([s]) is True


@pytest.mark.parametrize("conf, needed", [
    (InMemoryConnConf(df=pd.DataFrame({"k": [1]})), False),
    (HomeshelfConnConf(file_path="/tmp/x.csv"), True),
    (S3ConnConf(aws_access_key_id="id"), True),
])
def test_join_needs_a_worker_unless_in_memory(conf, needed):
    assert S.has_node_only_step([local(), join(conf)]) is needed


@pytest.mark.parametrize("text, needed", [(HEAVY, True), (LIGHT, False), (LIGHT + HEAVY, True),
                                          (HEAVY + "\n" + LIGHT, False)])
def test_custom_code_is_judged_by_its_last_function(text, needed):
    assert S.has_node_only_step([code(text)]) is needed


def test_snippet_is_judged_by_its_record_not_by_the_code_meta(monkeypatch):
    from kelvaracore.util import CodeMetaUtil
    calls = []
    monkeypatch.setattr(CodeMetaUtil, "is_worker_required", staticmethod(lambda *a: calls.append(a) or True))
    assert S.has_node_only_step([snippet("lib/heavy.py", HEAVY)]) is True
    assert S.has_node_only_step([snippet("lib/light.py", LIGHT)]) is False
    assert S.has_node_only_step([snippet("lib/bad.py", "def bad(:")]) is False
    assert calls == []
    assert S.has_node_only_step([code(LIGHT)]) is True and len(calls) == 1


def test_walk_stops_at_the_first_hit():
    n = node()
    later = node()
    assert S.has_node_only_step([n, later]) is True
    assert later.run_on_node is None


def test_snippet_without_code_block_fails():
    import types
    step = types.SimpleNamespace(step_type=StepType.RUN_CODE, step_params={StepParam.SNIPPET_PATH: "a.py"},
                                 run_on_node=None, will_run_on_node=False)
    with pytest.raises(KeyError):
        S.has_node_only_step([step])


A, B = (lambda: local("a")), (lambda: local("b"))


@pytest.mark.parametrize("current, new, expected", [
    ([A, B], [A, B, node], (True, True, False)),
    ([A, B], [A, B, A], (False, False, False)),
    ([A, B], [A], (False, False, True)),
    ([A, B], [A, node], (True, True, True)),
    ([A, B], [A, lambda: local("c")], (False, False, True)),
    ([], [A, node], (True, True, False)),
    ([], [A], (False, False, False)),
    ([A, B], [A, B], (False, False, False)),
])
def test_analyze_node_sync_steps(current, new, expected):
    result = S.analyze_node_sync_steps([f() for f in current], [f() for f in new])
    assert result == expected and all(type(v) is bool for v in result)


def test_analyze_sees_the_marks_set_by_the_worker_test():
    # the current list's worker step was never marked; the new list's is,
    # so the lists differ at that position
    assert S.analyze_node_sync_steps([node()], [node()]) == (True, True, True)


@pytest.mark.parametrize("paths, expected", [
    (["lib/clean.py", "other/clean.py", "lib/clean.py"], ["clean"]),
    (["lib/clean.py", "lib/scale.py"], []),
    (["lib/clean.py", "lib/clean.py"], []),
    (["a/x.py", "b/y.py", "c/y.py", "d/x.txt"], ["y", "x"]),
])
def test_duplicate_snippets(paths, expected):
    steps = [snippet(p) for p in paths] + [local(), code(LIGHT)]
    assert S.get_duplicate_snippets(steps) == expected
