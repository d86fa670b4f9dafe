"""The package's children where it is deployed in a container without an
init: its process is PID 1 of a PID namespace. A chosen set of the suite's
child-starting rows runs again in a pytest that is PID 1 (`unshare --pid
--fork --mount-proc`): run_child's and the starter's rows, git sync, the
tunnel's ssh, the model server, the job shell and the test app start and
stop there as elsewhere."""
import importlib.util
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from shared_testkit import WAIT

ROOT = Path(__file__).resolve().parents[2]

# Each row with the packages it needs beyond the check set (`make check`
# runs this file with no more): a row whose packages are missing is left out
# there, and runs wherever the suite's own rows run.
CHOSEN = [
    ("tests/toolkit/test_child_start.py", ()),
    ("tests/gitsync/test_repokit_sync.py::test_sync_without_saved_secret_clones_sparse_then_pulls", ()),
    ("tests/tunnels/test_tunnel_sshd.py::test_disconnect_right_after_connect_leaves_no_ssh", ("websockets",)),
    ("tests/tunnels/test_tunnel_sshd.py::test_without_keep_alive_an_ended_ssh_stays_down", ("websockets",)),
    ("tests/inference/test_start.py::test_start_status_and_stop_of_the_engine", ()),
    ("tests/fanrunner/test_fanrunner_job_run.py::TestOutcome::test_exit_status", ()),
    ("tests/fanrunner/test_fanrunner_job_run.py::TestKill::test_child_ignoring_sigterm_is_killed_with_the_group", ()),
    ("tests/apps/test_stagekit_testapp.py::test_the_page_server_runs_is_replaced_and_stops_on_interrupt",
     ("streamlit",)),
]
ROWS = [row for row, needs in CHOSEN if all(importlib.util.find_spec(n) is not None for n in needs)]

# The inner pytest, refusing to run unless it is its namespace's first process.
AS_PID_1 = "import os, sys, pytest\nassert os.getpid() == 1, os.getpid()\nsys.exit(pytest.main(sys.argv[1:]))"

# --kill-child: a run cut short leaves no namespace behind.
UNSHARE = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"]


def _namespaces_refused():
    """Why a PID namespace cannot be made here, or None."""
    if shutil.which("unshare") is None:
        return "no unshare program"
    try:
        done = subprocess.run(UNSHARE + ["true"], capture_output=True, text=True, timeout=WAIT)
    except OSError as e:
        return f"unshare cannot run: {e}"
    if done.returncode != 0:
        return f"a PID namespace is not permitted here: {done.stderr.strip()}"
    return None


def test_the_child_starting_rows_pass_with_the_package_as_pid_1(tmp_path):
    refused = _namespaces_refused()
    if refused:
        pytest.skip(refused)
    report = tmp_path / "rows.xml"
    done = subprocess.run(UNSHARE + [sys.executable, "-c", AS_PID_1, "-q", f"--basetemp={tmp_path / 'inner'}",
                                     f"--junitxml={report}", *ROWS],
                          cwd=ROOT, capture_output=True, text=True, timeout=WAIT)
    assert report.exists(), done.stdout + done.stderr
    cases = ElementTree.parse(report).getroot().iter("testcase")
    outcomes = {}
    for case in cases:
        bad = [c for c in case if c.tag in ("failure", "error")]
        skipped = [c for c in case if c.tag == "skipped"]
        name = f"{case.get('classname')}.{case.get('name')}"
        outcomes[name] = (bad[0].get("message") if bad else "skipped: " + skipped[0].get("message", "")
                          if skipped else "passed")
    failed = {name: o for name, o in outcomes.items() if o != "passed" and not o.startswith("skipped")}
    assert failed == {} and done.returncode == 0, done.stdout[-4000:]
    # every chosen module ran rows there
    for row in ROWS:
        module = row.split("::")[0][:-len(".py")].replace("/", ".")
        assert any(name.startswith(module + ".") and o == "passed" for name, o in outcomes.items()), row
