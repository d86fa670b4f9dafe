"""The gateway's own rules, seen from its callers: its deadline (one watchdog
for the process, no hook another can switch off, no thread per read, odd
time-outs refused), redirects it follows itself, and a failed reply's echo
of the request's credentials masked."""
import asyncio
import math
import textwrap
import threading

import pytest
import requests

from kelvaracore.museforge import OpenAIHelper
from standins.chat_api import ChatAPI, events
from standins.hostile import LANDING, HostilePeer

MESSAGES = [{"role": "user", "content": "hi"}]
KEY = "gateway-key-0123456789"


def chat(url, timeout=5, **kw):
    return OpenAIHelper.chat(MESSAGES, "m", KEY, None, timeout_sec=timeout, api_url=url, **kw)


# -- the deadline ------------------------------------------------------------------------

DRIP_CALL = """
import sys
sys.path.insert(0, {tests!r})
from standins.hostile import HostilePeer
from kelvaracore.museforge import OpenAIHelper
{before}
with HostilePeer("header_drip") as peer:
    try:
        OpenAIHelper.chat([], "m", "k", None, timeout_sec=1, api_url=peer.url)
    except Exception as e:
        print(type(e).__name__, e)
"""


def drip_call(run_py, before=""):
    import os
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # The peer drips for 30 s: a call that ends, ends by its deadline (the child's own limit is generous).
    return run_py(DRIP_CALL.format(tests=tests, before=textwrap.dedent(before)), timeout=25)


@pytest.mark.parametrize("refusal", ["RuntimeError", "PermissionError"])
def test_a_hook_that_refuses_new_hooks_leaves_the_deadline_working(run_py, refusal):
    before = f"""
    def refuse(event, args):
        if event == "sys.addaudithook":
            raise {refusal}("no more hooks")
    sys.addaudithook(refuse)
    """
    r = drip_call(run_py, before)
    assert r.returncode == 0, r.stderr
    assert "ReadTimeout" in r.stdout and "within 1.0 s" in r.stdout, r.stdout + r.stderr


def test_the_deadline_holds_in_the_child_of_a_fork(run_py):
    before = """
    import os
    with HostilePeer("header_drip") as first:
        try:
            OpenAIHelper.chat([], "m", "k", None, timeout_sec=1, api_url=first.url)  # the watchdog runs
        except Exception:
            pass
    if os.fork() != 0:
        _, status = os.wait()
        sys.exit(os.waitstatus_to_exitcode(status))
    """
    r = drip_call(run_py, before)
    assert r.returncode == 0, r.stderr
    assert "within 1.0 s" in r.stdout, r.stdout + r.stderr


def test_a_stream_starts_no_thread_per_read(monkeypatch):
    chat_api = ChatAPI()
    pieces = events([f"w{i} " for i in range(200)])
    chat_api.reply(pieces=pieces)  # one piece per read
    started = []
    real_start = threading.Thread.start
    with chat_api:
        list(chat(chat_api.url + "/v1/chat/completions", stream=True))  # the watchdog is up
        monkeypatch.setattr(threading.Thread, "start", lambda self: started.append(self) or real_start(self))
        got = list(chat(chat_api.url + "/v1/chat/completions", stream=True))
    ours = [t for t in started if "process_request" not in t.name]  # the stand-in's own handler threads aside
    assert len(got) == 200 and ours == []


@pytest.mark.parametrize("timeout", [math.inf, 1e10, math.nan, (3, math.inf)])
def test_odd_time_outs_are_refused_before_anything_is_sent(timeout):
    with ChatAPI() as chat_api:
        chat_api.reply(body={"choices": [{"message": {"content": "x"}}]})
        with pytest.raises(ValueError, match="^A time-out must be a finite number of seconds"):
            chat(chat_api.url, timeout=timeout)
        assert chat_api.requests == []


