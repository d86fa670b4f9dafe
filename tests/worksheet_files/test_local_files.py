"""Worksheet files on the local disk: saving (home paths, tokens, secrets,
samples), loading back (row limit, missing data, retired steps) and failures."""
import base64
import io
import json
import os

import pandas as pd
import pytest

from kelvaracore.api_base import HomeshelfConnConf, InMemoryConnConf, S3ConnConf
from kelvaracore.homeshelf import LeafbookFile
from kelvaracore.leafwarden import WorksheetManager
from kelvaracore.steps import Step, StepParam, StepType
from wsfiles_testkit import FRAME, document, raw_members, unchecked_step


def save(manager, path, **conf):
    return manager.save_leafbook(HomeshelfConnConf(file_path=str(path), **conf))


def load(path, **conf):
    m = WorksheetManager()
    return m, m.load_leafbook(HomeshelfConnConf(file_path=str(path), **conf))


# -- round trip -----------------------------------------------------------------------

def test_round_trip_with_top_two(manager, home):
    path = home / "books" / "q1.kvr"
    result = save(manager, path, sampling_method="TOP", sample_size=2)
    assert result.success and result.msg == "Completed saving Worksheet"

    # The live worksheet changed as saving changes it: "~" path, no token,
    # and the activity entry, written before the file so the file holds it.
    live_load = manager.leafbook.step_list[0].step_params[StepParam.CONN_CONF]
    assert isinstance(live_load, HomeshelfConnConf)
    assert live_load.file_path == os.path.join("~", "data", "sales.csv")
    assert manager.leafbook.step_list[2].step_params[StepParam.PREDICT_API_TOKEN] is None
    assert manager.leafbook.activity_log_list[-1].activity_text == f"Saving to Local file {path}"
    assert document(path)["activity_log_list"][-1]["activity_text"] == f"Saving to Local file {path}"

    back, result = load(path)
    assert result.success and result.msg is None
    ws = back.leafbook
    assert [s.step_type for s in ws.step_list] == [StepType.LOAD, StepType.RUN_SQL, StepType.PREDICT_API]
    assert ws.step_list[1].step_params == {"CODE_BLOCK": "U0VMRUNUICogRlJPTSBkZg==", "TABLE_NAME": "df"}
    assert ws.step_list[1].run_on_node is True
    assert ws.step_list[2].step_params["PREDICT_API_TOKEN"] is None
    assert ws.step_list[0].step_params["CONN_CONF"]["file_path"] == os.path.join("~", "data", "sales.csv")
    pd.testing.assert_frame_equal(ws.original_df, FRAME.head(2))
    pd.testing.assert_frame_equal(ws.df, FRAME.head(2))
    assert ws.keep_original_df is True
    assert ws.leafbook_uuid == manager.leafbook.leafbook_uuid


def test_document_is_indented_ascii_json(manager, home):
    manager.leafbook.leafbook_name = "Ventes été"
    save(manager, home / "w.kvr")
    text = raw_members(home / "w.kvr")["meta_data"]
    inner = base64.b64decode(base64.b64decode(text)).decode("ascii")
    assert '\n  "leafbook_uuid": ' in inner and '"Ventes \\u00e9t\\u00e9"' in inner


