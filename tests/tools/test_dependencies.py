"""The dependencies: pyproject.toml asks for ranges a user's environment can
meet, and constraints.txt locks one version of each package, within its
range, on every supported interpreter (the set the tests run against)."""
import sys
from pathlib import Path

import pytest
from packaging.markers import Marker
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from shared_testkit import tool

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib

ROOT = Path(__file__).resolve().parents[2]
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
SUPPORTED = ("3.10", "3.11", "3.12", "3.13")


def named():
    """Every requirement pyproject.toml names for the package, its extras
    and its dependency groups."""
    project = PYPROJECT["project"]
    reqs = list(project["dependencies"])
    for extra in project["optional-dependencies"].values():
        reqs += extra
    for group in PYPROJECT["dependency-groups"].values():
        reqs += group
    return [Requirement(r) for r in reqs]


def environment(version):
    return {"python_version": version, "python_full_version": version + ".0", "sys_platform": "linux",
            "platform_system": "Linux", "platform_machine": "x86_64", "os_name": "posix",
            "implementation_name": "cpython", "platform_python_implementation": "CPython"}


def locked(version, text=None):
    """name -> the version constraints.txt locks on that interpreter."""
    pins = {}
    for line in (text if text is not None else (ROOT / "constraints.txt").read_text()).splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        req = Requirement(line)
        if req.marker is None or req.marker.evaluate(environment(version)):
            (spec,) = req.specifier
            assert spec.operator == "==", line
            pins[canonicalize_name(req.name)] = spec.version
    return pins


def test_no_runtime_dependency_is_pinned_to_one_version():
    for r in map(Requirement, PYPROJECT["project"]["dependencies"]):
        assert r.specifier, f"{r}: no range at all"
        assert all(s.operator not in ("==", "===") for s in r.specifier), f"{r} is pinned to one version"
    names = {canonicalize_name(Requirement(r).name) for r in PYPROJECT["project"]["dependencies"]}
    assert {"pandas", "requests", "urllib3", "certifi", "cryptography"} <= names


@pytest.mark.parametrize("version", SUPPORTED)
def test_the_lock_holds_one_version_of_each_package_within_its_range(version):
    pins = locked(version)
    for r in named():
        if r.marker is not None and not r.marker.evaluate(environment(version)):
            continue
        name = canonicalize_name(r.name)
        assert name in pins, f"constraints.txt locks no version of {r.name} for {version}"
        assert r.specifier.contains(pins[name], prereleases=True), \
            f"constraints.txt locks {r.name}=={pins[name]} for {version}, outside {r.specifier}"


def test_a_package_locked_twice_or_outside_its_range_is_noticed():
    assert locked("3.10", "a==1 ; python_full_version < '3.11'\na==2 ; python_full_version >= '3.11'\n") == {"a": "1"}
    with pytest.raises(AssertionError):
        locked("3.11", "a>=1\n")


def test_the_running_interpreter_has_the_locked_versions():
    """An environment tools/install-deps.sh filled says which set it holds
    (its kvr-deps-set, naming for the floors and tops sets the extras they
    took): one of the lock holds the locked versions, the floors set every
    floor of those extras, the tops set versions within every range (the
    install held each at the newest its range allows). An environment
    someone else filled (a user's own) is no set of the project's: there is
    nothing to compare it with."""
    from importlib import metadata
    version = "%d.%d" % sys.version_info[:2]
    if version not in SUPPORTED:
        pytest.skip(f"{version} is no supported interpreter")
    mark = Path(sys.prefix) / "kvr-deps-set"
    if not mark.exists():
        pytest.skip(f"the environment {sys.prefix} was not installed by tools/install-deps.sh (no {mark.name}): "
                    f"its versions are its own")
    set_, *extras = mark.read_text().split()
    if set_ == "floors":
        assert tool("floors").mismatches(PYPROJECT, extras, metadata.version) == []
        return
    if set_ == "tops":
        reqs = list(PYPROJECT["project"]["dependencies"])
        for extra in extras:
            reqs += PYPROJECT["project"]["optional-dependencies"][extra]
        for r in map(Requirement, reqs):
            if r.marker is None or r.marker.evaluate():
                assert r.specifier.contains(metadata.version(r.name), prereleases=True), \
                    f"{r.name}: installed {metadata.version(r.name)}, outside {r.specifier}"
        return
    pins = locked(version)
    for r in map(Requirement, PYPROJECT["project"]["dependencies"]):
        name = canonicalize_name(r.name)
        assert metadata.version(r.name) == pins[name], f"{r.name}: installed {metadata.version(r.name)}, locked {pins[name]}"


def test_the_ranges_group_is_the_test_extra_but_for_what_needs_more_than_the_floors():
    """What the floors and tops sets install to test with: every entry of the
    test extra, as written there, but for the two whose own requirements are
    higher than the floors of the runtime dependencies."""
    test = PYPROJECT["project"]["optional-dependencies"]["test"]
    ranges = PYPROJECT["dependency-groups"]["ranges"]
    assert sorted(ranges) == sorted(r for r in test if Requirement(r).name not in ("apache-airflow", "mlflow"))


def test_the_async_clients_packages_have_ranges():
    """httpx and httpcore, which the asynchronous clients and the gateway's
    network backend lean on, have ranges a user's environment is held to."""
    extra = {canonicalize_name(Requirement(r).name): Requirement(r).specifier
             for r in PYPROJECT["project"]["optional-dependencies"]["async"]}
    for name in ("httpx", "httpcore"):
        assert any(s.operator == ">=" for s in extra[name]) and any(s.operator == "<" for s in extra[name]), name
