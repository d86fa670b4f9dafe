"""Content decoding (kvr::ContentDecoder) as the gateway's readers meet it:
the blocking gateway's bodies (a prediction's too, which it reads itself),
the streamed chat and the asynchronous chat undo every gzip and deflate layer, gzip members that arrive apart included,
a deflate stream told zlib-wrapped or bare from its first bytes (the first
arriving alone too); a body that does not decode, or names more layers than
are read, is the client's decoding error naming the call; a body cut inside
any layer's stream is an error, never a shorter body; a bomb reaches its
limit error at zlib's pace even while other threads of the process keep
asking for the GIL (the reader gives it up once a large step, not every few
kilobytes); and a layer that gives out nothing (empty deflate blocks,
gzipped or endless) costs neither memory nor time past the call's bounds,
measured in a child process."""
import json
import os
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest
import requests

from kelvaracore.basetuning import gateway_request
from shared_testkit import CLIENTS, WAIT, GilSeeker, outcome
from standins.hostile import HELLO_EVENTS, HostilePeer, deflate_bomb, empty_blocks_in_gzip, nested_gzip_bomb

LIMIT = 64 * 1024 * 1024
BOMB = LIMIT + 16 * 1024 * 1024
TOO_LONG = f"longer than {LIMIT} bytes"
NOT_GZIP = "The local HTTP probe: the reply's body does not decode as gzip"


def whole_body(url):
    return gateway_request("The local HTTP probe", "get", url, timeout=60).content


@pytest.mark.parametrize("behaviour", ["gzip_stream", "gzip_members_stream", "gzip_members_apart", "deflate_stream",
                                       "bare_deflate_stream", "deflate_byte_apart", "bare_deflate_byte_apart"])
def test_the_blocking_gateway_undoes_every_layer_of_a_body(behaviour):
    with HostilePeer(behaviour) as peer:
        assert whole_body(peer.url) == HELLO_EVENTS


def test_a_blocking_body_that_does_not_decode_is_the_clients_decoding_error_naming_the_call():
    with HostilePeer("broken_gzip_stream") as peer, pytest.raises(requests.exceptions.ContentDecodingError,
                                                                   match=NOT_GZIP):
        whole_body(peer.url)


def test_a_reply_naming_more_layers_than_are_read_is_refused_naming_them():
    with HostilePeer("six_gzip_layers") as peer, pytest.raises(requests.exceptions.ContentDecodingError,
                                                                 match="names 6 content encodings, more than the 5"):
        whole_body(peer.url)


@pytest.mark.parametrize("behaviour", ["gzip_members_apart", "deflate_byte_apart", "bare_deflate_byte_apart"])
@pytest.mark.parametrize("client", ["chat_stream", "chat_async_stream"])
def test_a_stream_whose_pieces_arrive_apart_is_read_whole(client, behaviour, monkeypatch):
    with HostilePeer(behaviour) as peer:
        assert CLIENTS[client](peer.url, SimpleNamespace(monkeypatch=monkeypatch, timeout=60)) == ["Hello", " world"]


# A body whose raw bytes end inside a layer's stream, its HTTP framing whole.
CUT = ["gzip_cut_in_trailer", "gzip_cut_in_data", "deflate_cut", "gzip_cut_inside_gzip"]
CUT_TEXT = "{call}: the reply's body ended inside its {layer} stream"


@pytest.mark.parametrize("behaviour", CUT)
@pytest.mark.parametrize("client, error, call", [
    ("whole_body", "ConnectionError", "The local HTTP probe"),
    ("chat_stream", "ConnectionError", "The chat call"),
    ("chat_async_stream", "RemoteProtocolError", "The chat call"),
    ("chat_async", "RemoteProtocolError", "The chat call"),
])
def test_a_body_cut_inside_a_layer_is_an_error_never_a_shorter_body(client, error, call, behaviour, monkeypatch):
    ctx = SimpleNamespace(monkeypatch=monkeypatch, timeout=60)
    with HostilePeer(behaviour) as peer:
        text = outcome(lambda: whole_body(peer.url) if client == "whole_body" else CLIENTS[client](peer.url, ctx))
    layer = "deflate" if behaviour.startswith("deflate") else "gzip"
    assert text.startswith(f"{error}: " + CUT_TEXT.format(call=call, layer=layer)), text[:300]


@pytest.mark.parametrize("behaviour", ["deflate_bomb", "nested_gzip"])
@pytest.mark.parametrize("client", ["model_meta", "app_meta"])
def test_a_bomb_reaches_its_limit_within_a_fixed_time_out_beside_a_thread_that_wants_the_gil(client, behaviour):
    deflate_bomb(BOMB), nested_gzip_bomb(BOMB)  # made before the call
    with HostilePeer("not_utf8") as peer:
        outcome(lambda: CLIENTS[client](peer.url, None))  # the call's first run (its imports) before the timed one
    # beside it a thread that holds the GIL 50 ms each time the reader gives it up
    with HostilePeer(behaviour, bomb=BOMB) as peer, GilSeeker(switch_interval=0.05):
        # these calls' time-out is fixed at 5 s
        text = outcome(lambda: CLIENTS[client](peer.url, None))
    assert TOO_LONG in text, text[:300]


