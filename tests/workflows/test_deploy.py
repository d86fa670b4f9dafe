"""A generated workflow deployed into the workflow service's git repository
through the current region."""
import pytest

from kelvaracore.api_base import WorkerConfig
from kelvaracore.chainkit import workflows
from kelvaracore.zonewarden import regions
from standins.console_api import USERNAME
from standins.git_server import TOKEN, USER, git_server  # noqa: F401  (fixture)


def test_generated_files_are_committed_under_the_user(tuning, console, git_server, etl, monkeypatch):  # noqa: F811
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    git_server.create_repo("workflows", {"README.md": "workflows\n"})
    console.deployment_meta["svc"] = {"git": {"url": git_server.repo_url("workflows"), "token": TOKEN,
                                              "username": USER}}
    workflows.generate_files("etl", "extract >> load", str(etl), default_worker_config=WorkerConfig())
    assert workflows.deploy("svc", "etl", files_path=str(etl)) is None
    files = git_server.files("workflows")
    assert files[f"{USERNAME}/etl/etl_dag.py"] == (etl / "etl_dag.py").read_bytes()
    assert f"{USERNAME}/etl/extract.py" in files


def test_deploy_forwards_its_defaults_and_needs_a_region(monkeypatch):
    calls = []

    class Region:
        def deploy_workflow(self, **kwargs):
            calls.append(kwargs)

    monkeypatch.setattr(regions, "current_region", lambda: Region())
    workflows.deploy("svc", "etl")
    assert calls == [{"service_key": "svc", "dag_key": "etl", "files_path": None, "max_files_to_upload": 250}]
    monkeypatch.setattr(regions, "current_region", lambda: None)
    with pytest.raises(ConnectionError, match="^Could not connect to current region$"):
        workflows.deploy("svc", "etl")
