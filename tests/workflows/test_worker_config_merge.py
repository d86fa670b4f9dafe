"""The worker configuration of one task run: the workflow service's global
variables, the default and the task's files and the run parameters in rising
precedence; the launch parameters folded into `additional_params`; a run that
sends the worker request to another region brings its own login; the two
readers never raise."""
import base64
import json
import sys

import pytest

from kelvaracore.chainkit import AirflowHelper
from shared_testkit import refused_in_fresh_interpreter
from workflows_testkit import messages, record_texts

KEYS = ["service_url", "worker_size", "worker_image", "email", "refresh_token"]
STORED = {"service_url": "https://kvr.example.com", "worker_size": "Small", "worker_image": "reg/w:1",
          "email": "ada@example.com", "refresh_token": "stored-refresh-token-0123456789"}


def b64(value):
    return base64.b64encode(json.dumps(value).encode()).decode()


def unb64(text):
    return json.loads(base64.b64decode(text))


@pytest.fixture
def service_vars(monkeypatch):
    """The workflow service's global variables (all five keys, unset ones None)."""
    values = {}

    def read():
        return {k: values.get(k) for k in KEYS}

    monkeypatch.setattr(AirflowHelper, "_read_cloud_worker_config_from_airflow_global", staticmethod(read))
    return values


def write(folder, name, content):
    (folder / name).write_text(json.dumps(content) if not isinstance(content, str) else content)


def merge(folder, params=None, runtime=None, task="t"):
    return AirflowHelper._generate_worker_config(str(folder), task, params, runtime_env_variables=runtime)


def test_precedence_of_the_sources(service_vars, tmp_path, records):
    service_vars.update(service_url="https://kvr.example.com", worker_size="Small", worker_image="reg/w:0")
    write(tmp_path, "default_worker.json", {"worker_size": "", "worker_image": "reg/w:1", "username": "ada",
                                            "additional_params": b64({"personal_secrets": ["S0"]})})
    write(tmp_path, "t_worker.json", {"worker_image": "reg/w:2"})
    d = merge(tmp_path, {"worker_size": "Large", "python_venv_name": "v", "personal_secrets": "A  B\tC",
                         "log_level": None})
    assert list(d) == KEYS + ["username", "additional_params"]
    assert (d["worker_size"], d["worker_image"], d["username"]) == ("Large", "reg/w:2", "ada")
    assert "python_venv_name" not in d
    assert unb64(d["additional_params"]) == {"personal_secrets": ["S0", "A", "B", "C"]}
    said = messages(records, "INFO")
    assert ("Updating Worker configuration key 'worker_image' using default worker configuration file: "
            "default_worker.json") in said
    assert ("Updating Worker configuration key 'worker_image' using task specific worker configuration file: "
            "t_worker.json") in said
    assert "Extending existing Worker personal_secrets, most likely provided from Airflow UI." in said
    assert messages(records, "WARNING") == [
        "Missing Worker configuration: key 'email' is 'None'. Worker might not start successfully.",
        "Missing Worker configuration: key 'refresh_token' is 'None'. Worker might not start successfully."]


def test_launch_parameters_fold_into_additional_params(service_vars, tmp_path, records):
    write(tmp_path, "default_worker.json", {"additional_params": b64(
        {"env_variables": {"A": "file", "B": "file", "C": "file"}, "startup_script_b64": "b2xk", "other": 1})})
    d = merge(tmp_path, {"env_variables": {"B": "param", "C": "param"}, "startup_script": "echo é",
                         "shared_secrets": "X", "additional_params": b64({"extra": True})},
              runtime={"C": "runtime"})
    assert unb64(d["additional_params"]) == {
        "env_variables": {"A": "file", "B": "param", "C": "runtime"}, "other": 1, "extra": True,
        "startup_script_b64": base64.b64encode("echo é".encode()).decode(), "shared_secrets": ["X"]}
    assert ("Worker configuration already has a startup_script, this will be overridden with the param, most likely "
            "provided from Airflow UI.") in messages(records, "INFO")


def test_env_variables_as_text_and_runtime_without_params_are_not_applied(service_vars, tmp_path):
    assert unb64(merge(tmp_path, {"env_variables": '{"A": "1"}'})["additional_params"]) == {}
    assert "additional_params" not in merge(tmp_path, None, runtime={"A": "1"})


def test_corrupt_additional_params_keep_the_files_text(service_vars, tmp_path, records):
    write(tmp_path, "default_worker.json", {"additional_params": "@@not base64@@"})
    d = merge(tmp_path, {"worker_size": "Large", "startup_script": "x"})
    assert d["additional_params"] == "@@not base64@@" and d["worker_size"] is None
    assert "Could not parse param dictionary" in messages(records, "ERROR")


