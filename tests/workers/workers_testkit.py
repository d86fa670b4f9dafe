"""Helpers of the worker handle tests: a recorder of the user's region, node
records and log line filters."""

from kelvaracore.skyframe import CloudInstanceConfig, CloudInstanceTypeDef, InstanceTemplate, K8sSkyberth, NodeState

IID = "inst-7"


class Region:
    """The user's region as a worker handle sees it: records the cache
    removals and credential requests it gets."""

    def __init__(self):
        self.removed = []
        self.credential_requests = []
        self.credentials = ("ada", "s3cret-pass")

    def remove_worker_from_cache(self, worker_name):
        self.removed.append(worker_name)

    def get_workspace_credentials(self, instance_id):
        self.credential_requests.append(instance_id)
        return self.credentials


class Tokens:
    """The token manager of a pod record (the stand-in checks no token without TLS)."""

    def get_access_token(self, token_validity_sec=None):
        return "access-token"


def size(name="Medium", cpu=4.0, mem=16.0, gpu=0.0):
    return CloudInstanceTypeDef("k8s", name, 1, cpu, mem, gpu, None, None, [], [], 0)


def make_node(region, host="w.example", port=80, name="w1", state=NodeState.RUNNING, image="team/worker:2.0",
              iid=IID, **kw):
    config = CloudInstanceConfig(instance_template=InstanceTemplate(image, "r")) if image is not None else None
    return K8sSkyberth(region, iid, size(), "u-" + iid, name, host, Tokens(), port=port, state=state,
                       instance_config=config, **kw)


def lines(records, logger="kelvara.core.worker", level=None):
    """The messages of one logger, optionally of one level name."""
    return [r.getMessage() for r in records
            if r.name == logger and (level is None or r.levelname == level)]
