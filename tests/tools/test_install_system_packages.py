"""tools/install-system-packages.sh against the apt-get stand-in: it waits for
a package lock another run holds, and when it cannot install it shows
apt-get's own error and stops with the packages and the command to run."""
import subprocess
import time
from pathlib import Path

import pytest

from standins.apt_get import UNKNOWN, AptGet

SCRIPT = Path(__file__).resolve().parents[2] / "tools" / "install-system-packages.sh"
PACKAGES = ["liblz4-dev", "pkg-config"]


@pytest.fixture
def apt(tmp_path):
    a = AptGet(tmp_path / "apt")
    yield a
    a.release_all()


def start(apt, packages, lock_wait):
    env = dict(apt.path_env(), KVR_APT_LOCK_WAIT=str(lock_wait))
    return subprocess.Popen(["bash", str(SCRIPT), *packages], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for_call(apt, proc, call):
    """Waits until the stand-in has noted `call` ([command, state]); the
    script must still be running then."""
    while [c[:2] for c in apt.calls()].count(call) == 0:
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.05)


def test_waits_for_the_locks_another_run_holds_then_installs(apt):
    apt.hold("lists-lock")
    apt.hold("lock-frontend")
    # A wait no loaded machine outruns: the locks are freed as soon as the
    # script has been seen waiting for each.
    proc = start(apt, PACKAGES, lock_wait=600)
    wait_for_call(apt, proc, ["update", "refused"])
    apt.release("lists-lock")
    wait_for_call(apt, proc, ["install", "waiting"])
    apt.release("lock-frontend")
    out, err = proc.communicate()
    assert proc.returncode == 0, err
    calls = apt.calls()
    assert [c[:2] for c in calls] == [["update", "refused"], ["update", "ok"],
                                      ["install", "waiting"], ["install", "ok"]]
    install = calls[-1]
    assert install[3] == PACKAGES
    assert 0 < install[2] <= 600  # apt-get was told to wait for the lock, within the bound
    assert "holds the system's package lock" in err


@pytest.mark.parametrize("held, packages, apt_error", [
    ("lists-lock", PACKAGES, "E: Could not get lock"),
    ("lock-frontend", PACKAGES, "E: Unable to acquire the dpkg frontend lock"),
    (None, ["pkg-config", UNKNOWN], f"E: Unable to locate package {UNKNOWN}"),
], ids=["lists-lock-kept", "dpkg-lock-kept", "unknown-package"])
def test_stops_with_apt_gets_error_the_packages_and_the_command(apt, held, packages, apt_error):
    if held:
        apt.hold(held)
    proc = start(apt, packages, lock_wait=1)
    out, err = proc.communicate()
    assert proc.returncode == 1
    assert apt_error in err
    assert f"could not install the system packages {' '.join(packages)}" in err
    assert f"apt-get install -y {' '.join(packages)}" in err
    states = [c[:2] for c in apt.calls()]
    assert ["install", "ok"] not in states
    if held == "lists-lock":
        assert all(c[0] == "update" for c in states)  # no install tried with the lists locked
