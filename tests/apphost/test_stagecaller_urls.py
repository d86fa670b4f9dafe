"""App host URLs of an app version (UI, API, system tasks, the in-cluster
address, whose rule the model host's URLs share) and the converter of failed
host replies that the app host and model host clients share."""
import importlib
from types import SimpleNamespace
from urllib.parse import urlsplit

import pytest

from kelvaracore.api_k8s import AppVersionInfo, ModelVersionInfo
from kelvaracore.baseglyphs import OPResultErrorCode
from kelvaracore.stagecaller import AppHostUrlInfo, AppHostUrlResolver
from standins.loopback import CannedReply

V3 = AppVersionInfo.create_from_version("3")


def test_version_record():
    assert (V3.version, V3.version_tag) == ("3", "v3")
    assert AppVersionInfo.create_from_version(4).version == "4"
    assert AppVersionInfo.create_from_version(None).version is None


@pytest.mark.parametrize("host, version, url", [
    ("http://h:1", None, "http://h:1/p/a/"),
    ("http://h:1", V3, "http://h:1/p/a/v3/"),
    ("http://h:1/", V3, "http://h:1//p/a/v3/"),
    ("https://h.example/base", V3, "https://h.example/base/p/a/v3/"),
])
def test_ui_url(host, version, url):
    assert AppHostUrlResolver.resolve_ui_url(host, "p", "a", version) == url
    assert AppHostUrlResolver.resolve_ui_url(original_host_url=host, prefix="p", app_name="a",
                                             version_info=version) == url


def test_resolve_on_the_callers_host():
    info = AppHostUrlResolver().resolve("http://h:1", "p", "a", V3, 7)
    assert isinstance(info, AppHostUrlInfo)
    assert info.__dict__ == {"internal_api_url": "http://h:1/p/a/api/v3/", "ui_url": "http://h:1/p/a/v3/",
                             "version": "3", "in_cluster": False}
    assert list(info.__dict__) == ["internal_api_url", "ui_url", "version", "in_cluster"]
    assert (info.upload_url, info.ping_url, info.meta_url, info.api_url) == (
        "http://h:1/p/a/api/v3/?kvr_sys_task=upload&kvr_sys_params=3",
        "http://h:1/p/a/api/v3/?kvr_sys_task=ping",
        "http://h:1/p/a/api/v3/?kvr_sys_task=meta",
        "http://h:1/p/a/api/v3/")


@pytest.mark.parametrize("host, internal, ui", [
    ("http://h:1/", "http://h:1//p/a/api/v3/", "http://h:1//p/a/v3/"),
    # not on Kubernetes, the service domain in the URL changes nothing
    ("http://x.ns.svc.cluster.local:8000", "http://x.ns.svc.cluster.local:8000/p/a/api/v3/",
     "http://x.ns.svc.cluster.local:8000/p/a/v3/"),
])
def test_resolve_keeps_the_host_as_given(host, internal, ui):
    info = AppHostUrlResolver().resolve(original_host_url=host, prefix="p", app_name="a", version_info=V3, app_id=7)
    assert (info.internal_api_url, info.ui_url, info.in_cluster) == (internal, ui, False)


@pytest.mark.parametrize("record, version, upload_end, api_url", [
    (AppVersionInfo.create_from_version(""), "", "kvr_sys_params=", "http://h/p/a/api/v/"),
    (AppVersionInfo.create_from_version(None), "", "kvr_sys_params=", "http://h/p/a/vNone/"),
    (SimpleNamespace(version=0, version_tag="v0"), "", "kvr_sys_params=", "http://h/p/a/v0/"),
    # a tag that is not "v" + version: the UI URL has no "/v<version>/" to mark as API
    (SimpleNamespace(version="3", version_tag="latest"), "3", "kvr_sys_params=3", "http://h/p/a/latest/"),
])
def test_versions_without_a_plain_tag(record, version, upload_end, api_url):
    info = AppHostUrlResolver().resolve("http://h", "p", "a", record, 7)
    assert info.version == version
    assert info.upload_url.endswith(upload_end)
    assert info.api_url == api_url


