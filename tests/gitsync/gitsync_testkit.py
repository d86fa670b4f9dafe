"""Helpers of the git synchronisation and workflow deployment tests."""
import os
import stat
import subprocess

GIT_VARS = ("GIT_USERNAME", "GIT_TOKEN", "GIT_ASKPASS", "GIT_TERMINAL_PROMPT")

# The files of the workflow service's repository the tests start from.
REPO_FILES = {
    "README.md": "workflows\n",
    "alice/daily_sales/dag.py": "old dag\n",
    "alice/daily_sales/stale.py": "gone after a deployment\n",
    "alice/notes.txt": "alice's notes\n",
    "bob/weekly/dag.py": "bob's dag\n",
}


def global_config(home, key: str) -> list[str]:
    """The values of `key` in the test HOME's global git configuration."""
    out = subprocess.run(["git", "config", "--global", "--get-all", key], capture_output=True, text=True,
                         env={**os.environ, "HOME": str(home)})
    return out.stdout.splitlines()


def local_config(repo, key: str) -> str:
    return subprocess.run(["git", "-C", str(repo), "config", "--local", key], capture_output=True,
                          text=True).stdout.strip()


def mode(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)
