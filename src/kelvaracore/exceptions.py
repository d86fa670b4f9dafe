"""Task and process errors."""


class ProcessExecutionError(Exception):
    """A worker process reported issues of its asynchronous operations."""


class TaskError(Exception):
    """A workflow task failed on its worker."""
