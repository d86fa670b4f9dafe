"""Secured app pages with a recording page framework in place of Streamlit
(request headers and cookies set by the test, a stop that ends the run) and
the console stand-in as the region: sign-in and its refusals, the Origin
check, token validation, cookies, the login redirect, the app path, page
errors and the user and app getters."""
import base64
import datetime
import html.parser
import json
import re
import sys
import time
import types

import jwt
import pytest

from kelvaracore import stagekit
from kelvaracore.basescene import basescene_glbl
from standins.console_api import ISSUER, USER_EMAIL, _signing_key, app_admins
from shared_testkit import State

StHelper = stagekit.StHelper
APP_ID = 7
APP_AUTH = "/console/api/apphost/app-auth/"
ADMIN_ERROR = "You must have administrative permissions to view this page."


class StopRun(Exception):
    """The page framework's end of a page run."""


class FakeStreamlit(types.ModuleType):
    """What the toolkit calls of Streamlit, recorded in `shown`."""

    def __init__(self):
        super().__init__("streamlit")
        self.session_state = State()
        self.context = types.SimpleNamespace(headers={}, cookies={})
        self.shown = []
        self.stops = True

    def set_page_config(self, **kw):
        self.shown.append(("config", kw))

    def error(self, text):
        self.shown.append(("error", text))

    def write(self, text, unsafe_allow_html=False):
        self.shown.append(("html" if unsafe_allow_html else "write", text))

    def expander(self, label):
        self.shown.append(("expander", label))
        return types.SimpleNamespace(error=lambda text: self.shown.append(("expander error", text)))

    def stop(self):
        self.shown.append(("stop",))
        if self.stops:
            raise StopRun

    def html(self, source, width, height):  # streamlit.components.v1.html
        self.shown.append(("component", source, width, height))

    def of(self, kind):
        return [s[1:] for s in self.shown if s[0] == kind]


@pytest.fixture
def st(monkeypatch):
    fake = FakeStreamlit()
    components = types.ModuleType("streamlit.components")
    components.v1 = fake
    monkeypatch.setitem(sys.modules, "streamlit", fake)
    monkeypatch.setitem(sys.modules, "streamlit.components", components)
    monkeypatch.setitem(sys.modules, "streamlit.components.v1", fake)
    return fake


@pytest.fixture
def apphost(monkeypatch, console):
    """An app host of app 7 whose region is the console stand-in: the key
    and issuer of its tokens, its host as the region's one host."""
    monkeypatch.setenv("KVR_APP_ID", str(APP_ID))
    monkeypatch.setenv("KVR_JWT_PUBLIC_KEY", base64.b64encode(console.public_key_pem.encode()).decode())
    monkeypatch.setenv("KVR_JWT_ISSUER", ISSUER)
    monkeypatch.setenv("KVR_PRIMARY_PROTOCOL", "http")
    monkeypatch.setattr(basescene_glbl, "_jwt_public_key", None)
    monkeypatch.setattr(basescene_glbl, "k8s_host_list", [console.url.split("://")[1]])
    return console


@pytest.fixture
def records(log_records):
    return log_records("kelvara.core.apps")


def request(st, console, origin=None, **cookies):
    st.context.headers = {"Host": "apps.example", "ORIGIN": console.url if origin is None else origin,
                          "x-kvr-path": "/ap1/sales/v1/"}
    st.context.cookies = cookies


def record(expiry, is_admin=False, token="t" * 30 + "0123456789"):
    return stagekit.KvrStSession(1000, "ada", USER_EMAIL, token, expiry, is_admin)


def app_token(**claims):
    """A token signed with the console's key; a claim given as None is left out."""
    base = {"iss": ISSUER, "exp": time.time() + 300, "user_id": 1000, "username": "ada", "sub": USER_EMAIL,
            "app_id": str(APP_ID)}
    base.update(claims)
    return jwt.encode({k: v for k, v in base.items() if v is not None}, _signing_key(), algorithm="RS256")


