"""The free loopback ports the tunnel tests hand to servers that bind later
(sshd, ssh's forwards): nothing answers on them, a server can still bind
them, and no other socket asking for any free port is given one. The port
of a stand-in that stopped is held the same way: a client that still
connects there is refused, never answered by a server of a test run beside
this one."""
import socket

import pytest

from standins.hostile import HostilePeer
from standins.loopback import HELD_STOPPED, Recorder, bindable, free_port, hold_stopped_port


def test_a_free_port_stays_ours_until_a_server_binds_it():
    ports = {free_port() for _ in range(50)}
    port = next(iter(ports))
    with socket.socket() as c:
        assert c.connect_ex(("127.0.0.1", port)) != 0  # refused: nothing listens
    with socket.socket() as plain, pytest.raises(OSError):  # a bind without SO_REUSEADDR is refused
        plain.bind(("127.0.0.1", port))
    for _ in range(3000):  # what other suites' servers and clients are given
        with socket.socket() as other:
            other.bind(("127.0.0.1", 0))
            assert other.getsockname()[1] not in ports
    with socket.socket() as server:  # the server the port was chosen for
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", port))
        server.listen(1)
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            pass


STANDINS = pytest.mark.parametrize("standin", [lambda: HostilePeer("answer", host="127.0.0.2"),
                                                lambda: Recorder("127.0.0.1")], ids=["hostile peer", "HTTP stand-in"])


def address(peer):
    host, port = peer.url.split("://")[1].strip("/").rsplit(":", 1)
    return host, int(port)


def held(host, port):
    return not bindable(host, port)


def hold_others(host, count):
    for _ in range(count):
        with socket.create_server((host, 0)) as s:
            where = s.getsockname()
        hold_stopped_port(*where)


@STANDINS
def test_the_port_of_a_stopped_stand_in_is_held_until_many_more_stopped(standin):
    with standin() as peer:
        host, port = address(peer)
    with socket.socket() as c:
        assert c.connect_ex((host, port)) != 0  # refused
    for _ in range(3000):  # what other suites' servers and clients are given
        with socket.socket() as other:
            other.bind((host, 0))
            assert other.getsockname()[1] != port
    assert held(host, port)
    hold_others(host, HELD_STOPPED)  # then others are held in its place
    assert not held(host, port)


@STANDINS
def test_a_stand_in_stopped_twice_holds_its_port_once(standin):
    # a fixture's stop after the test's own: the port of the stand-in
    # stopped before it keeps its place among the last held
    with standin() as before:
        host, port = address(before)
    peer = standin()
    peer.__enter__()
    peer.__exit__(None, None, None)
    peer.__exit__(None, None, None)
    hold_others(host, HELD_STOPPED - 2)
    assert held(host, port)
    hold_others(host, 1)
    assert not held(host, port)
