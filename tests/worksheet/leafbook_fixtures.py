"""Fixtures shared by the worksheet document tests."""
import logging

import pytest


@pytest.fixture
def core_log():
    """Records of the core logger, where saved-record reading reports."""
    try:  # its logging configuration is applied on import; take it first
        import kelvaracore.chronwarden  # noqa: F401
    except ImportError:
        pass
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger = logging.getLogger("kelvara.core")
    old = logger.level, logger.disabled
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    logger.disabled = False
    yield records
    logger.removeHandler(handler)
    logger.level, logger.disabled = old
