"""Console calls for connections, workspace credentials, secrets, assistants,
git push and the web sign-in, and the client factory."""
import json
from urllib.parse import parse_qsl

import pytest
import requests

from kelvaracore.api_base import S3ConnConf
from kelvaracore.deckcaller import Deckcaller, DeckcallerFactory, HiddenInputParser
from standins.console_api import API, USER_EMAIL, USER_PASSWORD, ConsoleAPI


def last(api):
    return api.requests[-1]


# --- connections ---------------------------------------------------------------------

def test_connection_round_trip(client, console):
    conf = S3ConnConf(aws_access_key_id="AK")
    uuid, res = client.create_connection(name="sales", conn_conf=conf, tree_path="team/eu", can_write=False)
    assert res.status == "success" and uuid in console.connections
    form = parse_qsl(last(console).body.decode())
    assert [k for k, _ in form] == ["name", "connection_type", "connection_configuration", "can_write", "tree_path"]
    assert dict(form)["connection_type"] == "S3" and dict(form)["can_write"] == "False"
    assert json.loads(dict(form)["connection_configuration"]) == conf.__dict__

    conns, res = client.get_connections()
    assert [(c.key, c.editable, c.can_write) for c in conns] == [("Connections/team/eu/sales", True, False)]
    assert client.update_connection(conn_uuid=uuid, name="sales2", conn_conf=conf, can_write=True).status == "success"
    conn, res = client.get_connection_by_uuid(uuid)
    assert conn.key == "Connections/team/eu/sales2" and conn.can_write is True
    assert client.delete_connection(uuid).status == "success" and console.connections == {}
    assert client.delete_connection(uuid).msg == "Could not delete connection.\nConnection not found"


def test_create_without_tree_path_and_uuid(client, console):
    console.fail(API + "conn/connection/", 200, {})
    uuid, res = client.create_connection("n", S3ConnConf())
    assert (uuid, res.status) == (None, "success")
    assert "tree_path" not in dict(parse_qsl(last(console).body.decode()))


def test_connection_ids_stay_one_path_segment(client, console):
    client.delete_connection("a/b c")
    assert last(console).target == "/console/api/conn/connection/a%2Fb%20c/"
    client.delete_connection("../../auth/groups")
    assert last(console).target == "/console/api/conn/connection/..%2F..%2Fauth%2Fgroups/"
    for bad in ("", ".", ".."):
        with pytest.raises(ValueError):
            client.get_connection_by_uuid(bad)
    with pytest.raises(AssertionError, match="conn_uuid must be provided to update"):
        client.update_connection("", "n", S3ConnConf())


def test_failed_connection_listing(client, console):
    console.fail(API + "conn/connection/", 500, {"msg": "db down"})
    conns, res = client.get_connections()
    assert conns == [] and res.msg == "Could not get defined connections.\ndb down"


# --- credentials and deployments -----------------------------------------------------

def test_workspace_credentials(client, console):
    console.workspace_credentials = {"username": "u", "password": 1234, "extra": 1}
    assert client.get_workspace_credentials("abc") == ("u", "1234")
    assert last(console).target == "/console/api/workernode/workspace-credentials/?instance_id=abc"
    client.get_workspace_credentials("a&b=c")
    assert last(console).query == {"instance_id": "a&b=c"}


@pytest.mark.parametrize("answer, message", [
    ((404, "nf"), "Issue getting workspace abc credentials. Failed request. Status: 404"),
    ((200, {"username": "u"}),
     "Issue getting workspace abc credentials. username, password not located in response. Status: 200"),
])
def test_workspace_credential_failures(client, console, answer, message):
    console.fail(API + "workernode/workspace-credentials/", *answer)
    with pytest.raises(SystemError) as info:
        client.get_workspace_credentials("abc")
    assert str(info.value) == message and info.value.__cause__ is not None


def test_recreate_model_deployment(client, console, core_log):
    assert client.recreate_model_deployment("k1") is None and console.recreated == ["k1"]
    assert "Model deployment with key: k1 is being recreated." in [r.getMessage() for r in core_log]
    console.fail(API + "modelhost/model-deployments/k1/recreate/", 500, "boom")
    failure = "Could not re-create model deployment with key k1."
    with pytest.raises(SystemError) as info:
        client.recreate_model_deployment("k1")
    assert str(info.value) == f"{failure}. {failure}. boom"


