"""Fixtures shared by the configuration tests: settings objects over a
user file (and optionally a default file) of the test's own, log capture and
a save counter."""
import contextlib
import logging
import os
import textwrap
from pathlib import Path

import pytest

import kelvaracore
import shared_testkit

DEFAULT_FILE = Path(kelvaracore.__file__).parent / "core.conf"


def write_user(home, text):
    folder = home / ".kelvara"
    folder.mkdir(mode=0o700, exist_ok=True)
    path = folder / "core.conf"
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return path


@pytest.fixture
def user_file(home):
    return home / ".kelvara" / "core.conf"


@pytest.fixture
def make(home, tmp_path):
    """make(user=None, default=None) -> a new settings object. `user` is
    written as ~/.kelvara/core.conf first; `default` replaces the shipped
    default file (through a subclass that points at a folder of its own)."""
    from kelvaracore.basetuning import Basetuning

    def _make(user=None, default=None):
        if user is not None:
            write_user(home, user)
        if default is None:
            return Basetuning()
        folder = tmp_path / "defaults"
        folder.mkdir(exist_ok=True)
        (folder / "core.conf").write_text(textwrap.dedent(default), encoding="utf-8")

        class OwnDefaults(Basetuning):
            def get_default_config_dir(self):
                return str(folder)

        return OwnDefaults()

    return _make


class _Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=None):
        return shared_testkit.messages(self.records, level)

    def text(self):
        """Everything the records would print, tracebacks included."""
        fmt = logging.Formatter()
        return "\n".join(fmt.format(r) for r in self.records)


@pytest.fixture
def logs():
    """Records of the "kelvara.core" logger, at every level."""
    logger = logging.getLogger("kelvara.core")
    handler = _Records()
    old = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(old)


def count_saves(settings):
    """Count the saves of one settings object (every write goes through `_save`)."""
    calls = []
    original = settings._save

    def counted():
        calls.append(1)
        original()

    settings._save = counted
    return calls


@contextlib.contextmanager
def read_only_folder(folder):
    """The folder as a mode of 0500 makes it for a user that is not root (the
    suite runs as root, where modes do not stop writes): a file can be opened
    there, none created."""
    real_open = os.open

    def refusing(path, flags, *args, **kwargs):
        if (flags & os.O_CREAT and os.path.dirname(os.path.abspath(path)) == str(folder)
                and not os.path.lexists(path)):
            raise PermissionError(13, "Permission denied", str(path))
        return real_open(path, flags, *args, **kwargs)

    os.open = refusing
    try:
        yield
    finally:
        os.open = real_open
