"""What loading the module makes: the job constants, the adaptor classes with
their bases and members in order and of their kinds, the helper's class
attributes and static operations, the `distributed` facade (also at the
package root); loading imports no cluster framework, and a call given a wrong
argument refuses it before it imports one."""
import abc
import inspect
import logging

import pytest

from shared_testkit import refused_in_fresh_interpreter

DEFAULTS = [
    ("JOB_RUN_DIR", "run"), ("JOB_CONF_FILE_NAME", "kvr_fanrunner.json"), ("EXECUTOR_LOGS_DIR", "logs"),
    ("HOME_DIR_ERROR_FILE", "distributed_job_error.log"), ("EXECUTOR_STATE_FILE_PREFIX", "rank_"),
    ("KILL_JOB_GRACE_SEC", 2), ("job_start_timeout_seconds", 600), ("retries", 3), ("retries_for_interactive", 10),
    ("sleep_between_retries", 1), ("sleep_between_retries_for_interactive", 5), ("log_in_run_dir", True),
    ("measure_utilization_interval", 3), ("SPARK_WEB_UI_PORT", 4040), ("DASK_WEB_UI_PORT", 8787),
    ("RAY_DASHBOARD_PORT", 8265), ("RAY_CLIENT_SERVER_PORT", 10001),
]

P, PS, S, M = "property", "property+setter", "static", "method"
ADAPTOR_MEMBERS = [
    ("__init__", M), ("executors", P), ("executor", P), ("state", PS), ("gpus", P),
    ("_FanrunnerAdaptor__persist_executor_file", M), ("_FanrunnerAdaptor__load_coordinator_fanrunner_conf", M),
    ("_FanrunnerAdaptor__refresh_executors_state", M), ("_FanrunnerAdaptor__all_agents_are_ready", M),
    ("_coordinator_state", P), ("_coordinator_is_running", M),
    ("job_start_timeout_seconds", P), ("retries", P), ("sleep_between_retries", P), ("log_in_run_dir", P),
    ("measure_utilization", P), ("measure_utilization_interval", P), ("py_venv_name", P),
    ("log_error_to_home_dir", S), ("log_to_run_dir", M), ("log_debug", M), ("log_stdout", M), ("log_stderr", M),
    ("log_info", M), ("log_warning", M), ("log_error", M),
    ("job_dir", P), ("run_dir", P), ("_run_config_file_path", P), ("python_path", P), ("py_file", P),
    ("instance_id", P), ("world_size", P), ("coordinator_instance_id", P), ("coordinator_address", P),
    ("coordinator_port", P), ("host_address", P), ("host_address_fqdn", P), ("is_coordinator", P), ("is_agent", P),
    ("job_type", P), ("_get_gpu_stats_for_nvidia", M), ("_get_gpu_stats", M), ("_measure_utilization", M),
    ("get_os_env_variables", M), ("capture_script_output", P), ("terminate_on_completion", P),
    ("get_job_script", M), ("_prepare_run_dir", M), ("_FanrunnerAdaptor__set_initial_executor_state", M),
    ("_prepare_coordinator", M), ("_prepare_agent", M), ("_prepare_my_drive_for_kvr_managed", M), ("prepare", M),
    ("validate", M), ("_stream_task_output", M), ("start_cluster_before_job", P), ("run_cluster_coordinator", M),
    ("run_cluster_agent", M), ("coordinator_is_worker", P),
    ("coordinator_needs_to_run_agent_command_if_also_an_agent", P), ("wait_for_agents_to_join", M),
    ("run", M), ("kill_job", M), ("cleanup", M),
]
KINDS = {
    "PythonAdaptor": (["FanrunnerAdaptor"], [("py_file", P), ("py_file_path", P), ("measure_utilization", P),
                                             ("get_job_script", M), ("validate", M)]),
    "InteractiveClusterAdaptor": (["FanrunnerAdaptor", "ABC"], [
        ("__init__", M), ("py_file_path", P), ("get_job_script", M), ("sleep_between_retries", P), ("retries", P),
        ("world_size", P), ("_run_cluster_coordinator_command", P), ("_run_cluster_agent_command", P),
        ("_sleep_between_commands_if_coordinator_is_also_agent", P),
        ("_coordinator_needs_agent_command_if_also_an_agent", P), ("_get_active_agent_count", M),
        ("start_cluster_before_job", P), ("run_cluster_coordinator", M), ("run_cluster_agent", M),
        ("wait_for_agents_to_join", M)]),
    "DaskAdaptor": (["InteractiveClusterAdaptor"], [
        ("get_os_env_variables", M), ("_dask_scheduler_tcp_address", P), ("_run_cluster_coordinator_command", P),
        ("_run_cluster_agent_command", P), ("_get_active_agent_count", M)]),
    "SparkAdaptor": (["InteractiveClusterAdaptor"], [
        ("get_os_env_variables", M), ("_spark_master_url", P), ("_run_cluster_coordinator_command", P),
        ("_run_cluster_agent_command", P), ("_get_active_agent_count", M),
        ("_get_active_worker_count_with_spark_session", M)]),
    "RayAdaptor": (["InteractiveClusterAdaptor"], [
        ("get_os_env_variables", M), ("_ray_head_address", P), ("_run_cluster_coordinator_command", P),
        ("coordinator_needs_to_run_agent_command_if_also_an_agent", P), ("_run_cluster_agent_command", P),
        ("_get_active_agent_count", M)]),
    "DistributedTorchAdaptor": (["PythonAdaptor"], [
        ("py_file", P), ("get_os_env_variables", M), ("validate", M), ("get_job_script", M)]),
    "FairScaleAdaptor": (["DistributedTorchAdaptor"], []),
    "HorovodAdaptor": (["DistributedTorchAdaptor"], [("get_job_script", M)]),
    "DeepSpeedAdaptor": (["DistributedTorchAdaptor"], [
        ("__init__", M), ("_create_deepspeed_hostfile", M), ("_prepare_for_deepspeed", M), ("prepare", M),
        ("validate", M), ("get_job_script", M)]),
}


