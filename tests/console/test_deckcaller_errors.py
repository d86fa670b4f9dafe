"""The console client's failed-reply results, its bearer header failures, the
names its module binds, and texts and checks of a few calls at their edges."""
import logging

import pytest

import kelvaracore.deckcaller as deckcaller
from kelvaracore.baseglyphs import OPResultErrorCode
from kelvaracore.deckcaller import K8sResponseConverter
from shared_testkit import messages
from standins.console_api import API
from standins.loopback import CannedReply as Reply


@pytest.mark.parametrize("status, body, msg, details, code, user_error", [
    (500, {"msg": "db down", "details": "pool empty"}, "F\ndb down", "pool empty", "UNKNOWN", False),
    (500, {"msg": "line1\\nline2"}, "F\nline1\nline2", '{"msg": "line1\\\\nline2"}', "UNKNOWN", False),
    (500, {"msg": None, "details": "d"}, "F\nNone", "d", "UNKNOWN", False),
    (400, {"other": 1}, "F", '{"other": 1}', "UNKNOWN", False),
    (502, "<html>bad gateway</html>", "Connection error 502", "<html>bad gateway</html>", "UNKNOWN", False),
    (500, {"msg": "m", "details": ["a"]}, "Connection error 500", '{"msg": "m", "details": ["a"]}', "UNKNOWN", False),
    (401, "no", "Connection error 401", "no", "UNAUTHORIZED_OPERATION", False),
    (503, {"msg": "CapacityError: no nodes"}, "F\nCapacityError: no nodes", '{"msg": "CapacityError: no nodes"}',
     "UNKNOWN", True),
    (503, {"msg": "capacityerror"}, "F\ncapacityerror", '{"msg": "capacityerror"}', "UNKNOWN", False),
])
def test_failed_reply_results(status, body, msg, details, code, user_error):
    res = K8sResponseConverter().get_exception_op_result(Reply(status, body), msg="F")
    assert (res.status, res.msg, res.details) == ("error", msg, details)
    assert res.error_code == getattr(OPResultErrorCode, code) and res.user_error is user_error


def test_failed_reply_log_record(core_log):
    converter = K8sResponseConverter()
    converter.get_exception_op_result(Reply(500, "T"), msg="M", details="D")
    converter.get_exception_op_result(Reply(500, "T"))
    assert messages(core_log, logging.ERROR) == ["API returned an error. \nMessage: M \nDetails: D\nResponse: T",
                                                 "API returned an error. \nResponse: T"]
    core_log.clear()
    res = converter.get_exception_op_result(Reply(500, {"msg": "x"}), msg="M", log_error=False)
    assert res.msg == "M\nx" and core_log == []


def test_failed_reply_falls_back_when_building_fails(core_log):
    class Failing(K8sResponseConverter):
        @staticmethod
        def get_response_err_details(response, msg="", details=""):
            raise RuntimeError("parser down")

    res = Failing().get_exception_op_result(Reply(401, "body"), msg="M", details="D")
    assert (res.msg, res.details) == ("M", "Dbody\nResponse code:401")
    assert res.error_code == OPResultErrorCode.UNAUTHORIZED_OPERATION and res.user_error is False
    rec = [r for r in core_log if r.getMessage() == "Could not parse API error response. Response status: 401"]
    assert len(rec) == 1 and rec[0].exc_info[0] is RuntimeError


@pytest.mark.parametrize("token, error", [("", AssertionError), (None, AssertionError), (RuntimeError("x"), RuntimeError)])
def test_auth_header_failures_are_logged_and_raised(client, console, core_log, monkeypatch, token, error):
    def get_access_token(*a, **kw):
        if isinstance(token, Exception):
            raise token
        return token

    monkeypatch.setattr(client.k8s_token_manager, "get_access_token", get_access_token)
    with pytest.raises(error) as info:
        client.list_instance_types()
    if error is AssertionError:
        assert str(info.value) == "No access token obtained"
    rec = [r for r in core_log if r.getMessage() == "Could not get access token"]
    assert len(rec) == 1 and rec[0].exc_info[1] is info.value
    assert console.count(API + "workernode/workernodetype/") == 0


