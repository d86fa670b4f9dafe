"""A stand-in for a region's console API: a threaded HTTP server on loopback.

It issues real JWTs (RS256, a key made per server) and answers the routes
registered with `route`. Every request is counted and recorded, and any path
can be told to fail. Later suites add routes with the same decorator:

    @route("GET", "/console/api/nodes/{node_id}/")
    def get_node(api, req):
        api.check_bearer(req)            # 401 unless a valid access token
        return 200, {"id": req.params["node_id"]}

A handler returns (status, body) or (status, body, headers): a dict or list
is sent as JSON, a str as text, bytes as they are, and any other iterable
as its byte pieces without a length, until the client stops reading (the
bytes sent are counted in `streamed`). Raising `HttpError(status, body)` sends that reply.

The routes of models and apps come from one table per resource
(`ROUTE_TABLES`): their shared handlers take the resource's `Hosted`, which
names where it keeps its records; a further route of theirs joins its table.

Tests take the shared `console` fixture (a running stand-in for the test),
or `with ConsoleAPI() as api:` for a further one; `ConsoleAPI(host="127.0.0.2")`
serves a second loopback host.
"""
from __future__ import annotations

import functools
import json
import re
import threading
import time
import uuid
from collections import Counter
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

import jwt

from standins.loopback import LoopbackServer
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

API = "/console/api/"
ISSUER = "kelvara-console-standin"
USER_EMAIL = "ada@example.com"
USER_PASSWORD = "correct horse battery staple"
USERNAME = "ada"

# (method, compiled path pattern, path template, handler), in registration order.
_ROUTES: list[tuple[str, re.Pattern, str, object]] = []


def route(method: str, path: str):
    """Register a handler for METHOD and a path template ("{name}" is one segment)."""
    pattern = re.compile("^" + re.sub(r"\\{(\w+)\\}", r"(?P<\1>[^/]+)", re.escape(path)) + "$")

    def register(fn):
        _ROUTES.append((method.upper(), pattern, path, fn))
        return fn

    return register


class HttpError(Exception):
    def __init__(self, status: int, body=None):
        super().__init__(status)
        self.status = status
        self.body = body if body is not None else {"detail": f"HTTP {status}"}


@dataclass
class Request:
    method: str
    path: str
    query: dict
    headers: dict
    body: bytes
    params: dict = field(default_factory=dict)
    target: str = ""  # the raw request target, as sent

    @property
    def cookies(self) -> dict:
        from http.cookies import SimpleCookie
        c = SimpleCookie(self.headers.get("cookie", ""))
        return {k: m.value for k, m in c.items()}

    @property
    def form(self) -> dict:
        """Form fields (url-encoded body), one value each."""
        return {k: v[-1] for k, v in parse_qs(self.body.decode("utf-8"), keep_blank_values=True).items()}

    @property
    def json(self):
        return json.loads(self.body or b"null")


@dataclass
class User:
    email: str
    password: str
    username: str
    user_id: int
    otp: str | None = None


@dataclass
class _Failure:
    status: int
    body: object
    times: int | None  # None: until cleared
    headers: dict | None = None
    delay: float = 0.0
    method: str | None = None  # None: any method


_KEY = None


def _signing_key():
    """The stand-in's RSA test key, made once per test run."""
    global _KEY
    if _KEY is None:
        _KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return _KEY


