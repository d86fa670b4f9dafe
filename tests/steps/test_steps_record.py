"""Step kinds and parameter keys, the step record, its dictionary form and
its configuration helpers."""
import json

import pytest

from kelvaracore.api_base import ConnConf, ConnConfFactory
from kelvaracore.api_def import ModelConfig
from kelvaracore.steps import Step, StepParam, StepType


# --- kinds and keys -----------------------------------------------------------

def test_members_are_their_names_in_order():
    kinds, keys = list(StepType), list(StepParam)
    assert (len(kinds), kinds[0], kinds[-1]) == (24, StepType.LOAD, StepType.NODE_RUN_SQL)
    assert (len(keys), keys[0], keys[-1]) == (51, StepParam.CONN_CONF, StepParam.MODEL_PROBLEM_TYPE)
    assert all(m.value == m.name for m in kinds + keys)
    member = StepParam.CODE_BLOCK
    assert (str(member), f"{member}", "%s" % member, format(member)) == ("CODE_BLOCK",) * 4
    assert type(str(member)) is str
    # A member and its text are one dictionary key, both ways.
    assert {"CODE_BLOCK": 1}[member] == 1 and {member: 2}["CODE_BLOCK"] == 2


@pytest.mark.parametrize("enum, value, expected", [
    (StepType, "run_formula", StepType.RUN_FORMULA),
    (StepParam, "Conn_Conf", StepParam.CONN_CONF),
    (StepType, StepType.SORT, StepType.SORT),
])
def test_from_value_ignores_case(enum, value, expected):
    assert enum.from_value(value) is expected


@pytest.mark.parametrize("value, message", [
    (StepParam.CONN_CONF, "CONN_CONF is not a valid <enum 'StepType'>"),
    (None, "None is not a valid <enum 'StepType'>"),
    (" LOAD", " LOAD is not a valid <enum 'StepType'>"),
    ("", " is not a valid <enum 'StepType'>"),
    # Text that cannot be encoded (a lone surrogate) is still named in the message.
    ("x\udcff", "x\udcff is not a valid <enum 'StepType'>"),
])
def test_from_value_rejects(value, message):
    with pytest.raises(ValueError) as err:
        StepType.from_value(value)
    assert str(err.value) == message


def test_from_value_lets_a_failing_value_attribute_through():
    class Broken:
        @property
        def value(self):
            raise RuntimeError("value unavailable")

    # Only a missing attribute means "use the object itself".
    with pytest.raises(RuntimeError, match="value unavailable"):
        StepType.from_value(Broken())


@pytest.mark.parametrize("value, expected", [
    ("LOAD", True), (StepType.LOAD, True), ("load", False), (None, False), (StepType.SAVE, False),
])
def test_is_load_step(value, expected):
    assert StepType.is_load_step(value) is expected


# --- record and dictionary form ----------------------------------------------

def test_sort_step_round_trips_through_json():
    step = Step(StepType.SORT, {StepParam.COLUMN_LIST: ["a"], StepParam.ASCENDING_LIST: [False]})
    text = json.dumps(step.__dict__)
    assert text == ('{"step_type": "SORT", "step_params": {"COLUMN_LIST": ["a"], '
                    '"ASCENDING_LIST": [false]}, "run_on_node": null}')
    back = Step.create_from_dict(json.loads(text))
    assert back.__dict__ == step.__dict__
    assert back.step_type is StepType.SORT
    assert back.step_params[StepParam.COLUMN_LIST] == ["a"]


def test_constructor_keeps_the_given_dictionary_and_skips_validation_without_kind():
    empty = Step()
    assert list(vars(empty).items()) == [("step_type", None), ("step_params", {}), ("run_on_node", None)]
    params = {StepParam.COLUMN_LIST: ["x"]}
    step = Step(StepType.DELETE_COLUMNS, params)
    params[StepParam.COLUMN_LIST].append("y")
    assert step.step_params is params
    # A text kind is kept as text (and validated by its member's rules).
    assert Step("RUN_SQL", {"CODE_BLOCK": "", "TABLE_NAME": "t"}).step_type == "RUN_SQL"
    with pytest.raises(AssertionError):
        Step("SORT", {})


def test_create_from_dict_lower_case_kind_and_missing_key(core_log):
    step = Step.create_from_dict({"step_type": "sort", "step_params": {"COLUMN_LIST": ["a"]}, "extra": 1})
    assert step.step_type is StepType.SORT and step.run_on_node is None
    assert step.step_params[StepParam.COLUMN_LIST] == ["a"]
    assert [r.getMessage() for r in core_log] == [
        "Potential deserialization issue: run_on_node is not in serialized_dict\n"
        "Are you using a newer version of the App to load .kvr file?"]


