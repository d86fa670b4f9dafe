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