class ConsoleAPI(LoopbackServer):
    def __init__(self, access_ttl: float = 3600, refresh_ttl: float = 7 * 86400, host: str = "127.0.0.1"):
        self.access_ttl = access_ttl
        self.refresh_ttl = refresh_ttl
        self._key = _signing_key()
        self.public_key_pem = self._key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        self.users: dict[str, User] = {}
        self.calls: Counter = Counter()  # path -> number of requests received
        self.requests: list[Request] = []
        self.streamed: Counter = Counter()  # path -> bytes of streamed bodies sent
        self._failures: dict[str, _Failure] = {}
        self._lock = threading.Lock()
        self.add_user(USER_EMAIL, USER_PASSWORD, USERNAME)
        # Region state served by the worker, cluster and account routes.
        self.pods: list[dict] = []
        self.launch_hooks: list = []  # called with each pod record the launch route makes
        self.worker_types: list[dict] = [{"name": "Small", "cpu_cores": 2, "memory_gb": 8, "default": True}]
        self.worker_templates: list[dict] = []
        self.worker_counter = 0
        self.cluster = {"NAME": "standin-cluster", "REGION_NAME": "europe"}
        self.groups: dict[str, list] = {}  # e-mail -> group names
        self.password_resets: list[dict] = []
        self.connections: dict[str, dict] = {}  # raw uuid path segment -> connection object
        self.workspace_credentials = {"username": "wsuser", "password": "wspass"}
        self.recreated: list[str] = []
        self.secrets: dict[str, str] = {}
        self.assistants: list[dict] = []
        self.git_pushes: list[Request] = []
        self.login_page = ('<html><body><form><input type="hidden" name="next" value="/">'
                           '<input type="hidden" name="csrfmiddlewaretoken" value="{token}"></form></body></html>')
        self.csrf_token = "csrf-" + uuid.uuid4().hex
        # Models, apps and add-ons, kept in memory so a deployment road runs through them.
        self.model_prefixes: list[dict] = [{"key": "k1", "prefix": "p1"}]
        self.app_prefixes: list[dict] = [{"key": "ak1", "prefix": "ap1", "visible_name": "Apps"}]
        self.models: dict[int, dict] = {}
        self.apps: dict[int, dict] = {}
        self.model_deployments: list[dict] = [{"key": "dk", "name": "default", "worker_type": "Small"}]
        self.app_deployments: list[dict] = [{"key": "adk", "name": "default", "db_enabled": True}]
        self.versions: dict[int, dict] = {}  # version id -> version record (with its "kind")
        self.app_dbs: dict[str, str] = {}
        self.external_services: list[dict] = []
        # Service key -> the whole reply of the deployment-meta route (a test
        # leaves out keys at will); a key not set here gets `default_deployment_meta`.
        self.deployment_meta: dict[str, dict] = {}
        self._next_id = 40
        self.session_ttl: float = 300  # lifetime in seconds of the model and app session tokens
        super().__init__(_handler_for(self), host)

    # -- life cycle -------------------------------------------------------

    # -- set-up -------------------------------------------------------------
    def add_user(self, email, password, username=None, user_id=None, otp=None) -> User:
        u = User(email, password, username or email.split("@")[0], user_id or 1000 + len(self.users), otp)
        self.users[email] = u
        return u

    def fail(self, path: str, status: int = 500, body=None, times: int | None = 1, headers: dict | None = None,
             delay: float = 0.0, method: str | None = None):
        """Answer the next `times` requests to `path` (all, when None; only those of `method` when
        given) with `status`, after `delay` seconds (a late reply); a 3xx status with a "Location"
        header redirects."""
        self._failures[path] = _Failure(status, body if body is not None else {"detail": "stand-in failure"},
                                        times, headers, delay, method)

    def clear_failures(self):
        self._failures.clear()

    def count(self, path: str) -> int:
        return self.calls[path]

    # -- tokens -------------------------------------------------------------
    def make_token(self, token_type: str | None = "access", email: str = USER_EMAIL, exp_in: float | None = None,
                   key=None, **claims) -> str:
        """A signed token for `email`, expiring `exp_in` seconds from now."""
        user = self.users.get(email) or User(email, "", email.split("@")[0], 1)
        now = time.time()
        if exp_in is None:
            exp_in = self.access_ttl if token_type == "access" else self.refresh_ttl
        payload = {"token_type": token_type, "exp": now + exp_in, "iat": now, "jti": uuid.uuid4().hex,
                   "user_id": user.user_id, "iss": ISSUER, "sub": user.email, "username": user.username}
        if token_type is None:
            del payload["token_type"]
        payload.update(claims)
        return jwt.encode(payload, key or self._key, algorithm="RS256")

    def decode(self, token: str, token_type: str) -> dict:
        """Claims of a token this server issued, or HttpError 401."""
        try:
            claims = jwt.decode(token, self.public_key_pem, algorithms=["RS256"])
        except jwt.PyJWTError:
            raise HttpError(401, {"detail": "Token is invalid or expired", "code": "token_not_valid"})
        if claims.get("token_type") != token_type or claims.get("sub") not in self.users:
            raise HttpError(401, {"detail": "Token is invalid or expired", "code": "token_not_valid"})
        return claims

    def session_claims(self, token: str) -> dict:
        """Claims of a model or app session token this server issued (signature checked)."""
        return jwt.decode(token, self.public_key_pem, algorithms=["RS256"])

    def check_bearer(self, req: Request) -> dict:
        """Claims of the request's bearer access token, or HttpError 401."""
        auth = req.headers.get("authorization", "")
        if not auth.startswith("Bearer "):
            raise HttpError(401, {"detail": "Authentication credentials were not provided."})
        return self.decode(auth[len("Bearer "):], "access")

    # -- dispatch -----------------------------------------------------------
    def _dispatch(self, req: Request):
        with self._lock:
            self.calls[req.path] += 1
            self.requests.append(req)
            failure = self._failures.get(req.path)
            if failure and failure.method not in (None, req.method):
                failure = None
            if failure and failure.times is not None:
                failure.times -= 1
                if failure.times <= 0:
                    del self._failures[req.path]
        if failure:
            if failure.delay:
                time.sleep(failure.delay)
            return failure.status, failure.body, failure.headers
        known_path = False
        for method, pattern, _, fn in _ROUTES:
            m = pattern.match(req.path)
            if not m:
                continue
            known_path = True
            if method == req.method:
                req.params = m.groupdict()
                try:
                    return fn(self, req)
                except HttpError as e:
                    return e.status, e.body
        return (405, {"detail": "Method not allowed"}) if known_path else (404, {"detail": "Not found."})