def test_unknown_text_kind_is_named_in_the_error():
    with pytest.raises(AttributeError) as err:
        Step("x\udcff", {})
    assert str(err.value) == "Unknown step type x\udcff"


def test_step_annotations_name_what_the_module_holds():
    import kelvaracore.steps as steps
    for name in ("__init__", "create_from_dict", "get_conn_conf", "get_model_conf"):
        func = getattr(Step, name)
        for annotation in func.__annotations__.values():
            # the module's names, those bound on first read among them
            eval(annotation, {n: getattr(steps, n) for n in dir(steps)})


@pytest.mark.parametrize("step_dict", [
    None,
    {"step_type": "NOPE", "step_params": {}},
    {"step_type": None, "step_params": {}},
    {"step_params": {}},
])
def test_create_from_dict_without_a_kind_fails(step_dict, core_log):
    with pytest.raises(AttributeError) as err:
        Step.create_from_dict(step_dict)
    assert str(err.value) == "Unknown step type None"
    if step_dict and step_dict.get("step_type") == "NOPE":
        assert core_log[0].getMessage() == "Could deserialize step_type" and core_log[0].exc_info


def test_will_run_on_node():
    node = Step(StepType.NODE_PREDICT, {"NEW_COLUMN_NAME": "p", "COLUMN_LIST": []})
    assert node.will_run_on_node is True and node.run_on_node is True
    sort = Step(StepType.SORT, {"COLUMN_LIST": []})
    assert sort.will_run_on_node is False and sort.run_on_node is None
    sort.run_on_node = 1
    assert sort.will_run_on_node is True


@pytest.mark.parametrize("code, expected", [
    ("  # head\nx = 1  # note\n\n    y = '#'\n", "x = 1  \n\ny = '\n"),
    ("", ""),
    ("a\r\nb", "a\nb\n"),
])
def test_remove_code_comments(code, expected):
    assert Step.remove_code_comments(code) == expected


@pytest.mark.parametrize("value, expected", [
    ("Text", "String"), ("Decimal", "Double"), ("Date Time", "DateTime"), ("text", "text"), (None, None),
])
def test_developer_friendly_type(value, expected):
    assert Step.get_developer_friendly_type(value) == expected


@pytest.mark.parametrize("name, expected", [
    ("Unnamed: 3", "_c3"), ("x Unnamed: 3", "x Unnamed: 3"), ("Unnamed: 1 Unnamed: 2", "_c1 _c2"),
])
def test_rename_col_for_spark(name, expected):
    assert Step.rename_col_for_spark(name) == expected


# --- configurations ------------------------------------------------------------

@ConnConfFactory.register
class _FileConf(ConnConf):
    conn_type: str = "TEST_FILE"
    file_path: str = ""

    @property
    def friendly_long_desc(self):
        return f"file {self.file_path}"


def test_conn_conf_from_value_file_and_home(home, tmp_path):
    conf = _FileConf(file_path="a.csv")
    (home / "c.json").write_text(json.dumps({"conn_type": "TEST_FILE", "file_path": "home.csv"}))
    missing = str(tmp_path / "missing.json")

    both = Step(StepType.LOAD, {"CONN_CONF": conf, "CONN_CONF_FILE": missing})
    assert both.get_conn_conf() is conf
    as_dict = Step(StepType.SAVE, {"CONN_CONF": conf.__dict__})
    assert as_dict.get_conn_conf() == conf
    assert Step(StepType.LOAD, {"CONN_CONF_FILE": "~/c.json"}).get_conn_conf().file_path == "home.csv"
    assert Step(StepType.LOAD, {"CONN_CONF_FILE": missing}).get_conn_conf() is None
    assert Step(StepType.RUN_FORMULA, {"NEW_COLUMN_NAME": "n", "FORMULA_EXPRESSION": "1",
                                       "CONN_CONF": conf}).get_conn_conf() is None


def test_conn_conf_errors_pass_through(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text("not json")
    with pytest.raises(ValueError):
        Step(StepType.LOAD, {"CONN_CONF_FILE": str(bad)}).get_conn_conf()


def test_model_conf(tmp_path):
    conf_file = tmp_path / "m.json"
    conf_file.write_text(json.dumps({"state": "NEW", "target": "y"}))
    step = Step(StepType.NODE_MODEL_BUILD, {"MODEL_CONF_FILE": str(conf_file)})
    conf = step.get_model_conf()
    assert isinstance(conf, ModelConfig) and conf.state == "NEW"
    built = Step(StepType.NODE_MODEL_BUILD, {"MODEL_CONF": {"state": "DONE"}}).get_model_conf()
    assert built.state == "DONE"
    predict = Step(StepType.NODE_PREDICT, {"NEW_COLUMN_NAME": "p", "COLUMN_LIST": [], "MODEL_CONF": {"state": "x"}})
    assert predict.get_model_conf() is None
