"""Repository synchronisation (clone, pull, push) against a real git server,
the clone's argument lists, and the `git` facade."""
import logging
import os
import signal
import subprocess

import pytest

from gitsync_testkit import GIT_VARS, REPO_FILES, global_config, local_config, mode
from kelvaracore.api_base import GitConfig
from shared_testkit import WAIT, children_of, command_line, ended_for_good, messages, wait_for
from standins.git_server import TOKEN, USER

SECRET = "KVR_TEST_GIT_TOKEN"


def missing_token_message(name):
    return (f"Unable to set the git security token using secret_name '{name}', because there is no corresponding "
            "OS environment variable set.\n\nTo fix this, you can:\n• Provide the token via 'personal_secrets' or "
            "'shared_secrets' when starting the worker.\n• Retrieve the token directly with:\n    token, age = "
            f"kvr.vault.get_secret('{name}', shared=False)\n• Then export it as an OS environment variable by "
            f"running:\n    export {name}='<your_git_token>'\n  in your terminal or by setting:\n    "
            f"os.environ['{name}'] = '<your_git_token>'\n  in Python.")


@pytest.fixture
def token(monkeypatch):
    monkeypatch.setenv(SECRET, TOKEN)
    return TOKEN


@pytest.fixture
def git_log(log_records):
    return log_records("kelvara.core.git")


def config(**fields):
    return GitConfig(**{"remote_url": "https://git.example/org/analytics.git", "secret_name": SECRET,
                        "local_path": "/work/copy", **fields})


# -- against the git server ----------------------------------------------------------

def test_sync_without_saved_secret_clones_sparse_then_pulls(remote, repokit, token, home, tmp_path, git_log):
    from kelvaracore import git
    # Two helpers already set: the clone replaces both.
    for helper in ("store", "cache"):
        subprocess.run(["git", "config", "--global", "--add", "credential.helper", helper], check=True)
    work = tmp_path / "copy"
    cfg = GitConfig(remote_url=remote.repo_url("workflows"), secret_name=SECRET, username=USER, save_secret=False,
                    local_path=str(work), sparse_checkout_folders=["alice"])
    assert git.sync_repo(cfg) is None
    assert sorted(p.relative_to(work).as_posix() for p in work.rglob("*") if ".git" not in p.parts) == [
        "README.md", "alice", "alice/daily_sales", "alice/daily_sales/dag.py", "alice/daily_sales/stale.py",
        "alice/notes.txt"]
    assert (local_config(work, "user.name"), local_config(work, "user.email")) == (USER, f"{USER}@noreply.invalid")
    assert {k: os.environ.get(k) for k in GIT_VARS} == {"GIT_USERNAME": USER, "GIT_TOKEN": TOKEN,
                                                         "GIT_ASKPASS": repokit.ASK_PASS_PATH,
                                                         "GIT_TERMINAL_PROMPT": "0"}
    assert global_config(home, "credential.helper") == [repokit.ASK_PASS_PATH]
    script = home / ".kelvara" / "env-cred-helper.sh"
    assert script.stat().st_size == 151 and mode(script) & 0o100
    answer = subprocess.run([str(script), "get"], capture_output=True, text=True, timeout=WAIT).stdout
    assert answer == f"username={USER}\npassword={TOKEN}\n"
    assert "Git clone completed." in messages(git_log, logging.INFO)
    assert "password" not in (work / ".git" / "config").read_text() and TOKEN not in str(cfg)
    assert cfg.fetch_depth is None and cfg.username == USER  # the caller's record is unchanged

    remote.commit("workflows", {"alice/new.py": "new"})
    git_log.clear()
    git.sync_repo(cfg)
    assert (work / "alice" / "new.py").read_text() == "new"
    assert messages(git_log, logging.INFO)[0] == f"Pulling latest changes folder '{work}'."
    assert "Git pull completed." in messages(git_log)


def test_saved_secret_is_encoded_into_an_owner_only_config(git_server, repokit, monkeypatch, home, tmp_path):
    secret = "p@ss/w:rd%"
    git_server.users["o'neil@corp"] = secret
    git_server.create_repo("r", {"a.txt": "a"})
    monkeypatch.setenv(SECRET, secret)
    work = tmp_path / "copy"
    repokit.clone_repo(GitConfig(remote_url=git_server.repo_url("r"), secret_name=SECRET, username="o'neil@corp",
                                 save_secret=True, local_path=str(work)))
    assert (work / "a.txt").read_text() == "a"
    url = local_config(work, "remote.origin.url")
    assert url == git_server.repo_url("r").replace("http://", "http://o%27neil%40corp:p%40ss%2Fw%3Ard%25@")
    assert mode(work / ".git" / "config") == 0o600
    assert not any(k in os.environ for k in GIT_VARS) and global_config(home, "credential.helper") == []


