"""The fixed places of a builder worker, made for a test: the build folder
(`Baseglyphs.CONTAINER_BUILDER_DIR`, made as root and removed afterwards)
and the build service stand-in on its fixed port. Test runs on this machine
take turns through a lock file, since both places are fixed."""
import fcntl
import os
import shutil
from dataclasses import dataclass
from pathlib import Path

import pytest

from kelvaracore.baseglyphs import Baseglyphs

LOCK_FILE = "/tmp/kvr-build-folder.lock"
MARK = ".kvr-test-made"  # in a build folder that a test made


@pytest.fixture
def builder_turn():
    """This run's turn at the fixed build folder and port (waits for others)."""
    if os.geteuid() != 0:
        pytest.skip("the build folder of a builder worker is made as root")
    with open(LOCK_FILE, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.fixture
def no_build_folder(builder_turn):
    """A machine without a build folder (not a builder worker)."""
    folder = Path(Baseglyphs.CONTAINER_BUILDER_DIR)
    if (folder / MARK).exists():
        shutil.rmtree(folder)  # left by a killed run
    if folder.exists():
        pytest.skip(f"{folder} exists and was not made by the tests")


@dataclass
class BuildFolder:
    path: Path
    dockerfile: Path
    log: Path
    docker_conf: Path


@pytest.fixture
def build_folder(no_build_folder):
    """The build folder of a builder worker with a Dockerfile, removed with
    every folder above it that the test made."""
    folder = Path(Baseglyphs.CONTAINER_BUILDER_DIR)
    top = folder
    while not top.parent.exists():
        top = top.parent
    folder.mkdir(parents=True)
    (folder / MARK).touch()
    made = BuildFolder(folder, Path(Baseglyphs.CONTAINER_BUILDER_DOCKER_FILE_PATH),
                       Path(Baseglyphs.CONTAINER_BUILDER_LOG_FILE_PATH),
                       Path(Baseglyphs.CONTAINER_BUILDER_DOCKER_CONF_FILE_PATH))
    made.dockerfile.write_text("FROM alpine:3.20\n")
    try:
        yield made
    finally:
        shutil.rmtree(top)


@pytest.fixture
def build_service(build_folder):
    from standins.build_service import BuildService
    with BuildService(str(build_folder.log)) as service:
        yield service


@pytest.fixture
def logs(log_records):
    """Records of the containers logger."""
    return log_records("kelvara.core.containers")
