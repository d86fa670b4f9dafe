"""Fixtures of the worker node management tests (the console stand-in and
the region of its login come from the shared fixtures; worker pods served
by worker stand-ins from standins.worker.pods): nodes whose deep copy can
be slowed down."""
import copy
import time

import pytest

from kelvaracore.skyframe import K8sSkyberth, NodeState
from standins.worker.pods import Ingress, pod, pods  # noqa: F401  (shared with the region tests)

RUNNING = NodeState.RUNNING


@pytest.fixture
def cm():
    """A cloud manager of its own (the process-wide one is tested apart)."""
    from kelvaracore.skyberth import CloudManager
    return CloudManager()


class SlowCopy(K8sSkyberth):
    """A node whose deep copy takes `copy_delay` seconds (its copies copy at once)."""
    copy_delay = 0.0

    def __deepcopy__(self, memo):
        time.sleep(self.copy_delay)
        new = SlowCopy.__new__(SlowCopy)
        memo[id(self)] = new
        new.__dict__.update(copy.deepcopy(self.__dict__, memo))
        new.copy_delay = 0.0
        return new


def node(region, instance_id="i-1", name=None, service_type="cloud_worker", ready=None, state=RUNNING,
         uuid=None, cls=K8sSkyberth):
    n = cls(region, instance_id, None, uuid or "u-" + instance_id, name if name is not None else "n-" + instance_id,
            "w.example.com", None, state=state, service_type=service_type, ready=ready)
    return n