def test_file_holds_no_secret_and_no_token(manager, home):
    """A JOIN from object storage with a secret key and a PREDICT_API token:
    neither is anywhere in the file, raw or decoded."""
    s3 = S3ConnConf(aws_access_key_id="AKIA-PUBLIC", aws_secret_access_key="s3cr3t-KEY-9f8e",
                    aws_session_token="sess-TOKEN-77")
    manager.leafbook.step_list.append(Step(StepType.JOIN, {
        StepParam.CONN_CONF: s3, StepParam.LEFT_KEY_COLUMN_NAME: "region",
        StepParam.RIGHT_KEY_COLUMN_NAME: "region", StepParam.JOIN_TECHNIQUE: "left",
        StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r", StepParam.JOIN_SUMMARY_COLUMN: "s"}))
    path = home / "secret.kvr"
    assert save(manager, path).success

    raw = path.read_bytes()
    members = raw_members(path)
    text = repr(document(path))
    for secret in ("s3cr3t-KEY-9f8e", "sess-TOKEN-77", "tok-live-123"):
        assert secret.encode() not in raw
        assert all(secret.encode() not in body for body in members.values())
        assert secret not in text
    join = document(path)["step_list"][3]["step_params"]["CONN_CONF"]
    assert join["aws_access_key_id"] == "AKIA-PUBLIC" and join["aws_secret_access_key"] is None
    # The live JOIN keeps its configuration: only the written copy is secured.
    assert manager.leafbook.step_list[3].step_params[StepParam.CONN_CONF].aws_secret_access_key == "s3cr3t-KEY-9f8e"


# -- home folder paths ------------------------------------------------------------------

@pytest.mark.parametrize("rel, expected", [
    ("/data/sales.csv", "~/data/sales.csv"),
    ("", "~"),
    ("0/data/sales.csv", None),                 # a sibling folder whose name extends the home folder's
    ("/x/home-copy{home}/y.csv", "~/x/home-copy{home}/y.csv"),  # only the first occurrence
])
def test_load_and_save_paths_under_home(home, rel, expected):
    path = str(home) + rel.format(home=home)
    m = WorksheetManager()
    m.leafbook.step_list.append(Step(StepType.LOAD, {StepParam.CONN_CONF: HomeshelfConnConf(file_path=path)}))
    m.leafbook.step_list.append(Step(StepType.SAVE, {StepParam.CONN_CONF: {"conn_type": "HOMESHELF",
                                                                            "file_path": path}}))
    m._replace_home_dir()
    want = path if expected is None else expected.format(home=home)
    for step in m.leafbook.step_list:
        assert step.get_conn_conf().file_path == want
        # A shortened path is stored as the configuration record itself.
        assert isinstance(step.step_params[StepParam.CONN_CONF], HomeshelfConnConf) or expected is None


def test_join_and_outside_paths_stay_and_conf_files_gain_a_configuration(home):
    inside = str(home / "d" / "right.csv")
    conf_file = home / "load.json"
    conf_file.write_text(HomeshelfConnConf(file_path=str(home / "d" / "l.csv")).model_dump_json())
    m = WorksheetManager()
    m.leafbook.step_list += [
        Step(StepType.LOAD, {StepParam.CONN_CONF_FILE: "~/load.json"}),
        Step(StepType.SAVE, {StepParam.CONN_CONF: HomeshelfConnConf(file_path="/srv/out.csv")}),
        Step(StepType.JOIN, {StepParam.CONN_CONF: HomeshelfConnConf(file_path=inside),
                             StepParam.LEFT_KEY_COLUMN_NAME: "a", StepParam.RIGHT_KEY_COLUMN_NAME: "a",
                             StepParam.JOIN_TECHNIQUE: "left", StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r",
                             StepParam.JOIN_SUMMARY_COLUMN: "s"}),
    ]
    m._replace_home_dir()
    load, saved, join = m.leafbook.step_list
    assert load.step_params[StepParam.CONN_CONF].file_path == os.path.join("~", "d", "l.csv")
    assert saved.step_params[StepParam.CONN_CONF].file_path == "/srv/out.csv"
    assert join.step_params[StepParam.CONN_CONF].file_path == inside


def test_predict_api_token_is_nulled_also_where_missing():
    m = WorksheetManager()
    m.leafbook.step_list += [
        unchecked_step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: "https://m.example/p"}),
        Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: "u", StepParam.PREDICT_API_TOKEN: "t"}),
        Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "c", StepParam.FORMULA_EXPRESSION: "1"}),
    ]
    m._filter_auth_from_steps()
    first, second, formula = m.leafbook.step_list
    assert first.step_params == {StepParam.PREDICT_API_URL: "https://m.example/p", StepParam.PREDICT_API_TOKEN: None}
    assert second.step_params[StepParam.PREDICT_API_TOKEN] is None
    assert StepParam.PREDICT_API_TOKEN not in formula.step_params


# -- data samples ---------------------------------------------------------------------------

