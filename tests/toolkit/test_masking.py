"""Credentials in texts: one mask, "***", and the user information of an
address read from its "://" to its last "@", so that a password holding
"/", "?" or "#" (where the URL parser's network location ends) is masked
whole."""
import base64

import pytest

from kelvaracore.basetuning import gateway_request
from standins.hostile import HostilePeer

PASSWORDS = ["pa/ss/word", "pa?ss=word", "pa#ss#word", "pw/x"]


@pytest.mark.parametrize("password", PASSWORDS)
@pytest.mark.parametrize("user", ["ann", "u"])  # "u:pw": short, still a password where it stands
def test_an_error_quoting_the_address_does_not_show_its_password(user, password):
    # The client reads the user as the host and what follows ":" as its
    # port, and fails quoting that part of the address.
    with pytest.raises(Exception) as e:
        gateway_request("The local HTTP probe", "get", f"http://{user}:{password}@127.0.0.1:9/x", timeout=5)
    text = str(e.value)
    assert "***" in text and password not in text and f"{user}:" not in text, text


def test_a_failed_reply_echoing_the_request_does_not_show_the_address_credentials():
    # The client sends the user information as Basic credentials.
    with HostilePeer("echo", status=500) as peer:
        url = peer.url.replace("//", "//ann:s3cr3t-pw@")
        response = gateway_request("The local HTTP probe", "get", url, timeout=5)
    basic = base64.b64encode(b"ann:s3cr3t-pw").decode()
    assert response.status_code == 500 and "***" in response.text
    assert "s3cr3t-pw" not in response.text and basic not in response.text


# Basic credentials made by the client from what the call gave besides its
# address: an `auth` pair, an auth object, the user's netrc file.
@pytest.mark.parametrize("given", ["pair", "object", "netrc"])
def test_a_failed_reply_echoing_the_request_does_not_show_basic_credentials(given, tmp_path, monkeypatch):
    import requests
    kwargs = {}
    if given == "pair":
        kwargs["auth"] = ("ann", "s3cr3t-pw")
    elif given == "object":
        kwargs["auth"] = requests.auth.HTTPBasicAuth("ann", "s3cr3t-pw")
    with HostilePeer("echo", status=500) as peer:
        if given == "netrc":
            (tmp_path / "netrc").write_text("machine 127.0.0.1 login ann password s3cr3t-pw\n")
            monkeypatch.setenv("NETRC", str(tmp_path / "netrc"))
        response = gateway_request("The local HTTP probe", "get", peer.url, timeout=5, **kwargs)
    basic = base64.b64encode(b"ann:s3cr3t-pw").decode()
    assert response.status_code == 500 and "Authorization: Basic ***" in response.text, response.text
    assert "s3cr3t-pw" not in response.text and basic not in response.text
