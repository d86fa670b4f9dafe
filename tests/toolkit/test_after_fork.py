"""A process forked while another thread holds one of the library's
process-wide locks (or is inside a configuration save) gets it free: the
child can save, read and log. Each case runs in a script of its own, which
forks; the child reports what it could do through its exit status."""
import textwrap

import pytest

# {setup} runs first; {hold} runs in a thread, calls entered.set() once it
# holds, then waits for leave, which the parent sets right after the fork;
# {child} runs in the forked child (a TimeoutError there is exit status 3);
# {after} runs in the parent once the thread is done and the child has
# answered, while the child still lives.
SCRIPT = """
import os, select, sys, threading
{setup}
entered, leave = threading.Event(), threading.Event()

def holder():
{hold}

t = threading.Thread(target=holder, daemon=True)
t.start()
assert entered.wait(60)
told, tell = os.pipe()
heard, hear = os.pipe()
pid = os.fork()
if pid == 0:
    try:
{child}
        status = 0
    except TimeoutError:
        status = 3
    except BaseException:
        import traceback
        traceback.print_exc()
        status = 4
    os.write(tell, bytes([status]))
    os.read(heard, 1)           # live on until the parent is done
    os._exit(status)
leave.set()
t.join(60)
# A child that waits for the lock for ever does not hang the test.
assert select.select([told], [], [], 120)[0], "the child did not answer"
status = os.read(told, 1)[0]
try:
{after}
finally:
    os.write(hear, b"x")
    os.waitpid(pid, 0)
print("child status", status)
"""


def run_case(run_py, setup="", hold="", child="", after="pass"):
    ind = lambda code, n: textwrap.indent(textwrap.dedent(code).strip(), " " * n)
    r = run_py(SCRIPT.format(setup=textwrap.dedent(setup), hold=ind(hold, 4), child=ind(child, 8),
                             after=ind(after, 4)))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1] == "child status 0", r.stderr


def test_child_saves_the_configuration_a_thread_was_saving(run_py, home):
    """The thread is inside a save: it holds the save lock of the settings
    object and the lock file of the user file. The child saves through the
    same object once the parent's save is done (the lock between processes
    is the parent's to hold until then); the parent saves again while the
    child still lives."""
    run_case(run_py, setup="""
        import configparser, time
        import kelvaracore.basetuning as bt
        from kelvaracore.basetuning import Basetuning, basetuning_glbl as conf

        def stuck_write(f, *args, **kwargs):
            entered.set()
            leave.wait()
            configparser.ConfigParser.write(conf.config, f, *args, **kwargs)
    """, hold="""
        conf.config.write = stuck_write
        conf.container__engine = "podman"
    """, child="""
        del conf.config.write
        bt._sleep = lambda s: time.sleep(10 * s)    # a busy machine: the parent's save may take a while
        conf.network__proxy_port = "3128"
        assert Basetuning().network__proxy_port == "3128"
    """, after="""
        del conf.config.write
        conf.network__proxy_user = "me"
        back = Basetuning()
        assert (back.container__engine, back.network__proxy_port, back.network__proxy_user) == (
            "podman", "3128", "me")
    """)


# Locks the modules keep for the whole process: (module, what holds it, attribute).
MODULE_LOCKS = [
    ("kelvaracore.skyframe", "CloudRegions", "_region_list_lock"),
    ("kelvaracore.linkledger", "DefinedConnectionLocalReaderWriter", "_change_lock"),
    ("kelvaracore.skyberth", None, "aws_node_manager_client_lock"),
    ("kelvaracore.skyberth", "cloud_manager_glbl", "_node_manager_hashset_lock"),
    ("kelvaracore.burrowline", None, "_wake"),
]


@pytest.mark.parametrize("module, owner, name", MODULE_LOCKS)
def test_child_takes_a_module_lock_a_thread_held(run_py, module, owner, name):
    where = f"m.{owner}" if owner else "m"
    run_case(run_py, setup=f"""
        import importlib
        m = importlib.import_module({module!r})
        lock = getattr({where}, {name!r})
    """, hold="""
        with lock:
            entered.set()
            leave.wait()
    """, child="""
        if not lock.acquire(timeout=3):
            raise TimeoutError
        lock.release()
    """)


def test_child_logs_through_a_handler_a_thread_held(run_py):
    run_case(run_py, setup="""
        import io, logging
        from kelvaracore.chronwarden import Log, get_logger
        logger = get_logger(Log.CORE)
        out = io.StringIO()
        handler = logging.StreamHandler(out)
        logger.addHandler(handler)
    """, hold="""
        with handler.lock:
            entered.set()
            leave.wait()
    """, child="""
        logger.warning("from the child")
        assert "from the child" in out.getvalue()
    """)


def test_child_starts_with_no_tokens_and_no_consumer_tasks(run_py):
    run_case(run_py, setup="""
        from kelvaracore.badgewarden import K8sTokenManager
        from kelvaracore.courierkit import Courierkit
        cache, tasks = K8sTokenManager.access_token_cache, Courierkit._consumer_tasks
        cache["some-key"] = "a-token"
        tasks.append(object())
    """, hold="""
        entered.set()
        leave.wait()
    """, child="""
        assert K8sTokenManager.access_token_cache is cache and cache == {}
        assert Courierkit._consumer_tasks is tasks and tasks == []
    """, after="""
        assert cache == {"some-key": "a-token"} and len(tasks) == 1
    """)
