"""A stand-in for a region's console API: a threaded HTTP server on loopback.

It issues real JWTs (RS256, a key made per server) and answers the routes
registered with `route`. Every request is counted and recorded, and any path
can be told to fail. Later suites add routes with the same decorator:

    @route("GET", "/console/api/nodes/{node_id}/")
    def get_node(api, req):
        api.check_bearer(req)            # 401 unless a valid access token
        return 200, {"id": req.params["node_id"]}

A handler returns (status, body) or (status, body, headers): a dict or list
is sent as JSON, a str as text, bytes as they are. Raising `HttpError(status, body)` sends that reply.

Use the `console_api` fixture (import it into the test module), or
`with ConsoleAPI() as api:`.
"""
from __future__ import annotations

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
import pytest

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


_KEY = None


def _signing_key():
    """The stand-in's RSA test key, made once per test run."""
    global _KEY
    if _KEY is None:
        _KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return _KEY


class ConsoleAPI(LoopbackServer):
    def __init__(self, access_ttl: float = 3600, refresh_ttl: float = 7 * 86400):
        self.access_ttl = access_ttl
        self.refresh_ttl = refresh_ttl
        self._key = _signing_key()
        self.public_key_pem = self._key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        self.users: dict[str, User] = {}
        self.calls: Counter = Counter()  # path -> number of requests received
        self.requests: list[Request] = []
        self._failures: dict[str, _Failure] = {}
        self._lock = threading.Lock()
        self.add_user(USER_EMAIL, USER_PASSWORD, USERNAME)
        # Region state served by the worker, cluster and account routes.
        self.pods: list[dict] = []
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
        super().__init__(_handler_for(self))

    # -- life cycle -------------------------------------------------------

    # -- set-up -------------------------------------------------------------
    def add_user(self, email, password, username=None, user_id=None, otp=None) -> User:
        u = User(email, password, username or email.split("@")[0], user_id or 1000 + len(self.users), otp)
        self.users[email] = u
        return u

    def fail(self, path: str, status: int = 500, body=None, times: int | None = 1, headers: dict | None = None,
             delay: float = 0.0):
        """Answer the next `times` requests to `path` (all, when None) with `status`, after `delay`
        seconds (a late reply); a 3xx status with a "Location" header redirects."""
        self._failures[path] = _Failure(status, body if body is not None else {"detail": "stand-in failure"},
                                        times, headers, delay)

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
            else:
                data, ctype = bytes(body or b""), "application/octet-stream"
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            for k, v in headers.items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _handle

        def log_message(self, *args):  # keep test output quiet
            pass

    return Handler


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


