"""The step engine: formula table, engine test, step dispatch and sampling."""
import types

import pandas as pd
import pytest

from kelvaracore.baseglyphs import KVREng
from kelvaracore.shapewright import ShapewrightC
from kelvaracore.shapewright2 import ShapewrightC2
from kelvaracore.steps import Step, StepParam, StepType


def bare_step(kind, **params):
    """A step record without the validation of `Step` (the dispatcher reads only its kind)."""
    return types.SimpleNamespace(step_type=kind, step_params=params, run_on_node=None)


@pytest.fixture
def frame():
    return pd.DataFrame({"id": [1, 2, 3, 4], "name": ["a", "b", "c", "d"]})


def test_formula_table_is_sorted_per_instance_and_refilled_in_place():
    one, two = ShapewrightC(), ShapewrightC()
    names = [f.name for f in one.arr_f]
    assert len(one.arr_f) == len(ShapewrightC2.arr_fn) == 207
    assert names == sorted(r[1] for r in ShapewrightC2.arr_fn)
    assert one.arr_f is not two.arr_f and one.arr_f[0] is not two.arr_f[0]
    same = one.arr_f
    one.populate_arr_f()
    assert one.arr_f is same and len(same) == 207
    one.arr_f.clear()
    assert [f.name for f in two.arr_f] == names
    assert list(vars(two)) == ["arr_f"]


def test_class_attributes():
    assert ShapewrightC.FORMULA_REGEX == r"[A-Z]+[A-Z0-9\.\_]*\("
    assert len(ShapewrightC.FORMULA_REGEX) == 21
    assert ShapewrightC.logger.name == "kelvara.core"


def test_get_eng_on_the_class(frame):
    assert ShapewrightC.get_eng(frame) is KVREng.PANDAS
    with pytest.raises(AttributeError, match="^DataFrame type .*list unknown"):
        ShapewrightC.get_eng([])


def test_save_returns_the_frame_given(frame):
    class Engine(ShapewrightC):
        @staticmethod
        def _step_save(df, step):
            return "dropped"

    assert Engine().run_step(frame, bare_step(StepType.SAVE)) is frame


@pytest.mark.parametrize("kind, message", [
    (StepType.LOAD, "Unknown step LOAD"),
    ("NO_SUCH", "Unknown step NO_SUCH"),
])
def test_unknown_kinds(frame, kind, message):
    with pytest.raises(AttributeError, match=f"^{message}$"):
        ShapewrightC().run_step(frame, bare_step(kind))


@pytest.mark.parametrize("kind", [StepType.NODE_RUN_SQL, None])
def test_worker_and_unset_kinds_are_assertions(frame, kind):
    with pytest.raises(AssertionError) as err:
        ShapewrightC().run_step(frame, bare_step(kind))
    text = "Worker steps need to be run in the child class at the Worker" if kind else ""
    assert str(err.value) == text


def test_without_assertions_worker_kinds_are_unknown(run_py):
    out = run_py("""
        import types, pandas as pd
        from kelvaracore.shapewright import ShapewrightC
        for kind in ("NODE_RUN_SQL", None):
            try:
                ShapewrightC().run_step(pd.DataFrame(), types.SimpleNamespace(step_type=kind))
            except AttributeError as e:
                print(e)
    """, optimize=True)
    assert out.stdout.splitlines() == ["Unknown step NODE_RUN_SQL", "Unknown step None"], out.stderr


def test_handlers_are_looked_up_on_the_instance(frame):
    calls = []

    class Engine(ShapewrightC):
        def _step_sort(self, df, step):
            calls.append(("sort", df, step))
            return "sorted"

        def _step_join(self, df, step):
            return "joined"

        def _step_run_sql(self, table__4__sql, step):
            return ("sql", table__4__sql)

    e = Engine()
    s = bare_step(StepType.SORT)
    assert e.run_step(df=frame, step=s) == "sorted" and calls == [("sort", frame, s)]
    assert e.run_step(frame, bare_step("JOIN")) == "joined"
    assert e.run_step(frame, bare_step(StepType.RUN_SQL)) == ("sql", frame)

    class Misnamed(ShapewrightC):
        def _step_run_sql(self, df, step):
            return df

    with pytest.raises(TypeError, match="unexpected keyword argument 'table__4__sql'"):
        Misnamed().run_step(frame, bare_step(StepType.RUN_SQL))


def test_handler_errors_reach_the_caller(frame):
    step = Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: ["missing"]})
    with pytest.raises(KeyError):
        ShapewrightC().run_step(frame, step)


@pytest.mark.parametrize("method, size, expected", [
    ("top", 2, [1, 2]),
    ("Top", 2, [1, 2]),
    ("TOP", 9, [1, 2, 3, 4]),
    ("BOTTOM", 2, [3, 4]),
    ("bottom", 0, []),
    ("ALL", 2, [1, 2, 3, 4]),
    ("SOMETHING", 2, [1, 2, 3, 4]),
    (None, 2, [1, 2, 3, 4]),
    ("", 2, [1, 2, 3, 4]),
    ("TOP", None, [1, 2, 3, 4]),
])
def test_sample(frame, method, size, expected):
    out = ShapewrightC.sample(frame, method, size)
    assert out["id"].tolist() == expected
    if expected == [1, 2, 3, 4] and (size is None or method not in ("TOP",)):
        assert out is frame


def test_sample_defaults_and_random(frame):
    assert ShapewrightC.sample(frame) is frame
    out = ShapewrightC.sample(df=frame, sampling_method="random", sample_size=3)
    assert len(out) == 3 and set(out["id"]) <= {1, 2, 3, 4}
    with pytest.raises(ValueError):
        ShapewrightC.sample(frame, "RANDOM", 10)
    with pytest.raises(TypeError):
        ShapewrightC.sample(frame, 5, 1)
