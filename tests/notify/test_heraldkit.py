"""Notifications through the region's notification app: the record posted,
the app token reused or replaced, the error report of a handled exception,
and the failures, logged or raised."""
import html
import logging
import sys
import traceback

import pytest
import requests

from kelvaracore import heraldkit
from kelvaracore.api_base import Notification
from notify_testkit import app_token, leaked_anywhere, posts
from shared_testkit import messages
from standins.console_api import NOTIFY_APP_ID, notifications

SEND = "/apps/sys/notify/api/send/"
APP_AUTH = "/console/api/apphost/app-auth/"
DELIVERY_FAILED = "Error calling notification API. Is Kelvara AI notify app installed and functional?"


def test_the_facade_holds_the_send_function_and_the_record_type():
    assert heraldkit.notify.send is heraldkit.Heraldkit.send
    assert heraldkit.notify.Notification is Notification
    assert heraldkit.Heraldkit.logger.name == "kelvara.core.notify"


def test_a_valid_token_is_posted_once_and_returned_without_a_token_request(logged_in, console, records):
    token = app_token(console, exp_in=600)
    assert heraldkit.notify.send(title="t", body="b", token=token) == token
    (post,) = posts(console)
    assert post.headers["authorization"] == "Bearer " + token
    assert post.headers["content-type"] == "application/json"
    assert post.json == {"title": "t", "body": "b"}  # absent fields left out
    assert console.count(APP_AUTH) == 0
    assert "Reusing existing token .. since it is not expired." in messages(records, "DEBUG")
    assert "Notification queued successfully." in messages(records, "INFO")
    assert not leaked_anywhere(records, token)


@pytest.mark.parametrize("held, record", [
    ("soon", ("DEBUG", "Existing token .. expired, will get a new one.")),
    ("not-a-jwt", ("ERROR", "Error parsing existing JWT token: ... Will get a new one.")),
    (None, None),
])
def test_a_token_near_expiry_or_unreadable_is_replaced_by_the_apps_token(logged_in, console, records, held, record):
    held = app_token(console, exp_in=10) if held == "soon" else held
    new = heraldkit.notify.send(title="t", token=held)
    assert new and new != held
    assert console.session_claims(new)["app_id"] == str(NOTIFY_APP_ID)
    assert console.count(APP_AUTH) == 1
    (post,) = posts(console)
    assert post.headers["authorization"] == "Bearer " + new
    if record:
        assert record[1] in messages(records, record[0])
    assert not leaked_anywhere(records, new, held)


@pytest.mark.parametrize("value, path, debug", [
    ("apps/custom/api/send", "/apps/custom/api/send/", True),
    ("/apps/custom/api/send/", "/apps/custom/api/send/", True),
    ("", SEND, False),
])
def test_the_custom_app_suffix(logged_in, console, records, monkeypatch, value, path, debug):
    monkeypatch.setenv("KVR_CUSTOM_NOTIFY_APP_SUFFIX", value)
    assert heraldkit.notify.send(title="t")
    assert [p.path for p in posts(console)] == [path]
    shown = [m for m in messages(records, "DEBUG") if m.startswith("Using custom notify app suffix")]
    assert shown == ([f"Using custom notify app suffix {value} as defined in OS env variable "
                      "KVR_CUSTOM_NOTIFY_APP_SUFFIX"] if debug else [])


@pytest.mark.parametrize("recipients, email, sent", [
    ([], "bo@example.com", "bo@example.com"),
    ("", "bo@example.com", "bo@example.com"),
    (["cy@example.com"], "bo@example.com", ["cy@example.com"]),
    (None, None, None),
])
def test_recipients_default_to_the_users_address(logged_in, console, records, monkeypatch, recipients, email, sent):
    if email:
        monkeypatch.setenv("KVR_USER_EMAIL", email)
    heraldkit.notify.send(recipients=recipients, title="t")
    (record,) = notifications(console)
    assert record.get("recipients") == sent
    warned = "No recipients provided and could not get current user email. Server will use API requestor email address."
    assert (warned in messages(records, "WARNING")) == (email is None)


# -- the error report ----------------------------------------------------------------------

HOSTILE = '</pre><a href="https://evil.example/">click</a>'


def report_of(exc, **kwargs):
    """send(exc_info=True) while `exc` is being handled, with the trace
    text the platform's formatter gives for it."""
    try:
        raise exc
    except Exception:
        trace = "".join(traceback.format_exception(*sys.exc_info()))
        heraldkit.notify.send(exc_info=True, **kwargs)
    return trace


@pytest.mark.parametrize("kwargs, title, head, level", [
    ({}, lambda et: et[:100] + "..", "\n", "error"),
    ({"title": "Nightly job", "body": "Job failed", "level": "warning"}, lambda et: "Nightly job",
     lambda et: "Job failed<br/>\n\n\n" + html.escape(et) + "<hr/>", "warning"),
])
def test_the_error_report_of_the_handled_exception(logged_in, console, kwargs, title, head, level):
    text = HOSTILE + "x" * 150
    trace = report_of(ValueError(text), **kwargs)
    (record,) = notifications(console)
    error_title = "ValueError: " + text
    assert record["title"] == title(error_title)
    assert record["level"] == level
    head = head(error_title) if callable(head) else head
    assert record["body"] == head + "                    \n<pre>\n" + html.escape(trace) + "\n</pre>\n\n"
    assert "<a href" not in record["body"].replace(kwargs.get("body", ""), "")


