"""The environment's proxies, which the gateway reads again only when the
environment changed: a proxy set, changed or taken away between two calls
is what the next call sees."""
import pytest
import requests

from kelvaracore.basetuning import gateway_request
from standins.hostile import HostilePeer


def test_each_call_sees_the_proxies_the_environment_names_then(monkeypatch):
    with HostilePeer("answer") as target, HostilePeer("echo") as proxy:
        monkeypatch.delenv("HTTP_PROXY", raising=False)
        monkeypatch.delenv("http_proxy", raising=False)
        monkeypatch.setenv("NO_PROXY", "")
        assert gateway_request("The probe", "get", target.url, timeout=10).status_code == 200
        monkeypatch.setenv("http_proxy", "http://127.0.0.1:1\\@127.0.0.2:2")  # two hosts: refused
        with pytest.raises(ValueError, match="proxy names two hosts"):
            gateway_request("The probe", "get", target.url, timeout=10)
        monkeypatch.setenv("http_proxy", proxy.url)  # the same name, another value: sent through it
        gateway_request("The probe", "get", target.url, timeout=10)
        assert proxy.requests == 1
        monkeypatch.delenv("http_proxy")
        assert gateway_request("The probe", "get", target.url, timeout=10).status_code == 200
        assert proxy.requests == 1 and target.requests == 2
