"""The git HTTP stand-in itself: authentication, pushes, chunked and gzip
request bodies, partial clones, and what it records."""
import os
import subprocess

import pytest

from standins.git_server import TOKEN, USER
from shared_testkit import WAIT


def git(*args, cwd=None, check=True):
    proc = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, timeout=WAIT,
                          env={**os.environ, "GIT_TERMINAL_PROMPT": "0"})
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def with_login(url, user=USER, password=TOKEN):
    return url.replace("http://", f"http://{user}:{password}@")


@pytest.mark.parametrize("user, password", [(None, None), (USER, "wrong"), ("mallory", TOKEN)])
def test_refuses_requests_without_a_valid_login(git_server, user, password):
    git_server.create_repo("r", {"a.txt": "a"})
    url = git_server.repo_url("r") if user is None else with_login(git_server.repo_url("r"), user, password)
    proc = git("ls-remote", url, check=False)
    assert proc.returncode != 0
    import requests
    reply = requests.get(git_server.repo_url("r") + "/info/refs?service=git-upload-pack", timeout=10)
    assert reply.status_code == 401 and reply.headers["WWW-Authenticate"].startswith("Basic ")
    assert all(u is None for _, _, u in git_server.requests)


def test_sparse_clone_push_and_records(git_server, tmp_path):
    git_server.create_repo("r", {"alice/a.py": "a", "bob/b.py": "b"})
    for i in range(40):  # enough refs for a fetch negotiation the client sends gzipped
        git_server.commit("r", {f"f{i}": str(i)}, branch=f"b{i}")
    work = tmp_path / "work"
    git("clone", "--filter=blob:none", "--sparse", "--depth", "1", with_login(git_server.repo_url("r")), str(work))
    git("sparse-checkout", "set", "alice", cwd=work)
    assert sorted(os.listdir(work)) == [".git", "alice"]
    git("fetch", "origin", "+refs/heads/*:refs/remotes/origin/*", cwd=work)
    # A push larger than the client's post buffer arrives chunked.
    (work / "alice" / "big.bin").write_bytes(os.urandom(2_000_000))
    git("add", ".", cwd=work)
    git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "big", cwd=work)
    git("push", "origin", "main", cwd=work)
    assert git_server.log("r") == ["big", "initial"]
    assert len(git_server.files("r")["alice/big.bin"]) == 2_000_000
    assert git_server.bodies["chunked"] >= 1 and git_server.bodies["gzip"] >= 1
    assert {u for _, _, u in git_server.requests} <= {None, USER}
    assert any(path.endswith("/git-receive-pack") and u == USER for _, path, u in git_server.requests)
    assert TOKEN not in repr(git_server.requests)


def test_rejected_pushes(git_server, tmp_path):
    git_server.create_repo("r", {"a.txt": "a"})
    git_server.reject_pushes("r")
    work = tmp_path / "work"
    git("clone", with_login(git_server.repo_url("r")), str(work))
    (work / "b.txt").write_text("b")
    git("add", ".", cwd=work)
    git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "b", cwd=work)
    assert git("push", "origin", "main", cwd=work, check=False).returncode != 0
    assert git_server.log("r") == ["initial"]
