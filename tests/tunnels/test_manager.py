"""The tunnel manager: its tunnel list, the port probe and the port search."""
import socket

import pytest

from kelvaracore import burrowline
from kelvaracore.burrowline import BurrowlineManager
from standins.sshd import free_port


class FakeTunnel:
    """Records connect/disconnect in the shared `log`."""
    log = []
    fail = False

    def __init__(self, **kw):
        self.kw = kw
        self.svc_name, self.instance_id, self.local_port = kw["svc_name"], kw["instance_id"], kw["local_port"]

    def connect(self):
        if FakeTunnel.fail:
            raise OSError("no ssh")
        self.log.append(("connect", self.local_port))

    def disconnect(self):
        self.log.append(("disconnect", self.local_port))


@pytest.fixture
def mgr(monkeypatch):
    FakeTunnel.log, FakeTunnel.fail = [], False
    monkeypatch.setattr(burrowline, "Burrowline", FakeTunnel)
    m = BurrowlineManager()

    def add(svc, iid, port):
        m.add_burrowline(svc, iid, "h", "/k", 1, port)
    return m, add


class N:
    instance_id = "w1"


def test_construction():
    a, b = BurrowlineManager(), BurrowlineManager(False)
    assert vars(a) == {"burrowline_list": [], "dark_mode": True} and b.dark_mode is False
    assert a.burrowline_list is not b.burrowline_list
    assert a.SELF_STARTING_SERVICES == b.SELF_STARTING_SERVICES == ["sparkui", "daskui", "streamlit"]


def test_add_passes_every_argument_by_name_and_failed_connect_records_nothing(mgr):
    m, add = mgr
    add("vscode", "w1", 9000)
    assert m.burrowline_list[0].kw == dict(svc_name="vscode", instance_id="w1", host_dns="h", key_path="/k",
                                           remote_port=1, local_port=9000, keep_alive=True, open_browser=False,
                                           compress=True)
    FakeTunnel.fail = True
    with pytest.raises(OSError):
        add("vscode", "w1", 9001)
    assert len(m.burrowline_list) == 1


def test_remove_takes_the_oldest_match_only(mgr, core_log):
    m, add = mgr
    add("vscode", "w1", 9000)
    add("vscode", "w1", 9001)
    m.remove_burrowline("w2", "vscode")
    assert len(m.burrowline_list) == 2 and not core_log
    m.remove_burrowline("w1", "vscode")
    assert [t.local_port for t in m.burrowline_list] == [9001]
    assert ("disconnect", 9000) in FakeTunnel.log and ("disconnect", 9001) not in FakeTunnel.log
    assert [r.getMessage() for r in core_log] == ["Removed tcp tunnel for instance id: w1"]


def test_disconnect_all_and_singleton_keep_the_list(mgr, core_log):
    m, add = mgr
    add("jupyter_lab", "w1", 9000)
    add("vscode", "w2", 9100)
    add("jupyter_lab", "w1", 9001)
    FakeTunnel.log.clear()
    m.disconnect_all_burrowlines("w1")
    assert FakeTunnel.log == [("disconnect", 9000), ("disconnect", 9001)]
    m.disconnect_all_burrowlines()
    assert [r.getMessage() for r in core_log][-3:] == ["Disconnecting tcp tunnel for jupyter_lab",
                                                       "Disconnecting tcp tunnel for vscode",
                                                       "Disconnecting tcp tunnel for jupyter_lab"]
    assert m._kill_existing_tunnel_for_singleton_svc("jupyter_lab", N()) == 9001
    assert m._kill_existing_tunnel_for_singleton_svc("mlflow", N()) == -1
    assert len(m.burrowline_list) == 3


def test_port_probe():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        assert BurrowlineManager._port_already_used(s.getsockname()[1]) is True
    assert BurrowlineManager._port_already_used(free_port()) is False
    assert BurrowlineManager._port_already_used(70000) is False
    assert BurrowlineManager._port_already_used("x") is False


@pytest.mark.parametrize("used, result", [(set(), 9000), ({9000, 9001}, 9002), (set(range(9000, 9100)), None)])
def test_find_port(monkeypatch, used, result):
    monkeypatch.setattr(BurrowlineManager, "_port_already_used", staticmethod(lambda p: p in used))
    if result is None:
        with pytest.raises(ConnectionError, match="^Could not find a suitable local port in range 9000 - 9100$"):
            BurrowlineManager._find_port("jupyter_lab")
    else:
        assert BurrowlineManager._find_port("jupyter_lab") == result


def test_find_port_unknown_name_probes_nothing_and_used_names_in_table_order(monkeypatch):
    probed = []
    monkeypatch.setattr(BurrowlineManager, "_port_already_used",
                        staticmethod(lambda p: probed.append(p) or p in (8080, 9000)))
    with pytest.raises(KeyError):
        BurrowlineManager._find_port("JupyterLab")
    assert probed == []
    assert BurrowlineManager.get_used_port_service_names() == ["jupyter_lab", "vscode"]


def test_a_disconnect_of_the_list_during_a_connect_reaches_the_tunnel_connecting(mgr, monkeypatch):
    # The tunnel is in the list while it connects: a disconnect_all that
    # lands then (here from inside its connect) disconnects it too.
    m, add = mgr
    connect = FakeTunnel.connect
    monkeypatch.setattr(FakeTunnel, "connect", lambda self: (connect(self), m.disconnect_all_burrowlines()))
    add("vscode", "w1", 9000)
    assert FakeTunnel.log == [("connect", 9000), ("disconnect", 9000)]
    assert len(m.burrowline_list) == 1
