"""tools/install-deps.sh against a stand-in interpreter whose pip and uv fail
on demand: every install step that fails stops the road with its status and
a line naming the step, whatever the installer printed (nothing, or only
lines the script's filter drops); only the optional torch lets it go on.
Every set installs through uv (pip installs uv itself), at the locked
versions, or for the floors and tops sets at the lowest and newest the ranges
allow, and ends with the environment's bytecode pass; the environment says
which set it holds."""
import re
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


LOCKED = "uv pip install of the packages of pyproject.toml at the versions of constraints.txt"


@pytest.mark.parametrize("options, set_, step, said, last", [
    (dict(uv="fails"), "run", LOCKED, "the stand-in uv refused", "uv pip install"),
    (dict(uv="absent"), "run", "pip install uv==", "No matching distribution found for uv", "uv=="),
    (dict(failing="ranges", says="error"), "floors",  # the first call naming the ranges group
     "uv pip compile of the locked versions of the build tools and the ranges group", ERROR, "--group ranges"),
    (dict(failing="highest", says="error"), "tops",  # the first call: the tops alone
     "uv pip compile of the newest versions of the ranges of pyproject.toml", ERROR, "--resolution highest"),
    (dict(failing="lowest-direct", says="nothing"), "floors",  # the first call: the floors alone
     "uv pip compile of the lowest versions of the ranges of pyproject.toml", None, "lowest-direct"),
    (dict(failing="floors.py", says="error"), "floors",
     "the check that the floors set holds every floor of pyproject.toml (tools/floors.py)", ERROR, "floors.py"),
    (dict(failing="bytecode.py", says="dropped"), "run",
     "compiling the environment's bytecode (tools/bytecode.py)", None, "bytecode.py"),
], ids=["uv", "uv-cannot-be-had", "floors-locked-tools", "tops-newest", "floors-lowest", "floors-unreached",
        "bytecode"])
def test_a_failed_install_stops_the_road_naming_its_step(tmp_path, options, set_, step, said, last):
    installer = Installer(tmp_path / "py", **options)
    r = road(tmp_path, installer, set_=set_)
    assert r.returncode != 0, r.stderr
    assert f"error: {step}" in r.stderr and "failed" in r.stderr, r.stderr
    if said:
        assert said in r.stdout + r.stderr
    assert last in installs(installer)[-1]  # nothing was installed after the failed step


def test_torch_is_optional_its_failure_only_warns(tmp_path):
    installer = Installer(tmp_path / "py", torch_wheel=True, failing="torch==", says="error")
    r = road(tmp_path, installer, set_="test")
    assert r.returncode == 0, r.stderr
    assert "warning: could not install torch and deepspeed" in r.stderr
    assert [d.split()[0] for d in installs(installer)] == ["uv", "pip", "bytecode"]


@pytest.mark.parametrize("uv", ["ok", "installable"])
@pytest.mark.parametrize("set_, groups", [
    ("run", ["--group build"]),
    ("test", ["--group build", "--extra test", "--extra distributed"]),
    ("check", ["--group build", "--group check"]),
])
def test_the_packages_are_installed_by_uv_at_the_locked_versions(tmp_path, uv, set_, groups):
    installer = Installer(tmp_path / "py", uv=uv)
    r = road(tmp_path, installer, set_=set_)
    assert r.returncode == 0, r.stderr
    done = installs(installer)
    if uv != "ok":  # the installer itself, at its locked version, through pip
        locked = next(line.split()[0] for line in LOCK.read_text().splitlines() if line.startswith("uv=="))
        assert done.pop(0).startswith("pip ") and locked in installs(installer)[0]
    assert len(done) == 2, done
    assert done[0].startswith("uv pip install") and "-r pyproject.toml" in done[0] and "-c constraints.txt" in done[0]
    assert re.findall(r"--(?:group|extra) \S+", done[0]) == groups
    assert done[1].startswith("bytecode ") and done[1].endswith("tools/bytecode.py")


@pytest.mark.parametrize("set_", ["floors", "tops"])
def test_the_floors_and_tops_sets_are_the_ends_of_the_ranges_with_the_tools_locked(tmp_path, set_):
    installer = Installer(tmp_path / "py")
    r = road(tmp_path, installer, set_=set_)
    assert r.returncode == 0, r.stderr
    ends, tools, chosen, install, *checked, compiled = installs(installer)
    extras = "--extra engines --extra distributed --extra mq --extra async"
    resolution = "--resolution lowest-direct" if set_ == "floors" else "--resolution highest"
    # what pyproject.toml gives ranges for (the runtime dependencies and the
    # optional extras), each at the end of its range...
    assert ends.startswith("uv pip compile") and "--no-deps" in ends and resolution in ends
    assert f"pyproject.toml {extras}" in ends and "constraints.txt" not in ends
    # ...and the locked versions of the build tools' own entries (the floors
    # set's ranges group's too; the tops set takes the newest it admits)...
    assert tools.startswith("uv pip compile") and "--no-deps" in tools and "-c constraints.txt" in tools
    locked = "--group build --group ranges" if set_ == "floors" else "--group build -c"
    assert locked in tools and "pyproject.toml" not in tools
    pins = tools.split(" -o ")[1].split()[0]
    # ...constrain the resolution of the ranges at that end, which alone is installed
    assert chosen.startswith("uv pip compile") and resolution in chosen
    assert f" pyproject.toml {extras} --group build --group ranges " in chosen
    assert f"-c {pins}" in chosen and "constraints.txt" not in chosen
    assert install.startswith("uv pip install") and f"-r {chosen.split(' -o ')[1].split()[0]}" in install
    assert "constraints.txt" not in install and "pyproject.toml" not in install
    assert f"the {set_} set: requests==2.32.4" in r.stdout
    # every floor of the package and of those extras is checked against what was installed
    if set_ == "floors":
        assert checked[0].startswith("floors ") and checked[0].endswith("tools/floors.py floors engines distributed mq async")
    else:
        assert checked == []
    assert compiled.startswith("bytecode ")
    # the environment says which set it holds, and with which extras
    assert (installer.folder / "kvr-deps-set").read_text() == f"{set_} engines distributed mq async\n"


@pytest.mark.parametrize("set_", ["run", "test", "check"])
def test_an_environment_of_the_lock_says_so(tmp_path, set_):
    installer = Installer(tmp_path / "py")
    (installer.folder / "kvr-deps-set").write_text("floors engines\n")  # left by an earlier set
    assert road(tmp_path, installer, set_=set_).returncode == 0
    assert (installer.folder / "kvr-deps-set").read_text() == f"{set_}\n"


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
