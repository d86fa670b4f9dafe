"""The access token manager against the console API stand-in: reuse, the
process-wide cache, refresh, credential login and their failures."""
import json
import logging
import types

import pytest

from kelvaracore import badgewarden
from kelvaracore.api_k8s import K8sAuthToken
from kelvaracore.badgewarden import JWTInfo, K8sTokenManager
from kelvaracore.util import UnauthorizedError
from standins.console_api import USER_EMAIL, USER_PASSWORD, USERNAME, ConsoleAPI
from shared_testkit import WAIT

AUTH = "/console/api/auth/"
REFRESH = "/console/api/auth/refresh/"
NOT_AVAILABLE = ("Could not get access token. There is no valid access token, refresh token, or username & "
                 "password. Please restart the app to enter your credentials again. If you are using the SDK, "
                 "please logout, and re-login to get a fresh access token.")
HELP = (
    "Unable to obtain an access token using the refresh token (they expire regularly for improved security). \n"
    "Depending on where you run this code, one of the below should work: \n"
    "- Sign out, then sign in again (Benchloom users: Settings; SDK users: kvr.auth.logout()). \n"
    "- Restart your environment (e.g. Benchloom, Jupyter, VS Code etc.). \n"
    "- Use a new worker, built-in tokens expire regularly. \n"
    "- Get a new refresh token with kvr.auth.get_refresh_token() on another system. \n"
    "- Log in again with email/password to generate a new refresh token using kvr.auth.login(). \n"
    "- Verify the refresh token you receive from is the correct Kelvara AI system (e.g. development token "
    "won't work on production).  \n")


@pytest.fixture(autouse=True)
def empty_cache(monkeypatch):
    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})


@pytest.fixture
def core_log(caplog):
    """Records of the core logger at every level, whatever its handlers and propagation."""
    logger = K8sTokenManager.logger
    level = logger.level
    logger.addHandler(caplog.handler)
    logger.setLevel(logging.DEBUG)
    yield caplog
    logger.removeHandler(caplog.handler)
    logger.setLevel(level)


def manager(console, **kw):
    return K8sTokenManager(console.url, **kw)


def test_stale_token_is_refreshed_once_and_shared_by_the_process(console):
    old = console.make_token(exp_in=30)
    refresh = console.make_token("refresh")
    first = manager(console, refresh_token=refresh, access_token=old)

    new = first.get_access_token()
    assert new != old and console.count(REFRESH) == 1
    assert console.requests[-1].form == {"refresh": refresh}
    assert first.get_access_token() == new and console.count(REFRESH) == 1

    second = manager(console, refresh_token=refresh)
    assert second.get_access_token() == new
    assert console.count(REFRESH) == 1 and console.count(AUTH) == 0

    info = JWTInfo(new, console.public_key_pem)
    assert (info.token_type, info.email, info.username, info.expired) == ("access", USER_EMAIL, USERNAME, False)


@pytest.mark.parametrize("other", [{"email": "bob@example.com"}, {"password": "x"},
                                   {"refresh_token": "other"}, {"host": "/"}])
def test_cache_entries_are_per_host_and_credentials(console, other):
    token = console.make_token()
    base = dict(refresh_token="r", email=USER_EMAIL, password="pw")
    manager(console, access_token=token, **base)
    assert manager(console, **base).get_access_token() == token
    kw = dict(base, **{k: v for k, v in other.items() if k != "host"})
    host = console.url + "/x" if "host" in other else console.url
    assert K8sTokenManager(host, **kw).hash != manager(console, **base).hash


def test_cache_holds_no_secret_in_the_clear(console):
    m = manager(console, refresh_token="refresh-secret", email=USER_EMAIL, password="pw-secret",
                access_token=console.make_token())
    key = m.hash
    assert list(K8sTokenManager.access_token_cache) == [key]
    for secret in ("refresh-secret", "pw-secret", USER_EMAIL, console.url):
        assert secret not in key
    assert key == manager(console, refresh_token="refresh-secret", email=USER_EMAIL, password="pw-secret").hash


def test_a_given_token_replaces_the_cached_one_at_once(console):
    newer, expired = console.make_token(), console.make_token(exp_in=-100)
    manager(console, access_token=newer)
    manager(console, access_token=expired)
    assert list(K8sTokenManager.access_token_cache.values()) == [expired]
    manager(console)
    assert list(K8sTokenManager.access_token_cache.values()) == [expired]


