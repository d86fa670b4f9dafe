"""Proxy and network settings and the forms handed to HTTP, object storage
and SSH callers."""
import logging
import os
import re
import shutil
import subprocess
from urllib.parse import urlsplit

import pytest

from basetuning_testkit import count_saves, logs, make  # noqa: F401

PROXY_VARS = ["HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"]


@pytest.fixture
def no_proxy_env(monkeypatch):
    """Start without proxy variables; whatever a test sets is removed afterwards."""
    for k in PROXY_VARS:
        monkeypatch.setenv(k, "")
        monkeypatch.delenv(k)


def network(**keys):
    return "[network]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items())


@pytest.mark.parametrize("keys, enabled, urls", [
    ({}, False, (None, None)),
    ({"proxy_host": "px", "proxy_port": "8080"}, False, ("http://px:8080", "https://px:8080")),
    ({"proxy_host": "p", "proxy_port": "8080"}, False, (None, None)),
    ({"proxy_host": "https://proxy.io", "proxy_port": "3128"}, True,
     ("http://proxy.io:3128", "https://proxy.io:3128")),
    ({"proxy_host": "http://10.0.0.1", "proxy_port": "3128"}, True,
     ("http://10.0.0.1:3128", "http://10.0.0.1:3128")),
    ({"proxy_host": "http://", "proxy_port": "3128"}, True, (None, None)),
    ({"proxy_host": "proxy.io", "proxy_port": "1", "proxy_user": "u", "proxy_pwd": "secret"}, True,
     ("http://proxy.io:1", "https://proxy.io:1")),
    ({"proxy_host": "proxy.io", "proxy_port": "1", "proxy_user": "joe", "proxy_pwd": "pw"}, True,
     ("http://joe:pw@proxy.io:1", "https://joe:pw@proxy.io:1")),
])
def test_proxy_urls(make, logs, keys, enabled, urls):
    conf = make(user=network(**keys))
    assert conf.proxy_enabled is enabled
    assert conf.get_proxy_conf_tuple() == urls
    expected = {"http": urls[0], "https": urls[1]} if enabled else None
    assert conf.get_requests_proxy_settings() == (expected, True)
    assert not logs.messages(logging.WARNING) and not logs.messages(logging.ERROR)


def test_credentials_are_encoded_in_urls(make):
    from requests.utils import get_auth_from_url

    conf = make(user=network(proxy_host="proxy.io", proxy_port="8080"))
    conf.network__proxy_user = "dom\\joe@x"
    conf.network__proxy_pwd = "p@ss:/w%rd#1"
    proxies, verify = conf.get_requests_proxy_settings()
    for url in proxies.values():
        parts = urlsplit(url)
        assert (parts.hostname, parts.port) == ("proxy.io", 8080)
        assert get_auth_from_url(url) == ("dom\\joe@x", "p@ss:/w%rd#1")
    assert verify is True
    assert conf._get_proxy_setup() == ("dom\\joe@x:p@ss:/w%rd#1@", "proxy.io", "8080")


@pytest.mark.parametrize("pwd", ["", "x"])
def test_user_without_usable_password_is_dropped(make, logs, pwd):
    conf = make(user=network(proxy_host="proxy.io", proxy_port="1", proxy_user="joe", proxy_pwd=pwd))
    assert conf.get_proxy_conf_tuple() == ("http://proxy.io:1", "https://proxy.io:1")
    assert "Proxy user defined without password. User will be ignored" in logs.messages(logging.WARNING)


def test_host_without_port(make, logs):
    conf = make(user=network(proxy_host="proxy.io"))
    assert conf.get_requests_proxy_settings() == ({"http": None, "https": None}, True)
    assert conf.get_proxy_conf_for_ssh() is None
    assert logs.messages(logging.ERROR) == ["Could not get proxy info"] * 2
    with pytest.raises(ValueError, match="^No proxy port defined. Please update in settings or enter using core.conf file$"):
        conf._get_proxy_setup()


@pytest.mark.parametrize("keys, expected", [
    ({}, None),
    ({"proxy_custom_ssh": "-o ProxyJump=bastion"}, "-o ProxyJump=bastion"),
    ({"proxy_host": "proxy.io", "proxy_custom_ssh": "-o ProxyJump=bastion"}, "-o ProxyJump=bastion"),
    ({"proxy_host": "proxy.io", "proxy_port": "3128", "proxy_user": "joe", "proxy_pwd": "pw"},
     '-o "ProxyCommand=nc -X connect -x joe:pw@proxy.io:3128 %h %p"'),
])
def test_ssh_proxy_option(make, logs, keys, expected):
    assert make(user=network(**keys)).get_proxy_conf_for_ssh() == expected
    assert not logs.messages(logging.ERROR)


