"""Helpers of the workflow tests: what the log records say."""
import logging


def messages(records, level=None):
    return [r.getMessage() for r in records if level is None or r.levelno == getattr(logging, level)]


def record_texts(records):
    """Everything the records say: messages, arguments and tracebacks."""
    return [r.getMessage() + repr(r.args) + (logging.Formatter().formatException(r.exc_info) if r.exc_info else "")
            for r in records]