# -- sign-in ----------------------------------------------------------------------------

def test_sign_in_keeps_the_user_until_the_token_expires(st, apphost, log_records, monkeypatch):
    every = log_records("kelvara.core", "kelvara.core.apps", once=True)
    refresh = apphost.make_token("refresh")
    request(st, apphost, **{"theme": "dark", "  refresh_token ": refresh, "refresh_token_old": "stale"})
    StHelper._authenticate()
    rec = st.session_state.kvr_session
    assert (rec.user_id, rec.username, rec.email, rec.is_admin) == (1000, "ada", USER_EMAIL, False)
    assert apphost.count(APP_AUTH) == 1
    assert apphost.session_claims(rec.access_token)["app_id"] == str(APP_ID)
    # Later runs reuse the record: no headers, cookies or requests.
    st.context.headers, st.context.cookies = {}, {}
    StHelper._authenticate(must_be_admin=False)
    assert len(apphost.requests) == 2 and st.session_state.kvr_session is rec
    # A record that expires this very moment is refreshed.
    monkeypatch.setattr(stagekit, "_now", lambda: rec.expiry_date)
    request(st, apphost, refresh_token=refresh)
    StHelper._authenticate()
    assert apphost.count(APP_AUTH) == 2 and st.session_state.kvr_session is not rec
    texts = [r.getMessage() for r in every]
    assert "Refresh token present: .." + refresh[-10:] in texts
    assert f"Received access token: ..{rec.access_token[-10:]}." in texts
    assert not any(refresh in t or rec.access_token in t for t in texts)


@pytest.mark.parametrize("origin", ["http://evil.example", "https://{host}", "http://127.0.0.1:1", "null",
                                    "http://{host}/x", "http://user@{host}"])
@pytest.mark.parametrize("call", ["_authenticate", "get_user_groups"])
def test_an_origin_outside_the_region_hosts_gets_no_refresh_token(st, apphost, origin, call):
    origin = origin.format(host=apphost.url.split("://")[1])
    request(st, apphost, origin, refresh_token=apphost.make_token("refresh"))
    with pytest.raises(SystemError) as e:
        getattr(StHelper, call)()
    assert str(e.value) == f"Origin '{origin}' is not a host of this app's region."
    assert apphost.requests == [] and "kvr_session" not in st.session_state
    assert "kvr_user_groups" not in st.session_state


def test_origin_is_compared_without_letter_case(st, apphost):
    request(st, apphost, apphost.url.upper(), refresh_token=apphost.make_token("refresh"))
    StHelper._authenticate()
    assert st.session_state.kvr_session.username == "ada"


@pytest.mark.parametrize("protocol, listed, origin, accepted", [
    ("https", "apps.example", "https://apps.example:443", True),
    ("https", "apps.example:443", "https://APPS.example", True),
    ("http", "apps.example", "http://apps.example:80", True),
    ("https", "apps.example", "http://apps.example", False),
    ("https", "apps.example", "https://apps.example:8443", False),
    ("https", "apps.example:8443", "https://apps.example", False),
])
def test_the_origin_rule_writes_in_the_default_port(st, monkeypatch, protocol, listed, origin, accepted):
    monkeypatch.setenv("KVR_APP_ID", str(APP_ID))
    monkeypatch.setenv("KVR_PRIMARY_PROTOCOL", protocol)
    monkeypatch.setattr(basescene_glbl, "k8s_host_list", [listed])
    asked = []
    monkeypatch.setattr(stagekit, "Region", lambda **kw: types.SimpleNamespace(
        get_groups=lambda: asked.append(kw["url"]) or ["sales"]))
    st.context.headers, st.context.cookies = {"Origin": origin}, {"refresh_token": "r"}
    if accepted:
        assert StHelper.get_user_groups() == ["sales"] and asked == [origin]
    else:
        with pytest.raises(SystemError, match="is not a host of this app's region"):
            StHelper.get_user_groups()
        assert asked == []


