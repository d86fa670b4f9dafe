"""The worksheet's JSON form: what is written, what is read back, and what
never leaves the live worksheet (secrets, frames, locks)."""
import datetime as dt
import json
import logging
import threading

import pandas as pd
import pytest

from kelvaracore.api_base import ConnConfFactory, EngConf, S3ConnConf
from kelvaracore.leafbook import ActivityLog, ActivityState, ActivityType, ColViewStat, Worksheet
from kelvaracore.sampling import SamplingSettings
from kelvaracore.steps import Step, StepParam, StepType
from shared_testkit import messages

KEYS = ["leafbook_uuid", "leafbook_name", "activity_log_list", "df", "original_df", "keep_original_df",
        "step_list", "col_view_stat_list", "export_data_step", "build_model_step", "busy_internal",
        "busy_internal_lock", "sampling_settings"]
SECRETS = ("s3-secret", "session-tok", "api-token")


def write(ws):
    """The document text, as the worksheet manager writes it."""
    return json.dumps(ws.get_trimmed_leafbook_for_json(), default=Worksheet.json_converter, indent=2)


def s3(**kw):
    return S3ConnConf(aws_access_key_id="id", aws_secret_access_key="s3-secret", aws_session_token="session-tok",
                      **kw)


@pytest.fixture
def loaded():
    """A worksheet loaded with a three-column frame, with a comment and view entries."""
    ws = Worksheet("sales")
    df = pd.DataFrame({"a": [1, 2], "b": ["x", "y"], "when": pd.to_datetime(["2024-01-01", "2024-01-02"])})
    ws.load_df(df=df, load_step=Step(StepType.LOAD, {StepParam.CONN_CONF: s3(), StepParam.NODE_ENG_CONF: EngConf()}))
    ws.activity_log_list.append(ActivityLog(ActivityState.ERROR, "load failed", ActivityType.SYS_LOG, "ann"))
    ws.activity_log_list.append(ActivityLog(ActivityState.SUCCESSFUL, "née", ActivityType.COMMENT, "bob"))
    ws.update_col_view_stat_list_for_new_columns()
    ws.col_view_stat_list[1].width = 120
    return ws


def test_round_trip(loaded):
    text = write(loaded)
    doc = json.loads(text)
    assert list(doc) == KEYS
    assert "\\u00e9" in text  # ASCII output
    assert doc["step_list"][0]["step_type"] == "LOAD"
    assert doc["step_list"][0]["step_params"]["DF_DTYPE_DICT"] == {"a": "int64", "b": "object",
                                                                    "when": "datetime64[ns]"}
    assert doc["activity_log_list"][0]["activity_state"] == "ERROR"
    assert isinstance(doc["activity_log_list"][0]["log_time"], float)

    back = Worksheet.create_from_dict(doc)
    assert (back.leafbook_uuid, back.leafbook_name) == (loaded.leafbook_uuid, "sales")
    assert back.df is None and back.original_df is None and back.keep_original_df is True and back.busy is False
    got = [(e.activity_state, e.activity_type, e.activity_text, e.activity_username, e.log_time)
           for e in back.activity_log_list]
    want = [(e.activity_state, e.activity_type, e.activity_text, e.activity_username, e.log_time)
            for e in loaded.activity_log_list]
    assert got == want
    assert got[0][0] is ActivityState.ERROR and got[1][1] is ActivityType.COMMENT
    assert [vars(e) for e in back.col_view_stat_list] == [vars(e) for e in loaded.col_view_stat_list]
    assert [e.col_name for e in back.col_view_stat_list] == ["a", "b", "when"]
    assert back.load_step.step_type == StepType.LOAD
    assert back.load_step.step_params["DF_DTYPE_DICT"] == loaded.load_step.step_params[StepParam.DF_DTYPE_DICT]
    assert back.load_step_conn_conf.aws_access_key_id == "id"
    assert isinstance(back.sampling_settings, SamplingSettings)


