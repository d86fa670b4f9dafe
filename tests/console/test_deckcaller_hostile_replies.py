"""The console client against a console that answers with hostile replies:
redirects to another origin (a second loopback host), error replies of any
size, and replies of an unexpected shape to calls whose replies carry
credentials."""
import itertools
import logging
import traceback
from urllib.parse import parse_qsl

import pytest
import requests

from kelvaracore.deckcaller import K8sResponseConverter
from standins.console_api import API, USER_PASSWORD, ConsoleAPI

LIMIT = 64 * 1024
SECRET = "s3cret-value-\u00e9"


@pytest.fixture
def elsewhere():
    """A second host on loopback that records whatever reaches it."""
    with ConsoleAPI(host="127.0.0.2") as api:
        yield api


def all_text(records):
    return "\n".join(r.getMessage() + ("".join(traceback.format_exception(*r.exc_info)) if r.exc_info else "")
                     for r in records)


def failure_text(call):
    """The text of a call's failure: a raised error's, or an error result's details."""
    try:
        res = call()
    except requests.ConnectionError as e:
        return str(e)
    res = res[-1] if isinstance(res, tuple) else res
    assert res.status == "error"
    return res.details


# (call, path): every call whose form body holds a password, a code or a secret's value.
SECRET_CALLS = [
    (lambda c: c.change_password(USER_PASSWORD, SECRET), "auth/change/"),
    (lambda c: c.reset_password("ada@example.com", "code-123456", SECRET), "auth/reset/"),
    (lambda c: c.create_or_update_secret("db", SECRET), "conn/secret/create-or-update/"),
]


@pytest.mark.parametrize("status", [307, 308, 302])
@pytest.mark.parametrize("call, path", SECRET_CALLS)
def test_no_form_body_follows_a_redirect_to_another_host(client, console, elsewhere, core_log, call, path,
                                                         status):
    console.fail(API + path, status, "", headers={"Location": elsewhere.url + API + path})
    text = failure_text(lambda: call(client))
    assert f"Refused a redirect from {console.url} to another origin, {elsewhere.url}" in text
    assert elsewhere.requests == []
    assert SECRET not in all_text(core_log)


@pytest.mark.parametrize("location", [
    "http://127.0.0.1:{other_port}/console/api/auth/change/",  # same host, another port
    "https://127.0.0.1:{port}/console/api/auth/change/",  # same host and port, another scheme
    "//127.0.0.2:{other_port}/console/api/auth/change/",  # scheme-relative
    "http://127.0.0.1:99999/console/api/auth/change/",  # a port that cannot be
])
def test_other_origins_are_refused_whatever_their_form(client, console, location):
    with ConsoleAPI() as other:
        port, other_port = console.url.rsplit(":", 1)[1], other.url.rsplit(":", 1)[1]
        console.fail(API + "auth/change/", 307, "",
                         headers={"Location": location.format(port=port, other_port=other_port)})
        res = client.change_password(USER_PASSWORD, SECRET)
        assert res.status == "error" and "Refused a redirect" in res.details and other.requests == []
    assert console.users["ada@example.com"].password == USER_PASSWORD


def test_same_origin_redirects_are_followed_with_the_body(client, console):
    path = API + "auth/change/"
    console.fail(path, 307, "", headers={"Location": path})
    res = client.change_password(USER_PASSWORD, "n3w")
    assert (res.status, res.msg) == ("success", "Password changed")
    assert console.count(path) == 2 and console.users["ada@example.com"].password == "n3w"
    console.fail(path, 308, "", headers={"Location": console.url + path})
    assert client.change_password("n3w", "n4w").status == "success"