# --- secrets -----------------------------------------------------------------------------

def test_secrets(client, console, core_log):
    assert client.create_or_update_secret("db", "pa55word")[0] == "created"
    assert client.create_or_update_secret("db", "pa55word")[0] == "updated"
    value, age, res = client.get_secret("db", shared=False)
    assert (value, age, res.status) == ("pa55word", 3, "success")
    assert last(console).body == b"name=db&shared=False"
    client.get_secret("db")
    assert last(console).body == b"name=db"
    assert client.delete_secret("db").status == "success"
    messages = [r.getMessage() for r in core_log]
    assert "Getting personal secret 'db'" in messages and not any("pa55word" in m for m in messages)


def test_secret_failures(client, console, core_log):
    console.fail(API + "conn/secret/retrieve/", 500, {"msg": "vault sealed"})
    value, age, res = client.get_secret("db", shared=True)
    assert (value, age) == (None, -1) and res.msg.startswith("Could not get personal secret.")
    assert not any(r.getMessage().startswith("API returned an error.") for r in core_log)
    console.fail(API + "conn/secret/retrieve/", 200, {"decrypted_key": "", "age": 1})
    with pytest.raises(ValueError, match="Could not receive decrypted_key from server"):
        client.get_secret("db")
    console.fail(API + "conn/secret/create-or-update/", 200, {})
    assert client.create_or_update_secret("x", "y")[0] == "?"


# --- assistants ----------------------------------------------------------------------------

def test_ai_assistants(client, console):
    console.assistants = [{"key": "a", "custom_token": "tok"}, {"key": "b", "custom_token": ""},
                              {"key": "c", "my_custom_token": "x"}]
    listed, res = client.get_ai_assistants()
    assert listed[0]["custom_token"] == "tok"
    listed, res = client.get_ai_assistants(False)
    assert [a.get("custom_token") for a in listed] == ["removed", "", None] and listed[2]["my_custom_token"] == "x"
    config, res = client.get_ai_assistant_config("a")
    assert config["custom_token"] == "tok"
    config, res = client.get_ai_assistant_config("zz")
    assert config is None and res.msg.startswith("Could not get AI Assistant with key zz")
    console.assistants = [None]
    assert client.get_ai_assistants()[0] == [None]
    with pytest.raises(AttributeError):
        client.get_ai_assistants(False)


# --- git push and web sign-in ----------------------------------------------------------------

