"""set_logging_level from daemon threads while the interpreter exits: the
exit never waits for good on a configuration under way, and a level change
made before the exit applies as any other."""
import json

import pytest

# Seconds an exit may take before it counts as hung: far above what one takes.
HUNG_SEC = 120

# The two orders meet for certain: the main thread's logging.shutdown holds
# the first handler's lock (inside its flush) when the daemon thread calls
# set_logging_level; a configuration applied then would take the logging
# module's lock and wait for that handler, while the main thread's close of
# it waits for the module's lock.
MEETING = """
    import logging, sys, threading
    from kelvaracore.chronwarden import set_logging_level

    exiting, in_shutdown, go = threading.Event(), threading.Event(), threading.Event()

    class Held(logging.Handler):
        def emit(self, record):
            pass

        def flush(self):
            if exiting.is_set() and threading.current_thread() is threading.main_thread():
                in_shutdown.set()
                go.wait(30)

    class Marker(logging.Handler):
        def emit(self, record):
            pass

        def flush(self):
            if threading.current_thread() is not threading.main_thread():
                go.set()  # a configuration's close of the old handlers got here

    held, marker = Held(), Marker()  # logging.shutdown closes the later one first

    def change():
        in_shutdown.wait()
        try:
            set_logging_level("DEBUG")
        finally:
            go.set()

    threading.Thread(target=change, daemon=True).start()
    exiting.set()
"""

STORM = """
    import threading
    from kelvaracore.chronwarden import set_logging_level

    def change(n):
        while True:
            set_logging_level("DEBUG" if n % 2 else "INFO", "urllib3:ERROR")

    for n in range(4):
        threading.Thread(target=change, args=(n,), daemon=True).start()
"""


@pytest.mark.parametrize("code, runs", [(MEETING, 1), (STORM, 6)], ids=["meeting", "storm"])
def test_exit_with_daemon_threads_setting_levels_never_hangs(run_py, code, runs):
    for _ in range(runs):
        r = run_py(code, timeout=HUNG_SEC)  # a hung exit raises TimeoutExpired
        assert r.returncode == 0, r.stderr


def test_a_level_change_from_a_thread_applies_the_whole_configuration(run_py):
    r = run_py("""
        import json, logging, threading
        from kelvaracore import chronwarden
        from kelvaracore.chronwarden import set_logging_level
        th = threading.Thread(target=set_logging_level, args=("WARNING", "urllib3:ERROR"))
        th.start()
        th.join()
        names = ("kelvara.core", "urllib3", "requests")
        print(json.dumps({
            "levels": [logging.getLevelName(logging.getLogger(n).level) for n in names],
            "handlers": [type(h).__name__ for h in logging.getLogger("kelvara.core").handlers],
            "propagate": [logging.getLogger(n).propagate for n in names],
            "file_logging": not chronwarden.disable_file_logging,
        }))
    """, timeout=HUNG_SEC)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout.splitlines()[-1])
    assert got["levels"] == ["WARNING", "ERROR", "WARNING"]
    assert got["handlers"] == ["StreamHandler"] + (["RotatingFileHandler"] if got["file_logging"] else [])
    assert got["propagate"] == [False, False, False]
