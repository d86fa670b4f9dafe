"""The adaptor base: construction from the pod's run-time context, settings
with their fall-backs, folder paths, identity and roles, and the hooks whose
base answers are fixed."""
import os

import pytest

from fanrunner_testkit import JOB_ID, messages


class TestConstruction:
    def test_fields_in_order_and_configuration_kept_by_reference(self, fr, identity, make_conf):
        identity(rank=0)
        conf = make_conf()
        a = fr.FanrunnerAdaptor(fanrunner_conf=conf, anything="ignored")
        assert list(vars(a).items()) == [
            ("fanrunner_conf", conf), ("job_id", JOB_ID), ("rank", 0), ("job_child_process", None),
            ("stdout_thread", None), ("stderr_thread", None), ("agents_awaited", False)]
        assert a.fanrunner_conf is conf
        assert fr.FanrunnerAdaptor(conf).fanrunner_conf is conf

    @pytest.mark.parametrize("job_id, rank, message", [
        (None, 0, "DaskAdaptor class cannot be instantiated if no job id defined."),
        ("", 0, "DaskAdaptor class cannot be instantiated if no job id defined."),
        (JOB_ID, None, "DaskAdaptor class cannot be instantiated if no job rank defined."),
    ])
    def test_missing_identity_names_the_derived_class(self, fr, identity, make_conf, job_id, rank, message):
        identity(rank=rank, job_id=job_id)
        with pytest.raises(AssertionError) as e:
            fr.DaskAdaptor(fanrunner_conf=make_conf())
        assert str(e.value) == message

    def test_identity_is_read_once(self, adaptor, monkeypatch):
        a = adaptor(rank=1)
        monkeypatch.setenv("KVR_JOB_RANK", "5")
        monkeypatch.setenv("KVR_JOB_ID", "other")
        assert (a.rank, a.job_id, a.is_agent, a.is_coordinator) == (1, JOB_ID, True, False)


class TestSettings:
    @pytest.mark.parametrize("name, configured, expected", [
        ("job_start_timeout_seconds", None, 600), ("job_start_timeout_seconds", 0, 0),
        ("retries", None, 3), ("retries", 0, 0),
        ("sleep_between_retries", None, 1), ("sleep_between_retries", 0, 0),
        ("log_in_run_dir", None, True), ("log_in_run_dir", False, False),
        ("measure_utilization_interval", None, 3), ("measure_utilization_interval", 1, 1),
        ("capture_script_output", None, True), ("capture_script_output", False, False),
        ("terminate_on_completion", None, True), ("terminate_on_completion", False, False),
        ("coordinator_is_worker", None, True), ("coordinator_is_worker", False, False),
        ("py_venv_name", None, None), ("py_venv_name", "venv1", "venv1"),
        ("py_file", None, None), ("py_file", "train.py", "train.py"),
        ("coordinator_port", None, None), ("coordinator_port", 0, 0),
        ("job_type", None, None), ("job_type", "dask", "dask"),
    ])
    def test_configured_value_wins_even_when_false_or_zero(self, adaptor, name, configured, expected):
        a = adaptor(**({name: configured} if configured is not None else {}))
        assert getattr(a, name) == expected
        assert type(getattr(a, name)) is type(expected) or name == "job_type"

    @pytest.mark.parametrize("py_file, configured, expected", [
        ("train.py", None, True), (None, None, False), ("", None, False), (None, True, True), ("train.py", False, False),
    ])
    def test_measure_utilization_follows_the_script_name(self, adaptor, py_file, configured, expected):
        assert adaptor(py_file=py_file, measure_utilization=configured).measure_utilization is expected

    def test_interval_below_one_fails_every_read(self, adaptor):
        a = adaptor(measure_utilization_interval=0)
        for _ in range(2):
            with pytest.raises(AssertionError, match="^measure_utilization_interval must be >= 1$"):
                a.measure_utilization_interval

    def test_settings_read_the_current_configuration(self, adaptor, make_conf):
        a = adaptor(retries=5)
        a.fanrunner_conf.retries = 7
        assert a.retries == 7
        a.fanrunner_conf = make_conf(retries=None)
        assert a.retries == 3


