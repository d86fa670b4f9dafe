"""tools/install-deps.sh against a stand-in interpreter whose pip and uv fail
on demand: every install step that fails stops the road with its status and
a line naming the step, whatever the installer printed (nothing, or only
lines the script's filter drops); only the failures the road is meant to go
on after (uv that cannot be had, the optional torch) let it go on."""
import subprocess
from pathlib import Path

import pytest

from standins.apt_get import AptGet
from standins.installer import ERROR, Installer

SCRIPT = Path(__file__).resolve().parents[2] / "tools" / "install-deps.sh"
LOCK = Path(__file__).resolve().parents[2] / "constraints.txt"
TOOLS = ("g++", "ccache", "ninja", "git", "ctags", "java", "chromium-headless-shell")


def road(tmp_path, installer, set_="run", root=False, lz4=True, first_on_path=None):
    """Runs the script with the stand-in as PYTHON; the system tools it looks
    for are stubs, and it runs as a user (no system packages installed) unless
    `root`."""
    bin_ = tmp_path / "bin"
    bin_.mkdir(exist_ok=True)
    for tool in TOOLS:
        (bin_ / tool).write_text("#!/bin/sh\nexit 0\n")
    (bin_ / "pkg-config").write_text(f"#!/bin/sh\nexit {0 if lz4 else 1}\n")
    (bin_ / "id").write_text(f"#!/bin/sh\necho {0 if root else 1000}\n")
    for stub in bin_.iterdir():
        stub.chmod(0o755)
    path = f"{bin_}:/usr/bin:/bin"
    if first_on_path:
        path = f"{first_on_path}:{path}"
    env = {"PATH": path, "HOME": str(tmp_path), "KVR_APT_LOCK_WAIT": "1", "LC_ALL": "C"}
    return subprocess.run(["bash", str(SCRIPT), str(installer.python), set_], env=env,
                          capture_output=True, text=True, timeout=120)


def installs(installer):
    """The installs the stand-in was asked for, each as one text."""
    return [" ".join(call) for call in installer.calls()]


@pytest.mark.parametrize("options, step, said, last", [
    (dict(uv="fails"), "uv pip install of the packages of pyproject.toml at the versions of constraints.txt", "the stand-in uv refused",
     "uv pip install"),
    (dict(uv="absent", failing="-r", says="nothing"), "pip install of the packages of pyproject.toml at the versions of constraints.txt", None,
     "-r "),
    (dict(uv="absent", failing="-r", says="dropped"), "pip install of the packages of pyproject.toml at the versions of constraints.txt", None,
     "-r "),
    (dict(uv="absent", failing="-r", says="error"), "pip install of the packages of pyproject.toml at the versions of constraints.txt", ERROR,
     "-r "),
    (dict(uv="absent", tomllib=False, failing="tomli", says="dropped"), "pip install tomli", None, "tomli"),
], ids=["uv", "pip-silent", "pip-only-dropped-lines", "pip-error", "pip-tomli"])
def test_a_failed_install_stops_the_road_naming_its_step(tmp_path, options, step, said, last):
    installer = Installer(tmp_path / "py", **options)
    r = road(tmp_path, installer)
    assert r.returncode != 0, r.stderr
    assert f"error: {step} failed" in r.stderr
    if said:
        assert said in r.stdout + r.stderr
    assert last in installs(installer)[-1]  # nothing was installed after the failed step


@pytest.mark.parametrize("options, set_, expected, warned", [
    (dict(uv="ok"), "run", ["uv pip install"], None),
    # uv cannot be had: pip installs the packages instead
    (dict(uv="absent"), "run", ["pip -q --disable-pip-version-check uv==", "-r "], "note: could not install uv=="),
    # torch is optional: its failure only warns
    (dict(uv="ok", torch_wheel=True, failing="torch==", says="error"), "test", ["uv pip install", "torch=="],
     "warning: could not install torch and deepspeed"),
], ids=["uv", "pip-without-uv", "torch-optional"])
def test_the_failures_the_road_goes_on_after(tmp_path, options, set_, expected, warned):
    installer = Installer(tmp_path / "py", **options)
    r = road(tmp_path, installer, set_=set_)
    assert r.returncode == 0, r.stderr
    done = installs(installer)
    assert len(done) == len(expected) and all(e in d for e, d in zip(expected, done)), done
    if warned:
        assert warned in r.stderr


@pytest.mark.parametrize("uv, set_", [("ok", "run"), ("ok", "test"), ("absent", "run"), ("absent", "test")])
def test_the_packages_are_installed_at_the_locked_versions(tmp_path, uv, set_):
    installer = Installer(tmp_path / "py", uv=uv)
    r = road(tmp_path, installer, set_=set_)
    assert r.returncode == 0, r.stderr
    packages = [d for d in installs(installer) if "-r " in d]
    assert len(packages) == 1 and "-c constraints.txt" in packages[0], installs(installer)
    if uv == "absent":  # the installer itself at its locked version
        locked = next(line.split()[0] for line in LOCK.read_text().splitlines() if line.startswith("uv=="))
        assert locked in installs(installer)[0]


def test_a_failed_system_package_install_stops_the_road_before_python_packages(tmp_path):
    apt = AptGet(tmp_path / "apt")
    apt.hold("lock-frontend")
    try:
        installer = Installer(tmp_path / "py")
        r = road(tmp_path, installer, root=True, lz4=False, first_on_path=apt.folder)
    finally:
        apt.release_all()
    assert r.returncode == 1
    assert "Unable to acquire the dpkg frontend lock" in r.stderr
    assert "could not install the system packages liblz4-dev pkg-config" in r.stderr
    assert installer.calls() == []
