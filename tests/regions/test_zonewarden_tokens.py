"""Tokens, workspace credentials, model deployment re-creation, password
changes and AI assistants: the Region members against the console stand-in,
and the regions/auth functions acting on the default region."""
import types

import pytest

from kelvaracore import zonewarden
from kelvaracore.baseglyphs import OPResult
from kelvaracore.util import PasswordUtil
from kelvaracore.zonewarden import Region, auth, regions
from regions_testkit import messages
from standins.console_api import API, USER_EMAIL, USER_PASSWORD

REFRESH = API + "auth/refresh/"
STRONG = "N3w-Passw0rd!"


@pytest.mark.parametrize("given, reused, errors", [
    (None, False, 0), ("", False, 0), ("access", True, 0), ("access-20s", False, 0), ("garbage", False, 1),
])
def test_get_access_token(default_region, console, records, given, reused, errors):
    token = {"access": console.make_token("access"), "access-20s": console.make_token("access", exp_in=20),
             "garbage": "not a token"}.get(given, given)
    before = console.count(REFRESH)
    got = default_region.get_access_token(token)
    assert (got == token) is reused and console.decode(got, "access")["sub"] == USER_EMAIL
    assert console.count(REFRESH) == before + (0 if reused else 1)
    assert messages(records, "ERROR") == ["Error parsing existing JWT token: ... Will get a new one."] * errors
    assert messages(records, "DEBUG") == (["Reusing existing token .. since it is not expired."] if reused else [])


def test_refresh_token_of_a_region_logged_in_with_one(default_region, console):
    refresh = default_region.refresh_token
    pair = default_region.get_refresh_and_access_token()
    assert pair[0] == refresh and console.decode(pair[1], "access")["sub"] == USER_EMAIL
    assert default_region.get_refresh_token() == refresh
    assert console.count(REFRESH) == 2
    assert default_region.get_access_token() == default_region.console_client.k8s_token_manager.get_access_token()


def test_workspace_credentials_and_model_deployment(default_region, console):
    assert default_region.get_workspace_credentials("i-42") == ("wsuser", "wspass")
    assert console.requests[-1].query == {"instance_id": "i-42"}
    assert default_region.recreate_model_deployment("dk") is None and console.recreated == ["dk"]
    console.fail(API + "workernode/workspace-credentials/", 403, {"detail": "no"})
    with pytest.raises(SystemError, match="^Issue getting workspace i-42 credentials. "):
        default_region.get_workspace_credentials("i-42")


def test_change_password(default_region, console, records):
    with pytest.raises(ValueError) as e:
        default_region.change_password(USER_PASSWORD, "short")
    assert e.value.args == (PasswordUtil.is_complex_password("short"),)
    assert console.count(API + "auth/change/") == 0
    with pytest.raises(SystemError, match="^Could not change password"):
        default_region.change_password("not the old one", STRONG)
    default_region.change_password(old_password=USER_PASSWORD, new_password=STRONG)
    assert console.users[USER_EMAIL].password == STRONG and messages(records, "INFO")[-1] == "Changed password"


@pytest.mark.parametrize("password, weak", [
    (STRONG, False), ("n3w-passw0rd!", True), ("N3W-PASSW0RD!", True), ("New-Password!", True),
    ("N3wPassw0rd", True), ("N3w-P!", True), (None, True),
])
def test_password_complexity(password, weak):
    found = PasswordUtil.is_complex_password(password)
    assert bool(found) is weak
    assert not found or (isinstance(found, str) and (password is None or password not in found))


def test_ai_assistants_come_with_their_custom_tokens(default_region, console):
    console.assistants = [{"key": "helper", "custom_token_llm": "sk-secret"}]
    assert default_region.get_ai_assistants() == [{"key": "helper", "custom_token_llm": "sk-secret"}]
    console.fail(API + "ml/ai-assistants/", 500)
    with pytest.raises(ConnectionError, match="^Could not get AI Assistants list: "):
        default_region.get_ai_assistants()


def test_facade_functions_act_on_the_default_region(default_region, console):
    assert auth.get_access_token() == default_region.get_access_token()
    refresh, access = auth.get_refresh_and_access_token()
    assert refresh == default_region.refresh_token == regions.get_refresh_token()
    assert auth.get_workspace_credentials("i-1") == ("wsuser", "wspass")
    assert auth.change_password(USER_PASSWORD, STRONG) is None and console.users[USER_EMAIL].password == STRONG


def test_facade_functions_without_a_default_region(conf):
    with pytest.raises(ConnectionError, match="^Unable to retrieve the default Kelvara AI region."):
        auth.get_refresh_token()


class ModelHost:
    """In place of the model host client: what a model API would receive."""

    def __init__(self):
        self.tokens = []

    def get_model_config(self, host_url, token, model_api_url):
        self.tokens.append(token)
        return types.SimpleNamespace(model_id=7), None, OPResult(success=True)


@pytest.mark.parametrize("region_url, api_url, same", [
    ("https://region.example.com", "https://region.example.com:443/p1/m1/v1/", True),
    ("https://region.example.com:443", "https://Region.Example.com/p1/m1/v1/", True),
    ("http://region.example.com", "http://region.example.com:80/p1/m1/", True),
    ("https://region.example.com", "http://region.example.com/p1/m1/v1/", False),
    ("https://region.example.com", "https://region.example.com:8443/p1/m1/v1/", False),
    ("https://region.example.com", "https://region.example.com.other.test/p1/m1/", False),
    ("https://region.example.com", "/p1/m1/v1/", False),
])
def test_the_refresh_token_goes_to_a_model_api_on_the_region_origin_only(monkeypatch, region_url, api_url, same):
    host = ModelHost()
    monkeypatch.setattr(zonewarden, "Seercaller", lambda: host)
    r = Region(region_url, email=USER_EMAIL, username="ada", refresh_token="refresh-of-ada")
    r._console_client = types.SimpleNamespace(
        get_model_token=lambda model_id, upload: (f"session-{model_id}", OPResult(success=True)))
    assert r.get_model_api_session_token(api_url) == "session-7"
    assert host.tokens == ["refresh-of-ada" if same else None]
    assert ("_get_header_dict" in vars(host)) is not same  # no Authorization header elsewhere


class Interrupt(KeyboardInterrupt):
    """What a signal handler raises (KeyboardInterrupt, a time limit's own)."""


@pytest.mark.parametrize("get_token, args", [
    ("get_model_api_session_token", {"api_url": "{url}/p1/m1/v1/"}),
    ("get_app_api_session_token", {"api_url": "{url}/ap1/a1/v1/api/"}),
])
def test_an_interrupt_ends_the_retries_of_a_session_token(monkeypatch, get_token, args):
    # The interrupt comes while a failed attempt's session is closed, clean-up
    # that drops the errors of closing: the call ends there all the same
    # (it went on retrying, for ever with a huge `retry`).
    import socket

    import requests
    with socket.socket() as s:  # a port nobody listens on: every attempt fails
        s.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{s.getsockname()[1]}"
    closes = []

    def close(self):
        closes.append(self)
        raise Interrupt()

    monkeypatch.setattr(requests.Session, "close", close)
    monkeypatch.setattr(zonewarden, "_sleep", lambda s: None)
    r = Region(url, email=USER_EMAIL, username="ada", refresh_token="refresh-of-ada")
    with pytest.raises(Interrupt):
        getattr(r, get_token)(**{k: v.format(url=url) for k, v in args.items()}, retry=5)
    assert len(closes) == 1