@pytest.mark.parametrize("timeout", [math.inf, 1e10, 2**64, math.nan, 0, -1, True, "2"])
def test_the_asynchronous_chat_refuses_odd_time_outs_before_anything_is_sent(monkeypatch, timeout):
    # the asynchronous client would take most of these and wait without a deadline
    with ChatAPI() as chat_api:
        chat_api.reply(body={"choices": [{"message": {"content": "x"}}]})
        monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", chat_api.url)
        with pytest.raises(ValueError, match="^A time-out must be a finite number of seconds"):
            asyncio.run(OpenAIHelper.chat_async(MESSAGES, "m", KEY, None, timeout_sec=timeout))
        assert chat_api.requests == []


@pytest.mark.parametrize("timeout", [0, -1])
def test_time_outs_of_zero_or_below_are_the_http_clients_refusal(timeout):
    with ChatAPI() as chat_api, pytest.raises(ValueError, match="less than or equal to 0"):
        chat(chat_api.url, timeout=timeout)


# -- redirects ---------------------------------------------------------------------------

def test_an_endless_redirect_chain_ends_at_the_hop_limit():
    with HostilePeer("redirect_loop", status=302) as peer:
        with pytest.raises(requests.TooManyRedirects, match="more than 10 redirects"):
            chat(peer.url)
        assert peer.requests == 11


def test_a_redirect_whose_body_never_ends_is_read_only_to_its_limit():
    with HostilePeer("redirect_endless_body", status=302) as peer:
        assert chat(peer.url, timeout=60)[0] == "landed"
    assert [r.split(b" ")[:2] for r in peer.requests_seen] == [[b"POST", b"/"], [b"GET", LANDING.encode()]]


def test_a_redirect_to_another_origin_carries_no_credentials_and_no_body():
    with ChatAPI() as there, ChatAPI("127.0.0.2") as elsewhere:
        elsewhere.reply(body={"choices": [{"message": {"content": "moved"}}], "usage": {"total_tokens": 1}})
        there.reply(status=303, body="", headers={"Location": elsewhere.url + "/v1/chat/completions"})
        chat(there.url + "/v1/chat/completions")
        (moved,) = elsewhere.requests
        assert moved.method == "GET" and "authorization" not in moved.headers and not moved.body
        there.reply(status=307, body="", headers={"Location": elsewhere.url + "/v1/chat/completions"})
        with pytest.raises(requests.ConnectionError, match="^Refused a redirect from .* to another origin"):
            chat(there.url + "/v1/chat/completions")
        assert len(elsewhere.requests) == 1


def test_a_redirect_within_the_origin_keeps_the_body_of_a_307():
    with ChatAPI() as here:
        here.reply("/v1/moved", body={"choices": [{"message": {"content": "moved"}}], "usage": {"total_tokens": 1}})
        here.reply(status=307, body="", headers={"Location": "/v1/moved"})
        chat(here.url + "/v1/chat/completions")
        first, moved = here.requests
        assert moved.method == "POST" and moved.body == first.body
        assert moved.headers["authorization"] == "Bearer " + KEY


# -- echoed credentials --------------------------------------------------------------------

def test_a_failed_reply_that_echoes_the_request_does_not_quote_its_credentials(log_records):
    records = log_records("")
    with HostilePeer("echo", status=500) as peer, pytest.raises(ConnectionError) as e:
        chat(peer.url)
    assert "***" in str(e.value) and KEY not in str(e.value)
    assert not any(KEY in r.getMessage() for r in records)


@pytest.mark.parametrize("credentials", [{"email": "eve@example.net", "password": KEY}, {"refresh_token": KEY}])
def test_a_token_call_whose_failure_echoes_the_form_does_not_quote_the_password(credentials, log_records):
    from kelvaracore.badgewarden import K8sTokenManager
    records = log_records("")
    with HostilePeer("echo", status=500) as peer, pytest.raises(Exception) as e:
        K8sTokenManager(peer.url.rstrip("/"), **credentials).get_access_token()
    assert "***" in str(e.value) and KEY not in str(e.value)
    assert not any(KEY in r.getMessage() for r in records)