@route("GET", API + "workernode/workernode/")
def list_pods(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, api.pods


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


@route("GET", API + "central/clusterdefinition/")
def cluster_definition(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, api.cluster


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


@route("GET", API + "workernode/workernodetype/")
def worker_types(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, api.worker_types


@route("GET", API + "workernode/workernodetemplate/")
def worker_templates(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, api.worker_templates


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


@route("POST", API + "modelhost/model-deployments/{key}/recreate/")
def recreate_deployment(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    api.recreated.append(req.params["key"])
    return 200, {}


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


@route("GET", API + "ml/ai-assistants/")
def ai_assistants(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, api.assistants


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


# -- routes: model and app prefixes, models, apps, versions, tokens, add-ons -------

def _filtered(items, query, keys):
    """`items` whose fields equal every given filter (prefix filters read the prefix record)."""
    out = []
    for it in items:
        ok = True
        for q, field_name in keys:
            if q in query:
                value = it.get(field_name)
                if isinstance(value, dict):
                    value = value.get(q if q in value else "prefix")
                ok = ok and value == query[q]
        if ok:
            out.append(it)
    return out


def _new_id(api: ConsoleAPI) -> int:
    with api._lock:
        api._next_id += 1
        return api._next_id


@route("GET", API + "modelhost/model-prefixes/")
def model_prefixes(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, _filtered(api.model_prefixes, req.query, [("prefix_key", "key"), ("prefix", "prefix")])


@route("GET", API + "apphost/app-prefixes/")
def app_prefixes(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, _filtered(api.app_prefixes, req.query, [("prefix_key", "key"), ("prefix", "prefix")])


def _prefix(prefixes, key):
    p = next((p for p in prefixes if p["key"] == key), None)
    if p is None:
        raise HttpError(400, {"msg": "Unknown prefix", "details": key})
    return p


@route("GET", API + "modelhost/models/")
def list_models(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    q = {("prefix_key" if k == "prefix_key" else k): v for k, v in req.query.items()}
    models = list(api.models.values())
    if "prefix_key" in q:
        models = [m for m in models if m["model_prefix"]["key"] == q["prefix_key"]]
    if "prefix" in q:
        models = [m for m in models if m["model_prefix"]["prefix"] == q["prefix"]]
    if "model_name" in q:
        models = [m for m in models if m["name"] == q["model_name"]]
    return 200, models


@route("POST", API + "modelhost/models/")
def create_model(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    form = req.form
    mid = _new_id(api)
    api.models[mid] = {"id": mid, "name": form["name"], "model_prefix": _prefix(api.model_prefixes, form["prefix_key"]),
                       "model_versions": []}
    return 201, {"id": str(mid)}


@route("GET", API + "modelhost/models/{model_id}/")
def get_model(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    model = api.models.get(int(req.params["model_id"])) if req.params["model_id"].isdigit() else None
    if model is None:
        raise HttpError(404, {"msg": "Model not found"})
    return 200, model


@route("GET", API + "apphost/apps/")
def list_apps(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    apps = list(api.apps.values())
    q = req.query
    if "prefix_key" in q:
        apps = [a for a in apps if a["app_prefix"]["key"] == q["prefix_key"]]
    if "prefix" in q:
        apps = [a for a in apps if a["app_prefix"]["prefix"] == q["prefix"]]
    if "app_name" in q:
        apps = [a for a in apps if a["name"] == q["app_name"]]
    return 200, apps


@route("POST", API + "apphost/apps/")
def get_or_create_app(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    body = req.json
    for app in api.apps.values():
        if app["name"] == body["name"] and app["app_prefix"]["key"] == body["prefix_key"]:
            return 200, {"id": app["id"]}
    aid = _new_id(api)
    api.apps[aid] = {"id": aid, "name": body["name"], "app_prefix": _prefix(api.app_prefixes, body["prefix_key"]),
                     "app_versions": [], "body": body}
    return 201, {"id": aid}


@route("DELETE", API + "apphost/apps/{app_id}/")
def delete_app(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    if api.apps.pop(int(req.params["app_id"]) if req.params["app_id"].isdigit() else None, None) is None:
        return 404, "Not found"
    return 200, {"ok": "App deleted"}


@route("DELETE", API + "apphost/app-versions/{version_id}/")
def delete_app_version(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, {"ok": f"Deleted version {req.query.get('version')} of app {req.query.get('app_id')}"}


def _create_version(api: ConsoleAPI, req: Request, kind: str):
    api.check_bearer(req)
    form = req.form
    vid = _new_id(api)
    if kind == "model":
        depl = next(d for d in api.model_deployments if d["key"] == form["deployment_key"])
        v = {"id": vid, "version": form.get("version", str(vid)), "model_deployment": depl, "stage": None,
             "draft": True, "kind": kind, "owner": int(form["model_meta_id"])}
        api.models[int(form["model_meta_id"])]["model_versions"].append(v)
    else:
        depl = next(d for d in api.app_deployments if d["key"] == form["deployment_setting_key"])
        v = {"id": vid, "version": form.get("version", str(vid)), "app_deployment_setting": depl, "stage": None,
             "draft": True, "kind": kind, "owner": int(form["app_meta_id"])}
        api.apps[int(form["app_meta_id"])]["app_versions"].append(v)
    api.versions[vid] = v
    return 201, v


@route("POST", API + "modelhost/model-versions/")
def create_model_version(api: ConsoleAPI, req: Request):
    return _create_version(api, req, "model")


@route("POST", API + "apphost/app-versions/")
def create_app_version(api: ConsoleAPI, req: Request):
    return _create_version(api, req, "app")


def _publish(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    v = api.versions.get(int(req.params["version_id"]) if req.params["version_id"].isdigit() else None)
    if v is None:
        raise HttpError(404, {"msg": "Version not found"})
    v["draft"] = False
    return 200, b""


@route("PATCH", API + "modelhost/model-versions/{version_id}/publish/")
def publish_model_version(api: ConsoleAPI, req: Request):
    return _publish(api, req)


@route("PATCH", API + "apphost/app-versions/{version_id}/publish/")
def publish_app_version(api: ConsoleAPI, req: Request):
    return _publish(api, req)


@route("GET", API + "modelhost/model-deployments/")
def model_deployments(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, api.model_deployments


@route("GET", API + "apphost/app-deployments/")
def app_deployments(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, api.app_deployments


@route("GET", API + "modelhost/model-auth/")
def model_token(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, {"token": f"model-token-{req.form['model_id']}-{req.form['upload']}"}


@route("GET", API + "apphost/app-auth/")
def app_token(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, {"token": f"app-token-{req.form['app_id']}-{req.form['upload']}"}


@route("POST", API + "apphost/app-dbs/")
def prepare_app_db(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    schema = f"app_{req.form['app_id']}_{req.form['deployment_setting_key']}"
    api.app_dbs[schema] = f"postgresql://app@db/{schema}"
    return 200, {"db_schema": schema, "db_conn_str": api.app_dbs[schema]}


@route("POST", API + "apphost/app-dbs/remove/")
def remove_app_db(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, b""


@route("GET", API + "externalservice/externalservices/")
def external_services(api: ConsoleAPI, req: Request):
    api.check_bearer(req)
    return 200, api.external_services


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


@pytest.fixture
def console_api():
    """A running console API stand-in; stopped after the test."""
    with ConsoleAPI() as api:
        yield api
