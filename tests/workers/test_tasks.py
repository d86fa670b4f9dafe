"""Tasks against the worker stand-in, which really runs the scripts: the
start, the following of the log by byte position, the final state, and the
monitoring process killed however the following ends."""
import re
import sys
import uuid

import pytest

from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.crewwarden import Worker
from kelvaracore.skyframe import NodeState
from standins.worker import task_table
from workers_testkit import Region, lines, make_node
from shared_testkit import WAIT

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def put(pod, name, text):
    """A script on the worker; its worker path."""
    path = pod.home / "tasks" / name
    path.parent.mkdir(exist_ok=True)
    path.write_text(text)
    return "/home/ubuntu/tasks/" + name


def finish(pod, task_uuid):
    return task_table(pod)[task_uuid]["proc"].wait(WAIT)


def requests(pod, kind):
    return [f for f in pod.frames if (f.request or {}).get("meta", {}).get("meta_name") == kind]


def calls():
    return [name for name, _ in api_manager_glbl.calls]


def test_a_task_printing_hello(worker, pod, clock, wlog):
    task_uuid = worker.run_task(put(pod, "hello.py", "print('hello')\n"))
    assert UUID4.match(task_uuid) and uuid.UUID(task_uuid).version == 4
    finish(pod, task_uuid)
    assert worker.check_task(task_uuid) is True
    assert clock.sleeps == [3]
    info = lines(wlog, level="INFO")
    assert info == ["Starting to run task on worker (/home/ubuntu/tasks/hello.py)", "Task started successfully.",
                    "Starting to monitor and view worker logs. Tip: for more details, you can view the worker logs "
                    "using Kelvara AI observability platform.",
                    "hello\n", "Stopping to monitor task worker logs."]
    assert calls() == ["create_process", "get_op_result", "create_process", "get_response", "kill_process"]
    [run] = requests(pod, "RunTask")
    [check] = requests(pod, "CheckTaskState")
    assert check.request["task_uuid"] == task_uuid and check.request["view_kelvara_log"] is True
    # The monitoring process is killed; the process that started the task is not.
    assert pod.processes[check.process].alive is False and pod.processes[run.process].alive is True
    assert api_manager_glbl.calls[-1][1]["process_id"] == check.process
    debug = lines(wlog, level="DEBUG")
    assert f"Killed process with id: {check.process} os_pid: {40000 + check.process} on worker: w1 " \
           f"(instance_id: inst-7)" in debug
    assert "Checking task state, success: True Task state" not in debug  # msgs of a plain success is empty text
    assert "Checking task state, success: True " in debug


def test_run_task_passes_its_arguments_and_makes_a_new_uuid_each_time(worker, pod):
    path = put(pod, "quiet.sh", "echo quiet\n")
    first = worker.run_task(path, False, "venv-a")
    second = worker.run_task(task_file_path=path, capture_task_output=True, python_venv_name=None)
    assert first != second
    req = [f.request for f in requests(pod, "RunTask")]
    assert [(r["task_uuid"], r["task_file_path"], r["capture_task_output"], r.get("python_venv_name")) for r in req] == [
        (first, path, False, "venv-a"), (second, path, True, None)]
    for t in (first, second):
        finish(pod, t)


def test_a_failing_task_returns_false_with_its_output(worker, pod, clock, wlog):
    task_uuid = worker.run_task(put(pod, "fail.py", "import sys\nprint('bad input', flush=True)\nsys.exit(3)\n"))
    finish(pod, task_uuid)
    assert worker.check_task(task_uuid) is False
    assert "bad input\n" in lines(wlog, level="INFO")
    assert calls()[-1] == "kill_process"


def waiting_task(worker, pod, clock, release_at, then=""):
    """Runs a task that prints "start" and waits for a file "go" (then runs
    `then`), and returns its uuid once "start" is in its log; the clock's
    pause number `release_at` writes "go" and waits for the task's end."""
    go = pod.home / "go"
    script = ("import os, time\nprint('start', flush=True)\n"
              "while not os.path.exists('go'):\n    time.sleep(0.01)\n" + then)
    task_uuid = worker.run_task(put(pod, "wait.py", script))
    log = task_table(pod)[task_uuid]["log"]
    while b"start" not in log.read_bytes():
        pass

    def release(n):
        if n == release_at:
            go.write_text("")
            finish(pod, task_uuid)

    clock.on_sleep = release
    return task_uuid


def test_a_running_task_is_followed_by_log_position(worker, pod, clock, wlog):
    task_uuid = waiting_task(worker, pod, clock, 3, then="print('done', flush=True)\n")
    assert worker.check_task(task_uuid) is True
    positions = [f.request["last_reported_log_byte"] for f in requests(pod, "CheckTaskState")]
    assert positions == [0, 6, 6]
    assert [m for m in lines(wlog, level="INFO") if m in ("start\n", "done\n")] == ["start\n", "done\n"]
    assert clock.sleeps == [3, 3, 3]


@pytest.mark.parametrize("fault", ["bad-base64", "non-utf8"])
def test_unreadable_output_keeps_the_log_position_for_the_next_poll(worker, pod, clock, wlog, fault):
    task_uuid = waiting_task(worker, pod, clock, 2)
    pod.task_faults = [fault]
    assert worker.check_task(task_uuid) is True
    positions = [f.request["last_reported_log_byte"] for f in requests(pod, "CheckTaskState")]
    assert positions == [0, 0]
    [record] = [r for r in wlog if r.levelname == "ERROR"]
    assert record.getMessage().startswith("Could not parse worker logs. ") and record.exc_info
    assert lines(wlog, level="INFO").count("start\n") == 1  # read again from the same position


