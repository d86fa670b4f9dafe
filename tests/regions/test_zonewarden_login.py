"""regions.login against the console stand-in: token and credential logins,
the proof by the cluster definition, what is saved, and every way it fails
(leaving core.conf untouched). Credentials go nowhere but the given URL and
into no log record."""
import pytest

from kelvaracore.util import UnauthorizedError
from kelvaracore.zonewarden import regions
from regions_testkit import conf_file, file_mode, leaked, messages, saved_keys
from standins.console_api import API, USER_EMAIL, USER_PASSWORD, ConsoleAPI

REFRESH = API + "auth/refresh/"
CLUSTER = API + "central/clusterdefinition/"
MFA_EMAIL, MFA_PASSWORD, MFA_OTP = "grace@example.com", "Hopper-1906!", "otp-9f3e2a71"


@pytest.fixture
def host(console):
    return console.url.replace("http://", "")


def test_token_login_saves_the_default_region_and_later_calls_reuse_its_token(conf, console, host, home,
                                                                               log_records):
    records = log_records("kelvara.core.region")
    r = regions.login(url=console.url, token=console.make_token("refresh"))
    assert r.key == f"ada@{host}" and r.email == USER_EMAIL and r._access_token is None
    assert (console.count(REFRESH), console.count(CLUSTER)) == (1, 1)
    assert messages(records, "INFO") == [f"Logged in to region: ada@{host}"]
    text = conf_file(home).read_text()
    assert file_mode(conf_file(home)) == 0o600
    assert "[k8s_config_0]" in text and "cluster_name = standin-cluster" in text and "region_name = europe" in text
    assert conf.k8s__default_region_key == r.key and r.is_default

    found = regions.get_region(host)
    assert found == r and found is regions.current_region() and found is regions.get_region()
    before = sum(console.calls.values())
    token = regions.get_access_token()
    assert sum(console.calls.values()) == before
    assert console.decode(token, "access")["sub"] == USER_EMAIL

    regions.logout()
    assert "Logged out from 1 region." in messages(records, "INFO")
    assert conf.k8s__default_region_key == "" and conf.get_k8s_config_list() == []


def test_password_and_one_time_password(conf, console, host, home):
    console.add_user(MFA_EMAIL, MFA_PASSWORD, otp=MFA_OTP)
    with pytest.raises(UnauthorizedError, match="Invalid one-time password"):
        regions.login(console.url, MFA_EMAIL, MFA_PASSWORD, "otp-wrong")
    assert not conf_file(home).exists()
    r = regions.login(console.url, MFA_EMAIL, MFA_PASSWORD, MFA_OTP, save_password=True)
    assert r.key == f"grace@{host}" and r.email == MFA_EMAIL
    assert console.decode(r.refresh_token, "refresh")["sub"] == MFA_EMAIL
    form = [q.form for q in console.requests if q.path == API + "auth/"][-1]
    assert form == {"email": MFA_EMAIL, "password": MFA_PASSWORD, "otp_code": MFA_OTP}
    # The password is kept only in the owner-only file, and never in the region's client.
    assert conf.get_k8s_config_list()[0].password == MFA_PASSWORD and file_mode(conf_file(home)) == 0o600
    assert r.console_client.k8s_token_manager.password is None


def test_refused_password_saves_nothing(conf, console, home):
    with pytest.raises(UnauthorizedError, match=f"Unable to get access token for {USER_EMAIL}"):
        regions.login(console.url, USER_EMAIL, "wrong password")
    assert not conf_file(home).exists() and console.count(CLUSTER) == 0


@pytest.mark.parametrize("kwargs, env, error, text", [
    ({}, {}, ValueError, "Please provide Kelvara AI service URL using the 'url' param"),
    ({"url": "{url}"}, {}, ValueError,
     "A password, token or KVR_TOKEN OS environment variable must be defined to login (authenticate)."),
    ({"url": "{url}", "one_time_password": "1", "token": "t"}, {}, ValueError,
     "You cannot use one-time password without the actual password."),
    ({"url": "{url}", "token": "not-a-token"}, {}, ValueError, "Could not parse the token provided. "),
    ({}, {"KVR_URL": "{url}", "KVR_TOKEN": "garbage"}, ValueError, "Could not parse the token provided. "),
    ({"url": "{url}", "token": "{weird_type}"}, {}, ValueError,
     "Could not parse the token provided. Unknown JWT token type"),
])
def test_refusals_before_any_request(conf, console, home, monkeypatch, kwargs, env, error, text):
    values = {"url": console.url, "weird_type": console.make_token("weird")}
    for k, v in env.items():
        monkeypatch.setenv(k, v.format(**values))
    with pytest.raises(error) as e:
        regions.login(**{k: v.format(**values) for k, v in kwargs.items()})
    assert str(e.value).startswith(text)
    if "parse" in text:
        assert e.value.__cause__ is not None
    assert sum(console.calls.values()) == 0 and not conf_file(home).exists()


