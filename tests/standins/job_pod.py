"""The job pod driver of a distributed job, one process per pod, and a
launcher that runs the pods of one job on this machine.

A pod (`python -m standins.job_pod`) takes its identity from its
environment, as a worker pod does: `K8S_WORKER_NODE_INSTANCE_ID`,
`KVR_JOB_ID`, `KVR_JOB_RANK` and the job configuration in
`KVR_DISTRIBUTED_CONF` (base64 of its JSON). It gets its adaptor from the adaptor factory and drives it:
- `validate` (when its configuration lists the executors; DeepSpeed's once
  it is ready, as its checks need the coordinator's host file), then `prepare`
  every `KVR_POD_POLL` seconds (0.2) until it is ready, within the adaptor's
  `job_start_timeout_seconds`;
- on an interactive cluster the cluster calls, each on a thread of its own,
  as the adaptor's queries say: the agent command on agents (started as soon
  as the agent has recorded itself ready, since its `prepare` only returns
  once the coordinator runs; once the file `KVR_POD_AGENT_AFTER` names
  exists, when it is set), the coordinator command on the coordinator and,
  on a coordinator that is also a worker, the agent command after the
  adaptor's pause; then the coordinator waits for the agents to join;
- `run` on a thread of its own; SIGTERM calls `kill_job`;
- `cleanup`, then the cluster processes' groups are ended.
The exit status is 0 when the pod's final state is `completed`.

`JobPods` starts the pods of one job (each in a session of its own, output in
a file per pod), maps their service names `kvr-svc-wn-<id>` to loopback
addresses through the session's /etc/hosts fixture and, when it is closed,
ends every process the pods started: they all carry the job's mark in their
environment, so orphans are found too.
"""
from __future__ import annotations

import base64
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent
SRC = TESTS.parent / "src"
SERVICE_PREFIX = "kvr-svc-wn-"
MARK = "KVR_JOB_POD_MARK"  # every process of a launched job inherits it


# --- the pod ---------------------------------------------------------------------

