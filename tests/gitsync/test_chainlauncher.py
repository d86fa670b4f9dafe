"""Workflow deployment into the workflow service's repository, against the
console stand-in and a real git server, and the folder mirror."""
import itertools
import os
import uuid

import pytest

from gitsync_testkit import GIT_VARS, REPO_FILES
from standins.console_api import API
from standins.git_server import TOKEN, USER

META_PATH = API + "externalservice/externalservices/deployment-meta/"
NOT_CONFIGURED = ("Airflow service git connection is not configured properly. Please contact your system "
                  "administrator. Error:")
DEST = "alice/daily_sales"


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    """The temporary files folder the deployments use."""
    from kelvaracore.util import OSHelper
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(OSHelper, "get_temp_directory", staticmethod(lambda: str(root)))
    return root


@pytest.fixture
def service(console, remote):
    """The workflow service "svc": its repository on the git server, its meta on the console."""
    console.deployment_meta["svc"] = {"git": {"url": remote.repo_url("workflows"), "token": TOKEN,
                                              "username": USER}}
    return console


@pytest.fixture
def mgr(service, repokit):
    from kelvaracore.chainlauncher import WorkflowDeployMgrFactory
    return WorkflowDeployMgrFactory.create(host_url=service.url, refresh_token=service.make_token("refresh"))


@pytest.fixture
def files(tmp_path):
    """The local workflow folder: two files, a subfolder, and names that are not deployed."""
    d = tmp_path / "dag_files"
    (d / "lib").mkdir(parents=True)
    (d / "dag.py").write_text("new dag\n")
    (d / "__init__.py").write_text("")
    (d / "lib" / "helpers.py").write_text("def help(): ...\n")
    (d / ".env").write_text(f"TOKEN={TOKEN}\n")
    (d / ".cache").mkdir()
    (d / ".cache" / "x").write_text("x")
    return d


def deploy(mgr, files, dest=DEST, **kw):
    return mgr.deploy_workflow(workflow_service_key="svc", destination_dir_path=dest, files_dir_path=str(files), **kw)


def test_deploys_and_cleans_up(mgr, files, remote, temp_root, monkeypatch, log_records):
    records = log_records("", "kelvara", "kelvara.core", "kelvara.core.git", once=True)
    monkeypatch.setenv("GIT_TOKEN", "the user's own token")
    res = deploy(mgr, files, max_files_to_upload=1)  # dag.py alone counts
    assert res.success, res.msgs
    assert remote.log("workflows") == ["Workflow for alice/daily_sales", "initial"]
    deployed = remote.files("workflows")
    assert {p: c for p, c in deployed.items() if p.startswith(DEST)} == {
        "alice/daily_sales/dag.py": b"new dag\n", "alice/daily_sales/__init__.py": b"",
        "alice/daily_sales/lib/helpers.py": b"def help(): ...\n"}
    assert deployed["bob/weekly/dag.py"] == REPO_FILES["bob/weekly/dag.py"].encode()
    assert deployed["alice/notes.txt"] == REPO_FILES["alice/notes.txt"].encode()
    assert list((temp_root / "kvr_git").iterdir()) == []
    assert "KVR_TEMP_GIT_TK" not in os.environ and os.environ["GIT_TOKEN"] == "the user's own token"
    assert not any(k in os.environ for k in GIT_VARS if k != "GIT_TOKEN")
    text = " ".join(r.getMessage() + str(r.args) for r in records)
    assert TOKEN not in text and "Completed deploying workflow files." in text
    listed = next(r.getMessage() for r in records if r.getMessage().startswith("Deploying workflow files from "))
    assert listed == f"Deploying workflow files from {[str(files / 'dag.py')]}"

    # Nothing changed: no commit, still a success.
    assert deploy(mgr, files).success and len(remote.log("workflows")) == 2


def test_branch_from_the_meta(mgr, files, remote, service):
    remote.commit("workflows", {"x": "x"}, branch="prod")
    service.deployment_meta["svc"]["git"]["branch"] = "prod"
    assert deploy(mgr, files).success
    assert remote.log("workflows", "prod")[0] == "Workflow for alice/daily_sales"
    assert remote.log("workflows") == ["initial"]