def test_the_claims_tell_which_token_it_is(conf, console):
    # The first token given of refresh_token, access_token and token is read; the other of the
    # pair keeps what the caller passed.
    refresh = console.make_token("refresh")
    r = regions.login(console.url, token=refresh, access_token="", save_config=False)
    assert (r.refresh_token, r._access_token) == (refresh, "")
    access = console.make_token("access")
    r = regions.login(console.url, refresh_token="", token=access, save_config=False)
    assert (r.refresh_token, r._access_token) == ("", access)
    # A token without a type is taken as the access token: the probe sends it as it is.
    typeless = console.make_token(None)
    with pytest.raises(ConnectionError):
        regions.login(console.url, token=typeless)
    assert console.requests[-1].headers["authorization"] == "Bearer " + typeless


def test_context_tokens_are_the_last_choice(conf, console, monkeypatch, host):
    monkeypatch.setenv("KVR_URL", console.url)
    monkeypatch.setenv("KVR_TOKEN", "never read")
    refresh = console.make_token("refresh")
    r = regions.login(refresh_token=refresh)
    assert r.refresh_token == refresh and r.url == console.url
    monkeypatch.delenv("KVR_TOKEN")
    monkeypatch.setenv("KVR_API_TOKEN", refresh)
    assert regions.login(save_config=False).key == f"ada@{host}"


def test_password_wins_over_tokens_which_go_to_the_token_manager(conf, console):
    stale = console.make_token("access", exp_in=-100)
    r = regions.login(console.url, USER_EMAIL, USER_PASSWORD, token="ignored", access_token=stale)
    assert r._access_token != stale and console.decode(r._access_token, "access")["sub"] == USER_EMAIL
    assert console.count(API + "auth/") == 1


def test_warnings_for_an_expired_token_and_another_email(conf, console, host, log_records, home):
    records = log_records("kelvara.core.region")
    r = regions.login(console.url, email="someone@else.com", token=console.make_token("refresh"), nonsense=1)
    assert r.email == USER_EMAIL and conf.get_k8s_config_list()[0].email == USER_EMAIL
    assert messages(records, "WARNING") == [
        "The email address you provided 'someone@else.com' does not match the owner of the token's email address "
        f"'{USER_EMAIL}'. Overriding to use '{USER_EMAIL}'. Tip: You can skip using an email address when "
        "authenticating with a token."]
    saved = conf_file(home).read_text()
    with pytest.raises(ConnectionError, match="^Could not connect to Kelvara AI region. "):
        regions.login(console.url, token=console.make_token("refresh", exp_in=-60))
    assert messages(records, "WARNING")[-1].startswith("The provided token expired according to your system clock")
    assert conf_file(home).read_text() == saved


def test_console_refusing_the_token_saves_nothing(conf, console, home):
    other_key = __import__("cryptography.hazmat.primitives.asymmetric.rsa", fromlist=["rsa"]).generate_private_key(
        public_exponent=65537, key_size=2048)
    with pytest.raises(ConnectionError, match="^Could not connect to Kelvara AI region. "):
        regions.login(console.url, token=console.make_token("refresh", key=other_key))
    assert not conf_file(home).exists()


def test_a_token_without_user_name_fails_before_anything_is_saved(conf, console, host, home):
    regions.login(console.url, token=console.make_token("refresh"))
    saved = conf_file(home).read_text()
    with pytest.raises(AssertionError, match=f"^Could not locate username for region: None@{host}$"):
        regions.login(console.url, token=console.make_token("refresh", username=None))
    assert conf_file(home).read_text() == saved and conf.k8s__default_region_key == f"ada@{host}"