def test_url_info_is_worked_out_on_each_read():
    info = AppHostUrlInfo("http://h/p/a/api/v3/", "http://h/v3/p/a/v3/", "3")
    assert info.in_cluster is False
    # every "/v3/" of the UI URL, left to right
    assert info.api_url == "http://h/api/v3/p/a/api/v3/"
    info.version = "4"
    info.internal_api_url = "http://k/"
    assert (info.upload_url, info.ping_url, info.api_url) == (
        "http://k/?kvr_sys_task=upload&kvr_sys_params=4", "http://k/?kvr_sys_task=ping", "http://h/v3/p/a/v3/")


@pytest.mark.parametrize("prefix, name, version, base", [
    ("team-a_1.x~", "app.v2", "1.0", "http://h/team-a_1.x~/app.v2/api/v1.0/"),
    ("a/b", "app", "3", "http://h/a%2Fb/app/api/v3/"),
    ("p", "app#frag", "3", "http://h/p/app%23frag/api/v3/"),
    ("p", "app?kvr_sys_task=meta", "3", "http://h/p/app%3Fkvr_sys_task%3Dmeta/api/v3/"),
    ("p", "50%", "3", "http://h/p/50%25/api/v3/"),
    ("p", "app", "3/../x", "http://h/p/app/api/v3%2F..%2Fx/"),
])
def test_names_stay_single_path_segments(prefix, name, version, base):
    info = AppHostUrlResolver().resolve("http://h", prefix, name, AppVersionInfo.create_from_version(version), 7)
    assert info.internal_api_url == base
    assert info.ping_url == base + "?kvr_sys_task=ping"
    assert info.ui_url == base.replace("/api/", "/")
    assert info.api_url == base
    assert info.upload_url.startswith(base + "?kvr_sys_task=upload&kvr_sys_params=")


def test_version_is_one_query_value():
    # it can neither add nor replace a parameter, nor cut the query off
    assert AppHostUrlInfo("http://h/p/a/api/v3/", "u", "1&kvr_sys_task=x#y").upload_url == \
        "http://h/p/a/api/v3/?kvr_sys_task=upload&kvr_sys_params=1%26kvr_sys_task%3Dx%23y"
    assert AppHostUrlInfo("http://h/p/a/api/v3/", "u", "1.0-rc_2~").upload_url.endswith("kvr_sys_params=1.0-rc_2~")


@pytest.mark.parametrize("prefix, name, version", [("..", "a", "3"), ("p", ".", "3"), ("p", "a", None)])
def test_dot_segments_are_refused(prefix, name, version):
    # "." and ".." would be folded away by the HTTP client and address
    # another path; a version of "." gives the tag "v." and passes.
    tag = SimpleNamespace(version="3", version_tag="..") if version is None else \
        AppVersionInfo.create_from_version(version)
    with pytest.raises(ValueError):
        AppHostUrlResolver().resolve("http://h", prefix, name, tag, 7)
    with pytest.raises(ValueError):
        AppHostUrlResolver.resolve_ui_url("http://h", prefix, name, tag)


def test_resolve_needs_a_version_record():
    with pytest.raises(AttributeError):
        AppHostUrlResolver().resolve("http://h", "p", "a", None, 7)


def test_in_cluster_addresses(run_py):
    code = """
        import os
        from kelvaracore.api_k8s import AppVersionInfo, ModelVersionInfo
        from kelvaracore.stagecaller import AppHostUrlResolver
        r = AppHostUrlResolver()
        v = AppVersionInfo.create_from_version("3")
        for host in ("http://h:1", "http://H:1", "http://h:1:2", "http://h", "http://user@h:1",
                     "https://pub.example/x.svc.cluster.local/", "http://other:2"):
            i = r.resolve(host, "p", "a", v, 7)
            print(i.internal_api_url, i.ui_url, i.api_url, i.in_cluster)
        os.environ["KVR_NAMESPACE"] = "ns2"          # read at each resolution
        print(*r._get_base_url("http://h:1", AppVersionInfo.create_from_version(""), 8))
        print(*r._get_base_url(original_host_url="http://h:1", version_info=v, app_id="9@evil.example/"))
    """
    env = {"KUBERNETES_SERVICE_HOST": "10.0.0.1", "KVR_K8S_HOSTS": " h:1 ,user@h:1", "KVR_NAMESPACE": "ns1"}
    out = run_py(code, env=env)
    assert out.returncode == 0, out.stderr
    inside = "http://kvr-svc-apphost-api-7-v3.ns1.svc.cluster.local:8000/p/a/api/v3/"
    assert out.stdout.splitlines() == [
        f"{inside} http://h:1/p/a/v3/ http://h:1/p/a/api/v3/ True",
        "http://H:1/p/a/api/v3/ http://H:1/p/a/v3/ http://H:1/p/a/api/v3/ False",
        "http://h:1:2/p/a/api/v3/ http://h:1:2/p/a/v3/ http://h:1:2/p/a/api/v3/ False",
        "http://h/p/a/api/v3/ http://h/p/a/v3/ http://h/p/a/api/v3/ False",
        f"{inside} http://user@h:1/p/a/v3/ http://user@h:1/p/a/api/v3/ True",
        f"{inside} https://pub.example/x.svc.cluster.local//p/a/v3/ "
        "https://pub.example/x.svc.cluster.local//p/a/api/v3/ True",
        "http://other:2/p/a/api/v3/ http://other:2/p/a/v3/ http://other:2/p/a/api/v3/ False",
        "http://kvr-svc-apphost-api-8-v.ns2.svc.cluster.local:8000 True",
        # a service name cannot be turned into another host
        "http://kvr-svc-apphost-api-9%40evil.example%2F-v3.ns2.svc.cluster.local:8000 True",
    ]


