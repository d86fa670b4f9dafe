"""The gateway's own rules, seen from its callers: its deadline (one watchdog
for the process, no hook another can switch off, no thread per read, odd
time-outs refused, every phase of a call within it: resolving, connecting,
a proxy's tunnel, each hop), redirects it follows itself, proxies read once,
and a failed reply's echo of the request's credentials (a proxy's too)
masked."""
import asyncio
import base64
import fractions
import logging
import math
import textwrap
import threading
import time
import traceback

import pytest
import requests

from kelvaracore.museforge import OpenAIHelper
from standins.chat_api import ChatAPI, events
from standins.hostile import LANDING, HostilePeer, SlowResolver, proxy_environment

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


ONE_WATCHDOG = """
import sys, threading
sys.path.insert(0, {tests!r})
from standins.hostile import HostilePeer
from kelvaracore.basetuning import gateway_request
from kelvaracore.museforge import OpenAIHelper
with HostilePeer("header_drip") as peer:
    for call in (lambda: gateway_request("The probe", "get", peer.url, timeout=1),
                 lambda: OpenAIHelper.chat([], "m", "k", None, timeout_sec=1, api_url=peer.url)):
        try:
            call()
        except Exception as e:
            print(type(e).__name__, e)
print(sum(t.name == "kvr-deadline-watchdog" for t in threading.enumerate()))
"""


def test_one_watchdog_serves_the_calls_of_every_module(run_py):
    # two modules, both calls cut off by the deadline of the toolkit's one library
    import os
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    r = run_py(ONE_WATCHDOG.format(tests=tests), timeout=25)
    assert r.returncode == 0, r.stderr
    *calls, watchdogs = r.stdout.splitlines()
    assert len(calls) == 2 and all("Timeout" in c and "1.0 s" in c for c in calls), r.stdout
    assert watchdogs == "1", r.stdout


PLANTED_KEYS = """
import ctypes, os
api = ctypes.pythonapi
api.PyInterpreterState_Get.restype = ctypes.c_void_p
api.PyInterpreterState_GetDict.restype = ctypes.py_object
api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
state = api.PyInterpreterState_GetDict(api.PyInterpreterState_Get())
block = ctypes.create_string_buffer(64)  # never to be read: a reader taking it for its own would corrupt memory
names = [ctypes.create_string_buffer(n.encode()) for n in {names!r}]
planted = {{}}
for key, name in zip({keys!r}, names):
    state[key] = planted[key] = api.PyCapsule_New(ctypes.addressof(block), name, None)
from kelvaracore.basetuning import gateway_request
for url in ("http://127.0.0.1:9/", "http://localhost:9/"):  # the watchdog serves every call, the resolver a name
    try:
        gateway_request("The probe", "get", url, timeout=5)
    except Exception as e:
        print(type(e).__name__)
pid = os.fork()  # the fork functions of the gate, the registries and the native objects run
if pid == 0:
    os._exit(0)
print(os.waitpid(pid, 0)[1])
print(sorted(k for k in state if isinstance(k, str) and k.startswith("kvr.")) == sorted(planted))
print(all(state[k] is planted[k] for k in planted))
"""

# the keys under which each module, holding its own copy of the toolkit, found the objects that are one for
# the process: the toolkit's library keeps them itself now, and reads nothing of the interpreter's state dict
OLD_KEYS = ["kvr.first_import_gate.1", "kvr.fork_reset_locks.1", "kvr.emptied_in_child.1",
            "kvr.reopened_in_child.1", "kvr.deadline_watchdog.2", "kvr.resolver.2", "kvr.file_locks.1"]


# capsules named by the key alone, or as a layout was named; once, what lay under the gate's key was read as
# the gate's own (a crash), and under the others the name alone stood between a module and another's memory
@pytest.mark.parametrize("layout", ["{key}", "{key} (size 232, parts of 112, version 1)"])
def test_what_lies_in_the_interpreters_state_dict_is_never_read_nor_added_to(layout, run_py):
    r = run_py(PLANTED_KEYS.format(keys=OLD_KEYS, names=[layout.format(key=k) for k in OLD_KEYS]), timeout=25)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["ConnectionError", "ConnectionError", "0", "True", "True"], r.stdout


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


ODD_TIMEOUTS = [math.inf, 1e10, 2**64, 10**400, fractions.Fraction(10**400), math.nan, (3, math.inf), [1, 2], 1j,
                True, "2", b"2", (1, 2, 3), (1, "2"), object()]


@pytest.mark.parametrize("timeout", ODD_TIMEOUTS)
def test_odd_time_outs_are_refused_before_anything_is_sent(timeout):
    with ChatAPI() as chat_api:
        chat_api.reply(body={"choices": [{"message": {"content": "x"}}]})
        with pytest.raises(ValueError, match="^A time-out must be a finite number of seconds"):
            chat(chat_api.url, timeout=timeout)
        assert chat_api.requests == []