# A layer that gives out nothing, read by a client in a child process (its
# imports done first, against a peer that answers at once): what the call
# gave, how long it took and how far the process's peak resident memory rose
# (its address space capped 2 GiB above its size, so that a reader that
# keeps what it inflates fails fast rather than taking the machine's memory).
CHILD = """
import json, resource, sys, time
from types import SimpleNamespace
import pytest
from shared_testkit import CLIENTS, outcome
def gateway(url, ctx):
    from kelvaracore.basetuning import gateway_request
    reply = gateway_request("The local HTTP probe", "get", url, timeout=ctx.timeout)
    return reply.status_code, reply.text[-100:]
CLIENTS = dict(CLIENTS, gateway=gateway)
client, warm_url, url, timeout = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
ctx = SimpleNamespace(monkeypatch=pytest.MonkeyPatch(), timeout=timeout)
outcome(lambda: CLIENTS[client](warm_url, ctx))
def status(field):  # bytes; VmHWM is this process's own peak (getrusage's survives the exec of its parent's)
    return next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith(field + ":"))
try:
    open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from here
except OSError:
    pass
size, rss = status("VmSize"), status("VmRSS")
resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 30), size + (2 << 30)))
start = time.monotonic()
text = outcome(lambda: CLIENTS[client](url, ctx))
took = time.monotonic() - start
grown = status("VmHWM") - rss
print(json.dumps({"text": text, "took": took, "grown": grown}))
"""
ROOT = Path(__file__).resolve().parents[2]
GROWTH = 200 * 1024 * 1024
MARGIN = 10  # generous: proves the call ends at its bound, not how fast a busy machine gets there
SOON = 3
# The time-out of the rows whose bound is the body's limit: far beyond the
# fraction of a second the limit takes to reach, so that on a busy machine,
# where the inflating is slower, the time-out never becomes the first bound.
LONG = 30
STREAM_TIMEOUT = f"no event of the streamed reply within {float(SOON)} s"
ASYNC_TIMEOUT = f"ReadTimeout: The chat call: no reply within {float(SOON)} s"

# (client, behaviour): (the call's time-out, a text its outcome holds). The
# blocking readers count every layer's output against the body's limit (a
# failed reply's text against its own, cut there: "…"); the streamed ones,
# which have no limit, look at their deadline between steps. "gateway" is
# the gateway's own call; its peer answers 500.
EMPTY_LAYERS = {
    ("gateway", "deflate_in_gzip"): (LONG, "(500, '\u2026')"),
    ("chat", "deflate_in_gzip"): (LONG, TOO_LONG),
    ("model_meta", "deflate_in_gzip"): (5, TOO_LONG),  # its time-out is fixed at 5 s
    # a reply the prediction reads itself, by the gateway's decoder: its own limit error
    ("predict", "deflate_in_gzip"): (LONG, f"larger than {LIMIT} bytes"),
    ("chat", "endless_empty_deflate"): (SOON, f"no whole reply within {float(SOON)} s"),
    ("chat_stream", "deflate_in_gzip_in_gzip"): (SOON, STREAM_TIMEOUT),
    ("chat_stream", "endless_empty_deflate"): (SOON, STREAM_TIMEOUT),
    ("chat_async", "deflate_in_gzip"): (SOON, ASYNC_TIMEOUT),
    ("chat_async_stream", "deflate_in_gzip_in_gzip"): (SOON, ASYNC_TIMEOUT),
}


@pytest.mark.parametrize("client, behaviour", list(EMPTY_LAYERS))
def test_a_layer_that_gives_out_nothing_ends_at_the_calls_bounds_in_bounded_memory(client, behaviour):
    timeout, expected = EMPTY_LAYERS[client, behaviour]
    empty_blocks_in_gzip(2300 << 20), empty_blocks_in_gzip(23 << 30, 2)  # made before the call
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "tests")]))
    status = 500 if client == "gateway" else 200
    with HostilePeer("answer") as warm, HostilePeer(behaviour, status=status) as peer:
        run = subprocess.run([sys.executable, "-c", CHILD, client, warm.url, peer.url, str(timeout)],
                             capture_output=True, text=True, env=env, timeout=WAIT)
    assert run.returncode == 0, run.stderr[-2000:]
    result = json.loads(run.stdout.strip().splitlines()[-1])
    assert expected in result["text"], result["text"][:500]
    assert result["took"] < timeout + MARGIN
    assert result["grown"] < GROWTH, result["grown"] >> 20