# The job helper's static operations in class order.
HELPER_MEMBERS = [
    ("_load_custom_adaptor_class", "(fanrunner_conf: FanrunnerConfig) -> type[FanrunnerAdaptor]"),
    ("job_adaptor_factory", "(fanrunner_conf: FanrunnerConfig) -> FanrunnerAdaptor"),
    ("get_default_ports", "(job_type: FanrunnerType) -> tuple[int, list[int] | None]"),
    ("prepare_fanrunner_config_or_get_none", "(fanrunner_conf: FanrunnerConfig) -> FanrunnerConfig | None"),
    ("wait_for_start", "(job_dir: str | None = None, job_id: str | None = None, timeout: int = 120, "
                       "sleep_between_refresh: int = 3, log_state=True)"),
    ("wait_for_running", "(job_dir: str | None = None, job_id: str | None = None, timeout: int = 120, "
                         "sleep_between_refresh: int = 3)"),
    ("view_log", "(job_dir: str | None = None, job_id: str | None = None, rank: int | None = None)"),
    ("live_view", "(job_dir: str | None = None, job_id: str | None = None, max_rows: int = 10, "
                  "sleep_between_refresh: int = 3)"),
    ("_live_view", "(job_dir: str, job_id: str, max_rows: int, sleep_between_refresh: int)"),
    ("to_user_friendly_dir", "(path: str) -> str"), ("from_user_friendly_dir", "(path: str) -> str"),
    ("_read_coordinator_info_from_disk", "(job_dir: str, job_id: str) -> FanrunnerConfig"),
    ("get_dask_worker_info", "(client) -> tuple[int, int]"), ("get_ray_worker_info", "(client) -> int"),
    ("_get_dask_client", "(coordinator_instance_id: str, coordinator_port: int, config_dict: dict | None)"),
    ("_get_spark_client", "(coordinator_instance_id: str, coordinator_port: int, conn_conf: ConnConf | None = None, "
                          "config_dict: dict | None = None)"),
    ("_get_ray_client", "(coordinator_instance_id: str, config_dict: dict | None = None)"),
    ("_get_dask_dashboard_url", "(coordinator_instance_id: str)"),
    ("_get_ray_dashboard_url", "(coordinator_instance_id: str)"),
    ("_get_spark_dashboard_url", "(coordinator_instance_id: str)"),
    ("get_client", "(job_dir: str | None = None, job_id: str | None = None, conn_conf: ConnConf | None = None, "
                   "config_dict: dict | None = None)"),
    ("_generate_coordinator_info", "(job_dir: str | None = None, job_id: str | None = None, "
                                   "if_on_a_cluster_must_be_coordinator=True) -> tuple[str, FanrunnerConfig]"),
    ("open_dashboard", "(job_dir: str | None = None, job_id: str | None = None, get_url_only=False) -> str"),
]
FACADE_MEMBERS = ["JobType", "JobConfig", "wait_for_start", "wait_for_running", "live_view", "view_log", "get_client",
                  "open_dashboard", "get_job_id", "get_job_rank", "get_gpu_count", "running_on_a_cluster",
                  "is_coordinator", "is_agent", "validate_job_dir", "__init__"]


