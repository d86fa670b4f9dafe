"""The manager itself: construction, activity entries, comments, results,
the current user's name and the class frame."""
import inspect

import pytest

from kelvaracore.leafbook import ActivityLog, ActivityState, ActivityType, Worksheet
from kelvaracore.leafwarden import WorksheetManager
from kelvaracore.sampling import SamplingSettings
from worksheet_manager.conftest import activity_texts


def test_local_manager_defaults():
    m = WorksheetManager()
    assert list(vars(m)) == ["running_on_node", "leafbook", "node", "wirecaller", "homeshelf", "df_meta", "timer",
                             "_save_conn_conf", "process_uuid", "tab_name"]
    assert isinstance(m.leafbook, Worksheet) and m.leafbook.activity_log_list == []
    assert (m.running_on_node, m.node, m.wirecaller, m.df_meta, m.process_uuid, m.tab_name) == (
        False, None, None, None, None, None)
    assert type(m.timer).__name__ == "KVRTimer" and type(m.homeshelf).__name__ == "Homeshelf"
    assert WorksheetManager.create_worksheet() is not WorksheetManager.create_worksheet()


def test_given_worksheet_takes_given_sampling_settings():
    ws, settings = Worksheet(), SamplingSettings(sampling_method="ALL")
    m = WorksheetManager(ws, "node", True, settings)
    assert m.leafbook is ws and ws.sampling_settings is settings
    assert (m.node, m.running_on_node) == ("node", True)
    m2 = WorksheetManager(leafbook=ws)
    assert ws.sampling_settings is settings and m2.leafbook is ws


@pytest.mark.parametrize("method, state, kind", [
    ("add_sys_log_loading_success", ActivityState.SUCCESSFUL, ActivityType.SYS_LOG),
    ("add_sys_log_success", ActivityState.SUCCESSFUL, ActivityType.SYS_LOG),
    ("add_sys_log_err", ActivityState.ERROR, ActivityType.SYS_LOG),
    ("add_comment", ActivityState.SUCCESSFUL, ActivityType.COMMENT)])
def test_activity_entries(method, state, kind):
    from kelvaracore.basetuning import basetuning_glbl
    m = WorksheetManager()
    getattr(m, method)("same")
    getattr(m, method)("same")
    a, b = m.leafbook.activity_log_list
    assert a is not b
    assert (a.activity_state, a.activity_text, a.activity_type, a.activity_username) == (
        state, "same", kind, basetuning_glbl.current_username)


@pytest.mark.parametrize("call, expected", [
    (lambda m: m.success(), ("SUCCESSFUL", "None", "success", None, None)),
    (lambda m: m.error("bad", ""), ("ERROR", "bad", "error", "bad", "")),
    (lambda m: m.success("done", "all of it"), ("SUCCESSFUL", "done\nDetails: all of it", "success", "done",
                                                 "all of it")),
    (lambda m: m.error(msg=3, details=4), ("ERROR", "3\nDetails: 4", "error", 3, 4))])
def test_success_and_error(call, expected):
    m = WorksheetManager()
    result = call(m)
    state, text, status, msg, details = expected
    assert activity_texts(m) == [(state, text)]
    assert (result.status, result.msg, result.details) == (status, msg, details)


def test_without_worksheet_nothing_is_written():
    m = WorksheetManager()
    m.leafbook = None
    for call in (lambda: m.success("x"), lambda: m.error("x"), lambda: m.add_comment("x"),
                 lambda: m.has_others_comment_in_activities):
        with pytest.raises(AssertionError) as e:
            call()
        assert str(e.value) == ""


def test_others_comments(monkeypatch):
    from kelvaracore.basetuning import Basetuning
    m = WorksheetManager()
    assert m.has_others_comment_in_activities is False
    m.add_comment("mine")
    m.leafbook.activity_log_list.append(ActivityLog(ActivityState.SUCCESSFUL, "sys", ActivityType.SYS_LOG, "eve"))
    assert m.has_others_comment_in_activities is False
    m.leafbook.activity_log_list.append(ActivityLog(ActivityState.SUCCESSFUL, "hi", ActivityType.COMMENT, "eve"))
    assert m.has_others_comment_in_activities is True
    # The name is read afresh: as "eve", the first comment is someone else's.
    monkeypatch.setattr(Basetuning, "current_username", property(lambda self: "eve"))
    assert m._current_username == "eve" and m.has_others_comment_in_activities is True


def test_current_username_is_read_on_every_access(monkeypatch):
    from kelvaracore.basetuning import Basetuning
    m = WorksheetManager()
    names = iter(["ann", "bob"])
    monkeypatch.setattr(Basetuning, "current_username", property(lambda self: next(names)))
    assert (m._current_username, m._current_username) == ("ann", "bob")
    with pytest.raises(AttributeError):
        m._current_username = "x"


def test_class_frame():
    import logging
    members = [k for k in vars(WorksheetManager) if not k.startswith("__") and k != "logger"]
    assert members == [
        "has_others_comment_in_activities", "create_worksheet", "add_sys_log_loading_success",
        "add_sys_log_success", "add_sys_log_err", "add_comment", "success", "error", "_handle_auth", "run_step",
        "run_step_list", "_upload_model_files", "run_step_list_on_node", "has_node_only_step", "get_unique_values",
        "get_unique_values_count", "get_col_stats", "load", "_conn_conf_is_kvr_file", "_load_from_node",
        "_create_wirecaller_if_needed", "_load_from_local", "_append_latency_activity_log",
        "reset_col_view_stat_list", "refresh_col_view_stat", "reorder_col_view_index", "reset_steps", "load_df",
        "update_df", "_update_df_meta_total_rows", "update_df_meta", "update_steps", "get_steps_dict",
        "get_steps_from_dict", "export_to_xl", "export_to_csv", "export_to_json", "import_from_xl",
        "process_dp_commands", "create_profile", "_replace_home_dir", "save_leafbook", "_filter_auth_from_steps",
        "save_leafbook_to_local_path", "clean_and_migrate_steps", "load_leafbook",
        "get_code_friendly_leafbook_name", "delete", "_current_username"]
    assert WorksheetManager.logger is logging.getLogger("kelvara.core")
    params = inspect.signature(WorksheetManager.load).parameters
    assert [(p.name, p.default) for p in params.values()] == [
        ("self", inspect.Parameter.empty), ("conn_conf", inspect.Parameter.empty), ("node_eng_conf", None),
        ("encoding", "utf-8"), ("estimated_row_count", 0), ("pool", True)]
    for name in ("create_worksheet", "_handle_auth", "has_node_only_step", "_conn_conf_is_kvr_file",
                 "process_dp_commands"):
        assert isinstance(inspect.getattr_static(WorksheetManager, name), staticmethod)


def test_subclass_overrides_are_used(frame):
    """Members reach each other through the instance."""
    from kelvaracore.api_base import InMemoryConnConf

    class Quiet(WorksheetManager):
        def add_sys_log_loading_success(self, success_log_message):
            self.seen = success_log_message

    m = Quiet()
    assert m.load(InMemoryConnConf(df=frame)).success
    assert m.seen.startswith("Loading") and activity_texts(m) == []