@pytest.mark.parametrize("timeout", ODD_TIMEOUTS + [0, -1])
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


@pytest.mark.parametrize("location", ["", "  "], ids=["empty", "blank"])
@pytest.mark.parametrize("client", ["blocking", "async"])
def test_a_redirect_whose_location_names_no_place_is_the_answer_not_followed(monkeypatch, client, location):
    # as the HTTP client's session reads it: the same address would only be asked again
    with ChatAPI() as chat_api:
        chat_api.reply(status=302, body={"moved": "nowhere"}, headers={"Location": location})
        if client == "async":
            monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", chat_api.url)
        try:
            if client == "blocking":
                outcome = repr(chat(chat_api.url))
            else:
                outcome = repr(asyncio.run(OpenAIHelper.chat_async(MESSAGES, "m", KEY, "org", timeout_sec=5)))
        except Exception as error:  # the call's own reading of a 302 reply, whatever it is
            outcome = f"{type(error).__name__}: {error}"
        assert "redirects" not in outcome, outcome
        assert len(chat_api.requests) == 1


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


# -- every phase of a call within its deadline ------------------------------------------------

BEHIND_PROXY = "https://127.0.0.1:9/"  # no server there: only the proxy is reached


def timed(call):
    start = time.monotonic()
    try:
        call()
    except Exception as e:
        return time.monotonic() - start, e
    raise AssertionError("the call gave a result")


@pytest.mark.parametrize("proxy", ["header_drip", "endless_headers"])
def test_a_proxy_tunnel_that_never_completes_ends_within_the_time_out(proxy, monkeypatch):
    # the proxy drips its answer to CONNECT, or sends header lines without end
    with HostilePeer(proxy) as peer, proxy_environment(monkeypatch, peer.url):
        took, error = timed(lambda: chat(BEHIND_PROXY, timeout=1))
    assert took < 1 + 3, (took, error)
    assert isinstance(error, requests.RequestException), error
    if proxy == "endless_headers":  # bounded as any reply head: ends at once
        assert "got more than 100 headers" in str(error), error


@pytest.mark.parametrize("second", ["backlog_full", "slow name"])
def test_a_late_redirect_gets_only_the_time_left(second, monkeypatch):
    # 2 s of the 3 pass before the redirect; its hop may not take 3 more
    with HostilePeer("backlog_full") as stalled, SlowResolver(monkeypatch) as slow, \
            HostilePeer("redirect", status=302, delay=2) as first:
        first.location = stalled.url if second == "backlog_full" else f"http://{SlowResolver.NAME}:9/"
        took, error = timed(lambda: chat(first.url, timeout=3))
        slow.release()
    assert took < 3 + 1.5, (took, error)
    # the time ran out while the name was resolved: the time-out names it
    held = "no whole reply" if second == "backlog_full" else f"name resolution of {SlowResolver.NAME!r} did not answer"
    assert isinstance(error, requests.ReadTimeout) and f"{held} within 3.0 s" in str(error), error


def test_a_slow_name_is_given_up_at_the_time_out(monkeypatch):
    with HostilePeer("answer") as peer, SlowResolver(monkeypatch) as slow:
        took, error = timed(lambda: chat(peer.url.replace("127.0.0.1", SlowResolver.NAME), timeout=1))
        slow.release()
    assert took < 1 + 3 and isinstance(error, requests.ReadTimeout), (took, error)
    assert peer.requests == 0 and slow.asked == 1


# -- proxies read once, their credentials masked ------------------------------------------------

def two_readings_proxy(written, sent):
    """A proxy address the URL parser reads as `written`, an HTTP client as
    `sent` (each a peer), with a user and password."""
    return f"http://pu:{KEY}@{sent.url.split('://')[1].strip('/')}\\@{written.url.split('://')[1].strip('/')}"


@pytest.mark.parametrize("client", ["blocking", "async"])
def test_a_proxy_address_read_as_two_hosts_is_refused_before_anything_is_sent(client, monkeypatch):
    with HostilePeer("echo", host="127.0.0.2") as written, HostilePeer("echo", host="127.0.0.3") as sent, \
            HostilePeer("answer") as target:
        with proxy_environment(monkeypatch, two_readings_proxy(written, sent)):
            monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", target.url)
            with pytest.raises(ValueError, match="^The chat call's proxy names two hosts: http://127.0.0.2:.* "
                                                 "as written and http://127.0.0.3:.* where a request goes"):
                if client == "blocking":
                    chat(target.url)
                else:
                    asyncio.run(OpenAIHelper.chat_async(MESSAGES, "m", KEY, "org", timeout_sec=5))
    assert written.requests == sent.requests == target.requests == 0