@pytest.mark.parametrize("host, stored", [("https://r.example/", "https://r.example"),
                                          ("https://r.example//", "https://r.example/"),
                                          ("https://r.example", "https://r.example")])
def test_host_url_loses_one_trailing_slash(host, stored):
    m = K8sTokenManager(host)
    assert m.host_url == stored
    assert m._get_api_url("auth/refresh/") == stored + "/console/api/auth/refresh/"


@pytest.mark.parametrize("exp_in, validity, refreshed", [
    (61, None, False), (60, None, True), (200, 100, False), (200, 250, True), (5, 0, False), (5, -10, False),
])
def test_validity_window(console, exp_in, validity, refreshed):
    token = console.make_token(exp_in=exp_in)
    m = manager(console, refresh_token=console.make_token("refresh"), access_token=token)
    got = m.get_access_token(validity) if validity is not None else m.get_access_token()
    assert (got != token) is refreshed
    assert console.count(REFRESH) == int(refreshed)


def test_validity_must_be_under_the_maximum_only_when_a_token_is_held(console):
    m = manager(console, refresh_token=console.make_token("refresh"), access_token=console.make_token())
    with pytest.raises(UnauthorizedError, match=r"^Could not get access token\. token_validity_sec must be under 300$"):
        m.get_access_token(300)
    assert m.get_access_token(299) and console.count(REFRESH) == 0
    # No held token: the number is never looked at.
    assert manager(console, email=USER_EMAIL, password=USER_PASSWORD).get_access_token(300)


def test_a_held_token_that_is_no_jwt_fails_without_a_refresh(console):
    m = manager(console, refresh_token=console.make_token("refresh"), access_token="opaque")
    with pytest.raises(UnauthorizedError, match="^Could not get access token. ") as e:
        m.get_access_token()
    assert e.value.__cause__ is not None and console.count(REFRESH) == 0


def test_a_stale_token_is_handed_out_when_nothing_can_renew_it(console):
    stale = console.make_token(exp_in=-5)
    m = manager(console, email=USER_EMAIL, password=USER_PASSWORD, access_token=stale)
    assert m.get_access_token() == stale
    assert console.count(AUTH) == 0 and console.count(REFRESH) == 0


@pytest.mark.parametrize("kw", [{}, {"email": USER_EMAIL}, {"email": USER_EMAIL, "password": ""},
                                {"access_token": ""}])
def test_nothing_to_use(console, kw):
    with pytest.raises(UnauthorizedError) as e:
        manager(console, **kw).get_access_token()
    assert str(e.value) == NOT_AVAILABLE
    assert sum(console.calls.values()) == 0


def test_rejected_refresh_explains_how_to_sign_in_again(console, core_log):
    caplog = core_log
    held = console.make_token(exp_in=10)
    m = manager(console, refresh_token="not-a-valid-refresh-token", access_token=held)
    with pytest.raises(UnauthorizedError) as e:
        m.get_access_token()
    reply = '{"detail": "Token is invalid or expired", "code": "token_not_valid"}'
    assert str(e.value) == "Could not get access token. " + HELP + reply + " from " + console.url + REFRESH
    assert isinstance(e.value.__cause__, UnauthorizedError)
    assert m._access_token == held
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].getMessage().startswith(HELP) and errors[0].exc_info
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG] == [
        "Will get a new access token using refresh token .."]


def test_rejected_refresh_keeps_the_whole_reply_text(console, core_log):
    console.fail(REFRESH, 401, "bad\x00 reply ü")
    with pytest.raises(UnauthorizedError) as e:
        manager(console, refresh_token="r").get_access_token()
    assert str(e.value).endswith(HELP + "bad\x00 reply ü from " + console.url + REFRESH)
    [record] = [r for r in core_log.records if r.levelno == logging.ERROR]
    assert record.getMessage() == HELP + "bad\x00 reply ü from " + console.url + REFRESH


@pytest.mark.parametrize("field", ["refresh_token", "email", "password"])
def test_undecodable_text_in_credentials_still_keys_the_cache(console, field):
    # Text read through a surrogate-escaping decoder (environment, terminal).
    token = console.make_token()
    manager(console, access_token=token, **{field: "s\udcffcret"})
    assert manager(console, **{field: "s\udcffcret"}).get_access_token() == token
    assert manager(console, **{field: "s\udcfecret"}).hash != manager(console, **{field: "s\udcffcret"}).hash