# --- In-cluster rule, the same for the app and the model host ---------------------

def cluster(monkeypatch, is_k8s=True):
    """Both resolvers in a process of the region's cluster (or outside one):
    its host "h:1", its namespace "ns1"."""
    from kelvaracore.seercaller import ModelHostUrlResolver
    scene = SimpleNamespace(is_k8s=is_k8s, k8s_host_list=["h:1"], k8s_namespace="ns1")
    monkeypatch.setattr(AppHostUrlResolver, "basescene", scene)
    monkeypatch.setattr(ModelHostUrlResolver, "basescene", scene)
    return AppHostUrlResolver(), ModelHostUrlResolver()


APP_SERVICE = "http://kvr-svc-apphost-api-7-v3.ns1.svc.cluster.local:8000"
MODEL_SERVICE = "http://kvr-svc-model-dk.ns1.svc.cluster.local:8000"


@pytest.mark.parametrize("host, inside", [
    ("http://h:1", True),                                   # one of the region's hosts
    ("http://H:1", False),                                  # compared exactly
    ("http://h:1/base", True),
    ("https://a.ns.svc.cluster.local", True),               # the service domain anywhere in the URL ...
    ("https://x.io/svc.cluster.local/", True),              # ... in the path,
    ("https://x.io/?h=svc.cluster.local", True),            # ... in the query,
    ("https://svc.cluster.local.example.com/", True),       # ... at the start of a host name
    ("https://x.io/SVC.CLUSTER.LOCAL", False),              # as written, not in another case
    ("https://x.io/svc-cluster-local", False),
    ("http://other:2", False),
])
def test_in_cluster_hosts(monkeypatch, host, inside):
    app, model = cluster(monkeypatch)
    a = app.resolve(host, "p", "a", V3, 7)
    m = model.resolve(host, "dk", "p", "m", ModelVersionInfo.create_from_version("3"))
    assert (a.in_cluster, m.in_cluster) == (inside, inside)
    # the upload goes to the platform's own service address, never to one taken from the URL
    assert a.internal_api_url == (APP_SERVICE if inside else host) + "/p/a/api/v3/"
    assert m.upload_url == (MODEL_SERVICE if inside else host) + "/p/m/v3/?upload_model=true"
    # what the user is given stays on the URL as given
    assert (a.ui_url, m.model_url) == (host + "/p/a/v3/", host + "/p/m/v3/?get_meta=true")


def test_outside_the_cluster_the_service_domain_changes_nothing(monkeypatch):
    app, model = cluster(monkeypatch, is_k8s=False)
    host = "https://a.ns.svc.cluster.local"
    assert app._get_base_url(host, V3, 7) == (host, False)
    assert model._get_base_url(host, "dk") == (host, False)


@pytest.mark.parametrize("key", ["evil.example/", "evil.example:80@x", "x?y#z"])
def test_service_names_cannot_name_another_host(monkeypatch, key):
    app, model = cluster(monkeypatch)
    url, inside = model._get_base_url("http://h:1", key)
    assert inside and url.startswith("http://kvr-svc-model-")
    assert urlsplit(url).hostname.endswith(".ns1.svc.cluster.local")
    url, inside = app._get_base_url("http://h:1", V3, key)
    assert inside and urlsplit(url).hostname.endswith(".ns1.svc.cluster.local")


