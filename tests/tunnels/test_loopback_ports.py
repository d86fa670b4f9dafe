"""The free loopback ports the tunnel tests hand to servers that bind later
(sshd, ssh's forwards): nothing answers on them, a server can still bind
them, and no other socket asking for any free port is given one."""
import socket

import pytest

from standins.loopback import free_port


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
