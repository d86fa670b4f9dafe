"""Training jobs of two pods on this machine (127.0.0.2 and 127.0.0.3), each
pod driven through the adaptor factory: the Torch launcher (also as a
FairScale job), a plain script under the Horovod adaptor and the DeepSpeed
launcher without SSH, each running a gloo all-reduce whose sum both rank
logs show."""
import importlib.util
import json

import pytest

from fanrunner_testkit import free_port, pod_log
from standins.job_pod import JobPods
from shared_testkit import WAIT

if importlib.util.find_spec("torch") is None:
    pytest.skip("torch is installed by tools/install-deps.sh only where its local CPU wheel is found",
                allow_module_level=True)

TRAIN = """
import argparse, json, torch, torch.distributed as dist
p = argparse.ArgumentParser()
p.add_argument("--local-rank", "--local_rank", type=int, default=0)
p.add_argument("--deepspeed", action="store_true")
p.add_argument("--deepspeed_config")
args = p.parse_args()
extra = ""
if args.deepspeed_config:
    extra = " batch " + str(json.load(open(args.deepspeed_config))["train_batch_size"])
dist.init_process_group("gloo")
t = torch.tensor([dist.get_rank() + 1.0])
dist.all_reduce(t)
print(f"all-reduce sum {t.item():.0f} rank {dist.get_rank()} of {dist.get_world_size()}{extra}", flush=True)
dist.destroy_process_group()
"""


def run_job(tmp_path, hosts_file, job_type, job_id):
    (tmp_path / "train.py").write_text(TRAIN)
    (tmp_path / "ds_config.json").write_text(json.dumps({"train_batch_size": 2}))
    conf = {"job_type": job_type, "job_dir": str(tmp_path), "coordinator_port": free_port("127.0.0.2"),
            "terminate_on_completion": False, "measure_utilization": False}
    pods = JobPods(tmp_path, job_id, conf, ["127.0.0.2", "127.0.0.3"], hosts_file,
                   env={"GLOO_SOCKET_IFNAME": "lo", "DS_ACCELERATOR": "cpu", "OMP_NUM_THREADS": "1"})
    try:
        codes = pods.start().wait(WAIT)
        logs = [pod_log(tmp_path, job_id, r) for r in (0, 1)]
        assert codes == [0, 0], "\n".join(logs + [pods.output(0), pods.output(1)])[-6000:]
        return pods, logs
    finally:
        pods.close()


@pytest.mark.parametrize("job_type", ["torch", "fairscale", "horovod"])
def test_two_pods_all_reduce(tmp_path, hosts_file, job_type):
    pods, logs = run_job(tmp_path, hosts_file, job_type, f"{job_type}job")
    for rank, text in enumerate(logs):
        assert f"all-reduce sum 3 rank {rank} of 2" in text, text[-3000:]
        assert '"completed"' in (tmp_path / "run" / pods.job_id / f"rank_{rank}.json").read_text()


@pytest.mark.skipif(importlib.util.find_spec("deepspeed") is None,
                    reason="deepspeed is installed by tools/install-deps.sh only after torch")
def test_two_deepspeed_pods(tmp_path, hosts_file):
    pods, logs = run_job(tmp_path, hosts_file, "deepspeed", "dsjob")
    for rank, text in enumerate(logs):
        assert f"all-reduce sum 3 rank {rank} of 2 batch 2" in text, text[-3000:]
    assert (tmp_path / "run" / "dsjob" / "hostfile").read_text() == (
        "# List of Kelvara AI distributed training job workers. \n\n"
        + "".join(f"kvr-svc-wn-{i} slots=1\n" for i in pods.ids))
