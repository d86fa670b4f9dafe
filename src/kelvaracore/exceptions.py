"""Task and process errors."""


class ProcessExecutionError(Exception):
    """A worker process reported issues of its asynchronous operations."""