@pytest.mark.parametrize("fault, message", [
    ("unknown-uuid", "Task with uuid: {} not found"),
    ("check-error", "Checking Worker task state failed. Task table unreadable"),
    ("no-state", "Task with uuid: {} state is unknown : None"),
])
def test_check_failures_raise_after_the_monitoring_process_is_killed(worker, pod, clock, wlog, fault, message):
    task_uuid = worker.run_task(put(pod, "hello.py", "print('hello')\n"))
    finish(pod, task_uuid)
    pod.task_faults = [fault]
    with pytest.raises(RuntimeError) as e:
        worker.check_task(task_uuid)
    assert str(e.value) == message.format(task_uuid)
    assert calls()[-1] == "kill_process"
    [check] = requests(pod, "CheckTaskState")
    assert pod.processes[check.process].alive is False
    assert lines(wlog, level="INFO")[-1] == "Stopping to monitor task worker logs."
    if fault == "check-error":  # the output that came with the failed check is shown first
        assert "hello\n" in lines(wlog, level="INFO")


def test_a_start_the_worker_refuses(worker, pod):
    with pytest.raises(RuntimeError, match="^Task failed to start. Task file /home/ubuntu/none.py not found$"):
        worker.run_task("/home/ubuntu/none.py")


def test_no_process_for_the_task(worker, pod, clock, wlog):
    pod.refuse_create("No free process slot", n=2)
    with pytest.raises(ConnectionError, match="^No free process slot$"):
        worker.run_task(put(pod, "hello.py", "print('hello')\n"))
    with pytest.raises(ConnectionError, match="^No free process slot$"):
        worker.check_task(str(uuid.uuid4()))
    assert "kill_process" not in calls()
    assert lines(wlog, level="INFO")[-1] == "Stopping to monitor task worker logs."


@pytest.mark.parametrize("answer, error", [
    ((None, None, type("R", (), {"error": False, "msg": None})()), "Could not create connection. (wirecaller)"),
    (("client", 1, type("R", (), {"error": True, "msg": "refused"})()), "refused"),
])
def test_create_wirecaller_checks_the_error_first(monkeypatch, answer, error):
    monkeypatch.setattr(api_manager_glbl, "create_process", lambda node: answer)
    with pytest.raises(ConnectionError, match=f"^{re.escape(error)}$"):
        Worker._create_wirecaller("node")


def test_a_terminating_worker_runs_no_task(pod, region):
    w = Worker(Region())
    w.assign_node(make_node(region, pod.host, state=NodeState.TERMINATED))
    api_manager_glbl.calls.clear()
    with pytest.raises(ConnectionError, match="^This worker is terminated. Please create a new worker.$"):
        w.run_task("/home/ubuntu/x.py")
    assert api_manager_glbl.calls == [] and pod.frames == []


def test_without_node(wlog):
    w = Worker(Region())
    with pytest.raises(AssertionError, match="No Worker internal object located"):
        w.run_task("/home/ubuntu/x.py")
    with pytest.raises(AssertionError, match="No Worker internal object located"):
        w.check_task("u")
    assert lines(wlog) == ["Stopping to monitor task worker logs."]


def test_under_O_a_reply_of_the_wrong_kind_is_not_checked(run_py_optimized):
    r = run_py_optimized("""
        from kelvaracore import crewwarden
        from kelvaracore.crewwarden import Worker
        from kelvaracore.baseglyphs import OPResult
        class Api:
            def create_process(self, node):
                return type("C", (), {"process_id": 2, "os_pid": 9})(), 2, OPResult(success=True)
            def get_response(self, request, wirecaller):
                return type("Reply", (), {"op_result": OPResult(success=True), "kelvara_log": None,
                                          "task_state": crewwarden.TaskState.SUCCESS, "last_reported_log_byte": 0})()
            def kill_process(self, node, process_id):
                print("killed", process_id)
        crewwarden.api_manager_glbl = Api()
        crewwarden._sleep = lambda s: None
        w = Worker(None)
        w.assign_node(type("Node", (), {"name": "n", "instance_id": "i"})())
        print(w.check_task("u"))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[-3:] == ["killed 2", "True", ""]


def test_the_stand_in_refuses_a_task_uuid_that_is_not_a_uuid(worker, pod, tmp_path):
    # The stand-in names the task's log file after its uuid: a uuid that is a
    # path must not place a file outside the stand-in's own folder.
    from kelvaracore.api_def import RunTaskRequest
    put(pod, "hello.py", "print('hello')\n")
    escaped = tmp_path / "escaped"
    request = RunTaskRequest(task_uuid="../" * 12 + str(escaped), task_file_path="/home/ubuntu/tasks/hello.py",
                             capture_task_output=True, python_venv_name=None)
    op = api_manager_glbl.get_op_result(request=request, wirecaller=Worker._create_wirecaller(worker._node))
    assert op.success is False and "not a UUID" in op.msg
    assert not escaped.with_suffix(".log").exists() and task_table(pod) == {}


def test_a_task_still_running_ends_with_the_stand_in(worker, pod):
    task_uuid = worker.run_task(put(pod, "forever.sh", "while :; do sleep 1; done\n"))
    proc = task_table(pod)[task_uuid]["proc"]
    pod.stop()  # the fixture's own stop follows and finds nothing left to do
    assert proc.poll() is not None