def kind(cls, name):
    member = vars(cls)[name]
    if isinstance(member, property):
        return PS if member.fset else P
    return S if isinstance(member, staticmethod) else M


def own_members(cls):
    return [n for n in vars(cls) if n not in ("__module__", "__doc__", "__dict__", "__weakref__", "__abstractmethods__",
                                              "_abc_impl", "logger", "__qualname__")]


def test_job_constants(fr):
    d = fr.FanrunnerDefaults
    assert d.__bases__ == (object,)
    assert [(n, getattr(d, n)) for n in vars(d) if not n.startswith("__")] == DEFAULTS
    assert all(type(getattr(d, n)) is type(v) for n, v in DEFAULTS)


def test_adaptor_base(fr):
    a = fr.FanrunnerAdaptor
    assert a.__bases__ == (abc.ABC,) and type(a) is abc.ABCMeta
    assert [(n, kind(a, n)) for n in own_members(a)] == ADAPTOR_MEMBERS
    assert a.logger is logging.getLogger("kelvara.core.distributed")
    assert not a.__abstractmethods__ and not fr.InteractiveClusterAdaptor.__abstractmethods__


def test_classes_in_source_order(fr):
    assert [n for n, v in vars(fr).items() if isinstance(v, type) and v.__module__ == fr.__name__] == [
        "FanrunnerDefaults", "FanrunnerAdaptor", *KINDS, "FanrunnerHelper", "distributed"]


@pytest.mark.parametrize("name", list(KINDS))
def test_adaptor_kinds(fr, name):
    cls = getattr(fr, name)
    bases, members = KINDS[name]
    assert [b.__name__ for b in cls.__bases__] == bases
    assert [(n, kind(cls, n)) for n in own_members(cls)] == members


def test_documentation_and_signatures(fr):
    assert fr.InteractiveClusterAdaptor.__doc__.splitlines()[0].strip() == (
        "Abstract class to handle job types where the job can be a long running cluster where jobs are")
    assert fr.InteractiveClusterAdaptor.__doc__.splitlines()[1].strip() == "dispatched separately. E.g. Spark, DASK"
    a = fr.FanrunnerAdaptor
    for cls in (a, fr.InteractiveClusterAdaptor):
        assert [(p.name, p.kind) for p in inspect.signature(cls.__init__).parameters.values()] == [
            ("self", inspect.Parameter.POSITIONAL_OR_KEYWORD), ("fanrunner_conf", inspect.Parameter.POSITIONAL_OR_KEYWORD),
            ("kwargs", inspect.Parameter.VAR_KEYWORD)]
    assert [(p.name, p.default) for p in inspect.signature(a.log_warning).parameters.values()][2:] == [
        ("exc_info", True), ("append_date", True)]
    assert [(p.name, p.default) for p in inspect.signature(a.log_to_run_dir).parameters.values()] == [
        ("self", inspect.Parameter.empty), ("log_text", inspect.Parameter.empty), ("append_date", False)]
    assert [(p.name, p.default) for p in inspect.signature(a.log_error_to_home_dir).parameters.values()] == [
        ("log_text", inspect.Parameter.empty), ("exc_info", True)]
    assert list(inspect.signature(vars(a)["state"].fset).parameters) == ["self", "fanrunner_state"]
    assert list(inspect.signature(fr.InteractiveClusterAdaptor._get_active_agent_count).parameters) == [
        "self", "client"]