def test_push_contents_commits_and_pushes(remote, repokit, token, tmp_path, git_log):
    work = tmp_path / "copy"
    cfg = GitConfig(remote_url=remote.repo_url("workflows"), secret_name=SECRET, username=USER, save_secret=False,
                    local_path=str(work), branch="main")
    repokit.sync_repo(cfg)
    (work / "alice" / "notes.txt").write_text("changed")
    assert repokit.push_contents(cfg) is None
    assert remote.log("workflows") == ["Committed by Kelvara AI SDK", "initial"]
    assert remote.files("workflows")["alice/notes.txt"] == b"changed"
    git_log.clear()
    repokit.push_contents(config=cfg, commit_message="again")
    assert "Git: No changes to commit." in messages(git_log, logging.DEBUG)
    assert remote.log("workflows")[0] == "Committed by Kelvara AI SDK"
    assert repokit._has_changes(str(work)) is False
    (work / "x").write_text("x")
    assert repokit._has_changes(str(work)) is True
    assert repokit._has_changes(str(tmp_path)) is False  # not a working copy


def test_failed_clone_and_pull_are_logged_not_raised(remote, repokit, monkeypatch, tmp_path, home, git_log):
    monkeypatch.setenv(SECRET, "wrong")
    work = tmp_path / "copy"
    cfg = GitConfig(remote_url=remote.repo_url("workflows"), secret_name=SECRET, username=USER, save_secret=False,
                    local_path=str(work))
    assert repokit.sync_repo(cfg) is None
    assert "Git clone failed." in messages(git_log, logging.INFO) and not work.exists()
    assert "Configuring user info" not in " ".join(messages(git_log))
    assert (home / "git_error.log").stat().st_size > 0
    work.mkdir()
    repokit.pull_repo(str(work))
    assert messages(git_log, logging.ERROR)[-1] == "Git pull failed."


def test_a_pull_ends_with_a_killed_parent(remote, start_py, tmp_path):
    work = tmp_path / "copy"
    url = remote.repo_url("workflows").replace("://", f"://{USER}:{TOKEN}@")
    subprocess.run(["git", "clone", "-q", url, str(work)], check=True, capture_output=True, timeout=WAIT)
    remote.hold()  # the pull stays inside its fetch
    asked = len(remote.requests)
    parent = start_py(f"""
        from kelvaracore.repokit import Repokit
        Repokit.pull_repo({str(work)!r})
    """)
    pulls = []
    try:
        assert wait_for(lambda: len(remote.requests) > asked)
        pulls = [p for p in children_of(parent.pid) if b"pull" in command_line(p)]
        assert len(pulls) == 1
        parent.kill()
        parent.wait()
        assert wait_for(lambda: ended_for_good(pulls[0]))
    finally:
        remote.release()
        for p in pulls:
            if not ended_for_good(p):
                os.kill(p, signal.SIGKILL)


# -- argument lists, identity and credentials (runner recorded) -------------------

@pytest.mark.parametrize("fields, clone_args, record", [
    ({"sparse_checkout_folders": ["dags", "shared"]},
     ["--filter=blob:none", "--sparse", "--depth", "1"], "Git clone will sparse checkout folders: dags, shared"),
    ({"sparse_checkout_folders": ["dags", "shared"], "branch": "dev"},
     ["--filter=blob:none", "--sparse", "-b", "dev", "--depth", "1"], "Git clone will use branch 'dev'"),
    ({"sparse_checkout_folders": ["dags"], "fetch_depth": 0}, ["--filter=blob:none", "--sparse"], None),
    ({}, [], None),
    ({"fetch_depth": 3, "branch": "dev"}, ["-b", "dev", "--depth", "3"], "Git clone depth: 3"),
])
def test_clone_arguments(commands, token, git_log, fields, clone_args, record):
    cfg = config(save_secret=False, **fields)
    from kelvaracore.repokit import Repokit
    Repokit.clone_repo(cfg)
    cmds = [c for c, _ in commands]
    assert cmds[0] == ["git", "config", "--global", "--unset-all", "credential.helper"]
    assert cmds[1] == ["git", "config", "--global", "credential.helper", Repokit.ASK_PASS_PATH]
    assert cmds[2] == ["git", "clone", *clone_args, "https://git.example/org/analytics.git", "/work/copy"]
    folders = fields.get("sparse_checkout_folders")
    rest = cmds[3:]
    if folders:
        assert rest.pop(0) == ["git", "-C", "/work/copy", "sparse-checkout", "set", *folders]
    assert rest == [["git", "config", "user.name", "unknown_user"],
                    ["git", "config", "user.email", "unknown_user@noreply.invalid"]]
    assert [wd for _, wd in commands][-2:] == ["/work/copy", "/work/copy"]
    if record:
        assert record in messages(git_log, logging.INFO)
    assert os.environ["GIT_USERNAME"] == "unknown_user" and cfg.username is None and cfg.fetch_depth == fields.get(
        "fetch_depth")