def test_without_the_cookie_the_browser_goes_to_the_login_page(st, apphost):
    request(st, apphost, "http://anywhere.example", refreshtoken="x", theme="dark")
    with pytest.raises(StopRun):
        StHelper._authenticate(must_be_admin=True)
    assert st.of("html") == [("<meta http-equiv=\"refresh\" content=\"0; url='/authx/accounts/login/"
                              "?next=/ap1/sales/v1/'\">",)]
    assert st.of("write") == [("Forwarding to login page..",)] and apphost.requests == []


@pytest.mark.parametrize("headers, cookies, error, message", [
    ({"origin": ""}, {"refresh_token": "r"}, SystemError,
     "Could not locate web socket origin. Please re-install the app."),
    ({}, {}, AssertionError, "App headers not present"),
])
def test_sign_in_without_origin_or_headers(st, apphost, headers, cookies, error, message):
    st.context.headers, st.context.cookies = headers, cookies
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        StHelper._authenticate()
    assert apphost.requests == []


def test_admin_rule_reads_the_fresh_token(st, apphost):
    request(st, apphost, refresh_token=apphost.make_token("refresh"))
    with pytest.raises(StopRun):
        StHelper._authenticate(must_be_admin=True)
    assert st.of("error") == [(ADMIN_ERROR,)] and st.of("expander") == []
    # The stored non-admin record keeps refusing without a request.
    with pytest.raises(StopRun):
        StHelper._authenticate(True)
    assert apphost.count(APP_AUTH) == 1
    app_admins(apphost).add(USER_EMAIL)
    del st.session_state["kvr_session"]
    StHelper._authenticate(must_be_admin=True)
    assert st.session_state.kvr_session.is_admin is True and StHelper.user_is_admin() is True


def test_refused_or_empty_tokens_store_nothing(st, apphost, monkeypatch):
    request(st, apphost, refresh_token=apphost.make_token("refresh"))
    monkeypatch.setenv("KVR_JWT_ISSUER", "another-issuer")
    with pytest.raises(ConnectionError, match="^Could not get security access token for the app: "
                                              r"API access JWT token has wrong issuer \(iss\)$"):
        StHelper._authenticate()
    assert "kvr_session" not in st.session_state
    monkeypatch.setattr(stagekit, "Region", lambda **kw: types.SimpleNamespace(
        get_app_api_session_token=lambda app_id: ""))
    with pytest.raises(StopRun):
        StHelper._authenticate()
    assert st.of("error") == [("You do not have permission to use this application. "
                               "Please contact your admin to request.",)]


# -- token validation --------------------------------------------------------------------

# Read when the module is collected: far enough ahead that a slow run still
# reaches these tests before it passes.
LATER = time.time() + 30 * 24 * 3600


@pytest.mark.parametrize("claims, result", [
    ({"exp": LATER, "admin": True}, (1000, "ada", USER_EMAIL, datetime.datetime.fromtimestamp(int(LATER)), None, True)),
    ({"admin": "TRUE", "user_id": "42"}, (42, "ada", USER_EMAIL, ..., None, True)),
    ({"admin": "yes", "user_id": "abc", "username": None}, (None, None, USER_EMAIL, ..., None, False)),
    ({"admin": 1, "app_id": 7}, (1000, "ada", USER_EMAIL, ..., None, False)),
    ({"iss": None, "app_id": None}, "API access JWT token does not have issuer (iss)"),
    ({"iss": "other"}, "API access JWT token has wrong issuer (iss)"),
    ({"exp": None}, "API access JWT token does not have expiry date (exp)"),
    ({"app_id": None, "admin": True}, "Access token does not have app_id in it"),
    ({"app_id": "8"}, "Access token gives permission to another app"),
])
def test_token_validation(st, apphost, records, claims, result):
    got = StHelper._validate_access_token(app_token(**claims))
    if isinstance(result, str):
        assert got == (None, None, None, None, result, False)
    else:
        assert got[:3] + got[4:] == result[:3] + result[4:]
        assert isinstance(got[3], datetime.datetime) and (result[3] is ... or got[3] == result[3])
    if claims.get("user_id") == "abc":
        assert [(r.levelname, r.getMessage(), r.exc_info is not None) for r in records] == [
            ("ERROR", "Could not read user_id from jwt token", True), ("WARNING", "Could not locate username in jwt token", False)]


