import logging

import pytest


@pytest.fixture
def core_log():
    """Records of the core logger, whatever its configuration."""
    from kelvaracore.chronwarden import Log, get_logger

    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    logger = get_logger(Log.CORE)
    handler, old_level = Keep(level=logging.DEBUG), logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    yield records
    logger.removeHandler(handler)
    logger.setLevel(old_level)
