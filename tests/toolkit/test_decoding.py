"""Content decoding (kvr::ContentDecoder) as the gateway's readers meet it:
the blocking gateway's bodies, the streamed chat and the asynchronous chat
undo every gzip and deflate layer, gzip members that arrive apart included;
a body that does not decode is the client's decoding error naming the call;
and a bomb reaches its limit error at zlib's pace even while other threads
of the process keep asking for the GIL (the reader gives it up once a large
step, not every few kilobytes)."""
from types import SimpleNamespace

import pytest
import requests

from kelvaracore.basetuning import gateway_request
from shared_testkit import CLIENTS, GilSeeker, outcome
from standins.hostile import HELLO_EVENTS, HostilePeer, deflate_bomb, nested_gzip_bomb

LIMIT = 64 * 1024 * 1024
BOMB = LIMIT + 16 * 1024 * 1024
TOO_LONG = f"longer than {LIMIT} bytes"
NOT_GZIP = "The local HTTP probe: the reply's body does not decode as gzip"


def whole_body(url):
    return gateway_request("The local HTTP probe", "get", url, timeout=60).content


@pytest.mark.parametrize("behaviour", ["gzip_stream", "gzip_members_stream", "gzip_members_apart", "deflate_stream",
                                       "bare_deflate_stream"])
def test_the_blocking_gateway_undoes_every_layer_of_a_body(behaviour):
    with HostilePeer(behaviour) as peer:
        assert whole_body(peer.url) == HELLO_EVENTS


def test_a_blocking_body_that_does_not_decode_is_the_clients_decoding_error_naming_the_call():
    with HostilePeer("broken_gzip_stream") as peer, pytest.raises(requests.exceptions.ContentDecodingError,
                                                                   match=NOT_GZIP):
        whole_body(peer.url)


@pytest.mark.parametrize("client", ["chat_stream", "chat_async_stream"])
def test_gzip_members_that_arrive_apart_are_all_read(client, monkeypatch):
    with HostilePeer("gzip_members_apart") as peer:
        assert CLIENTS[client](peer.url, SimpleNamespace(monkeypatch=monkeypatch, timeout=60)) == ["Hello", " world"]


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