@pytest.mark.parametrize("url, clone_url", [
    ("https://git.example/r.git", f"https://{USER}:t%2Fk%40n@git.example/r.git"),
    ("http://git.example/r.git", f"http://{USER}:t%2Fk%40n@git.example/r.git"),
    ("git@git.example:org/r.git", "git@git.example:org/r.git"),
    ("ssh://git.example/mirror/http://x/r.git", "ssh://git.example/mirror/http://x/r.git"),
])
@pytest.mark.parametrize("save_secret", [True, None])
def test_saved_secret_clone_url(commands, monkeypatch, home, git_log, url, clone_url, save_secret):
    monkeypatch.setenv(SECRET, "t/k@n")
    from kelvaracore.repokit import Repokit
    cfg = config(remote_url=url, username=USER, save_secret=save_secret)
    Repokit.clone_repo(cfg)
    assert commands[0][0] == ["git", "clone", clone_url, "/work/copy"]
    assert not any(k in os.environ for k in GIT_VARS) and not (home / ".kelvara").exists()
    assert cfg.save_secret is save_secret
    defaulted = "Git config save_secret parameter is not defined, defaulting to True."
    assert (defaulted in messages(git_log, logging.INFO)) == (save_secret is None)


def test_worker_identity_comes_from_the_run_time_context(commands, token, monkeypatch):
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "")
    monkeypatch.setenv("KVR_USER_EMAIL", "ada@example.com")
    from kelvaracore.repokit import Repokit
    Repokit.clone_repo(config(username="gitbot", save_secret=False))
    assert [c for c, _ in commands][-2:] == [["git", "config", "user.name", "ada"],
                                             ["git", "config", "user.email", "ada@example.com"]]
    assert os.environ["GIT_USERNAME"] == "gitbot"
    commands.clear()
    monkeypatch.setenv("KVR_USER_EMAIL", "not-an-address")
    with pytest.raises(AssertionError):
        Repokit.clone_repo(config(save_secret=False))
    assert commands == []


@pytest.mark.parametrize("fail, record, level, ran", [
    ("clone", "Git clone failed.", logging.INFO, 1),
    ("sparse-checkout", "Git clone sparse checkout failed.", logging.INFO, 2),
    ("user.name", "Could not set user name and email, please set manually before committing.", logging.WARNING, 4),
])
def test_clone_steps_that_fail(commands, token, git_log, fail, record, level, ran):
    commands.fail = {fail}
    from kelvaracore.repokit import Repokit
    assert Repokit.clone_repo(config(save_secret=True, sparse_checkout_folders=["d"])) is None
    assert len(commands) == ran and record in messages(git_log, level)
    assert ("Git clone completed." in messages(git_log)) == (fail == "user.name")


@pytest.mark.parametrize("value", [None, ""])
def test_missing_token_raises_before_anything_runs(commands, monkeypatch, home, value):
    if value is not None:
        monkeypatch.setenv(SECRET, value)
    from kelvaracore.repokit import Repokit
    for call in (Repokit.clone_repo, Repokit.sync_repo):
        with pytest.raises(ValueError) as err:
            call(config(save_secret=False, local_path=str(home / "missing")))
        assert str(err.value) == missing_token_message(SECRET)
    assert commands == [] and not any(k in os.environ for k in GIT_VARS)
    # An existing working copy is pulled without the token.
    Repokit.sync_repo(config(local_path=str(home)))
    assert commands == [(["git", "-C", str(home), "pull"], None)]