def test_what_is_saved_decides_the_default(conf, console, host, home):
    console.add_user("bob@example.com", "Bob-pass-1!", "bob")
    ada = regions.login(console.url, token=console.make_token("refresh"))
    regions.login(console.url, token=console.make_token("refresh", email="bob@example.com"))
    assert conf.k8s__default_region_key == f"bob@{host}"
    again = regions.login(console.url, token=console.make_token("refresh"))
    # A repeated login keeps its place and new content; the last saved login stays the default.
    assert saved_keys(conf) == [f"ada@{host}", f"bob@{host}"] and conf.k8s__default_region_key == f"bob@{host}"
    assert conf.get_k8s_config_list()[0].refresh_token == again.refresh_token != ada.refresh_token
    regions.login(console.url, token=console.make_token("refresh"), save_config=False, save_password=True)
    assert saved_keys(conf) == [f"ada@{host}", f"bob@{host}"] and "password" not in conf_file(home).read_text()


def test_a_console_slower_than_five_seconds_fails_the_login(conf, console, home):
    console.fail(CLUSTER, 200, {"NAME": "late"}, delay=5.5)
    with pytest.raises(ConnectionError) as e:
        regions.login(console.url, token=console.make_token("refresh"))
    assert str(e.value).startswith("Could not connect to Kelvara AI region. ") and "timed out" in str(e.value)
    assert not conf_file(home).exists()


REFUSED_LOGIN = f"Unable to get access token for {USER_EMAIL}. \nDetails: "
NO_PROOF = "Could not connect to Kelvara AI region. "


# A token request follows no redirect, not even one to its own host; the
# console client follows one to its own origin only.
@pytest.mark.parametrize("path, login, where, error, text", [
    (API + "auth/", "password", "another host", UnauthorizedError, REFUSED_LOGIN),
    (API + "auth/", "password", "the same host", UnauthorizedError, REFUSED_LOGIN),
    (REFRESH, "token", "another host", ConnectionError, NO_PROOF),
    (REFRESH, "token", "the same host", ConnectionError, NO_PROOF),
    (CLUSTER, "token", "another host", ConnectionError, NO_PROOF),
])
def test_a_redirected_login_is_refused_and_sends_nothing_elsewhere(conf, console, home, path, login, where, error,
                                                                   text):
    with ConsoleAPI(host="127.0.0.2") as elsewhere:
        to = (elsewhere if where == "another host" else console).url + path
        console.fail(path, 307, "", headers={"Location": to})
        with pytest.raises(error) as e:
            if login == "password":
                regions.login(console.url, USER_EMAIL, USER_PASSWORD)
            else:
                regions.login(console.url, token=console.make_token("refresh"))
        assert str(e.value).startswith(text)
        assert elsewhere.requests == []
    assert not conf_file(home).exists()


def test_no_log_record_holds_a_secret(conf, console, log_records):
    records = log_records("", "kelvara", "kelvara.core", "kelvara.core.region", "urllib3", once=True)
    console.add_user(MFA_EMAIL, MFA_PASSWORD, otp=MFA_OTP)
    refresh = console.make_token("refresh")
    r = regions.login(console.url, token=refresh)
    m = regions.login(console.url, MFA_EMAIL, MFA_PASSWORD, MFA_OTP, save_password=True)
    with pytest.raises(UnauthorizedError):
        regions.login(console.url, MFA_EMAIL, "Wrong-pass-1!", MFA_OTP)
    custom = "custom-token-5d1c8e0b77aa"
    console.assistants = [{"key": "helper", "custom_token_llm": custom}]
    assert r.get_ai_assistants()[0]["custom_token_llm"] == custom
    secrets = [refresh, r.console_client.k8s_token_manager.get_access_token(), MFA_PASSWORD, MFA_OTP,
               m.refresh_token, "Wrong-pass-1!", custom]
    r.get_access_token("garbage-token-text-1234")
    assert records and leaked(records, secrets) == []


NOTEBOOK = """
import sys
from kelvaracore.zonewarden import regions        # the saved logins are read here
url, token = sys.argv[1].split(" ")
print("ready", flush=True)
sys.stdin.readline()
print(regions.login(url=url, token=token).key)
"""


def test_two_processes_logging_in_to_two_regions_keep_both(console, home):
    from kelvaracore.basetuning import Basetuning
    from shared_testkit import Together
    with ConsoleAPI() as other:
        logins = [f"{c.url} {c.make_token('refresh')}" for c in (console, other)]
        with Together(NOTEBOOK, logins) as notebooks:
            assert notebooks.started() == ["ready", "ready"]
            keys = []
            for code, out, err in notebooks.go():
                assert code == 0, err
                keys.append(out.splitlines()[-1])
    conf = Basetuning()
    assert sorted(c.key for c in conf.get_k8s_config_list()) == sorted(keys)
    assert conf.k8s__default_region_key in keys