@pytest.mark.parametrize("break_it, step", [
    (lambda svc, remote: svc.deployment_meta["svc"]["git"].update(token="wrong"), "clone"),
    (lambda svc, remote: remote.reject_pushes("workflows"), "push"),
])
def test_failed_git_steps_give_an_error_result(mgr, files, service, remote, temp_root, break_it, step, log_records):
    records = log_records("kelvara.core")
    break_it(service, remote)
    res = deploy(mgr, files)
    assert res.success is False and res.msg == "Could not deploy workflow."
    assert step in res.details.lower()
    assert remote.log("workflows") == ["initial"]
    assert not os.path.exists(temp_root / "kvr_git") or list((temp_root / "kvr_git").iterdir()) == []
    assert "KVR_TEMP_GIT_TK" not in os.environ and "GIT_TOKEN" not in os.environ
    assert "Completed deploying workflow files." not in [r.getMessage() for r in records]


def test_exception_in_the_mirror_gives_an_error_result(mgr, files, remote, temp_root):
    remote.commit("workflows", {"alice/daily_sales/lib": "a file where the source has a folder"})
    res = deploy(mgr, files)
    assert res.success is False
    assert res.msg.startswith("Could not deploy workflow.\n\nFileExistsError occurred: ")
    assert "FileExistsError" in res.details and "Traceback" in res.details
    assert list((temp_root / "kvr_git").iterdir()) == []
    assert remote.log("workflows")[0] == "update"


