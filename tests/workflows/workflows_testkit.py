"""Helpers of the workflow tests: what the log records say."""
import logging

from shared_testkit import messages  # noqa: F401  (the tests take it from here)


def record_texts(records):
    """Everything the records say: messages, arguments and tracebacks."""
    return [r.getMessage() + repr(r.args) + (logging.Formatter().formatException(r.exc_info) if r.exc_info else "")
            for r in records]
