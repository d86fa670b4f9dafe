"""The per-region node list: deep copies both ways, name order, lookups,
state changes and the 3-second list lock."""
import threading
import time

import pytest

from kelvaracore.skyberth import K8sNodeManager, NodeManager
from kelvaracore.skyframe import CloudRegion, NodeState
from nodes.conftest import SlowCopy, node


@pytest.fixture
def nm(region):
    return K8sNodeManager(region)


def ids(nodes):
    return [n.instance_id for n in nodes]


def test_new_manager_is_empty(nm, region):
    assert nm.get_node_list() == [] and nm.find_node_by_instance_id("x") is None
    assert nm.find_node_by_uuid("u-x") is None and nm.get_ready_node_next_in_line() is None
    nm.change_node_state("x", NodeState.STOPPED)
    assert nm.get_node_list() == []
    assert nm.region is region and nm.logger.name == "kelvara.core"


def test_nodes_in_and_out_are_copies(nm, region):
    a = node(region, "a")
    a.process_id_list = [1]
    given = [a]
    nm.set_node_list(given)
    a.process_id_list.append(2)
    given.append(node(region, "b"))
    out = nm.get_node_list()
    assert ids(out) == ["a"] and out[0].process_id_list == [1] and out[0] is not a
    out[0].process_id_list.append(3)
    out[0].region.name = "changed"
    out.clear()
    again = nm.find_node_by_instance_id("a")
    assert again.process_id_list == [1] and again.region.name != "changed"
    b = node(region, "b")
    nm.set_node(b)
    b.name = "renamed"
    assert nm.find_node_by_uuid("u-b").name == "n-b"


def test_copies_of_a_kubernetes_node_hold_their_own_token_manager(nm, region):
    from kelvaracore.badgewarden import K8sTokenManager
    n = node(region, "a")
    n.badgewarden = K8sTokenManager("http://console.example", "refresh-token")
    nm.set_node(n)
    got = nm.find_node_by_instance_id("a")
    assert got.badgewarden is not n.badgewarden and got.badgewarden.refresh_token == "refresh-token"
    assert got.badgewarden.hash == n.badgewarden.hash  # the same entry of the shared token cache


@pytest.mark.parametrize("service_type, expected", [
    (None, ["B", "a", "a", "c"]),
    ("", ["B", "a", "a", "c"]),
    ("model", ["a"]),
    ("nothing", []),
])
def test_list_is_sorted_by_name_and_filtered(nm, region, service_type, expected):
    nm.set_node_list([node(region, "1", "c"), node(region, "2", "a"), node(region, "3", "B"),
                      node(region, "4", "a", service_type="model")])
    names = [n.name for n in nm.get_node_list(service_type)]
    assert names == expected
    if service_type is None:
        assert ids(nm.get_node_list())[1:3] == ["2", "4"]  # equal names keep their stored order


def test_nodes_without_a_name_come_last(nm, region):
    nm.set_node_list([node(region, "1", "b"), node(region, "2"), node(region, "3", "a")])
    nm._NodeManager__node_list[1].name = None
    nm.set_node(node(region, "4"))
    nm._NodeManager__node_list[3].name = None
    assert ids(nm.get_node_list()) == ["3", "1", "2", "4"]


def test_set_node_replaces_the_first_match_or_appends(nm, region):
    nm.set_node_list([node(region, "x", "one"), node(region, "y"), node(region, "x", "two")])
    nm.set_node(node(region, "x", "new"))
    nm.set_node(node(region, "z"))
    stored = nm._NodeManager__node_list
    assert [(n.instance_id, n.name) for n in stored] == [("x", "new"), ("y", "n-y"), ("x", "two"), ("z", "n-z")]


def test_duplicates_stay_distinct_records(nm, region):
    a = node(region, "x")
    nm.set_node_list([a, a])
    nm.change_node_state("x", NodeState.STOPPED, True)
    first, second = nm._NodeManager__node_list
    assert (first.state, second.state) == (NodeState.STOPPED, NodeState.RUNNING)


def test_ready_node_next_in_line_walks_stored_order(nm, region):
    nm.set_node_list([node(region, "1", "z", ready=None), node(region, "2", "y", ready=False),
                      node(region, "3", "x", ready=True, service_type="model", state=NodeState.STOPPED),
                      node(region, "4", "a", ready=True)])
    assert nm.get_ready_node_next_in_line().instance_id == "3"
    nm.change_node_state("3", NodeState.STOPPING)
    nm.change_node_state("4", NodeState.STOPPING)
    assert nm.get_ready_node_next_in_line() is None


def test_change_node_state(nm, region):
    nm.set_node_list([node(region, "x", ready=True), node(region, "x", ready=True)])
    nm.change_node_state("x", NodeState.SHUTTING_DOWN)
    first, second = nm._NodeManager__node_list
    assert (first.state, first.ready) == (NodeState.SHUTTING_DOWN, False)
    assert (second.state, second.ready) == (NodeState.RUNNING, True)
    nm.change_node_state("nobody", NodeState.FAILED, True)
    nm.change_node_state(instance_id="x", node_state=NodeState.STARTING, ready=None)
    assert (first.state, first.ready) == (NodeState.STARTING, None)


def test_failed_copy_leaves_the_list_and_the_lock_free(nm, region):
    nm.set_node_list([node(region, "a")])
    bad = node(region, "b")
    bad.system_stat = {"lock": threading.Lock()}
    for call in (lambda: nm.set_node(bad), lambda: nm.set_node_list([node(region, "c"), bad])):
        with pytest.raises(TypeError):
            call()
    assert ids(nm.get_node_list()) == ["a"] and not nm._NodeManager__node_list_lock.locked()


def hold_with_slow_copy(nm, region, seconds):
    """Another thread holds the list lock for about `seconds` (a slow copy)."""
    slow = node(region, "slow", cls=SlowCopy)
    slow.copy_delay = seconds
    t = threading.Thread(target=nm.set_node, args=(slow,))
    t.start()
    while not nm._NodeManager__node_list_lock.locked():
        time.sleep(0.005)
    return t


def test_held_list_lock_times_out_after_three_seconds(nm, region):
    nm.set_node_list([node(region, "a")])
    t = hold_with_slow_copy(nm, region, 4.0)
    start = time.monotonic()
    with pytest.raises(TimeoutError) as e:
        nm.change_node_state("a", NodeState.FAILED)
    assert 2.9 < time.monotonic() - start < 10 and e.value.args == ()
    t.join()
    assert [(n.instance_id, n.state) for n in nm.get_node_list()] == [("a", NodeState.RUNNING), ("slow", NodeState.RUNNING)]


def test_waiter_gets_the_lock_when_the_holder_finishes(nm, region):
    # The waiter leaves the interpreter to the holder while it waits.
    t = hold_with_slow_copy(nm, region, 0.8)
    start = time.monotonic()
    assert ids(nm.get_node_list()) == ["slow"]  # no TimeoutError: the holder ran while it waited
    t.join()


def test_abstract_base_and_subclass_need_every_node_operation(region):
    with pytest.raises(TypeError, match="abstract"):
        NodeManager(region)

    with pytest.raises(AssertionError):  # only a Kubernetes region has a console client
        K8sNodeManager(CloudRegion("k8s", "r", "Region", "r"))

    class Partial(NodeManager):
        def list_instances(self, service_type=None):
            return [], None
    with pytest.raises(TypeError, match="abstract"):
        Partial(region)
