"""The build service configuration, the registry credentials file and the
containers facade."""
import json
import logging
import os
import stat

import pytest

from kelvaracore import boxkit
from kelvaracore.boxkit import Boxkit, containers
from shared_testkit import messages
from standins.build_service import Reply

CONFIG_URL = "http://localhost:51001/update_config"
COMM_ERROR = f"Error communicating with internal build server {CONFIG_URL} "
NOT_JSON = "Expecting value: line 1 column 1 (char 0)"


def test_module_surface():
    import kelvaracore
    assert kelvaracore.containers is containers
    assert [k for k in vars(Boxkit) if not k.startswith("__")] == [
        "logger", "stop_tailing", "building", "build_error_msg", "_to_user_friendly_dir", "_tail_log_file",
        "_save_registry_credentials", "_build_container_image", "build_image", "update_build_config"]
    assert Boxkit.logger.name == "kelvara.core.containers"
    assert containers.build_image is Boxkit.build_image
    assert containers.update_build_config is Boxkit.update_build_config
    assert containers.__doc__.lstrip().startswith(
        "Provides easy access to container-related functionality within the Kelvara AI platform.")


def test_load_state_and_lazy_client(run_py):
    """At load the build state is at rest and the HTTP client is not loaded."""
    result = run_py("""
        import sys
        from kelvaracore.boxkit import Boxkit
        print("=>", Boxkit.stop_tailing, Boxkit.building, repr(Boxkit.build_error_msg), "requests" in sys.modules)
    """)
    assert "=> False False '' False" in result.stdout.splitlines(), result.stderr


@pytest.mark.parametrize("cls_name", ["containers", "MyContainers"])
def test_facade_refuses_construction(cls_name):
    cls = containers if cls_name == "containers" else type(cls_name, (containers,), {})
    with pytest.raises(SystemError) as e:
        cls()
    assert str(e.value) == (f"{cls_name} class cannot be instantiated. Please call methods directly, "
                            f"e.g. {cls_name}.some_method()")


@pytest.mark.parametrize("home, path, shown", [
    ("/home/ubuntu", "/home/ubuntu/build", "~/build"),
    ("/home/ubuntu/", "/home/ubuntu", "~"),
    # another folder whose name merely starts with the home folder's: "~2/x"
    # would name user 2's home to a shell
    ("/home/ubuntu", "/home/ubuntu2/x", "/home/ubuntu2/x"),
    ("/home/ubuntu", "/tmp/x", "/tmp/x"),
    # a home of "/" has no folder to shorten
    ("/", "/tmp/x", "/tmp/x"),
])
def test_to_user_friendly_dir(monkeypatch, home, path, shown):
    monkeypatch.setenv("HOME", home)
    assert Boxkit._to_user_friendly_dir(path) == shown


# -- update_build_config --------------------------------------------------------------

def test_update_without_build_folder(no_build_folder, monkeypatch, logs):
    monkeypatch.setenv("HOME", "/home/ubuntu")
    with pytest.raises(SystemError) as e:
        Boxkit.update_build_config(insecure_registries="a")
    assert str(e.value) == (
        "This code must run on a Kelvara AI Worker with container image building features. Please start a new "
        "worker with the image_config.builder=True param value in the WorkerConfig setting.Error detail: "
        "~/build is missing.")
    assert logs == []


@pytest.mark.parametrize("args, kwargs, body", [
    ((), {}, {"insecure_registries": ""}),
    ((), {"insecure_registries": ["a", "b"]}, {"insecure_registries": "a,b"}),
    ((None, []), {}, {"insecure_registries": ""}),
    ((None, "a, b"), {}, {"insecure_registries": "a, b"}),
    (("",), {}, {"config_content": ""}),
    (("[registry]\n",), {"insecure_registries": ["a"]}, {"config_content": "[registry]\n"}),
])
def test_update_bodies(build_service, logs, args, kwargs, body):
    assert containers.update_build_config(*args, **kwargs) is True
    assert build_service.config_bodies == [body]
    assert messages(logs) == ["Updating build service configuration...",
                              "Configuration updated (daemon will use new config on next start)"]


