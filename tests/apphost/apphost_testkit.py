"""Helpers of the app host client tests: the upload token, a clock that the
client's pauses move instead of waiting, and log record readers."""
import datetime
import traceback

from shared_testkit import leveled_messages as messages  # noqa: F401  (the tests take it from here)

TOKEN = "secret-upload-token-123"


class Clock:
    """Stands in for the client's clocks (wall and monotonic, moving together)
    and pause: each pause is recorded in `sleeps` and moves the clocks on by
    its length; each reading of a clock moves them on by `tick` seconds. `on_sleep(index)` runs before a
    pause is recorded (to raise in a chosen pause)."""

    def __init__(self):
        self.start = datetime.datetime(2030, 1, 1, 12, 0, 0)
        self.offset = 0.0
        self.tick = 0.0
        self.sleeps = []
        self.on_sleep = None

    def now(self):
        t = self.start + datetime.timedelta(seconds=self.offset)
        self.offset += self.tick
        return t

    def monotonic(self):
        t = 5000.0 + self.offset
        self.offset += self.tick
        return t

    def sleep(self, seconds):
        if self.on_sleep is not None:
            self.on_sleep(len(self.sleeps))
        self.sleeps.append(seconds)
        self.offset += seconds


def log_text(records):
    """All record texts, with the tracebacks they carry."""
    return "\n".join(r.getMessage() + ("".join(traceback.format_exception(*r.exc_info)) if r.exc_info else "")
                     for r in records)