def test_module_names():
    from kelvaracore import api_base, api_k8s, badgewarden, basescene, basetuning, chronwarden, skyframe
    from kelvaracore import baseglyphs
    expected = {
        api_base: ["ConnConf", "ConnConfClassFactory"],
        api_k8s: ["K8sClusterDefinition", "ModelPrefix", "ModelMeta", "ModelDeployment", "ModelMetaVersion",
                  "WorkflowService", "ExternalService", "ExternalServiceType", "ExperimentService", "K8sConfig",
                  "ObservabilityService", "AppMeta", "AppMetaVersion", "AppDeploymentSetting", "AppPrefix",
                  "SupersetService", "HarborService", "GiteaService"],
        skyframe: ["K8sRegion", "Skyberth", "NodeState", "CloudInstanceTypeDef", "K8sSkyberth", "CloudInstanceConfig",
                   "InstanceTemplate", "InstanceTemplatePayType", "DefinedConnection", "AdditionalParams"],
        basescene: ["basescene_glbl"], basetuning: ["basetuning_glbl"], chronwarden: ["get_logger", "Log"],
        baseglyphs: ["OPResult", "OPResultErrorCode", "KVRConn", "Baseglyphs"], badgewarden: ["K8sTokenManager"],
    }
    for source, names in expected.items():
        for name in names:
            assert getattr(deckcaller, name) is getattr(source, name), name
    import requests
    assert deckcaller.requests is requests and deckcaller.PreparedRequest is requests.PreparedRequest
    for cls in ("K8sResponseConverter", "Deckcaller", "DeckcallerFactory"):
        assert isinstance(getattr(deckcaller, cls), type)


def test_prefix_lookup_check_is_an_assertion(run_py_optimized):
    code = """
        from kelvaracore.deckcaller import DeckcallerFactory
        from kelvaracore.baseglyphs import OPResult
        c = DeckcallerFactory.create("http://127.0.0.1:9")
        seen = []
        c.get_model_prefixes = lambda **kw: (seen.append(kw), (["first"], OPResult(success=True)))[1]
        print("RESULT", c.get_model_prefix(), seen)
    """
    out = run_py_optimized(code)
    assert out.returncode == 0, out.stderr
    assert "RESULT first [{'prefix': None, 'prefix_key': None}]" in out.stdout.splitlines()


def test_prefix_lookup_check_message(client, console):
    with pytest.raises(AssertionError) as info:
        client.get_app_prefix()
    assert str(info.value) == "You must either provide prefix or prefix_key. prefix: None , prefix_key :None"
    assert console.count(API + "apphost/app-prefixes/") == 0


@pytest.mark.parametrize("call, message", [
    (lambda c: c.get_model_by_id("7\x00x"), "Could not get model. model_id 7\x00x"),
    (lambda c: c.get_ai_assistant_config("a\x00b"), "Could not get AI Assistant with key a\x00b"),
])
def test_failure_texts_keep_the_whole_value(client, console, call, message):
    value, res = call(client)
    assert value is None and res.msg.split("\n")[0] == message


def test_deployment_key_refused_as_a_system_error(client, console):
    with pytest.raises(SystemError) as info:
        client.recreate_model_deployment("..")
    assert str(info.value).startswith("Could not re-create model deployment with key .... ")
    assert isinstance(info.value.__cause__, ValueError)
    assert not [r for r in console.requests if "model-deployments" in r.path]


@pytest.mark.parametrize("fields, missing", [
    ({}, "host_url"),
    ({"host_url": "h"}, "refresh_token"),
    ({"host_url": "h", "refresh_token": None, "access_token": None}, "email"),
    ({"host_url": "h", "refresh_token": None, "email": "e", "access_token": None}, "password_in_plain_text"),
])
def test_login_fields_are_read_in_order(region, fields, missing):
    from types import SimpleNamespace
    region.k8s_config = SimpleNamespace(**fields)
    with pytest.raises(AttributeError) as info:
        deckcaller.Deckcaller(region)
    assert info.value.name == missing


@pytest.mark.parametrize("limit, reason, sent", [(30, "y" * 30, "y" * 30), (5, "abcdefgh", "abcde"), (-2, "abcd", "ab")])
def test_stop_reason_limit_is_read_at_call_time(client, console, monkeypatch, limit, reason, sent):
    from kelvaracore.baseglyphs import Baseglyphs
    monkeypatch.setattr(Baseglyphs, "TERMINATE_WORKER_STOP_REASON_MAX_CHAR", limit)
    client.terminate_node("i-1", reason)
    assert console.requests[-1].query["stop_reason"] == sent


def test_stop_reason_limit_of_another_type_fails_before_any_request(client, console, monkeypatch):
    from kelvaracore.baseglyphs import Baseglyphs
    monkeypatch.setattr(Baseglyphs, "TERMINATE_WORKER_STOP_REASON_MAX_CHAR", "30")
    with pytest.raises(TypeError):
        client.terminate_node("i-1", "r" * 40)
    assert console.requests == []


class RecordingRequests:
    """The requests module, recording the verb and time-out of each call."""

    def __init__(self, real):
        self.real, self.calls = real, []

    def __getattr__(self, name):
        fn = getattr(self.real, name)
        if name not in ("get", "post", "put", "delete", "patch"):
            return fn

        def call(url, **kw):
            self.calls.append((name, kw.get("timeout")))
            return fn(url, **kw)
        return call