def _handler_for(api: ConsoleAPI):
    class Handler(BaseHTTPRequestHandler):
        def _handle(self):
            parts = urlsplit(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            req = Request(self.command, parts.path, {k: v[-1] for k, v in parse_qs(parts.query).items()},
                          {k.lower(): v for k, v in self.headers.items()}, self.rfile.read(length),
                          target=self.path)
            try:
                status, body, *extra = api._dispatch(req)
                headers = (extra[0] if extra else None) or {}
            except Exception as e:  # a broken handler shows as a 500 with its text
                status, body, headers = 500, {"detail": f"stand-in error: {e!r}"}, {}
            if isinstance(body, (dict, list)):
                data, ctype = json.dumps(body).encode(), "application/json"
            elif isinstance(body, str):
                data, ctype = body.encode(), "text/plain; charset=utf-8"
            elif body is None or isinstance(body, (bytes, bytearray)):
                data, ctype = bytes(body or b""), "application/octet-stream"
            else:
                return self._stream(req.path, status, headers, body)
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            for k, v in headers.items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def _stream(self, path, status, headers, pieces):
            """Byte pieces without a length: the body ends when the connection closes."""
            self.close_connection = True
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            for k, v in headers.items():
                self.send_header(k, v)
            self.end_headers()
            try:
                for piece in pieces:
                    self.wfile.write(piece)
                    with api._lock:
                        api.streamed[path] += len(piece)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client stopped reading

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _handle

        def log_message(self, *args):  # keep test output quiet
            pass

    return Handler


# -- routes: region state read as it is -----------------------------------------------

def _served(attr: str):
    """A handler answering the stand-in's attribute `attr` to a valid access token."""
    def serve(api: ConsoleAPI, req: Request):
        api.check_bearer(req)
        return 200, getattr(api, attr)
    return serve


for _path, _attr in [("workernode/workernode/", "pods"), ("workernode/workernodetype/", "worker_types"),
                     ("workernode/workernodetemplate/", "worker_templates"), ("central/clusterdefinition/", "cluster"),
                     ("ml/ai-assistants/", "assistants"), ("externalservice/externalservices/", "external_services")]:
    route("GET", API + _path)(_served(_attr))


# -- routes: tokens --------------------------------------------------------------

@route("POST", API + "auth/")
def auth_login(api: ConsoleAPI, req: Request):
    form = req.form
    missing = {k: ["This field is required."] for k in ("email", "password") if not form.get(k)}
    if missing:
        raise HttpError(400, missing)
    user = api.users.get(form["email"])
    if user is None or user.password != form["password"]:
        raise HttpError(401, {"detail": "No active account found with the given credentials"})
    if user.otp is not None and form.get("otp_code") != user.otp:
        raise HttpError(401, {"detail": "Invalid one-time password"})
    return 200, {"refresh": api.make_token("refresh", user.email), "access": api.make_token("access", user.email),
                 "username": user.username}


@route("POST", API + "auth/refresh/")
def auth_refresh(api: ConsoleAPI, req: Request):
    token = req.form.get("refresh")
    if not token:
        raise HttpError(400, {"refresh": ["This field is required."]})
    claims = api.decode(token, "refresh")
    return 200, {"access": api.make_token("access", claims["sub"])}


# -- routes: workers, cluster and account ------------------------------------------

def _user_of(api: ConsoleAPI, req: Request) -> User:
    return api.users[api.check_bearer(req)["sub"]]


@route("POST", API + "workernode/workernode/")
def launch_pod(api: ConsoleAPI, req: Request):
    import base64
    api.check_bearer(req)
    form = req.form
    params = json.loads(base64.b64decode(form["additional_params"])) if "additional_params" in form else None
    wn_type = next((dict(t) for t in api.worker_types if t["name"] == form.get("worker_node_type")), None)
    if wn_type is None:
        raise HttpError(400, {"msg": "Unknown worker type", "details": form.get("worker_node_type", "")})
    pod = {"name": f"wn-{uuid.uuid4().hex[:8]}", "display_name": form.get("display_name", ""),
           "wn_type": wn_type, "service_type": form.get("service_type"), "container_image": form["container_image"],
           "instance_id": uuid.uuid4().hex[:12], "state": "PENDING", "ready": False,
           "creation_time": "2026-12-16T10:00:00Z", "form": form}
    if params is not None:
        pod["additional_params_dict"] = params
    api.pods.append(pod)
    for hook in api.launch_hooks:
        hook(pod)
    return 201, pod


@route("DELETE", API + "workernode/workernode/{instance_id}/")
def terminate_pod(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    for pod in api.pods:
        if pod["instance_id"] == req.params["instance_id"]:
            pod["state"] = "TERMINATING"
            pod["stop_reason"] = req.query.get("stop_reason")
            return 204, b""
    raise HttpError(404, {"msg": "Worker not found"})


@route("POST", API + "auth/change/")
def change_password(api: ConsoleAPI, req: Request):
    user = _user_of(api, req)
    form = req.form
    if form.get("old_password") != user.password:
        raise HttpError(400, {"msg": "Old password is wrong", "details": "Try again"})
    user.password = form["new_password"]
    return 200, "Password changed"


@route("GET", API + "auth/groups/")
def groups(api: ConsoleAPI, req: Request):
    user = _user_of(api, req)
    return 200, {"groups": api.groups.get(user.email, [])}


@route("POST", API + "auth/reset/")
def reset_password(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    api.password_resets.append(req.form)
    return 200, "Reset requested"


@route("GET", API + "workernode/worker-counter/")
def worker_counter(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    with api._lock:
        api.worker_counter += 1
        return 200, {"new_counter": api.worker_counter}


# -- routes: connections, credentials, secrets, assistants, git, web sign-in --------

@route("POST", API + "conn/connection/")
def create_connection(api: ConsoleAPI, req: Request):
    user = _user_of(api, req)
    form = req.form
    conn_uuid = uuid.uuid4().hex
    api.connections[conn_uuid] = {
        "uuid": conn_uuid, "name": form["name"], "connection_type": form["connection_type"],
        "conn_conf": json.loads(form["connection_configuration"]), "can_write": form["can_write"],
        "owner_email": user.email, **({"tree_path": form["tree_path"]} if "tree_path" in form else {})}
    return 201, {"uuid": conn_uuid}


@route("GET", API + "conn/connection/")
def list_connections(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, list(api.connections.values())


def _connection(api: ConsoleAPI, req: Request) -> dict:
    api.check_bearer(req)
    conn = api.connections.get(req.params["conn_uuid"])
    if conn is None:
        raise HttpError(404, {"msg": "Connection not found"})
    return conn


@route("GET", API + "conn/connection/{conn_uuid}/")
def get_connection(api: ConsoleAPI, req: Request):
    return 200, _connection(api, req)


@route("PUT", API + "conn/connection/{conn_uuid}/")
def update_connection(api: ConsoleAPI, req: Request):
    conn = _connection(api, req)
    form = req.form
    conn.update(name=form["name"], conn_conf=json.loads(form["connection_configuration"]), can_write=form["can_write"])
    if "tree_path" in form:
        conn["tree_path"] = form["tree_path"]
    return 200, conn


@route("DELETE", API + "conn/connection/{conn_uuid}/")
def delete_connection(api: ConsoleAPI, req: Request):
    _connection(api, req)
    del api.connections[req.params["conn_uuid"]]
    return 204, b""


@route("GET", API + "workernode/workspace-credentials/")
def workspace_credentials(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    if not req.query.get("instance_id"):
        raise HttpError(400, {"msg": "instance_id is required"})
    return 200, api.workspace_credentials


@route("POST", API + "conn/secret/create-or-update/")
def secret_create_or_update(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    form = req.form
    action = "updated" if form["name"] in api.secrets else "created"
    api.secrets[form["name"]] = form["key"]
    return 200, {"detail": action}


@route("POST", API + "conn/secret/retrieve/")
def secret_retrieve(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    name = req.form["name"]
    if name not in api.secrets:
        raise HttpError(404, {"msg": "Secret not found", "details": name})
    return 200, {"decrypted_key": api.secrets[name], "age": 3}


@route("POST", API + "conn/secret/delete/")
def secret_delete(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    if api.secrets.pop(req.form["name"], None) is None:
        raise HttpError(404, {"msg": "Secret not found"})
    return 200, b""


@route("GET", API + "ml/ai-assistants/{key}/")
def ai_assistant(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    for a in api.assistants:
        if a.get("key") == req.params["key"]:
            return 200, a
    raise HttpError(404, {"msg": "Assistant not found"})


@route("POST", API + "git/push/")
def git_push(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    api.git_pushes.append(req)
    return 200, {"detail": "pushed"}


@route("GET", "/authx/accounts/login/")
def login_page(api: ConsoleAPI, req: Request):
    return 200, api.login_page.format(token=api.csrf_token), {
        "Set-Cookie": f"csrftoken={api.csrf_token}; Path=/"}


@route("POST", "/authx/accounts/login/")
def login_submit(api: ConsoleAPI, req: Request):
    form = req.form
    user = api.users.get(form.get("username", ""))
    if (form.get("csrfmiddlewaretoken") != api.csrf_token or req.cookies.get("csrftoken") != api.csrf_token
            or user is None or user.password != form.get("password")):
        return 403, "<html>Forbidden</html>"
    return 302, b"", {"Location": "/authx/home/", "Set-Cookie": "sessionid=sess-" + uuid.uuid4().hex + "; Path=/"}


@route("GET", "/authx/home/")
def home_page(api: ConsoleAPI, req: Request):
    return 200, "<html>Welcome</html>"


# -- routes: models and apps, one route table each ------------------------------------
# Models (under modelhost/) and apps (under apphost/) keep prefixes, records,
# versions and deployment settings of the same shapes under names of their
# own: a `Hosted` names them, the shared handlers take it, and each
# resource's table lists its routes, those only one of them has included.

@dataclass(frozen=True)
class Hosted:
    kind: str              # "model" or "app": the kind of its versions and tokens
    host: str              # its routes' folder below the API
    prefixes: str          # the ConsoleAPI attributes of its prefixes, records by id and deployment settings
    records: str
    deployments: str
    prefix_field: str      # the record's prefix, the listing's name filter, the record's versions
    name_query: str
    versions_field: str
    deployment_field: str  # the version's deployment setting
    deployment_form: str   # the version form's deployment setting key and record id
    owner_form: str
    token_form: str        # the token request's record id


MODELS = Hosted("model", "modelhost/", "model_prefixes", "models", "model_deployments", "model_prefix",
                "model_name", "model_versions", "model_deployment", "deployment_key", "model_meta_id", "model_id")
APPS = Hosted("app", "apphost/", "app_prefixes", "apps", "app_deployments", "app_prefix", "app_name",
              "app_versions", "app_deployment_setting", "deployment_setting_key", "app_meta_id", "app_id")


def _new_id(api: ConsoleAPI) -> int:
    with api._lock:
        api._next_id += 1
        return api._next_id


def _id(text: str):
    """A record or version id of the path, None when it is no number."""
    return int(text) if text.isdigit() else None


def _prefix(prefixes, key):
    p = next((p for p in prefixes if p["key"] == key), None)
    if p is None:
        raise HttpError(400, {"msg": "Unknown prefix", "details": key})
    return p


def list_prefixes(api: ConsoleAPI, req: Request, res: Hosted):
    """The prefixes whose key and prefix equal the given filters."""
    api.check_bearer(req)
    q = req.query
    return 200, [p for p in getattr(api, res.prefixes)
                 if q.get("prefix_key", p["key"]) == p["key"] and q.get("prefix", p["prefix"]) == p["prefix"]]


def list_records(api: ConsoleAPI, req: Request, res: Hosted):
    """The records whose prefix key, prefix and name equal the given filters."""
    api.check_bearer(req)
    q = req.query
    records = list(getattr(api, res.records).values())
    if "prefix_key" in q:
        records = [r for r in records if r[res.prefix_field]["key"] == q["prefix_key"]]
    if "prefix" in q:
        records = [r for r in records if r[res.prefix_field]["prefix"] == q["prefix"]]
    if res.name_query in q:
        records = [r for r in records if r["name"] == q[res.name_query]]
    return 200, records


def create_version(api: ConsoleAPI, req: Request, res: Hosted):
    """A draft version of the record, on the named deployment setting."""
    api.check_bearer(req)
    form = req.form
    vid = _new_id(api)
    depl = next(d for d in getattr(api, res.deployments) if d["key"] == form[res.deployment_form])
    owner = int(form[res.owner_form])
    v = {"id": vid, "version": form.get("version", str(vid)), res.deployment_field: depl, "stage": None,
         "draft": True, "kind": res.kind, "owner": owner}
    getattr(api, res.records)[owner][res.versions_field].append(v)
    api.versions[vid] = v
    return 201, v


def publish_version(api: ConsoleAPI, req: Request, res: Hosted):
    api.check_bearer(req)
    v = api.versions.get(_id(req.params["version_id"]))
    if v is None:
        raise HttpError(404, {"msg": "Version not found"})
    v["draft"] = False
    return 200, b""


def list_deployments(api: ConsoleAPI, req: Request, res: Hosted):
    api.check_bearer(req)
    return 200, getattr(api, res.deployments)


def issue_token(api: ConsoleAPI, req: Request, res: Hosted):
    """A session token (a JWT without a token type, expiring `session_ttl`
    seconds from now) whose claims name the kind, the record id and whether
    it is for an upload, as the form sent them: `api.session_claims(token)`;
    an app token also says whether the user is an administrator (`admin`)."""
    sub = api.check_bearer(req)["sub"]
    claims = {res.token_form: req.form[res.token_form], "upload": req.form["upload"]}
    if res.kind == "app":  # an app's pages read the user's administrator flag from it
        claims["admin"] = sub in app_admins(api)
    return 200, {"token": api.make_token(None, sub, exp_in=api.session_ttl, kind=res.kind, **claims)}


def app_admins(api: ConsoleAPI) -> set:
    """E-mails of the users whose app session tokens carry `admin` true."""
    return api.__dict__.setdefault("_app_admins", set())


def create_model(api: ConsoleAPI, req: Request, res: Hosted):
    api.check_bearer(req)
    form = req.form
    mid = _new_id(api)
    api.models[mid] = {"id": mid, "name": form["name"], "model_prefix": _prefix(api.model_prefixes, form["prefix_key"]),
                       "model_versions": []}
    return 201, {"id": str(mid)}


def get_model(api: ConsoleAPI, req: Request, res: Hosted):
    api.check_bearer(req)
    model = api.models.get(_id(req.params["model_id"]))
    if model is None:
        raise HttpError(404, {"msg": "Model not found"})
    return 200, model


def recreate_deployment(api: ConsoleAPI, req: Request, res: Hosted):
    api.check_bearer(req)
    api.recreated.append(req.params["key"])
    return 200, {}


def get_or_create_app(api: ConsoleAPI, req: Request, res: Hosted):
    api.check_bearer(req)
    body = req.json
    for app in api.apps.values():
        if app["name"] == body["name"] and app["app_prefix"]["key"] == body["prefix_key"]:
            return 200, {"id": app["id"]}
    aid = _new_id(api)
    api.apps[aid] = {"id": aid, "name": body["name"], "app_prefix": _prefix(api.app_prefixes, body["prefix_key"]),
                     "app_versions": [], "body": body}
    return 201, {"id": aid}


def delete_app(api: ConsoleAPI, req: Request, res: Hosted):
    api.check_bearer(req)
    if api.apps.pop(_id(req.params["app_id"]), None) is None:
        return 404, "Not found"
    return 200, {"ok": "App deleted"}


def delete_app_version(api: ConsoleAPI, req: Request, res: Hosted):
    api.check_bearer(req)
    return 200, {"ok": f"Deleted version {req.query.get('version')} of app {req.query.get('app_id')}"}


def prepare_app_db(api: ConsoleAPI, req: Request, res: Hosted):
    api.check_bearer(req)
    schema = f"app_{req.form['app_id']}_{req.form.get('deployment_setting_key')}"  # a None key is not sent
    api.app_dbs[schema] = f"postgresql://app@db/{schema}"
    return 200, {"db_schema": schema, "db_conn_str": api.app_dbs[schema]}


def remove_app_db(api: ConsoleAPI, req: Request, res: Hosted):
    api.check_bearer(req)
    return 200, b""


ROUTE_TABLES = {
    MODELS: [
        ("GET", "model-prefixes/", list_prefixes),
        ("GET", "models/", list_records),
        ("POST", "models/", create_model),
        ("GET", "models/{model_id}/", get_model),
        ("POST", "model-versions/", create_version),
        ("PATCH", "model-versions/{version_id}/publish/", publish_version),
        ("GET", "model-deployments/", list_deployments),
        ("POST", "model-deployments/{key}/recreate/", recreate_deployment),
        ("GET", "model-auth/", issue_token),
    ],
    APPS: [
        ("GET", "app-prefixes/", list_prefixes),
        ("GET", "apps/", list_records),
        ("POST", "apps/", get_or_create_app),
        ("DELETE", "apps/{app_id}/", delete_app),
        ("POST", "app-versions/", create_version),
        ("DELETE", "app-versions/{version_id}/", delete_app_version),
        ("PATCH", "app-versions/{version_id}/publish/", publish_version),
        ("GET", "app-deployments/", list_deployments),
        ("GET", "app-auth/", issue_token),
        ("POST", "app-dbs/", prepare_app_db),
        ("POST", "app-dbs/remove/", remove_app_db),
    ],
}

for _res, _table in ROUTE_TABLES.items():
    for _method, _path, _fn in _table:
        route(_method, API + _res.host + _path)(functools.partial(_fn, res=_res))


# -- routes: add-on services ------------------------------------------------------------

@route("GET", API + "externalservice/externalservices/auth/")
def external_service_token(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, {"token": "svc-token-" + req.form["ext_svc_key"]}


@route("GET", API + "externalservice/externalservices/deployment-meta/")
def external_service_meta(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    key = req.form["ext_svc_key"]
    return 200, api.deployment_meta[key] if key in api.deployment_meta else default_deployment_meta(key)


def default_deployment_meta(key: str) -> dict:
    """The deployment meta of a workflow service that no test configured."""
    return {"git": {"url": "http://git.local/" + key, "username": "bot"}}



# -- routes: hosted AI assistants -------------------------------------------------------
# A model's or app's API serving as an AI assistant under the region's host:
# "/ai/{name}/" answers the LangChain-style form and "/ai/{name}/chat/completions"
# the OpenAI-compatible one, with the text a test puts in
# `hosted_assistant_answers(api)[name]`, only for a bearer that the model-auth/
# or app-auth/ route issued.

def hosted_assistant_answers(api: ConsoleAPI) -> dict:
    return api.__dict__.setdefault("_assistant_answers", {})


def _issued(api: ConsoleAPI) -> set:
    return api.__dict__.setdefault("_issued_tokens", set())


def _recording_issued(fn):
    def issue(api: ConsoleAPI, req: Request):
        reply = fn(api, req)
        if reply[0] == 200:
            _issued(api).add(reply[1]["token"])
        return reply
    return issue


_ROUTES[:] = [(m, p, t, _recording_issued(fn) if t.endswith(("model-auth/", "app-auth/")) else fn)
              for m, p, t, fn in _ROUTES]


def _assistant_answer(api: ConsoleAPI, req: Request) -> str:
    auth = req.headers.get("authorization", "")
    if not auth.startswith("Bearer ") or auth[len("Bearer "):] not in _issued(api):
        raise HttpError(401, {"detail": "Not a model or app token"})
    answers = hosted_assistant_answers(api)
    if req.params["name"] not in answers:
        raise HttpError(404, {"detail": "No such assistant"})
    return answers[req.params["name"]]


@route("POST", "/ai/{name}/")
def hosted_assistant(api: ConsoleAPI, req: Request):
    return 200, {"content": _assistant_answer(api, req)}


@route("POST", "/ai/{name}/chat/completions")
def hosted_assistant_completions(api: ConsoleAPI, req: Request):
    return 200, {"id": "hosted-1", "usage": {"total_tokens": 5},
                 "choices": [{"message": {"role": "assistant", "content": _assistant_answer(api, req)}}]}


# -- routes: the notification app under the region URL ------------------------------------
# GET <app>?kvr_sys_task=meta names the app; a POST needs that app's session
# token from apphost/app-auth/ and is answered 201. The posted records are
# the stand-in's requests: `notifications(api)` gives their JSON.

NOTIFY_APP_ID = 77
NOTIFY_APP_PATHS = ("/apps/sys/notify/api/send/", "/apps/custom/api/send/")


def notify_app_meta(api: ConsoleAPI, req: Request):
    if req.query.get("kvr_sys_task") != "meta":
        raise HttpError(400, {"detail": "unknown task"})
    return 200, {"app_id": NOTIFY_APP_ID}


def notify_app_send(api: ConsoleAPI, req: Request):
    auth = req.headers.get("authorization", "")
    try:
        claims = api.session_claims(auth[len("Bearer "):]) if auth.startswith("Bearer ") else {}
    except jwt.PyJWTError:
        claims = {}
    if claims.get("kind") != "app" or str(claims.get("app_id")) != str(NOTIFY_APP_ID):
        raise HttpError(401, {"detail": "Not the notification app's token"})
    req.json  # a body that is no JSON fails here (a 500 with its text)
    return 201, {"queued": True}


for _path in NOTIFY_APP_PATHS:
    route("GET", _path)(notify_app_meta)
    route("POST", _path)(notify_app_send)


def notifications(api: ConsoleAPI) -> list:
    """The JSON of every notification posted to the app, in order."""
    return [r.json for r in api.requests if r.method == "POST" and r.path in NOTIFY_APP_PATHS]