def _words(command, cwd):
    """The arguments a POSIX shell makes of `command`."""
    out = subprocess.run(["sh", "-c", "printf '%s\\n' " + command], cwd=cwd, capture_output=True, text=True,
                         check=True)
    return out.stdout.splitlines()


@pytest.mark.skipif(shutil.which("sh") is None, reason="needs a POSIX shell")
@pytest.mark.parametrize("pwd", ['p"w$(touch pwned)`id`;x', "it's 100%h", "back\\slash"])
def test_ssh_option_survives_both_shells(make, tmp_path, pwd):
    conf = make(user=network(proxy_host="proxy.io", proxy_port="3128"))
    conf.network__proxy_user = "joe"
    conf.network__proxy_pwd = pwd
    option = conf.get_proxy_conf_for_ssh()
    flag, value = _words(option, tmp_path)  # the shell that runs the ssh command line
    assert flag == "-o" and value.startswith("ProxyCommand=")
    # ssh expands its %-tokens, then hands the command to a shell of its own
    command = re.sub(r"%(.)", lambda m: {"h": "target", "p": "22", "%": "%"}[m.group(1)],
                     value[len("ProxyCommand="):])
    assert _words(command, tmp_path) == ["nc", "-X", "connect", "-x", f"joe:{pwd}@proxy.io:3128", "target", "22"]
    assert not (tmp_path / "pwned").exists()


def test_broken_url_override_raises(make):
    from kelvaracore.basetuning import Basetuning

    class Broken(Basetuning):
        def get_proxy_conf_tuple(self):
            return None

    conf = Broken()
    conf.network__proxy_host = "proxy.io"
    with pytest.raises(TypeError):
        conf.get_requests_proxy_settings()


def test_host_setter_and_enablement_cache(make):
    conf = make()
    saves = count_saves(conf)
    conf.network__proxy_host = ""  # unchanged: saved all the same, cache untouched
    assert len(saves) == 1 and conf._proxy_enabled is None
    conf.network__proxy_host = "abc"
    assert conf._proxy_enabled is True and len(saves) == 2
    conf.network__proxy_port = "1"
    conf.network__proxy_user = "someone"
    assert conf.proxy_enabled is True
    conf.network__proxy_host = ""
    assert conf.proxy_enabled is False
    assert make().network__proxy_user == "someone"


def test_apply_proxy_settings(make, monkeypatch, no_proxy_env):
    monkeypatch.setenv("HTTP_PROXY", "http://old:1")
    conf = make()
    conf.apply_proxy_settings()
    assert os.environ["HTTP_PROXY"] == "http://old:1"
    conf.apply_proxy_settings(force_overwrite=True)
    assert not any(k in os.environ for k in PROXY_VARS)

    conf = make(user=network(proxy_host="proxy.io", proxy_port="3128"))
    monkeypatch.setenv("https_proxy", "http://old:1")
    conf.apply_proxy_settings()
    assert [os.environ[k] for k in PROXY_VARS] == ["http://proxy.io:3128"] * 2 + ["https://proxy.io:3128"] * 2


@pytest.mark.parametrize("stored, bypass", [(" TRUE ", True), ("yes", False), ("1", False)])
def test_bypass_ssl_verification(make, stored, bypass):
    conf = make(user=network(bypass_ssl_verification=stored))
    assert conf.network__bypass_ssl_verification is bypass
    assert conf.get_requests_proxy_settings() == (None, not bypass)


def test_keys_missing_from_both_files(make):
    conf = make(default="[cloud]\nupload_chunk_mb = 10\n")
    assert conf.network__proxy_host is None and conf.network__aws_custom_vpc is None
    assert conf.network__trust_local_certificates is False
    assert conf.get_requests_proxy_settings() == (None, True)


def test_credentials_never_logged(make, logs, no_proxy_env):
    conf = make(user=network(proxy_host="proxy.io", proxy_port="", proxy_user="joe", proxy_pwd="S3cretPw"))
    conf.get_requests_proxy_settings()
    conf.network__proxy_port = "1"
    conf.network__proxy_pwd = "N3wSecret"
    conf.get_requests_proxy_settings()
    conf.get_proxy_conf_for_ssh()
    conf.apply_proxy_settings()
    conf.network__proxy_pwd = ""
    conf.get_requests_proxy_settings()
    text = logs.text()
    assert logs.records and "S3cretPw" not in text and "N3wSecret" not in text