def test_new_worksheet_document():
    ws = Worksheet(keep_original_df=False)
    doc = json.loads(write(ws))
    assert list(doc) == KEYS
    assert doc["keep_original_df"] is True  # whatever the live worksheet holds
    for key in ("leafbook_name", "df", "original_df", "export_data_step", "build_model_step", "busy_internal",
                "busy_internal_lock"):
        assert doc[key] is None
    assert doc["step_list"] == doc["activity_log_list"] == doc["col_view_stat_list"] == []
    assert doc["sampling_settings"] == vars(ws.sampling_settings)
    assert ws.busy_internal_lock is not None and isinstance(ws.df, pd.DataFrame)  # live worksheet untouched
    trimmed = ws.get_trimmed_leafbook_for_json()
    assert trimmed.leafbook_uuid == ws.leafbook_uuid and trimmed.sampling_settings is ws.sampling_settings
    with pytest.raises(AssertionError):
        trimmed.busy


class Holder:
    def __init__(self):
        self.b = 1
        self.a = 2


@pytest.mark.parametrize("value, expected", [
    (dt.datetime(2024, 1, 2, 3, 4, 5), dt.datetime(2024, 1, 2, 3, 4, 5).timestamp()),
    (pd.Timestamp("2024-01-02 03:04:05", tz="UTC"), 1704164645.0),
    (pd.DataFrame({"a": [1]}), ""),
    (threading.Lock(), ""),
    (threading.Thread(target=print), ""),
    (logging.getLogger("x"), ""),
    (Holder(), {"b": 1, "a": 2}),
])
def test_json_converter(value, expected):
    assert Worksheet.json_converter(value) == expected


def test_json_converter_gives_the_attribute_dictionary_itself():
    h = Holder()
    assert Worksheet.json_converter(h) is h.__dict__
    assert list(Worksheet.json_converter(h)) == ["b", "a"]
    for value in ({1}, b"x", dt.date(2024, 1, 1)):
        with pytest.raises(AttributeError):
            Worksheet.json_converter(value)


def test_values_in_step_parameters():
    ws = Worksheet()
    when = dt.datetime(2024, 1, 2, 3, 4, 5)
    ws.step_list.append(Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: "http://127.0.0.1:9/p",
                                                    StepParam.PREDICT_API_TOKEN: None,
                                                    StepParam.NEW_VALUE: when,
                                                    StepParam.OLD_VALUE: pd.DataFrame({"a": [1]})}))
    doc = json.loads(write(ws))
    params = doc["step_list"][0]["step_params"]
    assert list(params) == ["PREDICT_API_URL", "PREDICT_API_TOKEN", "NEW_VALUE", "OLD_VALUE"]
    assert params["NEW_VALUE"] == when.timestamp() and params["OLD_VALUE"] == ""
    back = Worksheet.create_from_dict(doc)
    assert back.step_list[0].step_params["NEW_VALUE"] == when.timestamp()


def test_no_secret_is_written_and_the_live_worksheet_keeps_its_own(loaded):
    live_load = loaded.load_step
    live_conf = live_load.step_params[StepParam.CONN_CONF]
    join = Step(StepType.JOIN, {StepParam.CONN_CONF: json.dumps(vars(s3())),
                                StepParam.LEFT_KEY_COLUMN_NAME: "a", StepParam.RIGHT_KEY_COLUMN_NAME: "a",
                                StepParam.JOIN_TECHNIQUE: "inner", StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r",
                                StepParam.JOIN_SUMMARY_COLUMN: False})
    predict = Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: "http://127.0.0.1:9/p",
                                          StepParam.PREDICT_API_TOKEN: "api-token"})
    loaded.step_list += [join, predict]
    loaded.export_data_step = Step(StepType.SAVE, {StepParam.CONN_CONF: vars(s3())})
    before = [dict(s.step_params) for s in loaded.step_list + [loaded.export_data_step]]

    text = write(loaded)
    assert not any(secret in text for secret in SECRETS)

    # The live worksheet is as it was: same steps, same parameters, same configuration object.
    assert loaded.load_step is live_load and live_load.step_params[StepParam.CONN_CONF] is live_conf
    assert live_conf.aws_secret_access_key == "s3-secret"
    assert [s.step_params for s in loaded.step_list + [loaded.export_data_step]] == before
    assert loaded.step_list[-1] is predict

    doc = json.loads(text)
    written = [s["step_params"] for s in doc["step_list"]] + [doc["export_data_step"]["step_params"]]
    assert [p.get("CONN_CONF", {}).get("aws_access_key_id") for p in written] == ["id", "id", None, "id"]
    assert written[2]["PREDICT_API_TOKEN"] is None
    assert written[2]["PREDICT_API_URL"] == "http://127.0.0.1:9/p"
    back = Worksheet.create_from_dict(doc)
    assert [type(ConnConfFactory.create_or_get(s.step_params["CONN_CONF"])) for s in
            (back.step_list[0], back.step_list[1], back.export_data_step)] == [S3ConnConf] * 3