BIG = pd.DataFrame({"n": range(1500), "t": [f"r{i}" for i in range(1500)]})


@pytest.mark.parametrize("method, size, rows", [
    ("TOP", 1000, list(range(1000))),
    ("BOTTOM", 3, [1497, 1498, 1499]),
    ("TOP", None, list(range(1500))),
    (None, 5, list(range(1500))),
    ("", 5, list(range(1500))),
])
def test_samples_of_both_frames(home, method, size, rows):
    m = WorksheetManager()
    m.leafbook.df = BIG
    m.leafbook.original_df = BIG.iloc[::-1].reset_index(drop=True)
    assert m.save_leafbook_to_local_path(str(home / "s.kvr"), method, size).success
    members = raw_members(home / "s.kvr")
    present = pd.read_csv(io.BytesIO(members["present_data.csv"]))
    original = pd.read_csv(io.BytesIO(members["original_data.csv"]))
    assert present["n"].tolist() == rows
    assert original["n"].tolist() == [1499 - r for r in rows]


@pytest.mark.parametrize("include_data, df, original_df, members", [
    (False, FRAME, FRAME, []),
    (True, FRAME, None, ["present_data.csv"]),
    (True, FRAME.head(0), FRAME, ["original_data.csv"]),
    (True, None, None, []),
])
def test_csv_members_only_for_rows_to_keep(home, include_data, df, original_df, members):
    m = WorksheetManager()
    m.leafbook.df, m.leafbook.original_df = df, original_df
    assert m.save_leafbook_to_local_path(str(home / "d.kvr"), include_data=include_data).success
    assert sorted(raw_members(home / "d.kvr")) == sorted(["core_version", "meta_data"] + members)


def test_empty_sample_writes_no_csv(home):
    m = WorksheetManager()
    m.leafbook.df = m.leafbook.original_df = FRAME
    assert m.save_leafbook_to_local_path(str(home / "e.kvr"), "TOP", 0).success
    assert sorted(raw_members(home / "e.kvr")) == ["core_version", "meta_data"]


# -- saving failures ------------------------------------------------------------------------

def test_other_destination_kind_is_refused_before_any_change(manager, home):
    before = list(manager.leafbook.activity_log_list)
    with pytest.raises(NotImplementedError, match="^Saving worksheets to cloud locations is not supported yet$"):
        manager.save_leafbook(S3ConnConf())
    assert manager.leafbook.activity_log_list == before
    assert not any(home.rglob("*.kvr"))


def test_write_failure_is_an_error_result(manager, home, core_log):
    (home / "taken").mkdir()
    result = save(manager, home / "taken")
    assert not result.success
    assert result.msg.startswith("Could not save Worksheet\n\n")
    assert result.details.startswith("IsADirectoryError occurred: ")
    assert [r.getMessage() for r in core_log if r.levelname == "ERROR"] == ["Could not save Worksheet"]


def test_local_destination_without_path_raises_after_the_activity_entry(manager):
    with pytest.raises(AssertionError):
        manager.save_leafbook(HomeshelfConnConf())
    assert manager.leafbook.activity_log_list[-1].activity_text == "Saving to Local file None"


# -- loading -------------------------------------------------------------------------------------

@pytest.fixture
def big_file(home):
    m = WorksheetManager()
    m.leafbook.df = m.leafbook.original_df = pd.DataFrame({"n": range(150)})
    m.save_leafbook_to_local_path(str(home / "big.kvr"))
    return home / "big.kvr"


@pytest.mark.parametrize("size, rows", [(100, 100), (None, 150), (0, 150), (-5, 150)])
def test_row_limit_applies_to_both_frames(big_file, monkeypatch, size, rows):
    records = []
    real = LeafbookFile.read_leafbook_file

    def keep(path, preview_only=False):
        records.append(real(path, preview_only))
        return records[-1]

    monkeypatch.setattr(LeafbookFile, "read_leafbook_file", staticmethod(keep))
    m, result = load(big_file, sample_size=size)
    assert result.success
    assert len(m.leafbook.original_df) == rows and len(m.leafbook.df) == rows
    # The raw CSV streams are dropped from the record once read.
    assert not hasattr(records[0], "original_data_bytes_io") and not hasattr(records[0], "present_data_bytes_io")