def test_token_expired_by_the_local_clock_is_refused(st, apphost, monkeypatch):
    monkeypatch.setattr(stagekit, "_now", lambda: datetime.datetime.now() + datetime.timedelta(hours=1))
    assert StHelper._validate_access_token(app_token(admin=True)) == (
        None, None, None, None, "Token is expired. Please validate system clock is accurate.", False)


def test_token_errors_reach_the_caller(st, apphost, monkeypatch):
    from cryptography.hazmat.primitives.asymmetric import rsa
    other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    with pytest.raises(jwt.InvalidSignatureError):
        StHelper._validate_access_token(jwt.encode({"iss": ISSUER}, other, algorithm="RS256"))
    with pytest.raises(jwt.InvalidAlgorithmError):
        StHelper._validate_access_token(jwt.encode({"iss": ISSUER}, "s" * 32, algorithm="HS256"))
    with pytest.raises(ValueError):
        StHelper._validate_access_token(app_token(app_id="seven"))
    monkeypatch.delenv("KVR_APP_ID")
    with pytest.raises(AssertionError, match="^App key not found in env$"):
        StHelper._validate_access_token(app_token())
    monkeypatch.setattr(basescene_glbl, "_jwt_public_key", "")
    with pytest.raises(AssertionError, match="^JWT public key not found on env variable$"):
        StHelper._validate_access_token("not even a token")


# -- cookies, redirects, the app path, page errors ----------------------------------------

def cookie_text(st):
    """The text the rendered script assigns to document.cookie."""
    (source, width, height), = st.of("component")
    assert (width, height) == (0, 0) and source.count("</script>") == 1
    m = re.fullmatch(r'<script>document\.cookie = (".*");</script>', source, re.S)
    return json.loads(m[1])


@pytest.mark.parametrize("args, text, mirrored", [
    (("theme", "dark"), "theme=dark;max-age=2592000;path=/", "dark"),
    (("theme", "dark", None, ""), "theme=dark;max-age=2592000;path=/", "dark"),
    (("theme", "dark", 0), "theme=dark;max-age=0;path=/", None),
    (("theme", "dark", -5, "/app"), "theme=dark;max-age=-5;path=/app", None),
    (("q", 'a"b\\c</script><b>'), 'q=a"b\\c</script><b>;max-age=2592000;path=/', 'a"b\\c</script><b>'),
])
def test_set_cookie(st, records, args, text, mirrored):
    StHelper.set_cookie(*args)
    assert cookie_text(st) == text
    assert st.session_state["__kvr_cookie_" + args[0]] == mirrored
    assert not any(args[1] in r.getMessage() for r in records)  # the value is never logged


@pytest.mark.parametrize("name, value", [("x;domain=evil.example", "v"), ("theme", "dark;domain=evil.example"),
                                         ("theme", "dark\r\nSet-Cookie: a=b"), ("a\x00", "v"), ("t", "v\x7f"),
                                         ("t", "v\x85")])
def test_cookie_text_that_would_add_attributes_is_refused(st, name, value):
    with pytest.raises(ValueError, match="^A cookie (name|value) cannot hold ';' or a control character"):
        StHelper.set_cookie(name, value)
    assert st.shown == [] and dict(st.session_state) == {}


def test_get_and_delete_cookie(st, records):
    st.context.cookies = {" theme": "light", "Other": "x"}
    assert StHelper.get_cookie("theme") == "light"
    assert StHelper.get_cookie("other") is None and StHelper.get_cookie("missing") is None
    StHelper.set_cookie("theme", "dark")
    assert StHelper.get_cookie("theme") == "dark"
    StHelper.delete_cookie("theme")
    assert StHelper.get_cookie("theme") is None
    assert cookie_text(types.SimpleNamespace(of=lambda k: st.of(k)[-1:])) == "theme=;max-age=0;path=/"
    assert "Deleting cookie theme" in [r.getMessage() for r in records]


