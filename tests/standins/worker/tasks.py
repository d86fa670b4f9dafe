"""The worker's log and the tasks it runs.

`log_text` (bytes, or None for a worker without a log) is the worker's own
log; ViewLogs answers its last `log_size_mb` megabytes as the reply's text
body. RunTask really runs the script (".py" with this interpreter, ".sh"
with sh) in the stand-in's /home/ubuntu, its output in a log file of its
own; CheckTaskState answers the task's state and, when asked, the Base64 of
its log from the asked byte on. `task_faults` scripts the next
CheckTaskState replies, one fault each: "bad-base64" (wrong padding),
"non-utf8" (bytes that are not UTF-8), "unknown-uuid" (the task is not
known), "check-error" (a failed result that still carries the log),
"no-state" (a reply without a state). `tasks` holds the tasks started
(`task_table`); scripts still running end with the stand-in."""
from __future__ import annotations

import base64
import subprocess
import sys
import uuid
from pathlib import Path

from .frames import Reply, response
from .server import Concern


def _setup(worker):
    worker.log_text = b"worker started\nready\n"
    worker.tasks = {}
    worker.task_faults = []


def _end_tasks(worker):
    """Task scripts still running end with the stand-in: they would
    otherwise outlive it in a folder that is gone."""
    for task in list(worker.tasks.values()):
        if task["proc"].poll() is None:
            task["proc"].kill()
        task["proc"].wait()


def task_table(worker) -> dict:
    """uuid -> {"proc", "log", "request"} of the tasks the stand-in started."""
    return worker.tasks


def view_logs(worker, request, frame):
    text = worker.log_text
    if text is None:
        return Reply()
    size = int(request.get("log_size_mb") or 0) * 1024 * 1024
    return Reply(body=text[-size:].decode("utf-8", "replace") if size > 0 else "")


def run_task(worker, request, frame):
    path = request.get("task_file_path") or ""
    script = worker.node_path(path)
    if not script.is_file():
        return Reply(status="error", msg=f"Task file {path} not found")
    if path.endswith(".py"):
        argv = [sys.executable, str(script)]
    elif path.endswith(".sh"):
        argv = ["sh", str(script)]
    else:
        return Reply(status="error", msg="Only .py and .sh tasks are supported")
    # The log file is named after the task's uuid: only a real uuid names
    # one, so a uuid that is a path places nothing outside the stand-in.
    try:
        log_name = str(uuid.UUID(str(request.get("task_uuid"))))
    except ValueError:
        return Reply(status="error", msg=f"Task uuid {request.get('task_uuid')} is not a UUID")
    folder = Path(worker._tmp.name) / "tasks"
    folder.mkdir(exist_ok=True)
    log = folder / f"{log_name}.log"
    capture = request.get("capture_task_output", True)
    with open(log, "wb") as out:
        proc = subprocess.Popen(argv, cwd=worker.home, stdin=subprocess.DEVNULL,
                                stdout=out if capture else subprocess.DEVNULL, stderr=subprocess.STDOUT)
    with worker._lock:
        worker.tasks[request["task_uuid"]] = {"proc": proc, "log": log, "request": request}
    return Reply()


def check_task_state(worker, request, frame):
    with worker._lock:
        task = worker.tasks.get(request.get("task_uuid"))
    fault = worker.take("task_faults")
    if task is None or fault == "unknown-uuid":
        return Reply(body=response("CheckTaskState", task_state="UNKNOWN"))
    code = task["proc"].poll()
    state = "RUNNING" if code is None else ("SUCCESS" if code == 0 else "ERROR")
    start = int(request.get("last_reported_log_byte") or 0)
    data = task["log"].read_bytes()[start:] if request.get("view_kelvara_log") else b""
    position = start + len(data)
    if fault == "non-utf8":
        data = b"\xff\xfe broken"
    encoded = base64.b64encode(data).decode() if data else None
    if fault == "bad-base64":
        encoded = "aGVsbG8"  # "hello" without its padding
    fields = dict(task_state=None if fault == "no-state" else state, kelvara_log=encoded,
                  last_reported_log_byte=position)
    if fault == "check-error":
        return Reply(body=response("CheckTaskState", **fields), status="error", msg="Task table unreadable")
    return Reply(body=response("CheckTaskState", **fields))


TASKS = Concern("tasks", handlers={
    "ViewLogs": view_logs,
    "RunTask": run_task,
    "CheckTaskState": check_task_state,
}, setup=_setup, teardown=_end_tasks)