@pytest.mark.parametrize("env, lines", [
    ({"K8S_WORKER_NODE_INSTANCE_ID": "i-7", "KVR_WORKER_NAME": "w<1>", "KVR_APP_ID": "5",
      "KVR_CONTAINER_IMAGE": "img:<b>"},
     "Host: w&lt;1&gt; (id: i-7)<br/>\nImage: img:&lt;b&gt;<br/>\n"),
    ({"KVR_APP_ID": "5", "KVR_APP_PREFIX": "ap1", "KVR_APP_NAME": "shop", "KVR_APP_VERSION": "3"},
     "Host: ap1/shop v3 (id: 5)<br/>\n"),
    ({}, ""),
])
def test_the_report_describes_the_machine(logged_in, console, monkeypatch, env, lines):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    report_of(KeyError("k"), title="t")
    (record,) = notifications(console)
    assert record["body"].endswith("\n</pre>\n" + lines + "\n")


def test_exc_info_outside_an_exception_warns_on_stdout_and_sends_the_record_as_given(logged_in, console, capsys):
    heraldkit.notify.send(title="t", exc_info=True)
    assert capsys.readouterr().out == ("WARNING: notify.send is requested to read exception info via exc_info=True, "
                                       "but there is no exception found.\n")
    assert notifications(console) == [{"title": "t"}]


# -- failures --------------------------------------------------------------------------------

def test_a_refused_post_is_logged_and_the_token_returned_or_raised(logged_in, console, records):
    token = app_token(console, exp_in=600)
    console.fail(SEND, 500, times=2)
    assert heraldkit.notify.send(title="t", token=token) == token
    (failure,) = [r for r in records if r.getMessage() == DELIVERY_FAILED]
    assert failure.levelno == logging.ERROR and failure.exc_info
    with pytest.raises(ConnectionError, match=r"^Error calling notification API\.") as e:
        heraldkit.notify.send(title="t", token=token, raise_on_error=True)
    assert isinstance(e.value.__cause__, requests.HTTPError)
    assert e.value.__cause__.response.status_code == 500
    assert not leaked_anywhere(records, token)


def test_a_late_reply_times_out_after_three_seconds(logged_in, console):
    console.fail(SEND, 500, delay=4)
    with pytest.raises(ConnectionError) as e:
        heraldkit.notify.send(title="t", token=app_token(console, exp_in=600), raise_on_error=True)
    assert isinstance(e.value.__cause__, requests.Timeout)


def test_the_post_takes_the_proxy_settings_and_a_three_second_time_out(logged_in, console, monkeypatch):
    sent = []

    class Reply:
        def raise_for_status(self):
            pass

    class Requests:
        @staticmethod
        def post(url, **kwargs):
            sent.append((url, kwargs))
            return Reply()

    proxies = {"http": "http://proxy.example:3128", "https": "http://proxy.example:3128"}
    monkeypatch.setattr(heraldkit.basetuning_glbl, "get_requests_proxy_settings", lambda: (proxies, False))
    monkeypatch.setattr(heraldkit, "requests", Requests)
    token = app_token(console, exp_in=600)
    heraldkit.notify.send(title="t", token=token)
    ((url, kwargs),) = sent
    assert url == logged_in.url + SEND
    assert kwargs["proxies"] is proxies and kwargs["verify"] is False and kwargs["timeout"] == 3


def test_a_token_source_that_fails_keeps_the_callers_token(logged_in, console, records, token_pauses):
    held = app_token(console, exp_in=10)
    console.fail(APP_AUTH, 500, times=None)
    assert heraldkit.notify.send(title="t", token=held) == held
    assert console.count(APP_AUTH) == 4 and token_pauses == [1, 1, 1]  # retry + 1 attempts, 1 s apart
    assert posts(console) == []
    assert DELIVERY_FAILED in messages(records, "ERROR")
    assert not leaked_anywhere(records, held)


def test_a_token_source_that_gives_nothing_fails_the_token_check(logged_in, console, records, monkeypatch):
    monkeypatch.setattr(logged_in, "get_app_api_session_token", lambda **kw: None)
    assert heraldkit.notify.send(title="t", token=app_token(console, exp_in=10), region=logged_in) is None
    with pytest.raises(ConnectionError) as e:
        heraldkit.notify.send(title="t", region=logged_in, raise_on_error=True)
    assert isinstance(e.value.__cause__, AssertionError)
    assert str(e.value.__cause__) == "No access token acquired for notification app"
    assert posts(console) == []


def test_without_a_region_nothing_is_posted(console, conf, records):
    token = app_token(console, exp_in=600)
    assert heraldkit.notify.send(title="t", token=token) is None
    with pytest.raises(ConnectionError, match="^Unable to retrieve the default Kelvara AI region"):
        heraldkit.notify.send(title="t", raise_on_error=True)
    assert messages(records, "ERROR") == ["Error while preparing for the notification"] * 2
    assert posts(console) == [] and console.count(APP_AUTH) == 0
