"""The blocking gateway's content encodings: it offers exactly those its
bounded decoder undoes, whatever the caller or the HTTP library would offer,
and a reply in any other is refused by name, as every reader of raw bytes
refuses it (the asynchronous client and the streamed chat), never read as
the body."""
from types import SimpleNamespace

import pytest
import requests

from kelvaracore.basetuning import gateway_request
from shared_testkit import chat, chat_stream, outcome, predict
from standins.hostile import HostilePeer

OFFERED = b"Accept-Encoding: gzip, deflate"


def probe(url, ctx):
    return gateway_request("The probe call", "get", url, timeout=ctx.timeout).content


CALLED = {probe: "The probe call", chat: "The chat call", chat_stream: "The chat call",
          predict: "The prediction request"}


@pytest.mark.parametrize("behaviour, name", [("br_body", "br"), ("compress_body", "compress"),
                                             ("x_compress_body", "x-compress"), ("zstd_body", "zstd"),
                                             ("br_stream", "br")])
@pytest.mark.parametrize("client", [probe, chat, chat_stream, predict], ids=lambda c: c.__name__)
def test_a_reply_in_an_encoding_not_undone_is_refused_by_name(client, behaviour, name, monkeypatch):
    with HostilePeer(behaviour) as peer:
        text = outcome(lambda: client(peer.url, SimpleNamespace(timeout=10, monkeypatch=monkeypatch)))
    assert text.startswith(f"ContentDecodingError: {CALLED[client]}: "
                           f"the reply is encoded as '{name}', which is not read here"), text


@pytest.mark.parametrize("headers", [None, {"accept-encoding": "br, zstd"}, {"Accept-Encoding": "identity"},
                                     {"X-Other": "kept"}])
def test_the_gateway_offers_only_what_it_decodes(headers):
    with HostilePeer("echo") as peer:
        gateway_request("The probe", "get", peer.url, headers=headers, timeout=10)
    lines = peer.requests_seen[0].split(b"\r\n")
    assert [line for line in lines if line.lower().startswith(b"accept-encoding:")] == [OFFERED]
    if headers and "X-Other" in headers:
        assert b"X-Other: kept" in lines


def test_a_failed_reply_in_an_encoding_not_undone_keeps_its_status():
    with HostilePeer("br_body", status=503) as peer:
        reply = gateway_request("The probe", "get", peer.url, timeout=10)
    assert reply.status_code == 503
    with pytest.raises(requests.HTTPError):
        reply.raise_for_status()