def test_undecodable_one_time_password_fails_as_the_form_encoder_does(console):
    m = manager(console, email=USER_EMAIL, password=USER_PASSWORD, one_time_password="12\udcff")
    with pytest.raises(UnicodeEncodeError):
        m.login_with_credentials()
    assert console.count(AUTH) == 0


@pytest.mark.parametrize("status, body", [(200, {"nope": 1}), (200, {"access": ""}), (200, "plain text"),
                                          (503, "down")])
def test_refresh_failures_are_all_unauthorized(console, status, body):
    console.fail(REFRESH, status, body)
    m = manager(console, refresh_token=console.make_token("refresh"))
    with pytest.raises(UnauthorizedError, match="^Could not get access token. Unable to obtain"):
        m.get_access_token()


def test_unreachable_console(console):
    url = console.url
    console.stop()
    with pytest.raises(UnauthorizedError, match="Unable to obtain an access token"):
        K8sTokenManager(url, refresh_token="r").get_access_token()


def test_credential_login_then_refresh_with_the_new_refresh_token(console, core_log):
    caplog = core_log
    console.access_ttl = 30  # tokens from the login go stale at once
    m = manager(console, email=USER_EMAIL, password=USER_PASSWORD)
    first = m.get_access_token()
    assert console.count(AUTH) == 1 and console.requests[-1].form == {"email": USER_EMAIL, "password": USER_PASSWORD}
    assert JWTInfo(m.refresh_token).token_type == "refresh"
    second = m.get_access_token()
    assert second != first and console.count(REFRESH) == 1
    assert console.requests[-1].form == {"refresh": m.refresh_token}
    assert caplog.records
    for record in caplog.records:
        text = record.getMessage() + str(record.exc_text or "")
        assert USER_PASSWORD not in text and first not in text and m.refresh_token not in text


def test_one_time_password_is_sent_as_text(console):
    console.add_user("otp@example.com", "pw", otp="123456")
    result = manager(console, email="otp@example.com", password="pw", one_time_password=123456).login_with_credentials()
    assert console.requests[-1].form["otp_code"] == "123456"
    assert isinstance(result, K8sAuthToken) and result.username == "otp"
    assert JWTInfo(result.access_token).email == "otp@example.com"
    assert "eyJ" not in repr(result)  # tokens stay out of repr


def test_login_without_password_uses_the_refresh_token(console):
    refresh = console.make_token("refresh")
    m = manager(console, refresh_token=refresh, email=USER_EMAIL)
    result = m.login_with_credentials()
    assert (result.refresh_token, result.username) == (refresh, None)
    assert m._access_token == result.access_token and console.count(REFRESH) == 1
    assert K8sTokenManager.access_token_cache[m.hash] == result.access_token

    with pytest.raises(AssertionError, match="^If no password is provided, refresh token must be$"):
        manager(console, email=USER_EMAIL).login_with_credentials()
    assert console.count(AUTH) == 0 and console.count(REFRESH) == 1


@pytest.mark.parametrize("status, body, details", [
    (400, {"email": ["bad"]}, "{'email': ['bad']}"),
    (401, "gateway says no", "gateway says no"),
    (401, "nö\x00 way", "nö\x00 way"),
])
def test_rejected_login(console, status, body, details):
    console.fail(AUTH, status, body, times=2)
    m = manager(console, email=USER_EMAIL, password=USER_PASSWORD)
    expected = f"Unable to get access token for {USER_EMAIL}. \nDetails: {details}"
    with pytest.raises(UnauthorizedError) as direct:
        m.login_with_credentials()
    assert str(direct.value) == expected
    with pytest.raises(UnauthorizedError) as wrapped:
        m.get_access_token()
    assert str(wrapped.value) == "Could not get access token. " + expected


def test_wrong_password_is_refused_by_the_console(console):
    with pytest.raises(UnauthorizedError, match="No active account found"):
        manager(console, email=USER_EMAIL, password="wrong").get_access_token()


