"""Helpers of the formula library tests."""


def outcome(fn, *args):
    """What fn(*args) gives: its value, or (error type, message) when it raises."""
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001 - the error is the outcome
        return (type(e), str(e))