# --- Failed-reply converter of the host clients -------------------------------------

@pytest.fixture(params=["stagecaller", "seercaller"])
def converter(request):
    """The `ApiErrorConverter` class of the app host client, then of the model
    host client: one converter, which both must expose alike."""
    return importlib.import_module(f"kelvaracore.{request.param}").ApiErrorConverter


class Broken:
    @property
    def status_code(self):
        raise RuntimeError("gone")

    def json(self):
        raise ValueError("no body")


@pytest.mark.parametrize("reply, pair", [
    (CannedReply(400, {"msg": "a\\nb", "details": "d"}), ("m\na\nb", "xd")),
    (CannedReply(400, {"msg": 5}), ("m\n5", 'x{"msg": 5}')),
    (CannedReply(400, {"msg": None}), ("m\nNone", 'x{"msg": null}')),
    (CannedReply(400, {"other": 1}), ("m", 'x{"other": 1}')),
    (CannedReply(400, ["msg", "details"]), ("Connection error 400", '["msg", "details"]')),
    (CannedReply(400, "just msg text"), ("Connection error 400", "just msg text")),
    (CannedReply(400, 12), ("Connection error 400", "12")),
    (CannedReply(502, "<html>bad gateway</html>"), ("Connection error 502", "<html>bad gateway</html>")),
    (CannedReply(502, "<html>\n bad gateway </html>\n"), ("Connection error 502", "<html>\n bad gateway </html>\n")),
    (CannedReply(500, {"details": 5}), ("Connection error 500", '{"details": 5}')),
    (CannedReply(500, {"msg": "m", "details": {"k": 1}}), ("Connection error 500", '{"msg": "m", "details": {"k": 1}}')),
    (Broken(), ("Unknown connection error.", "")),
])
def test_response_err_details(converter, reply, pair):
    assert converter.get_response_err_details(reply, "m", "x") == pair


@pytest.mark.parametrize("reply, given, msg, details, code", [
    (CannedReply(502, "\n<html>bad gateway</html>\n"), "ignored", "Connection error 502", "<html>bad gateway</html>",
     OPResultErrorCode.UNKNOWN),
    (CannedReply(401, {"msg": "token\\nexpired", "details": " log in "}), "", "token\nexpired", "log in",
     OPResultErrorCode.UNAUTHORIZED_OPERATION),
    (CannedReply(401, {"msg": " late ", "details": " d "}), "M", "M\n late", "d", OPResultErrorCode.UNAUTHORIZED_OPERATION),
    (CannedReply(401, "<html>no</html>"), "ignored", "Connection error 401", "<html>no</html>",
     OPResultErrorCode.UNAUTHORIZED_OPERATION),
    (CannedReply(403, {"msg": "no"}), "", "no", '{"msg": "no"}', OPResultErrorCode.UNKNOWN),
])
def test_exception_op_result(converter, reply, given, msg, details, code):
    res = converter().get_exception_op_result(reply, msg=given)
    assert (res.status, res.msg, res.details, res.error_code) == ("error", msg, details, code)


def test_exception_op_result_keeps_the_callers_texts(converter):
    res = converter().get_exception_op_result(CannedReply(400, {"other": 1}), "M ", details=" D")
    assert (res.msg, res.details) == ("M", 'D{"other": 1}')


@pytest.mark.parametrize("status, code", [(401, OPResultErrorCode.UNAUTHORIZED_OPERATION),
                                          (500, OPResultErrorCode.UNKNOWN)])
def test_exception_op_result_falls_back_when_parsing_fails(converter, core_log, status, code):
    class Failing(converter):
        @staticmethod
        def get_response_err_details(response, msg="", details=""):
            raise RuntimeError("parser down")

    res = Failing().get_exception_op_result(CannedReply(status, "body"), msg=" M", details="D")
    assert (res.status, res.msg, res.details, res.error_code) == (
        "error", " M", f"Dbody\nResponse code:{status}", code)
    rec = [r for r in core_log if r.getMessage() == f"Could not parse API error response. Response status: {status}"]
    assert len(rec) == 1 and rec[0].levelname == "ERROR" and rec[0].exc_info