@pytest.mark.parametrize("call, sent", [
    (lambda c: c.delete_app(7), ("delete", 3)),
    (lambda c: c.delete_app_version(7, "3"), ("delete", 3)),
    (lambda c: c.change_password("old", "new"), ("post", 3)),
    (lambda c: c.prepare_app_db(7, "k"), ("post", 7)),
    (lambda c: c.get_models(), ("get", 7)),
    (lambda c: c.get_skyberths(), ("get", 7)),
    (lambda c: c.get_workspace_credentials("abc"), ("get", 7)),
    (lambda c: c.get_secret("db"), ("post", 7)),
    (lambda c: c.get_cluster_definition(), ("get", 4)),
    (lambda c: c.reset_password("e@x.io"), ("post", 4)),
    (lambda c: c.get_ai_assistants(), ("get", 4)),
    (lambda c: c.get_new_worker_counter(), ("get", 4)),
    (lambda c: c.push_files_to_git("g", "f", []), ("post", 20)),
])
def test_time_outs_are_the_calls_own_and_read_at_call_time(client, console, monkeypatch, call, sent):
    recording = RecordingRequests(deckcaller.requests)
    monkeypatch.setattr(deckcaller, "requests", recording)
    client.NORMAL_APIS_TIMEOUT, client.QUICK_APIS_TIMEOUT = 7, 4
    try:
        call(client)
    except Exception:  # some calls raise for the stand-in's answer; only the request matters here
        pass
    assert recording.calls == [sent]


@pytest.mark.parametrize("call", [
    lambda c: c.get_cluster_definition(),
    lambda c: c.change_password("a", "b"),
    lambda c: c.reset_password("e@x.io"),
    lambda c: c.get_groups(),
    lambda c: c.get_new_worker_counter(),
    lambda c: c.get_workspace_credentials("abc"),
    lambda c: c.recreate_model_deployment("k1"),
    lambda c: c.get_console_browser_session_cookies(),
])
def test_guarded_calls_let_interruptions_through(client, monkeypatch, call):
    class Interrupting:
        def __getattr__(self, name):
            def interrupt(*a, **kw):
                raise KeyboardInterrupt
            return interrupt

    monkeypatch.setattr(deckcaller, "requests", Interrupting())
    with pytest.raises(KeyboardInterrupt):
        call(client)


@pytest.mark.parametrize("part, tail", [("/x/y", "/x/y/"), ("x/y/", "/x/y/"), ("//x", "//x/"), ("", "//"), ("/", "//")])
def test_full_url_forms(client, console, part, tail):
    assert client.get_full_url(part) == console.url + tail


def test_host_url_is_used_as_stored(client, region, console):
    region.k8s_config.host_url = console.url + "/"
    assert client._get_console_api_url("a/") == console.url + "//console/api/a/"
    assert client.get_full_url("x") == console.url + "//x/"


# --- web sign-in failure paths -------------------------------------------------------

def sign_in_posts(console):
    return [r for r in console.requests if r.method == "POST" and r.path == "/authx/accounts/login/"]


@pytest.mark.parametrize("password, fields", [("wrong-password", ["username", "password", "csrfmiddlewaretoken"]),
                                              (None, ["username", "csrfmiddlewaretoken"])])
def test_refused_sign_in_gives_none_and_logs_no_password(client, console, core_log, password, fields):
    from urllib.parse import parse_qsl
    client.k8s_token_manager.password = password
    assert client.get_console_browser_session_cookies() is None
    post = sign_in_posts(console)[-1]
    assert [k for k, _ in parse_qsl(post.body.decode())] == fields
    assert post.headers["referer"] == client.get_full_url("authx/accounts/login/")
    assert [(r.levelno, r.getMessage()) for r in core_log] == [
        (logging.ERROR, "Could not get session cookies for console admin page: Error 403"),
        (logging.DEBUG, "Session cookies error response: <html>Forbidden</html>")]


def test_hidden_input_without_name_before_the_token_gives_none(client, console, core_log):
    console.login_page = ('<form><input type="hidden" value="x">'
                              '<input type="hidden" name="csrfmiddlewaretoken" value="{token}"></form>')
    assert client.get_console_browser_session_cookies() is None
    assert sign_in_posts(console) == []
    rec = [r for r in core_log if r.getMessage() == "Could not generate session cookie for service"]
    assert len(rec) == 1 and rec[0].exc_info[0] is KeyError


# --- pod records: which fault is reported first ----------------------------------------

SIZE = {"name": "Small", "cpu_cores": 2, "memory_gb": 8}