class TestPaths:
    @pytest.mark.parametrize("configured, expected", [
        ("~/jobs", "{home}/jobs"), ("~/a~b", "{home}/a~b"), ("/data/jobs", "/data/jobs"),
        ("~", "{home}"), ("data/../jobs", "data/../jobs"), ("~other/x", "~other/x"),
    ])
    def test_job_dir_expands_only_a_leading_tilde(self, adaptor, home, configured, expected):
        assert adaptor(job_dir=configured).job_dir == expected.format(home=os.path.expanduser("~"))

    def test_run_folder_and_configuration_file(self, adaptor):
        a = adaptor(job_dir="/data/jobs")
        assert a.run_dir == "/data/jobs/run/j1"
        assert a._run_config_file_path == "/data/jobs/run/j1/kvr_fanrunner.json"

    @pytest.mark.parametrize("configured", [None, ""])
    def test_unset_job_dir_fails_every_path(self, adaptor, configured):
        a = adaptor(job_dir=configured)
        for prop in ("job_dir", "run_dir", "_run_config_file_path"):
            with pytest.raises(AssertionError, match="^Distributed job config job_dir param is not set.$"):
                getattr(a, prop)

    def test_python_path_of_the_default_and_a_named_environment(self, adaptor, tmp_path):
        import sys
        assert adaptor().python_path == sys.executable
        venv = tmp_path / "venv1"
        (venv / "bin").mkdir(parents=True)
        (venv / "bin" / "python").write_text("")
        assert adaptor(py_venv_name=str(venv)).python_path == str(venv / "bin" / "python")


class TestIdentity:
    def test_addresses_and_roles(self, adaptor, monkeypatch):
        monkeypatch.setenv("KVR_NAMESPACE", "team-ns")
        a = adaptor(rank=1, coordinator_port=8786)
        assert (a.instance_id, a.world_size, a.coordinator_instance_id) == ("w1", 2, "w0")
        assert (a.coordinator_address, a.host_address) == ("kvr-svc-wn-w0", "kvr-svc-wn-w1")
        assert a.host_address_fqdn.startswith("kvr-svc-wn-w1.team-ns.")
        assert a.host_address_fqdn.endswith(".svc.cluster.local")
        assert (a.is_coordinator, a.is_agent, a.coordinator_port) == (False, True, 8786)

    def test_without_executor_list(self, adaptor):
        a = adaptor(n=None)
        assert (a.world_size, a.coordinator_instance_id, a.coordinator_address) == (0, None, None)
        assert a.executors == [] and a.executors is not a.executors

    def test_first_rank_zero_names_the_coordinator(self, adaptor):
        a = adaptor(n=None, executors=[{"rank": 1, "instance_id": "b"}, {"rank": 0, "instance_id": "c1"},
                                       {"rank": 0, "instance_id": "c2"}])
        assert (a.coordinator_instance_id, a.coordinator_address) == ("c1", "kvr-svc-wn-c1")

    @pytest.mark.parametrize("instance_id", ["", None])
    def test_empty_coordinator_id_gives_no_address(self, adaptor, instance_id):
        a = adaptor(n=None, executors=[{"rank": 0, "instance_id": instance_id}])
        assert a.coordinator_address is None


class TestHooks:
    def test_base_has_no_job_script(self, adaptor):
        with pytest.raises(NotImplementedError) as e:
            adaptor().get_job_script()
        assert str(e.value) == (
            "Job start shell script for the distributed job is not implemented. Please implement "
            "get_job_script() function, or inherit from a child FanrunnerAdaptor class e.g. PythonAdaptor.")

    @pytest.mark.parametrize("method, result", [
        ("run_cluster_coordinator", 0), ("run_cluster_agent", 0), ("wait_for_agents_to_join", None)])
    def test_cluster_calls_on_a_plain_kind_warn_once_and_do_nothing(self, adaptor, log, method, result):
        a = adaptor("PythonAdaptor")
        assert getattr(a, method)() == result
        assert messages(log, "WARNING") == [
            f"{method} method is called but this is not a job type that requires that? "
            "(requires_a_running_cluster = False) Call will be ignored."]
        assert (a.start_cluster_before_job, a.coordinator_needs_to_run_agent_command_if_also_an_agent) == (False, True)

    @pytest.mark.parametrize("method", ["run_cluster_coordinator", "run_cluster_agent", "wait_for_agents_to_join"])
    def test_cluster_calls_on_a_kind_that_claims_a_cluster(self, fr, adaptor, method):
        class Claims(fr.FanrunnerAdaptor):
            start_cluster_before_job = True

        with pytest.raises(NotImplementedError, match=r"^You must implement this method if requires_a_running_"
                                                      r"cluster = True\. This is usually needed for interactive "
                                                      r"cluster types such as Spark, Dask, Ray\.$"):
            getattr(Claims(adaptor().fanrunner_conf), method)()

    def test_assertions_are_skipped_under_dash_o(self, run_py_optimized):
        r = run_py_optimized("""
            from kelvaracore.fanrunner import FanrunnerAdaptor
            from kelvaracore.api_base import FanrunnerConfig
            a = FanrunnerAdaptor(FanrunnerConfig(measure_utilization_interval=0))
            print(a.job_id, a.rank, a.measure_utilization_interval)
        """, clear_env=("KVR_JOB_ID", "KVR_JOB_RANK"))
        assert r.returncode == 0, r.stderr
        assert r.stdout.split() == ["None", "None", "0"]
