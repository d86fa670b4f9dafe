"""The manager's class: its members in definition order with their kinds and
parameters, the static members called on the class, and the small members
(code-friendly name, dropping the data)."""
import inspect

import pandas as pd
import pytest

from kelvaracore.api_base import HomeshelfConnConf, S3ConnConf, WorkerFileConnConf
from kelvaracore.leafbook import Worksheet
from kelvaracore.leafwarden import WorksheetManager
from kelvaracore.steps import Step, StepParam, StepType
from kelvaracore.util import PythonModuleNameValidator

_ = inspect.Parameter.empty
S, P, M = "static", "property", "method"

# (member, kind, [(parameter, default)] after the manager)
MEMBERS = [
    ("__init__", M, [("leafbook", None), ("node", None), ("running_on_node", False), ("sampling_settings", None)]),
    ("has_others_comment_in_activities", P, None),
    ("create_worksheet", S, []),
    ("add_sys_log_loading_success", M, [("success_log_message", _)]),
    ("add_sys_log_success", M, [("success_log_message", _)]),
    ("add_sys_log_err", M, [("err_log_message", _)]),
    ("add_comment", M, [("comment_text", _)]),
    ("success", M, [("msg", None), ("details", None)]),
    ("error", M, [("msg", None), ("details", None)]),
    ("_handle_auth", S, [("step", _)]),
    ("run_step", M, [("step", _), ("dpc", None), ("record_step", True)]),
    ("run_step_list", M, [("step_list", _), ("dpc", None), ("reset_steps", False), ("record_step", True)]),
    ("_upload_model_files", M, [("model_conf_path", _)]),
    ("run_step_list_on_node", M, [("step_list", _), ("reset_steps", False)]),
    ("has_node_only_step", S, [("step_list", _)]),
    ("get_unique_values", M, [("col_name", _), ("rows_to_return", _)]),
    ("get_unique_values_count", M, [("col_name", _)]),
    ("get_col_stats", M, [("col_name", _)]),
    ("load", M, [("conn_conf", _), ("node_eng_conf", None), ("encoding", "utf-8"), ("estimated_row_count", 0),
                 ("pool", True)]),
    ("_conn_conf_is_kvr_file", S, [("conn_conf", _)]),
    ("_load_from_node", M, [("load_step", _), ("pool", True)]),
    ("_create_wirecaller_if_needed", M, [("pool", True)]),
    ("_load_from_local", M, [("load_step", _), ("encoding", _), ("estimated_row_count", _)]),
    ("_append_latency_activity_log", M, [("wirecaller", _)]),
    ("reset_col_view_stat_list", M, []),
    ("refresh_col_view_stat", M, []),
    ("reorder_col_view_index", M, []),
    ("reset_steps", M, []),
    ("load_df", M, [("df", _), ("load_step", None)]),
    ("update_df", M, [("df", _), ("df_meta", None)]),
    ("_update_df_meta_total_rows", M, []),
    ("update_df_meta", M, []),
    ("update_steps", M, [("new_step_list", _)]),
    ("get_steps_dict", M, []),
    ("get_steps_from_dict", M, [("step_dict_list", _)]),
    ("export_to_xl", M, [("export_file_path", _), ("sampling_method", "ALL"), ("sample_size", 50000),
                         ("for_xl_prep", True)]),
    ("export_to_csv", M, [("file_path", _)]),
    ("export_to_json", M, [("file_path", _)]),
    ("import_from_xl", M, [("import_file_path", _)]),
    ("process_dp_commands", S, [("dp_content", _)]),
    ("create_profile", M, [("wirecaller", _), ("profile_uuid", _), ("profile_title", _),
                           ("compare_to_original", False)]),
    ("_replace_home_dir", M, []),
    ("save_leafbook", M, [("dest_conn_conf", _), ("include_data", True)]),
    ("_filter_auth_from_steps", M, []),
    ("save_leafbook_to_local_path", M, [("file_path", _), ("sampling_method", None), ("sample_size", None),
                                        ("include_data", True)]),
    ("clean_and_migrate_steps", M, []),
    ("load_leafbook", M, [("source_conn_conf", _)]),
    ("get_code_friendly_leafbook_name", M, []),
    ("delete", M, []),
    ("_current_username", P, None),
]


def test_fifty_members_in_definition_order():
    names = [m[0] for m in MEMBERS]
    assert len(names) == 50
    defined = [n for n in vars(WorksheetManager) if n in set(names)]
    assert defined == names
    assert WorksheetManager.__bases__ == (object,)
    assert WorksheetManager.logger.name == "kelvara.core"


@pytest.mark.parametrize("name, kind, params", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_member_kind_and_parameters(name, kind, params):
    raw = vars(WorksheetManager)[name]
    if kind == P:
        assert isinstance(raw, property) and raw.fset is None
        return
    assert isinstance(raw, staticmethod) == (kind == S)
    sig = inspect.signature(getattr(WorksheetManager, name))
    got = list(sig.parameters.values())
    if kind == M:
        assert got[0].name == "self"
        got = got[1:]
    assert [(p.name, p.default) for p in got] == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in got)


def test_static_members_called_on_the_class():
    assert isinstance(WorksheetManager.create_worksheet(), Worksheet)
    formula = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "c", StepParam.FORMULA_EXPRESSION: "1"})
    step, result = WorksheetManager._handle_auth(formula)
    assert step is formula and result.success
    assert WorksheetManager.has_node_only_step([]) is False
    assert WorksheetManager._conn_conf_is_kvr_file(HomeshelfConnConf(file_path="/w/q1.kvr")) is True
    assert WorksheetManager._conn_conf_is_kvr_file(WorkerFileConnConf(file_path="/home/ubuntu/q1.kvr")) is True
    assert WorksheetManager._conn_conf_is_kvr_file(S3ConnConf()) is False
    steps, messages = WorksheetManager.process_dp_commands("Drop_Column(col[a])")
    assert [s.step_type for s in steps] == [StepType.DELETE_COLUMNS] and messages == ""


@pytest.mark.parametrize("tab_name, expected", [(None, "Sheet"), ("Q1 sales (EU)", "Q1_sales_EU"), ("", "Sheet")])
def test_code_friendly_name_passes_the_tab_name(monkeypatch, tab_name, expected):
    calls = []
    real = PythonModuleNameValidator.get_clean_module_name

    def spy(name, default_name="module"):
        calls.append((name, default_name))
        return real(name, default_name=default_name)

    monkeypatch.setattr(PythonModuleNameValidator, "get_clean_module_name", staticmethod(spy))
    m = WorksheetManager()
    m.tab_name = tab_name
    assert m.get_code_friendly_leafbook_name() == expected
    assert calls == [(tab_name, "Sheet")]
    assert m.tab_name == tab_name


def test_delete_drops_only_the_frames():
    m = WorksheetManager()
    m.leafbook.load_df(pd.DataFrame({"a": [1, 2]}))
    m.add_sys_log_success("loaded")
    steps, log = list(m.leafbook.step_list), list(m.leafbook.activity_log_list)
    for _round in range(2):
        m.delete()
        assert m.leafbook.df.empty and m.leafbook.original_df.empty
        assert m.leafbook.step_list == steps and m.leafbook.activity_log_list == log


def test_delete_without_a_worksheet():
    m = WorksheetManager()
    m.leafbook = None
    with pytest.raises(AssertionError):
        m.delete()