@pytest.mark.parametrize("redirected", ["GET", "POST"])
def test_web_sign_in_follows_no_redirect_to_another_host(client, console, elsewhere, core_log, redirected):
    client.k8s_token_manager.password = USER_PASSWORD
    page = "/authx/accounts/login/"
    # The page, or the form sent back with the password, is answered with a redirect.
    console.fail(page, 307, "", headers={"Location": elsewhere.url + page}, method=redirected)
    assert client.get_console_browser_session_cookies() is None
    assert elsewhere.requests == []
    rec = [r for r in core_log if r.getMessage() == "Could not generate session cookie for service"]
    assert rec and "another origin, " + elsewhere.url in str(rec[-1].exc_info[1])
    assert USER_PASSWORD not in all_text(core_log)


# --- error replies of any size ------------------------------------------------------------

def endless(piece=b"x" * 65536, total=256 * 1024 * 1024):
    """A reply body of `total` bytes, sent a piece at a time."""
    return itertools.repeat(piece, total // len(piece))


def test_an_error_reply_is_read_and_quoted_only_up_to_the_limit(client, console, core_log):
    path = API + "workernode/workernodetype/"
    console.fail(path, 500, endless())
    sizes, res = client.list_instance_types()
    assert sizes == [] and res.msg == "Connection error 500"
    assert (len(res.details), res.details[-2:]) == (LIMIT + 1, "x\u2026")
    # The client stopped reading: what was sent is what the socket buffers took.
    assert console.streamed[path] < 64 * 1024 * 1024
    [record] = [r.getMessage() for r in core_log if r.levelno == logging.ERROR]
    head = "API returned an error. \nMessage: Could not get Worker types. \nResponse: "
    assert record.startswith(head) and record[len(head):] == res.details


@pytest.mark.parametrize("body, quoted", [
    ("y" * (LIMIT + 1), "y" * LIMIT + "\u2026"),
    ("y" * LIMIT, "y" * LIMIT),
    ("\u00e9" * LIMIT, "\u00e9" * LIMIT),  # 128 kB of UTF-8 from a reply read elsewhere
], ids=["longer", "at-the-limit", "two-byte-characters"])
def test_an_error_record_quotes_a_reply_text_up_to_the_limit(core_log, body, quoted):
    class Reply:
        status_code, text = 500, body

        def json(self):
            raise ValueError("not JSON")

    K8sResponseConverter().get_exception_op_result(Reply(), msg="M")
    [record] = [r.getMessage() for r in core_log if r.levelno == logging.ERROR]
    assert record == "API returned an error. \nMessage: M \nResponse: " + quoted


def test_a_short_error_reply_is_read_whole(client, console):
    console.fail(API + "workernode/workernodetype/", 503, {"msg": "busy", "details": "d" * 1000})
    _, res = client.list_instance_types()
    assert (res.msg, res.details) == ("Could not get Worker types.\nbusy", "d" * 1000)


# --- replies that carry credentials ---------------------------------------------------------

@pytest.mark.parametrize("status, body", [
    (200, {"username": "u", "token": SECRET}),
    (200, ["username", "password", SECRET]),
    (200, f"username password {SECRET}"),  # a JSON text holding both names
    (200, f"<html>{SECRET}</html>"),
    (403, {"password": SECRET}),
])
def test_credential_errors_name_the_call_and_status_only(client, console, core_log, status, body):
    console.fail(API + "workernode/workspace-credentials/", status, body)
    with pytest.raises(SystemError) as info:
        client.get_workspace_credentials("abc")
    assert str(info.value).startswith("Issue getting workspace abc credentials. ")
    assert str(info.value).endswith(f" Status: {status}")
    assert SECRET not in "".join(traceback.format_exception(info.value))


@pytest.mark.parametrize("status, body", [(200, {"token": SECRET}), (200, [SECRET]), (500, {"groups": [SECRET]})])
def test_group_errors_name_the_status_only(client, console, core_log, status, body):
    console.fail(API + "auth/groups/", status, body)
    with pytest.raises(ConnectionError) as info:
        client.get_groups()
    assert str(info.value) == f"Could not get user groups. Status: {status}"
    assert [r for r in core_log if r.getMessage() == "Could not get user groups." and r.exc_info]
    assert SECRET not in all_text(core_log)