@pytest.mark.parametrize("record, error, text", [
    ({}, KeyError, "name"),
    ({"name": "n"}, KeyError, "wn_type"),
    ({"name": "n", "wn_type": {}}, AssertionError, "^$"),  # no image and no configuration
    ({"name": "n", "wn_type": {}, "container_image": "img"}, AssertionError, "^$"),  # no instance id
    ({"name": "n", "wn_type": {}, "container_image": "img", "instance_id": "i"}, KeyError, "name"),  # size
    ({"name": "n", "wn_type": SIZE, "container_image": "img", "instance_id": "i"}, KeyError, "state"),
    ({"name": "n", "wn_type": SIZE, "container_image": "img", "instance_id": "i", "state": "running"}, ValueError,
     "K8s state running is not a valid Worker state"),
])
def test_pod_record_faults_in_reading_order(client, record, error, text):
    with pytest.raises(error, match=text):
        client.response_converter.convert_pod_dict_to_skyberth(
            pod=record, port=80, region=client.region, badgewarden=client.k8s_token_manager)


@pytest.mark.parametrize("ssl, port", [(True, 443), (False, 80)])
def test_pod_port_follows_the_logins_tls(client, console, monkeypatch, ssl, port):
    console.pods = [{"name": "w", "wn_type": dict(SIZE), "container_image": "img", "instance_id": "i",
                         "state": "RUNNING"}]
    monkeypatch.setattr(type(client.region.k8s_config), "ssl", property(lambda self: ssl))
    assert [n.port for n in client.get_skyberths()[0]] == [port]


DEPL = {"key": "k", "name": "n"}


@pytest.mark.parametrize("method, record, missing", [
    # A model reads its versions first, an app its prefix before its versions.
    ("convert_model_dict_to_model_meta", {"id": 1, "name": "m", "model_versions": [{"id": 2, "version": "1"}]},
     "model_deployment"),
    ("convert_app_dict_to_app_meta", {"id": 1, "name": "a", "app_versions": [{}]}, "app_prefix"),
    ("convert_app_dict_to_app_meta", {"name": "a"}, "id"),
    ("convert_model_version_dict_to_model_version", {"version": "1", "model_deployment": DEPL}, "id"),
    ("convert_model_version_dict_to_model_version", {"id": 1, "model_deployment": DEPL}, "version"),
    ("convert_app_version_dict_to_app_version", {"id": 1, "version": "1", "app_deployment_setting": DEPL}, "stage"),
    ("convert_app_deployment_setting_dict_to_app_deployment_setting", {"name": "n"}, "key"),
    ("convert_app_prefix_dict_to_app_prefix", {"key": "k", "sort_order": "x"}, "prefix"),
])
def test_model_and_app_records_report_the_first_missing_key(method, record, missing):
    with pytest.raises(KeyError) as info:
        getattr(K8sResponseConverter(), method)(record)
    assert info.value.args == (missing,)


# A password holding "/", "?" or "#" ends the URL parser's network location early.
@pytest.mark.parametrize("password", ["pr0xy-pw", "pr0xy/pw", "pr0xy?pw#x@y"])
def test_launch_log_masks_the_launch_parameters_and_proxy_credentials(client, console, core_log, monkeypatch,
                                                                     password):
    from kelvaracore.skyframe import (AdditionalParams, CloudInstanceConfig, CloudInstanceTypeDef, CloudRegions,
                                      InstanceTemplate)

    class ProxySettings:  # a proxy with credentials on a closed port: the launch fails after its log line
        @staticmethod
        def get_requests_proxy_settings():
            proxy = f"http://ada:{password}@127.0.0.1:9"
            return {"http": proxy, "https": proxy}, True

    monkeypatch.setattr(deckcaller, "basetuning_glbl", ProxySettings)
    config = CloudInstanceConfig(instance_template=InstanceTemplate("reg/w:1", CloudRegions.get_local_region()),
                                 name="w")
    size = CloudInstanceTypeDef("k8s", "Small", 0.0, 2.0, 8.0, 0.0, None, None, [], [], 0.0)
    with pytest.raises(Exception):
        client.launch_node(size, config, additional_params=AdditionalParams({"token": "s3cr3t"}))
    masked = "http://***@127.0.0.1:9"
    assert [r.getMessage() for r in core_log if r.getMessage().startswith("Starting new worker")] == [
        f"Starting new worker using {console.url}/console/api/workernode/workernode/ \nrequest: "
        "{'container_image': 'reg/w:1', 'display_name': 'w', 'worker_node_type': 'Small', "
        "'service_type': 'cloud_worker', 'additional_params': '***'} \n"
        f"proxies: {{'http': '{masked}', 'https': '{masked}'}} verify: True"]
    assert not any("pr0xy" in r.getMessage() or "s3cr3t" in r.getMessage() for r in core_log)