def test_push_files(client, console, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    (tmp_path / "a" / "x.py").write_bytes(b"one")
    (tmp_path / "b" / "x.py").write_bytes(b"")
    res = client.push_files_to_git("repo", "folder", [str(tmp_path / "a" / "x.py"), str(tmp_path / "b" / "x.py")])
    assert res.status == "success"
    req = console.git_pushes[-1]
    assert req.headers["content-type"].startswith("multipart/form-data")
    assert req.body.count(b'name="x.py"; filename="x.py"') == 2
    client.push_files_to_git("repo", "folder", [])
    assert console.git_pushes[-1].body == b"git_key=repo&push_folder=folder"
    with pytest.raises(FileNotFoundError):
        client.push_files_to_git("repo", "folder", [str(tmp_path / "missing")])


def test_browser_session_cookies(client, console, core_log):
    client.k8s_token_manager.password = USER_PASSWORD
    cookies = client.get_console_browser_session_cookies()
    assert set(cookies) == {"csrftoken", "sessionid"}
    post = [r for r in console.requests if r.method == "POST" and r.path == "/authx/accounts/login/"][-1]
    assert dict(parse_qsl(post.body.decode()))["csrfmiddlewaretoken"] == console.csrf_token
    assert "authorization" not in post.headers
    assert not any(USER_PASSWORD in r.getMessage() for r in core_log)


def test_browser_session_cookies_within_one_time_out_for_both_requests(client, console, core_log):
    # The page and the page the sign-in leads to each take 60% of the time-out:
    # each fits a time-out of its own, the whole sign-in does not.
    client.k8s_token_manager.password = USER_PASSWORD
    client.NORMAL_APIS_TIMEOUT = 2
    page = console.login_page.format(token=console.csrf_token)
    console.fail("/authx/accounts/login/", 200, page, headers={"Set-Cookie": f"csrftoken={console.csrf_token}; Path=/"},
                 delay=1.2, method="GET")
    console.fail("/authx/home/", 200, "<html>Welcome</html>", delay=1.2)
    assert client.get_console_browser_session_cookies() is None
    assert any("Could not generate session cookie" in r.getMessage() and "within 2.0 s" in str(r.exc_info[1])
               for r in core_log if r.exc_info)


def test_browser_session_cookies_fall_back_to_the_cookie(client, console, core_log):
    client.k8s_token_manager.password = USER_PASSWORD
    console.login_page = "<html>no form {token}</html>".replace("{token}", "")
    assert set(client.get_console_browser_session_cookies()) == {"csrftoken", "sessionid"}
    assert [r.getMessage() for r in core_log if r.levelname == "ERROR"] == \
        ["Could not find csrf token in admin console login page?"]


def test_browser_session_cookies_without_token(client, console, core_log):
    console.login_page = "<html>nothing</html>"
    path = "/authx/accounts/login/"
    console.fail(path, 200, "<html>nothing</html>")
    assert client.get_console_browser_session_cookies() is None
    assert [r.getMessage() for r in core_log if r.levelname == "ERROR"] == \
        ["Could not find csrf token in admin console login page?",
         "Could not find csrf token in admin console cookies??"]


def test_hidden_input_parser():
    p = HiddenInputParser()
    p.feed('<INPUT TYPE="hidden" NAME="a" value="1&amp;2"><input type="HIDDEN" name="b">'
           '<input type="hidden" name="c" disabled/><!-- <input type="hidden" name="d"> -->')
    assert p.hidden_inputs == [{"type": "hidden", "name": "a", "value": "1&2"},
                               {"type": "hidden", "name": "c", "disabled": None}]


# --- transport and factory ------------------------------------------------------------------

def test_transport_errors_are_not_caught(console):
    client = DeckcallerFactory.create(console.url, refresh_token=console.make_token("refresh"))
    client._get_auth_header()
    console.stop()
    with pytest.raises(requests.exceptions.ConnectionError):
        client.get_connections()
    with pytest.raises(requests.exceptions.ConnectionError):
        client.get_secret("x")


def test_factory_create_only_host():
    c = DeckcallerFactory.create("http://h")
    conf = c.region.k8s_config
    assert (conf.refresh_token, conf.email, conf.access_token) == (None, None, None)
    assert isinstance(DeckcallerFactory.create_with_region(c.region), Deckcaller)
    with pytest.raises(AssertionError):
        DeckcallerFactory.create_with_region(object())


@pytest.mark.parametrize("env, outcome", [
    ({"KVR_API_TOKEN": "r1", "KVR_USER_EMAIL": "ada@example.com"}, "ok https://h1 r1 ada@example.com"),
    ({"KVR_USER_EMAIL": "ada@example.com"}, "SystemError Couldn't get refresh_token."),
])
def test_factory_create_default(run_py, env, outcome):
    code = """
        from kelvaracore.deckcaller import DeckcallerFactory
        try:
            c = DeckcallerFactory.create_default()
            conf = c.region.k8s_config
            print("RESULT ok", conf.host_url, conf.refresh_token, conf.email)
        except Exception as e:
            print("RESULT", type(e).__name__, e)
    """
    base = {"KUBERNETES_SERVICE_HOST": "10.0.0.1", "KVR_K8S_HOSTS": "h1", "KVR_URL": "https://h1"}
    out = run_py(code, env={**base, **env}, clear_env=("KVR_API_TOKEN",))
    assert out.returncode == 0, out.stderr
    assert [l for l in out.stdout.splitlines() if l.startswith("RESULT ")] == ["RESULT " + outcome]