def _end_group(proc, grace=5.0):
    """Ends the process group that `proc` leads (cluster processes start in
    a session of their own)."""
    if proc is None:
        return
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        try:
            os.killpg(proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            proc.wait(wait)
            if sig == signal.SIGTERM and not _group_alive(proc.pid):
                return
        except subprocess.TimeoutExpired:
            pass


def _group_alive(pgid: int) -> bool:
    return bool(group_members(pgid))


def group_members(pgid: int) -> list[int]:
    """The live (not zombie) processes of a process group."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(") ", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            found.append(int(entry))
    return found


def main() -> int:
    from kelvaracore.api_base import FanrunnerConfig, FanrunnerExecutorState
    from kelvaracore.basescene import basescene_glbl

    from kelvaracore.fanrunner import FanrunnerHelper

    conf = FanrunnerConfig.model_validate(basescene_glbl.distributed_conf_dict)
    adaptor = FanrunnerHelper.job_adaptor_factory(conf)
    # DeepSpeed's checks need the host file that the coordinator's `prepare` writes.
    validate_after_prepare = conf.job_type.value == "deepspeed"
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    poll = float(os.environ.get("KVR_POD_POLL", "0.2"))
    cluster_threads: dict[str, threading.Thread] = {}
    # A file whose appearance lets an agent start its node (unset: at once),
    # for a test that starts an agent later than its coordinator.
    agent_gate = os.environ.get("KVR_POD_AGENT_AFTER")

    def agent_may_start() -> bool:
        return not agent_gate or os.path.exists(agent_gate)

    def start(name):
        if name not in cluster_threads:
            t = threading.Thread(target=getattr(adaptor, name), name=name, daemon=True)
            cluster_threads[name] = t
            t.start()

    interactive = adaptor.start_cluster_before_job
    try:
        if conf.executors and not validate_after_prepare:
            adaptor.validate()  # an agent without its own executor list takes the coordinator's while preparing
        deadline = time.monotonic() + float(adaptor.job_start_timeout_seconds)
        while not adaptor.prepare():
            if interactive and adaptor.is_agent and adaptor.state == FanrunnerExecutorState.ready \
                    and agent_may_start():
                start("run_cluster_agent")
            if stopping.wait(poll):
                return 1
            if time.monotonic() > deadline:
                raise TimeoutError("the job did not get ready in time")
        if validate_after_prepare:
            adaptor.validate()
        if interactive:
            if adaptor.is_coordinator:
                start("run_cluster_coordinator")
                if adaptor.coordinator_is_worker and adaptor.coordinator_needs_to_run_agent_command_if_also_an_agent:
                    time.sleep(adaptor._sleep_between_commands_if_coordinator_is_also_agent)
                    start("run_cluster_agent")
                adaptor.wait_for_agents_to_join()
            else:
                while not agent_may_start():
                    if stopping.wait(poll):
                        return 1
                start("run_cluster_agent")
        runner = threading.Thread(target=adaptor.run, name="run", daemon=True)
        runner.start()
        while runner.is_alive():
            if stopping.wait(0.1):
                adaptor.kill_job()
                # Without a script `run` never returns: nothing to wait for.
                runner.join(10 if adaptor.job_child_process is not None else 0)
                break
        adaptor.cleanup()
        return 0 if adaptor.state == FanrunnerExecutorState.completed else 1
    finally:
        for field in ("cluster_agent_process", "cluster_coordinator_process"):
            _end_group(getattr(adaptor, field, None))


# --- processes found by a mark in their environment ---------------------------------

def marked_processes(name: str, value: str) -> list[int]:
    """Every live (not zombie) process but this one whose environment holds
    `name=value`: what a launcher started and all their descendants, orphans
    included."""
    mark = f"{name}={value}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{entry}/stat") as f:
                    if f.read().rsplit(") ", 1)[1].split()[0] == "Z":
                        continue
            except (OSError, IndexError):
                continue
            found.append(int(entry))
    return found


def kill_marked(name: str, value: str, rounds: int = 20):
    """SIGKILL to every process that carries the mark, until none is left."""
    for _ in range(rounds):
        left = marked_processes(name, value)
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)


# --- the launcher ------------------------------------------------------------------

class JobPods:
    """The pods of one job on this machine.

    `JobPods(tmp, job_id, conf, addresses, map_host)`: `conf` is the job
    configuration as a dictionary; its executor list is made here, one
    executor per address (rank = position, instance id `<job_id>-<rank>`),
    and every pod's service name resolves to its address. `env` adds
    variables to every pod (`env_by_rank` to one)."""

    def __init__(self, folder: Path, job_id: str, conf: dict, addresses: list[str], map_host,
                 env: dict | None = None, env_by_rank: dict | None = None):
        self.folder = Path(folder)
        self.job_id = job_id
        self.ids = [f"{job_id}-{rank}" for rank in range(len(addresses))]
        self.addresses = addresses
        self.conf = dict(conf, executors=[{"rank": r, "instance_id": i} for r, i in enumerate(self.ids)])
        for instance_id, address in zip(self.ids, addresses):
            map_host(SERVICE_PREFIX + instance_id, address)
        self.env = dict(env or {})
        self.env_by_rank = env_by_rank or {}
        self.procs: list[subprocess.Popen] = []
        self.outputs: list[Path] = []
        self.mark = f"{job_id}-{os.getpid()}-{time.monotonic_ns()}"

    def host(self, rank: int) -> str:
        return SERVICE_PREFIX + self.ids[rank]

    def pod_env(self, rank: int, conf: dict | None = None) -> dict:
        e = dict(os.environ)
        e.update(self.env)
        e.update(self.env_by_rank.get(rank, {}))
        e.update({
            "K8S_WORKER_NODE_INSTANCE_ID": self.ids[rank],
            "KVR_JOB_ID": self.job_id,
            "KVR_JOB_RANK": str(rank),
            "KVR_DISTRIBUTED_CONF": base64.b64encode(json.dumps(conf or self.conf).encode()).decode(),
            "PATH": os.pathsep.join([str(Path(sys.executable).parent), e.get("PATH", "")]),
            "PYTHONPATH": os.pathsep.join(p for p in (str(SRC), str(TESTS), e.get("PYTHONPATH")) if p),
            "PYTHONUNBUFFERED": "1",
            MARK: self.mark,
        })
        return e

    def start(self, conf_by_rank: dict | None = None):
        """Starts every pod; `conf_by_rank` gives a pod a configuration of its
        own (an agent that must load the coordinator's, say)."""
        for rank in range(len(self.ids)):
            out = self.folder / f"pod-{self.job_id}-{rank}.out"
            self.outputs.append(out)
            with open(out, "wb") as f:
                self.procs.append(subprocess.Popen(
                    [sys.executable, "-m", "standins.job_pod"], env=self.pod_env(rank, (conf_by_rank or {}).get(rank)),
                    stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, start_new_session=True))
        return self

    def wait(self, timeout: float = 60) -> list[int]:
        """The pods' exit statuses once all have ended."""
        end = time.monotonic() + timeout
        for p in self.procs:
            p.wait(max(0.1, end - time.monotonic()))
        return [p.returncode for p in self.procs]

    def output(self, rank: int) -> str:
        return self.outputs[rank].read_text(errors="replace")

    def marked(self) -> list[int]:
        """Every live process that carries this job's mark in its environment:
        the pods and whatever they started, orphans included."""
        return marked_processes(MARK, self.mark)

    def close(self, grace: float = 10.0):
        """SIGTERM to every pod (a pod ends its job script and cluster
        processes), then SIGKILL to every process left that carries the
        job's mark."""
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        end = time.monotonic() + grace
        for p in self.procs:
            try:
                p.wait(max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        kill_marked(MARK, self.mark)
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass


if __name__ == "__main__":
    sys.exit(main())