def test_workflow_folder_reached_through_a_link_outside(mgr, files, remote, temp_root, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    remote.commit("workflows", {}, links={"carol": str(outside)})
    res = deploy(mgr, files, dest="carol/daily_sales")
    assert res.success is False and res.msg.startswith("Could not deploy workflow.\n\nValueError occurred: ")
    assert list(outside.iterdir()) == []
    assert list((temp_root / "kvr_git").iterdir()) == []


def test_deployment_id_is_drawn_again_when_its_folder_exists(mgr, files, remote, temp_root, monkeypatch,
                                                              log_records):
    taken = temp_root / "kvr_git" / "aaaa"
    taken.mkdir(parents=True)
    (taken / "other deployment").write_text("busy")
    mgr.k8s_client.get_external_service_deployment_meta("svc")  # the access token is had before ids are fixed
    taken_id, free_id = (uuid.UUID("aaaaaaaa-0000-4000-8000-000000000000"),
                         uuid.UUID("bbbbbbbb-0000-4000-8000-000000000000"))
    ids = itertools.chain([taken_id] * 3, itertools.repeat(free_id))
    monkeypatch.setattr(uuid, "uuid4", lambda: next(ids))
    records = log_records("kelvara.core.git")
    assert deploy(mgr, files).success
    clone = [r.getMessage() for r in records if r.getMessage().startswith("Starting to clone")]
    assert clone == [f"Starting to clone repo from '{remote.repo_url('workflows')}' to '{temp_root}/kvr_git/bbbb'"]
    assert (taken / "other deployment").read_text() == "busy"


# -- refusals before anything is created ---------------------------------------------------

@pytest.mark.parametrize("dest", ["", ".", "/abs/path", "../x", "alice/../../x", "alice/.."])
def test_destination_outside_the_repository_is_refused_first(mgr, files, service, dest):
    with pytest.raises(ValueError):
        deploy(mgr, files, dest=dest)
    assert service.count(META_PATH) == 0


def test_too_many_files(mgr, files, service, temp_root):
    for i in range(250):
        (files / f"f{i:03}.csv").write_text("x")
    with pytest.raises(ValueError) as err:
        deploy(mgr, files)
    assert str(err.value).startswith("Total number of files to deploy 251 exceeds maximum 250. Please decrease")
    assert str(err.value).endswith("or pulled using git after Worker starts running.")
    assert not (temp_root / "kvr_git").exists() and "KVR_TEMP_GIT_TK" not in os.environ


@pytest.mark.parametrize("git, missing", [
    (None, "git"),
    ({"token": "t", "username": "u"}, "url"),
    ({"url": "http://h/r.git", "token": "", "username": "u"}, "token"),
    ({"url": "http://h/r.git", "token": "t", "username": None}, "username"),
])
def test_incomplete_meta(mgr, files, service, temp_root, git, missing):
    service.deployment_meta["svc"] = {"service": "svc"} if git is None else {"git": git}
    with pytest.raises(ValueError) as err:
        deploy(mgr, files)
    assert str(err.value) == f"{NOT_CONFIGURED} '{missing}' is not defined."
    assert not (temp_root / "kvr_git").exists()


def test_meta_that_is_empty(mgr, files, service):
    service.deployment_meta["svc"] = {}
    with pytest.raises(AssertionError, match="meta_dict is none."):
        deploy(mgr, files)


def test_console_refusal_is_returned_as_it_is(mgr, files, service, temp_root, monkeypatch):
    service.fail(META_PATH, 404, {"msg": "no such service"})
    res = deploy(mgr, files)
    assert res.success is False and res.msg == "Could not get add-on deployment meta\nno such service"
    assert not (temp_root / "kvr_git").exists() and "KVR_TEMP_GIT_TK" not in os.environ


def test_factories(service, region_client):
    from kelvaracore.chainlauncher import WorkflowDeployMgr, WorkflowDeployMgrFactory
    region, client = region_client
    assert WorkflowDeployMgrFactory.create_with_console_client(client).k8s_client is client
    built = WorkflowDeployMgrFactory.create_with_region(region)
    assert type(built) is WorkflowDeployMgr and built.k8s_client.__class__.__name__ == "Deckcaller"
    assert list(vars(WorkflowDeployMgr(client))) == ["k8s_client"]


@pytest.fixture
def region_client(console):
    from kelvaracore.api_k8s import K8sConfig
    from kelvaracore.deckcaller import Deckcaller
    from kelvaracore.skyframe import K8sRegion
    region = K8sRegion(K8sConfig(host_url=console.url, email="", refresh_token=console.make_token("refresh")))
    return region, Deckcaller(region)


# -- the mirror ------------------------------------------------------------------------------

def tree(root):
    """{relative path: content, or "/" for a folder, or "->target" for a link} below root."""
    out = {}
    for dirpath, dirs, names in os.walk(root):
        for n in dirs + names:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            out[rel] = "->" + os.readlink(p) if os.path.islink(p) else "/" if os.path.isdir(p) else open(p).read()
    return out


def make(root, spec):
    for rel, content in spec.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if content == "/":
            p.mkdir(exist_ok=True)
        elif content.startswith("->"):
            p.symlink_to(content[2:])
        else:
            p.write_text(content)


def mirror(src, dst):
    from kelvaracore.chainlauncher import WorkflowDeployMgr
    assert WorkflowDeployMgr.sync_source_to_destination(str(src), str(dst)) is None


def test_mirror(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make(src, {"a.py": "new a", "empty": "/", "sub/b.py": "b", ".hidden": "h", ".hdir/x": "x",
               "clash": "source file"})
    make(dst, {"a.py": "old a", "gone.py": "g", "gone_dir/z": "z", ".gitignore": "keep", ".cache/report.csv": "r",
               ".cache/.keep": "k", "clash/inner": "i"})
    os.utime(src / "a.py", (1_000_000, 1_000_000))
    mirror(src, dst)
    # A destination folder where the source has a file survives (only existence
    # counts) and receives the file; what it held is not in the source.
    assert tree(dst) == {"a.py": "new a", ".gitignore": "keep", ".cache": "/", ".cache/.keep": "k",
                         "clash": "/", "clash/clash": "source file", "empty": "/", "sub": "/", "sub/b.py": "b"}
    assert os.stat(dst / "a.py").st_mtime == 1_000_000
    # A destination file where the source has a folder survives, and the folder cannot be made.
    make(src, {"clash_file/y": "y"})
    make(dst, {"clash_file": "dest file"})
    with pytest.raises(FileExistsError):
        mirror(src, dst)
    assert (dst / "clash_file").read_text() == "dest file"


@pytest.mark.parametrize("spec, expect", [({"a/b.py": "b"}, {"x": "/", "x/y": "/", "x/y/a": "/", "x/y/a/b.py": "b"}),
                                          ({}, {})])
def test_mirror_into_a_missing_folder(tmp_path, spec, expect):
    src = tmp_path / "src"
    src.mkdir()
    make(src, spec)
    mirror(src, tmp_path / "out" / "x" / "y")
    assert tree(tmp_path / "out") == expect


def test_mirror_never_follows_links_of_the_destination(tmp_path):
    src, dst, outside = tmp_path / "src", tmp_path / "dst", tmp_path / "outside"
    make(outside, {"keep.py": "outside file", "sub/keep.py": "outside sub"})
    make(src, {"a.py": "new a", "sub/b.py": "b"})
    make(dst, {"a.py": f"->{outside / 'keep.py'}", "sub": f"->{outside / 'sub'}", "gone": f"->{outside}",
               "gone.py": f"->{outside / 'keep.py'}"})
    mirror(src, dst)
    assert tree(dst) == {"a.py": "new a", "sub": "/", "sub/b.py": "b"}
    assert tree(outside) == {"keep.py": "outside file", "sub": "/", "sub/keep.py": "outside sub"}
    # A destination that is itself a link is replaced, not written through.
    link = tmp_path / "link"
    link.symlink_to(outside)
    mirror(src, link)
    assert not link.is_symlink() and tree(link) == {"a.py": "new a", "sub": "/", "sub/b.py": "b"}
    assert tree(outside)["keep.py"] == "outside file" and "a.py" not in tree(outside)
