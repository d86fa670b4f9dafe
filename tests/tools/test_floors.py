"""tools/floors.py: every floor (`>=`) the package and the named extras ask
for is the version the floors set installed; a floor the resolution passed
over (a release that does not exist or conflicts, so a higher one came in),
a package the set lacks, and the highest of two floors are noticed, while
requirements without a floor, other extras and requirements whose marker
excludes this interpreter are not checked."""
from importlib import metadata

import pytest
from packaging.requirements import Requirement
from shared_testkit import tool

floors = tool("floors")

PYPROJECT = {"project": {
    "dependencies": ["pandas>=2.2.2,<2.3", "lz4>=4.4,<5", "certifi", "numpy>=1.0,>=2.0", "requests>=2.32.4",
                     "gone>=1 ; python_version < '3'"],
    "optional-dependencies": {"engines": ["dask>=2024.12"], "test": ["pytest>=99"], "mq": ["aio-pika>=9.4"]},
}}


def installed(versions):
    def version(name):
        if name not in versions:
            raise metadata.PackageNotFoundError(name)
        return versions[name]
    return version


@pytest.mark.parametrize("versions, extras, found", [
    ({"pandas": "2.2.2", "lz4": "4.4.0", "numpy": "2.0.0", "requests": "2.32.4", "dask": "2024.12.0"},
     ["engines"], []),
    # 4.4.0 was never published: the set holds 4.4.3, so the floor is claimed untested
    ({"pandas": "2.2.2", "lz4": "4.4.3", "numpy": "2.0", "requests": "2.32.4"}, [], [("lz4", "4.4", "4.4.3")]),
    # the highest of two floors counts; the extra the set took is checked, its package missing
    ({"pandas": "2.2.2", "lz4": "4.4", "numpy": "1.0", "requests": "2.32.4"}, ["mq"],
     [("numpy", "2.0", "1.0"), ("aio-pika", "9.4", None)]),
], ids=["all-at-their-floors", "floor-passed-over", "highest-floor-and-missing"])
def test_each_floor_is_the_version_installed(versions, extras, found):
    got = floors.mismatches(PYPROJECT, extras, installed(versions))
    assert [(Requirement(r).name, f, v) for r, f, v in got] == found


def tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


MODULES = {"pyjwt": {"jwt"}, "lz4": {"lz4"}, "chardet": {"chardet"}, "boto3": {"boto3"}}


def test_the_module_tests_are_the_folders_that_use_a_ranged_dependency(tmp_path):
    """A folder whose test imports a ranged dependency (or asks pytest for it)
    is listed, however new; so is one whose test imports a package module
    whose sources call a ranged dependency no test imports; a folder of
    neither, a dependency only a stand-in imports and files outside an
    area's folder are not."""
    root = tree(tmp_path, {
        "tests/auth/test_tokens.py": "import pytest\nimport jwt\n",
        "tests/newarea/deeper/test_new.py": "lz4 = pytest.importorskip('lz4')\n",
        "tests/files/test_text.py": "from kelvaracore import (\n    homeshelf,\n)\n",
        "tests/storage/test_boto.py": "from kelvaracore import linkkit\n",
        "tests/plain/test_plain.py": "import os\nfrom kelvaracore import steps\n",
        "tests/standins/object_storage.py": "import boto3\n",
        "tests/test_root.py": "import jwt\n",
        "src/kelvaracore/homeshelf/text.cpp": 'static kvr::Lazy detect("chardet", "detect");\n',
        # boto3 is imported by a test (below): its module users are not added for it
        "src/kelvaracore/linkkit/storage.cpp": 'nb::object boto3 = kvr::import("boto3");\n',
        "tests/toolkit/test_storage.py": "import boto3\n",
        "src/kelvaracore/steps/run.cpp": "// no dependency\n",
    })
    assert floors.module_tests(root, MODULES) == {
        "tests/auth": ["pyjwt"], "tests/files": ["chardet"], "tests/newarea": ["lz4"], "tests/toolkit": ["boto3"]}


def test_the_ranged_dependencies_are_the_packages_and_extras_but_the_tests_and_the_gateway():
    pyproject = {"project": {"dependencies": ["requests>=2", "PyJWT>=2", "python-dateutil>=2.8", "urllib3>=2"],
                             "optional-dependencies": {"test": ["pytest", "alembic>=1.15", "nanobind==2.9.2"],
                                                       "mq": ["aio-pika>=9.4"]}}}
    names = floors.ranged_names(pyproject)
    assert names == ["aio-pika", "alembic", "pyjwt", "python-dateutil"]
    assert floors.import_names(names, {"jwt": ["PyJWT"], "dateutil": ["python-dateutil"], "_x": ["PyJWT"]}) == {
        "aio-pika": {"aio_pika"}, "alembic": {"alembic"}, "pyjwt": {"jwt"}, "python-dateutil": {"dateutil"}}


def test_the_floors_and_tops_sets_run_the_derived_module_tests():
    """The project's own tree: the check of the floors and tops sets runs
    what the tool derives, no hand-kept list, and that holds the users of
    PyJWT, lz4 and websocket-client (tokens, app pages, the wire)."""
    import subprocess
    root = floors.ROOT
    derived = floors.module_tests(root, floors.import_names(floors.ranged_names(floors._pyproject())))
    assert {"tests/auth", "tests/apps", "tests/wire", "tests/engine", "tests/mq", "tests/fanrunner",
            "tests/appdb"} <= set(derived)
    assert "pyjwt" in derived["tests/auth"] and "lz4" in derived["tests/wire"]
    for set_ in ("floors", "tops"):
        r = subprocess.run(["make", "-n", "-C", str(root), "check", f"CHECK_SET={set_}", "PY=python3"],
                           capture_output=True, text=True, timeout=60)
        run = [line for line in r.stdout.splitlines() if "tools/floors.py tests" in line]
        assert run and f"venv-" in run[0] and f"-{set_}/bin/python tools/floors.py tests" in run[0], r.stdout