def test_helper_attributes(fr):
    h = fr.FanrunnerHelper
    assert h.logger is logging.getLogger("kelvara.core.distributed")
    assert h.MUST_BE_A_JOB_WORKER_ERR == ("This code must run on a distributed job worker, or you must provide "
                                          "job_dir and job_id parameters.")
    assert h.MUST_BE_COORDINATOR_ERR == ("This code must run on a distributed job 'coordinator' worker, or you must "
                                         "provide job_dir and job_id parameters.")
    members = [n for n in own_members(h) if n not in ("MUST_BE_A_JOB_WORKER_ERR", "MUST_BE_COORDINATOR_ERR")]
    assert members == [n for n, _ in HELPER_MEMBERS]
    assert all(kind(h, n) == S for n in members)
    # annotations are kept as text
    assert [(n, str(inspect.signature(getattr(h, n))).replace("'", "")) for n in members] == HELPER_MEMBERS
    assert "Acquire a client (or session) for interactive clusters like Dask or Spark." in h.get_client.__doc__


def test_facade(fr):
    import kelvaracore as kvr
    d = fr.distributed
    assert kvr.distributed is d and d.__bases__ == (object,)
    assert own_members(d) == FACADE_MEMBERS
    assert [n for n in FACADE_MEMBERS[8:-1] if kind(d, n) != S] == []
    assert "kvr.distributed.running_on_a_cluster()" in d.__doc__
    assert all(getattr(d, n).__doc__ for n in FACADE_MEMBERS[8:-1])


def test_loading_imports_no_cluster_framework(run_py):
    r = run_py("""
        import sys
        import kelvaracore.fanrunner
        print(sorted(m for m in ("dask", "distributed", "pyspark", "ray", "torch", "deepspeed", "horovod",
                                 "fairscale", "requests", "IPython", "kelvaracore.zonewarden",
                                 "kelvaracore.motorkit") if m in sys.modules))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[]"


@pytest.mark.parametrize("call, error, framework", [
    ("FanrunnerHelper._get_ray_client(None)", ("ValueError", "Invalid coordinator instance id: None"), "ray"),
    ("FanrunnerHelper._get_dask_client('head-1', None, None)", ("AssertionError", "No coordinator port detected"),
     "distributed"),
    ("FanrunnerHelper._get_dask_client(None, 8786, None)", ("ValueError", "Invalid coordinator instance id: None"),
     "distributed"),
    ("DaskAdaptor._get_active_agent_count(DaskAdaptor.__new__(DaskAdaptor), None)",
     ("AttributeError", "'DaskAdaptor' object has no attribute 'fanrunner_conf'"), "distributed"),
    ("FanrunnerHelper._live_view(7, 'j', 10, 3)",
     ("TypeError", "expected str, bytes or os.PathLike object, not int"), "IPython"),
], ids=["ray client of no coordinator", "dask client of no port", "dask client of no coordinator",
        "dask count of a bare adaptor", "live view of no folder"])
def test_a_wrong_argument_is_refused_before_the_framework_loads(run_py, call, error, framework):
    assert refused_in_fresh_interpreter(
        run_py, "from kelvaracore.fanrunner import DaskAdaptor, FanrunnerHelper\n", call,
        [framework]) == (error, [])