class MetaURL(html.parser.HTMLParser):
    def handle_starttag(self, tag, attrs):
        self.tags = getattr(self, "tags", []) + [(tag, dict(attrs))]


@pytest.mark.parametrize("url", ["/login/?next=/a/b/v1/&x=1", "/x?q=\"'><script>", "https://h.example/<p>"])
def test_navigate_writes_one_intact_meta_element(st, url):
    with pytest.raises(StopRun):
        StHelper._instant_navigate_to(url)
    (meta,), = st.of("html")
    p = MetaURL()
    p.feed(meta)
    (tag, attrs), = p.tags
    assert tag == "meta" and attrs["http-equiv"] == "refresh"
    assert attrs["content"] == f"0; url='{url}'"


@pytest.mark.parametrize("headers, env, result", [
    ({"X-KVR-PATH": "/apps/chat/v3/"}, {}, "/apps/chat/v3/"),
    ({"x-kvr-path": ""}, {"KVR_APP_PREFIX": "apps", "KVR_APP_NAME": "chat", "KVR_APP_VERSION": "3"}, "/apps/chat/v3/"),
    ({}, {"KVR_APP_PREFIX": "a/b", "KVR_APP_NAME": "c?d#e", "KVR_APP_VERSION": "3"}, "/a%2Fb/c%3Fd%23e/v3/"),
    ({}, {"KVR_APP_PREFIX": "..", "KVR_APP_NAME": "chat", "KVR_APP_VERSION": "3"},
     ValueError("The app prefix cannot be '..' in an app URL")),
    ({}, {"KVR_APP_PREFIX": "apps", "KVR_APP_NAME": "chat"},
     "x-kvr-path not found in header and apphost_app_version is not defined"),
    ({}, {}, "x-kvr-path not found in header and apphost_app_prefix is not defined"),
    (None, {}, "Must provide app headers"),
])
def test_app_path(monkeypatch, records, headers, env, result):
    for k in ("KVR_APP_PREFIX", "KVR_APP_NAME", "KVR_APP_VERSION"):
        monkeypatch.delenv(k, raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    if isinstance(result, ValueError):
        with pytest.raises(ValueError, match=re.escape(str(result))):
            StHelper._get_app_path(headers)
    elif result.startswith("/"):
        assert StHelper._get_app_path(headers) == result
        if env:
            assert [r.getMessage() for r in records] == [f"x-kvr-path not found in header, will use: {result}"]
    else:
        with pytest.raises(AssertionError, match=f"^{result}$"):
            StHelper._get_app_path(headers)


def test_error_and_stop(st):
    with pytest.raises(StopRun):
        StHelper.error_and_stop("Failed", "")
    assert st.shown == [("error", "Failed"), ("stop",)]
    st.shown.clear()
    st.stops = False  # a stop that returns (outside a page run)
    with pytest.raises(SystemError, match="^App has failed to stop, and circuit breaker activated.$"):
        StHelper.error_and_stop("Failed", error_details="trace")
    assert st.shown == [("error", "Failed"), ("expander", "Error Details"), ("expander error", "trace"), ("stop",)]


# -- page set-up ----------------------------------------------------------------------------

@pytest.mark.parametrize("app_id, disable, signs_in, icon", [
    (None, False, False, "/usr/lib/code-server/src/browser/media/favicon.ico"),
    ("7", True, False, "/usr/local/kelvara/app/static/kelvara.png"),
    ("7", False, True, "/usr/local/kelvara/app/static/kelvara.png"),
])
def test_secure_page_configures_then_signs_in_on_an_app_host(st, monkeypatch, app_id, disable, signs_in, icon):
    if app_id is None:
        monkeypatch.delenv("KVR_APP_ID", raising=False)
    else:
        monkeypatch.setenv("KVR_APP_ID", app_id)
    calls = []
    monkeypatch.setattr(StHelper, "_authenticate", lambda **kw: calls.append((st.shown[:], kw)))
    menu = {"About": "mine", "Get help": "https://help.example"}
    StHelper.secure_page("", "wide", "collapsed", menu, disable, must_be_admin=True)
    (config,), = st.of("config")
    assert config == {"page_title": "Kelvara AI", "page_icon": icon, "layout": "wide",
                      "initial_sidebar_state": "collapsed", "menu_items": menu}
    assert config["menu_items"] is menu and menu["Get help"] == "https://help.example"
    assert menu["About"].startswith("Served on [Kelvara AI](") and " v25.5.0 (2025-04-27 21:42)\n using [" in menu["About"]
    assert calls == ([([("config", config)], {"must_be_admin": True})] if signs_in else [])


def test_secure_page_without_streamlit(monkeypatch):
    monkeypatch.setitem(sys.modules, "streamlit", None)
    with pytest.raises(SystemError, match="^Please install Streamlit to use apps with UI, or use the correct "
                                          "virtual environment. ") as e:
        StHelper.secure_page("Sales")
    assert isinstance(e.value.__cause__, ImportError)


# -- the user and the app ----------------------------------------------------------------------

def test_getters_in_development_mode_and_on_an_app_host(st, monkeypatch):
    monkeypatch.delenv("KVR_APP_ID", raising=False)
    monkeypatch.setenv("KVR_USER_ID", "42")
    monkeypatch.setenv("KVR_USER_EMAIL", "dev@example.com")
    monkeypatch.delenv("KVR_USERNAME", raising=False)
    assert StHelper.development_mode() is True and StHelper.get_app_id() is None
    assert (StHelper.get_user_id(), StHelper.get_username(), StHelper.get_user_email()) == (42, "dev", "dev@example.com")
    assert (StHelper.get_access_token(), StHelper.user_is_admin()) == ("", False)
    monkeypatch.setenv("KVR_APP_ID", "")  # present, even empty: an app host
    assert StHelper.development_mode() is False
    assert (StHelper.get_user_id(), StHelper.get_username(), StHelper.get_user_email()) == (None, "", "")
    st.session_state.kvr_session = record(datetime.datetime.now(), is_admin=True, token="tok")
    assert (StHelper.get_user_id(), StHelper.get_username(), StHelper.get_access_token(), StHelper.user_is_admin()) == (
        1000, "ada", "tok", True)
    for k, v in {"KVR_APP_ID": "7", "KVR_APP_PREFIX": "ap1", "KVR_APP_NAME": "sales", "KVR_APP_VERSION": "2"}.items():
        monkeypatch.setenv(k, v)
    assert (StHelper.get_app_id(), StHelper.get_app_prefix(), StHelper.get_app_name(), StHelper.get_app_version()) == (
        7, "ap1", "sales", "2")


def test_user_groups_are_fetched_once_per_session(st, apphost):
    apphost.groups[USER_EMAIL] = ["sales"]
    request(st, apphost, "", refresh_token=apphost.make_token("refresh"))
    with pytest.raises(AssertionError, match="^Could not get origin$"):
        StHelper.get_user_groups()
    request(st, apphost, **{"refresh_token_2": apphost.make_token("refresh")})
    assert StHelper.get_user_groups() == ["sales"]
    apphost.groups[USER_EMAIL] = ["sales", "admins"]
    assert StHelper.get_user_groups() == ["sales"]
    assert StHelper.get_user_groups(True) == ["sales", "admins"] == StHelper.get_user_groups(reload=False)
    assert apphost.count("/console/api/auth/groups/") == 2
    st.session_state.clear()
    st.context.cookies = {}
    with pytest.raises(AssertionError, match="^Must have refresh_token$"):
        StHelper.get_user_groups()
