"""Connection tests of local ports and worker URLs, and the external URLs of
worker services."""
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from kelvaracore.burrowline import Burrowline, BurrowlineManager
from standins.sshd import free_port


class Scripted(BaseHTTPRequestHandler):
    """Answers with the status and exactly the headers of its route (no
    automatic Server or Date header); records the Authorization header."""
    routes = {}
    seen = []

    def _answer(self, body):
        status, headers = self.routes.get(self.path, (200, [("Content-Length", "0")]))
        type(self).seen.append(self.headers.get("Authorization"))
        self.send_response_only(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if body and status >= 200 and status not in (204, 304):
            self.wfile.write(b"")

    def do_HEAD(self):
        self._answer(False)

    def do_GET(self):
        self._answer(True)

    def log_message(self, *a):
        pass


@pytest.fixture
def http_server():
    Scripted.routes, Scripted.seen = {}, []
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Scripted)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, args=(0.05,), daemon=True).start()
    yield srv
    srv.shutdown()
    srv.server_close()


@pytest.fixture
def garbage_listener():
    """Accepts connections and answers with text that is not HTTP."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)

    def serve():
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            with c:
                c.recv(1024)
                c.sendall(b"SSH-2.0-not-http\r\n")
    threading.Thread(target=serve, daemon=True).start()
    yield s.getsockname()[1]
    s.close()


@pytest.mark.parametrize("status, headers, expected", [
    (404, [("Server", "x")], True),
    (500, [("Content-Type", "text/plain")], True),
    (302, [("Location", "/elsewhere"), ("Content-Length", "0")], True),
    (200, [("server", "x"), ("content-type", "text/plain"), ("content-length", "0")], False),
    (200, [("X-Other", "1")], False),
])
def test_local_http_test_looks_at_header_names(http_server, status, headers, expected):
    Scripted.routes["/"] = (status, headers)
    assert Burrowline.test_http_connection_on_port(http_server.server_address[1]) is expected


def test_local_tests_on_free_port_and_non_http_listener(garbage_listener):
    free = free_port()
    assert Burrowline.test_tcp_connection_on_port(free) is False
    assert Burrowline.test_http_connection_on_port(free) is False
    assert Burrowline.test_tcp_connection_on_port(garbage_listener) is True
    assert Burrowline.test_http_connection_on_port(garbage_listener) is False
    t = Burrowline("s", "i", "h", "/k", 1, garbage_listener)
    assert t.test_tcp_connection() is True and t.test_http_connection() is False


def test_local_http_test_ignores_environment_proxies(http_server, monkeypatch):
    dead = free_port()
    for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY"):
        monkeypatch.setenv(name, f"http://127.0.0.1:{dead}")
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    assert Burrowline.test_http_connection_on_port(http_server.server_address[1]) is True


@pytest.mark.parametrize("status, expected", [(200, True), (401, True), (403, False), (404, False), (500, False),
                                              (502, False)])
def test_remote_test_counts_200_and_401(http_server, status, expected):
    Scripted.routes["/svc/"] = (status, [("Content-Length", "0")])
    assert Burrowline.test_remote_http_connection(f"http://127.0.0.1:{http_server.server_address[1]}/svc/") \
        is expected


def test_remote_test_follows_redirects_sends_headers_and_fails_quietly(http_server):
    port = http_server.server_address[1]
    Scripted.routes["/old"] = (302, [("Location", "/new"), ("Content-Length", "0")])
    assert Burrowline.test_remote_http_connection(f"http://127.0.0.1:{port}/old",
                                                  headers={"Authorization": "Bearer t"}) is True
    assert Scripted.seen == ["Bearer t", "Bearer t"]
    assert Burrowline.test_remote_http_connection(f"http://127.0.0.1:{free_port()}/") is False
    assert Burrowline.test_remote_http_connection("http://[not a url") is False


# --- URLs -----------------------------------------------------------------------

class Node:
    def __init__(self, port=443, instance_id="I", dns_address="D"):
        self.port, self.instance_id, self.dns_address = port, instance_id, dns_address


@pytest.mark.parametrize("args, url", [
    (("jupyter_lab", Node(), "", True), "https://D/wn/I/jupyter/?token={token}"),
    (("jupyter_lab", Node(), "lab?x=1", True), "https://D/wn/I/jupyter/lab?x=1&token={token}"),
    (("vscode", Node()), "https://vscode-wn-I.D/"),
    (("workspace", Node(), "", True), "https://wsp-I.D/"),
    (("sparkui", Node(), "jobs/"), "https://sparkui-wn-I.D/jobs/"),
    (("sparkui", Node(), "/jobs/"), "https://sparkui-wn-I.D/jobs/"),
    (("spark-x", Node(port=80), "//a"), "http://sparkui-wn-I.D//a"),
    (("daskui", Node(port=None)), "http://daskui-wn-I.D/"),
    (("streamlit", Node(port=8443)), "http://streamlit-wn-I.D/"),
    (("mlflow", Node()), "https://mlflow-wn-I.D/"),
    (("Spark", Node()), "https://D/wn/I//"),
    (("JupyterLab", Node(), "", True), "https://D/wn/I/jupyter/"),
    (("my_mlflow", Node()), "https://D/wn/I//"),
    (("x_jupyter_mlflow", Node()), "https://D/wn/I/jupyter/"),
])
def test_service_urls(args, url):
    assert Burrowline.generate_ext_svc_url(*args) == url


@pytest.mark.parametrize("name", ["my_dask", "my_workspace", "vllm"])
def test_unknown_path_form_names(name):
    with pytest.raises(NotImplementedError, match=f"^{name} not implemented$"):
        Burrowline.generate_ext_svc_url(name, Node())
    with pytest.raises(NotImplementedError, match="^vllm not implemented$"):
        Burrowline.get_k8s_ext_service_suffix("VLLM")


@pytest.mark.parametrize("field, value", [
    ("dns_address", "evil.example/x"), ("dns_address", "evil.example@D"), ("instance_id", "I?x="),
    ("instance_id", "I#"), ("dns_address", "D\\evil"), ("instance_id", "I x"),
])
def test_urls_never_leave_the_workers_host(field, value):
    node = Node(**{field: value})
    with pytest.raises(ValueError):
        Burrowline.generate_ext_svc_url("vscode", node)
    with pytest.raises(ValueError):
        Burrowline.generate_ext_svc_url("jupyter_lab", node)

    class K8sLike(Node):
        calls = []

        def get_jwt_access_token(self):
            self.calls.append(1)
            return "secret-token"
    assert BurrowlineManager().is_svc_connection_healthy("vscode", K8sLike(**{field: value})) == (False, -1)