def container(path, original=None, present=None, steps=()):
    doc = {"leafbook_uuid": "u-1", "leafbook_name": "old", "step_list": list(steps)}
    LeafbookFile.save_leafbook_file(str(path), json.dumps(doc),
                                    None if original is None else io.StringIO(original),
                                    None if present is None else io.StringIO(present))
    return path


def test_file_without_original_data(home):
    m, result = load(container(home / "p.kvr", present="a,b\n1,x\n"))
    assert result.success
    assert m.leafbook.original_df.empty and m.leafbook.keep_original_df is False
    assert m.leafbook.df.to_dict("list") == {"a": [1], "b": ["x"]}


def test_file_without_present_data(home):
    m, result = load(container(home / "o.kvr", original="a\n1\n2\n"))
    assert result.success
    assert m.leafbook.df is None and m.leafbook.original_df["a"].tolist() == [1, 2]


def test_retired_sql_steps_are_migrated_in_place(home):
    steps = [
        {"step_type": "LOAD", "step_params": {"CONN_CONF": {"conn_type": "HOMESHELF", "file_path": "~/a.csv"}},
         "run_on_node": None},
        {"step_type": "NODE_RUN_SQL", "step_params": {"CODE_BLOCK": "eA==", "TABLE_NAME": "t"}, "run_on_node": True},
        {"step_type": "RUN_FORMULA", "step_params": {"NEW_COLUMN_NAME": "c", "FORMULA_EXPRESSION": "1"},
         "run_on_node": None},
    ]
    m, result = load(container(home / "old.kvr", steps=steps))
    assert result.success
    kinds = [s.step_type for s in m.leafbook.step_list]
    assert kinds == [StepType.LOAD, StepType.RUN_SQL, StepType.RUN_FORMULA]
    assert m.leafbook.step_list[1].step_params == {"CODE_BLOCK": "eA==", "TABLE_NAME": "t"}
    assert m.leafbook.step_list[1].run_on_node is True


def test_migration_gives_a_new_list_of_the_same_steps():
    m = WorksheetManager()
    steps = [Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "c", StepParam.FORMULA_EXPRESSION: "1"})]
    m.leafbook.step_list = old = list(steps)
    m.clean_and_migrate_steps()
    assert m.leafbook.step_list is not old and m.leafbook.step_list == old and m.leafbook.step_list[0] is steps[0]


def test_in_memory_source_is_refused(manager):
    before = manager.leafbook
    result = manager.load_leafbook(InMemoryConnConf())
    assert not result.success
    assert result.msg.startswith("Could not load Worksheet\n\nNotImplementedError occurred: ")
    assert ("Loading Kelvara AI worksheet from <class 'kelvaracore.api_base.InMemoryConnConf'> "
            "is not supported yet") in result.msg
    assert manager.leafbook is before


@pytest.mark.parametrize("content", [None, b"not a zip"])
def test_unreadable_files_keep_the_worksheet(manager, home, content):
    path = home / "bad.kvr"
    if content is not None:
        path.write_bytes(content)
    before = manager.leafbook
    result = manager.load_leafbook(HomeshelfConnConf(file_path=str(path)))
    assert not result.success and result.msg.startswith("Could not load Worksheet\n\n")
    assert manager.leafbook is before


def test_unparsable_present_data_leaves_the_new_worksheet(manager, home, core_log):
    path = container(home / "torn.kvr", original="a,b\n1,2\n", present="a,b\n1,2\n1,2,3,4\n")
    result = manager.load_leafbook(HomeshelfConnConf(file_path=str(path)))
    assert not result.success and result.msg.startswith("Could not load Worksheet\n\nParserError occurred: ")
    assert manager.leafbook.leafbook_uuid == "u-1"
    assert manager.leafbook.original_df.to_dict("list") == {"a": [1], "b": [2]}
    assert manager.leafbook.df is None
    assert any(r.levelname == "DEBUG" and r.getMessage() == "Could not load Worksheet" and r.exc_info
               for r in core_log)
