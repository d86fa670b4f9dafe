"""Services a worker starts and serves: StartExtSvc, and the service URLs
reached over plain HTTP at the worker's address (`serve_services`).

State on the stand-in: `ext_svc` (how StartExtSvc is answered: the
`options` it sends, or `fail` = (msg, details)), `service_statuses` (the
statuses of the next service URL requests, 200 after them) and
`service_requests` (what each of those requests carried)."""
from __future__ import annotations

import threading

from websockets.sync.server import serve

from .frames import Reply, response
from .server import _QUIET, Concern


def _setup(worker):
    worker.ext_svc = {"options": {"token": "svc-token"}, "fail": None}
    worker.service_statuses = []
    worker.service_requests = []


def start_ext_svc(worker, request, frame):
    """Starts a known service: answers with the asked port and the scripted
    `options`, or with the scripted failure `ext_svc["fail"]` = (msg, details)."""
    if worker.ext_svc.get("fail"):
        msg, details = worker.ext_svc["fail"]
        return Reply(status="error", msg=msg, details=details)
    return Reply(body=response("StartExtSvc", port=request.get("port"), options=worker.ext_svc.get("options")))


def serve_service_url(worker, connection, request):
    """A service URL of the worker (a plain HTTP GET, see serve_services):
    the next scripted status, 200 once there is none; the Host, the path and
    the Authorization header of each request are recorded."""
    worker.record("service_requests", {"host": request.headers.get("Host"), "path": request.path,
                                       "authorization": request.headers.get("Authorization")})
    return connection.respond(worker.take("service_statuses", 200), "service\n")


def serve_services(worker, port: int = 80):
    """A listener on the worker's address at `port` (80: service URLs carry
    no port) answering every request as a service URL; stop it with
    `.shutdown()`."""
    server = serve(lambda connection: None, worker.host, port, logger=_QUIET,
                   process_request=lambda connection, request: serve_service_url(worker, connection, request))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


SERVICES = Concern("services", handlers={"StartExtSvc": start_ext_svc}, setup=_setup)