@pytest.mark.parametrize("fields, call", [
    ({"remote_url": "--upload-pack=touch /tmp/pwned"}, "clone"),
    ({"local_path": "-q"}, "clone"),
    ({"branch": "--upload-pack=x"}, "clone"),
    ({"sparse_checkout_folders": ["ok", "--no-cone"]}, "clone"),
    ({"remote_url": "--push"}, "push"),
    ({"branch": "--receive-pack=x"}, "push"),
    ({"local_path": "-x"}, "push"),
    ({"local_path": "-x"}, "pull"),
])
def test_option_like_values_are_refused_before_any_command(commands, token, fields, call):
    from kelvaracore.repokit import Repokit
    cfg = config(**{"save_secret": False, "branch": "main", **fields})
    with pytest.raises(ValueError, match="must not begin with '-'"):
        {"clone": Repokit.clone_repo, "push": Repokit.push_contents,
         "pull": lambda c: Repokit.pull_repo(c.local_path)}[call](cfg)
    assert commands == [] and "GIT_TOKEN" not in os.environ


def test_push_runs_every_step_even_when_nothing_changed(commands, repokit, monkeypatch):
    monkeypatch.setattr(repokit, "_has_changes", staticmethod(lambda local_path: False))
    commands.fail = {"push"}
    repokit.push_contents(config(branch="dev"))
    assert [c for c, _ in commands] == [
        ["git", "-C", "/work/copy", "add", "."],
        ["git", "-C", "/work/copy", "remote", "set-url", "origin", "https://git.example/org/analytics.git"],
        ["git", "-C", "/work/copy", "push", "origin", "dev"]]
    assert {wd for _, wd in commands} == {"/work/copy"}


# -- the working copy folder ----------------------------------------------------------------

@pytest.mark.parametrize("url, name", [
    ("https://git.example/org/analytics.git", "analytics"),
    ("https://git.example/org/analytics", "analytics"),
    ("https://git.example/org/analytics.git.git", "analytics.git"),
    ("git@git.example:org/analytics.git", "analytics"),
])
def test_default_working_copy_folder(repokit, home, tmp_path, monkeypatch, url, name):
    from kelvaracore.baseglyphs import Baseglyphs
    drive = tmp_path / "my"
    monkeypatch.setattr(Baseglyphs, "MY_DRIVE", str(drive))
    cfg = GitConfig(remote_url=url)
    assert repokit._resolve_local_path(cfg) == str(home / "projects" / name)
    drive.mkdir()
    assert repokit._resolve_local_path(cfg) == str(drive / "projects" / name)


def test_given_working_copy_folder(repokit, home, commands, token):
    assert repokit._resolve_local_path(GitConfig(remote_url="x", local_path="~/src/a")) == str(home / "src/a")
    assert repokit._resolve_local_path(GitConfig(remote_url="x", local_path="rel/a")) == "rel/a"
    cfg = GitConfig(remote_url="https://h/r.git", secret_name=SECRET, local_path="~/src/r")
    repokit.sync_repo(cfg)
    assert commands[-3][0][-1] == str(home / "src" / "r") and cfg.local_path == "~/src/r"


@pytest.mark.parametrize("url", ["https://git.example/", "https://git.example/.git", "https://git.example/..",
                                 "https://git.example/org/."])
def test_unusable_default_folder_name(repokit, commands, url):
    with pytest.raises(ValueError):
        repokit._resolve_local_path(GitConfig(remote_url=url))
    with pytest.raises(ValueError):
        repokit.sync_repo(GitConfig(remote_url=url, secret_name=SECRET))
    assert commands == []


# -- the facade and the module ---------------------------------------------------------------

def test_git_facade(repokit):
    from kelvaracore.repokit import git
    import kelvaracore as kvr
    assert kvr.git is git and kvr.GitConfig is GitConfig
    for name in ("sync_repo", "clone_repo", "pull_repo"):
        assert getattr(git, name) is getattr(repokit, name)
    assert not hasattr(git, "push_contents")
    with pytest.raises(SystemError) as err:
        git()
    assert str(err.value) == ("git class cannot be instantiated. Please call methods directly, e.g. "
                              "git.some_method()")
    assert "kvr.git.sync_repo(" in git.__doc__


def test_load_time_paths_and_imports(run_py, tmp_path):
    proc = run_py("""
        import sys
        from kelvaracore.repokit import Repokit
        import kelvaracore.chainlauncher as c
        print(Repokit.ASK_PASS_PATH)
        print(Repokit.logger.name, c.WorkflowDeployMgr.logger.name)
        print(c.GitConfig.__module__, c.OSHelper.__module__, c.K8sConfig.__module__)
    """, env={"HOME": str(tmp_path)})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [str(tmp_path / ".kelvara" / "env-cred-helper.sh"),
                                        "kelvara.core.git kelvara.core",
                                        "kelvaracore.api_base kelvaracore.util kelvaracore.api_k8s"]