def test_secured_load_step_method_changes_the_live_step(loaded):
    loaded.secure_load_step()
    assert loaded.load_step.step_params[StepParam.CONN_CONF].aws_secret_access_key is None
    assert loaded.load_step.step_params[StepParam.CONN_CONF].aws_access_key_id == "id"


def test_reader_reports_missing_and_null_members(core_log):
    ws = Worksheet.create_from_dict({"leafbook_name": "n", "unknown": 1, "keep_original_df": False,
                                     "df": "x", "busy_internal": True})
    assert ws.leafbook_name == "n" and len(ws.leafbook_uuid) == 36
    assert ws.keep_original_df is True and ws.df is None and ws.busy is False
    warned = messages(core_log, logging.WARNING)
    assert ("Potential deserialization issue: leafbook_uuid is not in serialized_dict\n"
            "Are you using a newer version of the App to load .kvr file?") in warned
    assert len(warned) == 7

    core_log.clear()
    ws = Worksheet.create_from_dict(dict.fromkeys(KEYS))
    assert len(ws.leafbook_uuid) == 36 and ws.step_list == [] and core_log == []

    ws = Worksheet.create_from_dict(None)
    assert messages(core_log, logging.WARNING) == ["Potential deserialization issue: serialized_dict is none"] * 8
    assert ws.df is None and ws.original_df is None


def test_reader_keeps_the_readable_steps(loaded, core_log):
    doc = json.loads(write(loaded))
    good = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["a"]}, "run_on_node": None}
    bad = {"step_type": "RUN_FILTER", "step_params": {}, "run_on_node": None}
    doc["step_list"] += [bad, good]
    doc["build_model_step"] = bad

    back = Worksheet.create_from_dict(doc)
    assert [s.step_type for s in back.step_list] == [StepType.LOAD, StepType.SORT]
    assert back.build_model_step is None
    errors = [r for r in core_log if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == [
        "Could not deserialize step_list[1]; the step is left out", "Could deserialize build_model_step"]
    assert errors[0].exc_info is not None and errors[0].exc_info[0] is AssertionError
    # Everything else reads as usual.
    assert back.leafbook_uuid == loaded.leafbook_uuid and len(back.activity_log_list) == 2
    assert len(back.col_view_stat_list) == 3


@pytest.mark.parametrize("key", ["step_list", "activity_log_list", "col_view_stat_list"])
@pytest.mark.parametrize("value", ["x" * 100_000, "", 5, {"col_name": "a"}, b"ab", True])
def test_reader_on_a_list_field_that_holds_no_list(key, value, core_log):
    doc = dict.fromkeys(KEYS)
    doc[key] = value
    back = Worksheet.create_from_dict(doc)
    assert getattr(back, key) == []
    assert [(r.levelno, r.getMessage()) for r in core_log] == [
        (logging.WARNING, f"Potential deserialization issue: {key} holds no list; an empty list is used")]


def test_reader_takes_tuples_as_lists(core_log):
    view = {"col_name": "a", "view_index": 0, "is_hidden": False, "is_selected": True, "width": 3,
            "select_order": 1}
    back = Worksheet.create_from_dict({**dict.fromkeys(KEYS), "col_view_stat_list": (view,), "step_list": ()})
    assert [vars(e) for e in back.col_view_stat_list] == [view] and back.step_list == []
    assert core_log == []


def test_unreadable_sampling_settings_keep_the_defaults(core_log):
    back = Worksheet.create_from_dict({"sampling_settings": {"sample_size_app": "many"},
                                       "col_view_stat_list": [{"col_name": "a", "view_index": 0}]})
    assert back.sampling_settings == SamplingSettings()
    assert "Could deserialize sampling_settings" in messages(core_log, logging.ERROR)
    assert [e.col_name for e in back.col_view_stat_list] == ["a"] and isinstance(back.col_view_stat_list[0], ColViewStat)