@pytest.mark.parametrize("form", ["{sent}\\@{written}", "{sent}\\.{written}"])
def test_an_address_read_as_two_hosts_is_refused_every_time_beside_one_read_as_one(form):
    from kelvaracore.basetuning import gateway_request
    with HostilePeer("answer") as written, HostilePeer("answer", host="127.0.0.3") as sent:
        two = "http://" + form.format(sent=sent.url.split("://")[1].strip("/"), written=written.url.split("://")[1])
        for _ in range(3):
            assert gateway_request("The probe", "get", written.url, timeout=5).status_code == 200
            with pytest.raises(ValueError, match="^The probe's address names two hosts: .* as written and "
                                                 "http://127.0.0.3:.* where a request goes"):
                gateway_request("The probe", "get", two, timeout=5)
    assert sent.requests == 0 and written.requests == 3


# (address, why): read as one host, yet the libraries below cannot send it
UNSENDABLE = [("http://127.0.0.1..:{port}/x", "its host name does not encode as a name to look up"),
              ("http://u:p\uff3c@127.0.0.1:{port}/x",
               "its user name or password has characters basic authentication cannot carry")]


@pytest.mark.parametrize("client", ["blocking", "async"])
@pytest.mark.parametrize("address, why", UNSENDABLE, ids=["empty label", "fullwidth solidus before @"])
def test_an_address_that_cannot_be_sent_is_refused_naming_the_call_and_its_origin(client, address, why, monkeypatch):
    import requests
    from kelvaracore.basetuning import gateway_request
    with HostilePeer("answer") as peer:
        url = address.format(port=peer.url.rstrip("/").rsplit(":", 1)[1])
        origin = url.split("@")[-1] if "@" in url else url.split("://")[1]
        origin = "http://" + origin.rsplit("/", 1)[0]
        call = "The probe" if client == "blocking" else "The chat call"
        with pytest.raises(requests.exceptions.InvalidURL) as e:
            if client == "blocking":
                gateway_request("The probe", "get", url, timeout=5)
            else:
                monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", url)
                asyncio.run(OpenAIHelper.chat_async(MESSAGES, "m", KEY, "org", timeout_sec=5))
    assert str(e.value).startswith(f"{call}'s address {origin} cannot be sent: {why}"), e.value
    assert "p\uff3c" not in str(e.value) and peer.requests == 0


@pytest.mark.parametrize("client", ["blocking", "async"])
def test_a_proxy_that_echoes_the_request_does_not_quote_its_credentials(client, monkeypatch, log_records):
    records = log_records("")
    basic = base64.b64encode(f"pu:{KEY}".encode()).decode()
    with HostilePeer("echo", status=500) as proxy, \
            proxy_environment(monkeypatch, proxy.url.replace("://", f"://pu:{KEY}@")):
        monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", "http://127.0.0.1:9/")
        with pytest.raises(Exception) as e:
            if client == "blocking":
                chat("http://127.0.0.1:9/")
            else:
                asyncio.run(OpenAIHelper.chat_async(MESSAGES, "m", KEY, "org", timeout_sec=5))
    assert basic.encode() in proxy.requests_seen[0]  # the proxy was sent its credentials, and echoed them
    assert "***" in str(e.value) and basic not in str(e.value) and KEY not in str(e.value)
    assert not any(basic in r.getMessage() or KEY in r.getMessage() for r in records)


@pytest.mark.parametrize("client", ["blocking", "async"])
def test_a_proxy_refusing_the_tunnel_in_words_of_the_request_is_quoted_masked(client, monkeypatch, log_records):
    records = log_records("")
    basic = base64.b64encode(f"pu:{KEY}".encode()).decode()
    with HostilePeer("echo_reason", status=407) as proxy, \
            proxy_environment(monkeypatch, proxy.url.replace("://", f"://pu:{KEY}@")), \
            pytest.raises(Exception) as e:
        monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", BEHIND_PROXY)
        if client == "blocking":
            chat(BEHIND_PROXY)
        else:
            asyncio.run(OpenAIHelper.chat_async(MESSAGES, "m", KEY, "org", timeout_sec=5))
    assert basic.encode() in proxy.requests_seen[0]  # the proxy was sent its credentials, and quoted them
    text = "".join(traceback.format_exception(e.value))
    assert "407" in text and "***" in text and basic not in text, text
    # the HTTP libraries' own debug records quote what the peer sent; no record of a warning or worse does
    assert not any(basic in r.getMessage() for r in records if r.levelno >= logging.WARNING)
