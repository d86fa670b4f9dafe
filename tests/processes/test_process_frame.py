"""The handle's frame: its members, attributes, text forms and identity, the
ping of the local worker and the Kubernetes accessors."""
import inspect
import logging

import pytest

from kelvaracore import taskwarden
from kelvaracore.skyframe import CloudRegion, K8sRegion, K8sSkyberth, LocalSkyberth
from standins.worker import WorkerStandin

Process = taskwarden.Process

MEMBERS = [
    ("__init__", "method", "(self, node: 'Skyberth', worker: 'Worker')"),
    ("__enter__", "method", "(self)"), ("__exit__", "method", "(self, *args)"), ("__del__", "method", "(self)"),
    ("get_csv_header", "method", None), ("__str__", "method", None), ("__repr__", "method", None),
    ("proc_id", "property", None), ("os_pid", "property", None), ("conn_conf", "property", None),
    ("conn_info", "property", None), ("worker_name", "property", None),
    ("_refresh_node_leafbook_state", "method", "(self, wait_for_free_sec: 'float' = 600.0)"),
    ("run_step", "method", "(self, step: 'Step', record_step=True)"), ("get_eng", "static", "(df) -> 'KVREng'"),
    ("show_recorded_steps", "method", None), ("delete_recorded_steps", "method", "(self, *args)"),
    ("reset_recorded_steps", "method", None), ("run_recorded_steps", "method", None),
    ("save_leafbook", "method",
     "(self, file_path: 'str', sampling_method: 'str | None' = 'TOP', sample_size: 'int | None' = 1000)"),
    ("get_leafbook_activity_log", "method", None), ("show_logs", "method", "(self, raise_error_on_issues=True)"),
    ("show_issues", "method", "(self, raise_error_on_issues=True)"),
    ("is_local_kelvara_svc_active", "static", "() -> 'bool'"),
    ("my_k8s_worker", "property", None), ("my_k8s_region", "property", None),
    ("get_model_api_session_token", "method",
     "(self, api_url: 'str', for_upload=False, token: 'str | None' = None, retry=3) -> 'str | None'"),
    ("_load_from_node", "method", None), ("_save_on_node", "method", "(self, conn_conf: 'ConnConf')"),
    ("get_file_path_in_caller_stack", "static", "(file_name_or_sub_path: 'str | None') -> 'str'"),
    ("show_head", "method", None), ("load", "method", "(self, conn_conf: 'dict | str | ConnConf', engine='AUTO')"),
    ("save", "method", "(self, connection: 'dict | str', timeout_min=600)"),
    ("delete_columns", "method", None), ("rename_column", "method", None), ("rename_columns", "method", None),
    ("change_column_type", "method", None), ("filter", "method", None), ("one_hot", "method", None),
    ("categorical_map", "method", None), ("split_column", "method", None), ("handle_missing", "method", None),
    ("sort_column", "method", None), ("group_by_column", "method", None), ("time_sample", "method", None),
    ("update_values", "method", None), ("run_formula", "method", None),
    ("run_custom_code", "method", None), ("_load_snippet", "method", None),
    ("run_snippet", "method", "(self, snippet_name: 'str', **kwargs)"), ("run_custom_sql", "method", None),
    ("_get_custom_function_code", "static", None),
    ("build_model", "method", "(self, model_config: 'dict | str', timeout_min=300) -> 'ModelConfig | None'"),
    ("register_model", "method", None), ("find_model", "method", None), ("predict", "method", None),
    ("predict_with_offline_model", "method", None), ("join", "method", None),
    ("_get_df_from_node", "method", None), ("wait_until_done", "method", "(self, timeout_min=600)"),
    ("get_df_copy", "method", "(self, timeout_min=600) -> 'pd.DataFrame'"),
    ("kill", "method", "(self, kill_async=False)"), ("_start_heartbeat", "method", None),
    ("_heartbeat", "method", None),
]


def test_members_stand_in_their_order_with_their_kinds():
    own = [n for n in vars(Process) if n not in ("__module__", "__qualname__", "__doc__", "logger", "__dict__",
                                                   "__weakref__")]
    assert own == [m[0] for m in MEMBERS]
    for name, kind, sig in MEMBERS:
        raw = vars(Process)[name]
        assert {"method": lambda r: callable(r) and not isinstance(r, (staticmethod, property)),
                "static": lambda r: isinstance(r, staticmethod),
                "property": lambda r: isinstance(r, property)}[kind](raw), name
        if sig:
            assert str(inspect.signature(getattr(Process, name))) == sig, name
    assert Process.__doc__.startswith("Represents a process running on a Kelvara AI Worker.")
    assert Process.logger.name == "kelvara.core.process"
    assert Process.kill.__doc__.startswith("Terminates the process on the worker, freeing resources.")