@pytest.mark.parametrize("reply, result, level, message", [
    (Reply(200, {"daemon_restarted": True, "message": "Restarted"}), True, logging.INFO,
     "Restarted (daemon was restarted)"),
    (Reply(200, {"daemon_restarted": 0}), True, logging.INFO,
     "Configuration updated (daemon will use new config on next start)"),
    (Reply(400, ""), False, logging.ERROR, "Failed to update build service configuration: Empty response from server"),
    (Reply(500, {"error": "boom"}), False, logging.ERROR, "Failed to update build service configuration: boom"),
    (Reply(400, {}), False, logging.ERROR, "Failed to update build service configuration: Unknown error"),
    (Reply(400, "oops"), False, logging.ERROR, "Failed to update build service configuration: Failed to parse JSON "
                                               f"from server response. {NOT_JSON}\nServer Response: oops"),
    (Reply(200, "oops"), False, logging.ERROR, COMM_ERROR + NOT_JSON),
    (Reply(200, ["x"]), False, logging.ERROR, COMM_ERROR + "'list' object has no attribute 'get'"),
    (Reply(400, ["x"]), False, logging.ERROR, COMM_ERROR + "'list' object has no attribute 'get'"),
])
def test_update_replies(build_service, logs, reply, result, level, message):
    build_service.script("/update_config", reply)
    assert Boxkit.update_build_config(insecure_registries="a") is result
    last = logs[-1]
    assert (last.levelno, last.getMessage()) == (level, message)
    assert bool(last.exc_info) == message.startswith(COMM_ERROR)


def test_update_failures_before_or_without_a_reply(build_folder, logs, monkeypatch):
    assert Boxkit.update_build_config(insecure_registries=["a", 5]) is False
    assert Boxkit.update_build_config() is False  # nothing listens: no retry
    assert [m.startswith(COMM_ERROR) for m in messages(logs, logging.ERROR)] == [True, True]
    assert all(r.exc_info for r in logs if r.levelno == logging.ERROR)
    sent = []

    class Requests:
        @staticmethod
        def post(url, **kwargs):
            sent.append(kwargs)
            raise OSError("refused")

    monkeypatch.setattr(boxkit, "requests", Requests)
    assert Boxkit.update_build_config() is False
    assert sent[0]["timeout"] == 30


# -- registry credentials --------------------------------------------------------------

def auth(user, token):
    import base64
    return base64.b64encode(f"{user}:{token}".encode()).decode()


def test_credentials_file_made_owner_only(build_folder, logs):
    Boxkit._save_registry_credentials([])
    conf = build_folder.docker_conf
    assert conf.read_text() == '{\n    "auths": {}\n}'
    assert stat.S_IMODE(conf.stat().st_mode) == 0o600
    assert messages(logs) == [f"Saved container registry credentials to {conf}"]


@pytest.mark.parametrize("before, after", [
    ({"credsStore": "x", "auths": {"other.io": {"auth": "b3RoZXI="}, "reg.io": {"auth": "old", "email": "e"}},
      "note": "caf\u00e9"},
     {"credsStore": "x", "auths": {"other.io": {"auth": "b3RoZXI="}, "reg.io": {"auth": auth("u3", "t\u00fc")},
                                   "new.io/p": {"auth": auth("u2", "t2")}}, "note": "caf\u00e9"}),
    ({"a": 1},
     {"a": 1, "auths": {"reg.io": {"auth": auth("u3", "t\u00fc")}, "new.io/p": {"auth": auth("u2", "t2")}}}),
])
def test_credentials_merge(build_folder, logs, before, after):
    conf = build_folder.docker_conf
    conf.parent.mkdir()
    conf.write_text(json.dumps(before))
    conf.chmod(0o644)
    Boxkit._save_registry_credentials([("reg.io", "u", "t"), ["new.io/p", "u2", "t2"], ("reg.io", "u3", "t\u00fc")])
    assert conf.read_text() == json.dumps(after, indent=4)
    assert "\\u00e9" in conf.read_text() or "note" not in before
    assert stat.S_IMODE(conf.stat().st_mode) == 0o600  # it holds credentials: its owner's alone again
    warning, = messages(logs, logging.WARNING)
    assert warning.startswith("Container registry credentials for 'new.io/p' contains '/'. \nDocker uses auth ")
    assert warning.endswith("/some-project'. \nYour provided credentials might be ignored.")
    assert not any(secret in m for m in messages(logs) for secret in ("u2", "t2", "u3"))
    assert sorted(os.listdir(conf.parent)) == ["config.json"]


@pytest.mark.parametrize("content, entries, error", [
    (None, [("reg.io", "u")], ValueError),
    (None, [("reg.io", "u", "t", "x")], ValueError),
    ("", [("reg.io", "u", "t")], ValueError),
    ("not json", [("reg.io", "u", "t")], ValueError),
    ('["a"]', [("reg.io", "u", "t")], TypeError),
    ('{"auths": []}', [("reg.io", "u", "t")], TypeError),
    ("{}", [(("reg", "io"), "u", "t")], TypeError),
])
def test_credentials_failures_leave_the_file(build_folder, content, entries, error):
    conf = build_folder.docker_conf
    conf.parent.mkdir()
    if content is not None:
        conf.write_text(content)
    with pytest.raises(error):
        Boxkit._save_registry_credentials(entries)
    assert (conf.read_text() if conf.exists() else None) == content
    assert sorted(os.listdir(conf.parent)) == ([] if content is None else ["config.json"])
