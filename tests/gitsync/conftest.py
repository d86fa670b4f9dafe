"""Fixtures of the git synchronisation and workflow deployment tests.

Git runs for real, in the test's own HOME (the autouse `home` fixture), so
its global configuration is a file of the test; the machine's system
configuration is left out. The credential variables that a clone sets in
the process environment are put back after each test."""
import os

import pytest

from gitsync_testkit import GIT_VARS, REPO_FILES
from standins.git_server import git_server  # noqa: F401  (fixture)


@pytest.fixture(autouse=True)
def git_env(home, monkeypatch):
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    for name in GIT_VARS + ("KVR_TEMP_GIT_TK", "XDG_CONFIG_HOME", "K8S_WORKER_NODE_INSTANCE_ID",
                            "KVR_USERNAME", "KVR_USER_EMAIL", "GIT_DIR", "GIT_WORK_TREE"):
        # Set first, so the variable is taken away again after the test even
        # when the test (or the code under test) sets it.
        monkeypatch.setenv(name, "")
        monkeypatch.delenv(name)
    umask = os.umask(0o022)
    yield home
    os.umask(umask)


@pytest.fixture
def repokit(home, monkeypatch):
    """The Repokit class, its credential helper script in the test's HOME."""
    from kelvaracore.repokit import Repokit
    monkeypatch.setattr(Repokit, "ASK_PASS_PATH", str(home / ".kelvara" / "env-cred-helper.sh"))
    return Repokit


@pytest.fixture
def commands(repokit, monkeypatch):
    """Records the git commands given to the runner instead of running them;
    `commands.fail` holds the command words ("clone", "pull", ...) that fail."""
    class Recorder(list):
        fail = ()

    rec = Recorder()

    def run(cmd, working_dir=None):
        rec.append((list(cmd), working_dir))
        return not any(word in rec.fail for word in cmd[1:])

    monkeypatch.setattr(repokit, "_run_command", staticmethod(run))
    return rec


@pytest.fixture
def remote(git_server):  # noqa: F811
    """The git server with the repository "workflows" holding REPO_FILES."""
    git_server.create_repo("workflows", REPO_FILES)
    return git_server