def test_module_binds_its_names_and_never_loads_the_worker_handles(run_py):
    r = run_py("""
        import sys
        import kelvaracore.taskwarden as t
        assert t.api_manager_glbl is __import__("kelvaracore.api_manager").api_manager.api_manager_glbl
        for n in ("JsonLoader", "WorksheetManager", "HeartBeatRequest", "APIFooter", "K8sRegion", "pd", "sleep"):
            assert hasattr(t, n), n
        print("kelvaracore.crewwarden" in sys.modules)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


def test_new_handle_state_and_text_forms(handles):
    node = LocalSkyberth(name="w")
    p = handles(node)
    assert list(vars(p)) == ["worker", "leafwarden", "async_op_issue_list", "alive", "_heart_beat_failure_count",
                             "_Process__create_model_response"]
    assert p.leafwarden.node is node and p.leafwarden.wirecaller is None
    assert (p.proc_id, p.os_pid, p.alive, p.conn_info, p.worker_name) == (-1, -1, False, "", "w")
    assert str(p) == "-1,-1,False,,w"
    assert repr(p) == "proc_id: -1\nos_pid: -1\nalive: False\nconn_info: \nworker_name: w"
    assert p.get_csv_header() == "proc_id,os_pid,alive,conn_info,worker_name"
    assert LocalSkyberth(region=None) is not None  # both call shapes of the local node


class _Client:
    def __init__(self, process_id, os_pid):
        self.process_id, self.os_pid = process_id, os_pid


@pytest.mark.parametrize("process_id,os_pid,expected", [(0, -1, (-1, -1)), (None, 312, (-1, 312)), (7, 312, (7, 312))])
def test_process_ids_come_from_the_client(handles, process_id, os_pid, expected):
    p = handles(LocalSkyberth(name="w"))
    p.leafwarden.wirecaller = _Client(process_id, os_pid)
    assert (p.proc_id, p.os_pid) == expected


def test_odd_names_in_the_row(handles, proc_log):
    p = handles(LocalSkyberth(name="w\r\nx"))
    assert str(p) == "-1,-1,False,,w  x"
    p = handles(LocalSkyberth(name="a,b"))
    assert repr(p) == "-1,-1,False,,a,b"
    assert [r.levelno for r in proc_log] == [logging.WARNING]


def test_kubernetes_accessors(handles):
    from kelvaracore.api_k8s import K8sConfig
    with pytest.raises(AssertionError, match="^Only Kubernetes Workers are supported$"):
        handles(LocalSkyberth()).my_k8s_worker
    with pytest.raises(AssertionError, match=r"^LEAFBOOK manager has no worker\?$"):
        handles(None).my_k8s_worker
    region = K8sRegion(K8sConfig(host_url="http://console.example", email="a@b.c", username="a"))
    node = K8sSkyberth(region, "i-1", None, "u-1", "w1", "10.0.0.1", None)
    p = handles(node)
    assert p.my_k8s_worker is node and p.my_k8s_region is region
    other = K8sSkyberth(CloudRegion("k8s", "r1", "Region", "r1"), "i-1", None, "u-1", "w1", "10.0.0.1", None)
    with pytest.raises(AssertionError, match="^Only Kubernetes regions are supported$"):
        handles(other).my_k8s_region


def test_kubernetes_accessors_unchecked_without_assertions(run_py_optimized):
    r = run_py_optimized("""
        from kelvaracore.taskwarden import Process
        from kelvaracore.skyframe import LocalSkyberth
        node = LocalSkyberth()
        p = Process(node=node, worker=None)
        print(p.my_k8s_worker is node, Process(node=None, worker=None).my_k8s_worker)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[-2:] == ["True", "None"]


def test_local_worker_ping(worker0, monkeypatch):
    monkeypatch.setattr(taskwarden, "LocalSkyberth", lambda: worker0.local_node())
    assert Process.is_local_kelvara_svc_active() is True
    assert worker0.frames[-1].request["meta"]["meta_name"] == "Ping" and worker0.frames[-1].process == 0
    worker0.queue(__import__("standins.worker", fromlist=["Reply"]).Reply(status="error", msg="down"))
    assert Process.is_local_kelvara_svc_active() is False