def test_stateless_process_shares_nothing(console, monkeypatch):
    monkeypatch.setattr(badgewarden, "basescene_glbl", types.SimpleNamespace(is_stateless=True))
    refresh = console.make_token("refresh")
    manager(console, refresh_token=refresh, access_token=console.make_token())
    assert K8sTokenManager.access_token_cache == {}
    a, b = manager(console, refresh_token=refresh), manager(console, refresh_token=refresh)
    assert a.get_access_token() and b.get_access_token()
    assert console.count(REFRESH) == 2 and K8sTokenManager.access_token_cache == {}


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("to", ["another host", "the same host"])
def test_a_redirect_reply_to_a_token_request_is_a_refusal(console, status, to):
    # Even a redirect whose body looks like tokens gives none: token requests
    # follow no redirect, and nothing reaches the host it names.
    body = {"refresh": console.make_token("refresh"), "access": console.make_token(), "username": USERNAME}
    with ConsoleAPI(host="127.0.0.2") as elsewhere:
        where = (elsewhere if to == "another host" else console).url
        console.fail(AUTH, status, body, headers={"Location": where + AUTH}, times=None)
        console.fail(REFRESH, status, body, headers={"Location": where + REFRESH}, times=None)
        with pytest.raises(UnauthorizedError) as login:
            manager(console, email=USER_EMAIL, password=USER_PASSWORD).login_with_credentials()
        assert str(login.value) == f"Unable to get access token for {USER_EMAIL}. \nDetails: {body}"
        with pytest.raises(UnauthorizedError) as refresh:
            manager(console, refresh_token=console.make_token("refresh")).get_access_token()
        assert str(refresh.value) == ("Could not get access token. " + HELP + json.dumps(body) + " from " +
                                      console.url + REFRESH)
        assert (console.count(AUTH), console.count(REFRESH)) == (1, 1)
        assert sum(elsewhere.calls.values()) == 0
    assert K8sTokenManager.access_token_cache == {}


def test_requests_use_the_configured_proxies_and_time_outs(console, monkeypatch):
    seen = []
    real_post = badgewarden.requests.post
    monkeypatch.setattr(badgewarden, "requests", types.SimpleNamespace(
        post=lambda url, **kw: seen.append(kw) or real_post(url, **kw)))
    proxies = {"http": None, "https": None}
    monkeypatch.setattr(badgewarden.basetuning_glbl, "get_requests_proxy_settings", lambda: (proxies, False))
    manager(console, refresh_token=console.make_token("refresh")).get_access_token()
    assert seen[0]["proxies"] is proxies and seen[0]["verify"] is False
    # no header of the call's own: only the encodings the gateway undoes are offered
    assert seen[0]["timeout"] == (5, 5) and seen[0]["headers"] == {"Accept-Encoding": "gzip, deflate"}


def test_first_cache_keys_from_several_threads_do_not_deadlock(run_py):
    # The interpreter switches threads while the first keys are being made
    # (a slow random source stands in for any lock release there).
    r = run_py("""
        import os, threading, time
        from kelvaracore.badgewarden import K8sTokenManager
        real = os.urandom
        os.urandom = lambda n: time.sleep(0.3) or real(n)
        managers = [K8sTokenManager("http://a", refresh_token="r"), K8sTokenManager("http://b")]
        keys = []
        threads = [threading.Thread(target=lambda m=m: keys.append(m.hash)) for m in managers]
        threads[0].start(); time.sleep(0.1); threads[1].start()
        for t in threads:
            t.join()
        print(len(set(keys)))
    """, timeout=WAIT)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["2"]


def test_a_refresh_that_leaves_no_token_is_followed_by_a_login_under_optimize(run_py_optimized):
    # With assertions off a reply {"access": null} passes the refresh; the
    # manager then still logs in with e-mail and password.
    r = run_py_optimized("""
        from kelvaracore.badgewarden import K8sTokenManager
        from standins.console_api import USER_EMAIL, USER_PASSWORD, ConsoleAPI
        with ConsoleAPI() as api:
            old_refresh = api.make_token("refresh")
            api.fail("/console/api/auth/refresh/", 200, {"access": None})
            m = K8sTokenManager(api.url, refresh_token=old_refresh, email=USER_EMAIL, password=USER_PASSWORD)
            token = m.get_access_token()
            print(api.count("/console/api/auth/refresh/"), api.count("/console/api/auth/"),
                  api.decode(token, "access")["sub"] == USER_EMAIL, m.refresh_token != old_refresh)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1", "1", "True", "True"]