@pytest.mark.parametrize("run, allowed", [
    ({"service_url": "https://evil.example.net"}, False),
    ({"service_url": "http://kvr.example.com"}, False),
    ({"service_url": "https://kvr.example.com:8443"}, False),
    ({"service_url": "https://evil.example.net", "email": "eve@example.net"}, False),
    ({"service_url": "https://evil.example.net", "email": "eve@example.net", "refresh_token": "eves-token"}, True),
    ({"service_url": "https://kvr.example.com/other/path"}, True),
    ({"service_url": "https://KVR.example.com:443"}, True),  # the scheme's default port is the same origin
    ({"service_url": "http://kvr.example.com:443"}, False),
    ({"service_url": "not an address"}, False),
    ({"worker_size": "Large"}, True),
])
def test_a_run_region_of_its_own_needs_its_own_login(service_vars, tmp_path, run, allowed):
    service_vars.update(STORED)
    if allowed:
        d = merge(tmp_path, run)
        assert d["refresh_token"] == run.get("refresh_token", STORED["refresh_token"])
    else:
        with pytest.raises(ValueError, match="^The service_url of this run differs from the configured one"):
            merge(tmp_path, run)


@pytest.mark.parametrize("stored_url, run_url, allowed", [
    ("https://kvr.example.com:443", "https://kvr.example.com", True),
    ("http://kvr.example.com", "http://kvr.example.com:80/x", True),
    ("kvr.example.com", None, True),  # an unreadable stored address the run keeps
    ("kvr.example.com", "https://kvr.example.com", False),
])
def test_the_stored_address_is_compared_by_origin(service_vars, tmp_path, stored_url, run_url, allowed):
    service_vars.update(STORED, service_url=stored_url)
    run = {"service_url": run_url} if run_url else {}
    if allowed:
        assert merge(tmp_path, run)["refresh_token"] == STORED["refresh_token"]
    else:
        with pytest.raises(ValueError, match="^The service_url of this run differs"):
            merge(tmp_path, run)


def test_no_sources_warn_of_every_missing_key(tmp_path, monkeypatch, records):
    monkeypatch.setattr(AirflowHelper, "_read_cloud_worker_config_from_airflow_global", staticmethod(dict))
    assert merge(tmp_path) == {}
    warning = messages(records, "WARNING")[-1]
    assert warning.startswith("Worker configuration might have some missing elements and worker might not start "
                              "successfully: service_url is missing. worker_size is missing. worker_image is missing. "
                              "email is missing. refresh_token is missing. \nIf an Airflow system admin")
    assert messages(records, "INFO")[-1] == "Worker configuration summary: \n"
    assert f"Default worker configuration file {tmp_path}/default_worker.json not located." in messages(records)


def test_the_summary_masks_the_token(service_vars, tmp_path, records):
    service_vars.update(STORED)
    merge(tmp_path, {})
    summary = messages(records, "INFO")[-1]
    assert summary.endswith("email: ada@example.com \nrefresh_token:  ...  \n")
    assert not [t for t in record_texts(records) if STORED["refresh_token"] in t]


@pytest.mark.parametrize("content", ["[1, 2]", "{broken"])
def test_unreadable_files_merge_nothing(service_vars, tmp_path, records, content):
    write(tmp_path, "t_worker.json", content)
    assert merge(tmp_path, {})["service_url"] is None
    assert any(m.startswith(f"Could not parse ") and str(tmp_path / "t_worker.json") in m
               for m in messages(records, "ERROR"))


def test_a_missing_dag_folder_fails(service_vars, tmp_path):
    with pytest.raises(AssertionError, match="^Dag folder doesn't exist: "):
        merge(tmp_path / "gone")


@pytest.mark.parametrize("dag_folder", ["None", "object()", "1.5"])
def test_a_dag_folder_no_path_test_takes_is_refused_before_the_workflow_service_loads(run_py, dag_folder):
    import os
    with pytest.raises(TypeError) as stat_error:
        os.path.exists(eval(dag_folder))
    assert refused_in_fresh_interpreter(
        run_py, "from kelvaracore.chainkit import AirflowHelper\n",
        f"AirflowHelper._generate_worker_config({dag_folder}, 't')",
        ["airflow"]) == (("TypeError", str(stat_error.value)), [])


def test_readers_outside_the_workflow_service(tmp_path, monkeypatch, records):
    monkeypatch.setitem(sys.modules, "airflow.models", None)
    assert AirflowHelper._read_cloud_worker_config_from_airflow_global() == {}
    assert messages(records, "ERROR") == [
        "Could not import Airflow libraries. Most likely not running on Airflow. Please provide all required Worker "
        "configuration setting info"]
    assert AirflowHelper._read_cloud_worker_config_from_file(str(tmp_path / "none.json")) == {}
