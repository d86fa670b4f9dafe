"""Scripts that end while daemon threads run native loops: the interpreter
ends cleanly, on a busy machine too.

A daemon thread that gave the GIL up (a block read, a pause, a file read)
and wants it back once the interpreter is finalizing is ended there by the
interpreter; native frames on its stack must neither end the process nor
touch the interpreter on the way. Each case runs many exits side by side
next to CPU burners, so that threads wake up at every point of the exit.
"""
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

RUNS = 30        # exits per case
AT_ONCE = 4      # exits running side by side
BURNERS = 4      # busy processes beside them
RUN_LIMIT = 90   # seconds one exit may take before it counts as hung


@pytest.fixture
def busy_machine():
    # Each burner also stops by itself, should the test process die first.
    burn = "import time\nend = time.monotonic() + 300\nwhile time.monotonic() < end:\n    pass\n"
    burners = [subprocess.Popen([sys.executable, "-c", burn]) for _ in range(BURNERS)]
    yield
    for p in burners:
        p.kill()
    for p in burners:
        p.wait()


def assert_clean_exits(run_py, code, env=None):
    with ThreadPoolExecutor(AT_ONCE) as pool:
        outs = list(pool.map(lambda _: run_py(code, env=env, timeout=RUN_LIMIT), range(RUNS)))
    bad = [(o.returncode, o.stderr[-600:]) for o in outs
           if o.returncode != 0 or "terminate called" in o.stderr or "FATAL" in o.stderr]
    assert not bad, f"{len(bad)} of {RUNS} exits failed; first: {bad[0]}"


def test_sampled_csv_loads_in_daemon_threads(busy_machine, run_py, tmp_path):
    """Four daemon threads loading the bottom of a CSV file (block reads
    with the GIL given up) while the main thread ends after 0.3 s."""
    path = tmp_path / "a.csv"
    path.write_text("id,name\n" + "".join(f"{i:06d},n{i:06d}\n" for i in range(20_000)))
    code = f"""
        import threading, time
        from kelvaracore.homeshelf import Homeshelf
        from kelvaracore.sampling import SamplingSettings

        shelf = Homeshelf()
        bottom = SamplingSettings(sampling_method="BOTTOM", sample_size_app=1000, sample_size_worker=None)
        shelf.load_csv({str(path)!r}, bottom)  # the imports done before the threads start

        def load():
            while True:
                shelf.load_csv({str(path)!r}, bottom)

        for _ in range(4):
            threading.Thread(target=load, daemon=True).start()
        time.sleep(0.3)
    """
    assert_clean_exits(run_py, code)


def test_live_views_in_daemon_threads(busy_machine, run_py, tmp_path):
    """Two live views left running in daemon threads, one redrawing a job's
    workers and one waiting for a job to start; their pauses are short, so
    the threads are in file reads, pauses and drawing when the script ends."""
    run = tmp_path / "run" / "j1"
    run.mkdir(parents=True)
    (run / "kvr_fanrunner.json").write_text('{"executors": [{"rank": 0}, {"rank": 1}]}')
    (run / "rank_0.json").write_text('{"rank": 0, "instance_id": "w0", "state": "running",'
                                     ' "total_ram": 1, "used_ram": 1}')
    code = f"""
        import threading, time
        import IPython.display, pandas
        from kelvaracore import fanrunner

        fanrunner._sleep = lambda seconds: time.sleep(0.001)
        for job in ("j1", "j2"):
            threading.Thread(target=fanrunner.FanrunnerHelper.live_view, args=({str(tmp_path)!r}, job),
                             daemon=True).start()
        time.sleep(0.3)
    """
    assert_clean_exits(run_py, code, env={"K8S_WORKER_NODE_INSTANCE_ID": "w0"})
