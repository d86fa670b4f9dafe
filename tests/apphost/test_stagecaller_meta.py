"""Reading an app's metadata through its API URL against the app host stand-in."""
import pytest
import requests

from kelvaracore.baseglyphs import OPResultErrorCode
from kelvaracore.stagecaller import Stagecaller

HINT = "Please make sure the url is for api (e.g. https://.../my-app/api/) and not the url of the app only."


@pytest.mark.parametrize("suffix", ["", "?kvr_sys_task=meta"])
def test_meta_query_is_appended_once(app_host, suffix):
    headers, meta, res = Stagecaller().get_app_config(api_url=f"{app_host.url}/p/a/api/v3/{suffix}")
    assert (meta, res.status) == ({"app_id": 7}, "success")
    assert headers["CONTENT-TYPE"] == "application/json"  # case-insensitive
    (req,) = app_host.metas
    assert req.route == ("p", "a", "v3") and req.query == {"kvr_sys_task": ["meta"]}
    assert "authorization" not in req.headers


def test_unauthorized_reply(app_host):
    app_host.meta_status = 401
    app_host.meta_body = {"msg": "token\\nexpired", "details": "log in again"}
    url = f"{app_host.url}/p/a/api/v3/"
    headers, meta, res = Stagecaller().get_app_config(url)
    assert meta is None and headers["content-type"] == "application/json"
    assert (res.status, res.msg, res.details, res.error_code) == (
        "error", f"Could not read app metadata for {url}?kvr_sys_task=meta\ntoken\nexpired", "log in again",
        OPResultErrorCode.UNAUTHORIZED_OPERATION)


def test_reply_that_is_not_json(app_host):
    app_host.meta_body = "<html>app page</html>"
    url = f"{app_host.url}/p/a/api/v3/"
    with pytest.raises(ConnectionError) as e:
        Stagecaller().get_app_config(url)
    assert isinstance(e.value.__cause__, ValueError)
    assert str(e.value) == f"Could not read metadata using api_url: {url}?kvr_sys_task=meta. . {e.value.__cause__}"


@pytest.mark.parametrize("path, hint", [("/p/a/", HINT), ("/p/a/api/v3/", "")])
def test_refused_connection(refused_url, path, hint):
    url = f"{refused_url}{path}?kvr_sys_task=meta"
    with pytest.raises(ConnectionError) as e:
        Stagecaller().get_app_config(url)
    cause = e.value.__cause__
    assert isinstance(cause, requests.exceptions.ConnectionError)
    assert str(e.value) == f"Could not read metadata using api_url: {url}. {hint}. {cause}"


def test_late_reply_times_out(app_host):
    app_host.meta_delay = 5.5
    with pytest.raises(ConnectionError) as e:
        Stagecaller().get_app_config(f"{app_host.url}/p/a/api/v3/")
    assert isinstance(e.value.__cause__, requests.exceptions.Timeout)


@pytest.mark.parametrize("url", [None, ""])
def test_url_is_required(app_host, url):
    with pytest.raises(AssertionError, match="^Must provide API url$"):
        Stagecaller().get_app_config(url)
    assert app_host.requests == []
