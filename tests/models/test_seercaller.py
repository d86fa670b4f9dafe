"""Model host client: URLs, uploads and metadata reads against the model host
stand-in (its failed-reply converter is tested beside the app host client's,
the one converter both expose)."""
import json
import logging

import pytest

from kelvaracore.api_k8s import ModelVersionInfo
from kelvaracore.baseglyphs import Baseglyphs, OPResultErrorCode
from kelvaracore.seercaller import ModelHostUrlResolver, Seercaller
from shared_testkit import log_text
from standins.model_host import model_host  # noqa: F401  (fixture)

TOKEN = "secret-upload-token-123"


@pytest.fixture(autouse=True)
def quick_retries(request, monkeypatch):
    # The test of the pauses keeps the real pause and records the sleeps instead.
    if "recorded_sleeps" not in request.fixturenames:
        monkeypatch.setattr(Baseglyphs, "MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", 0.01)


@pytest.fixture
def recorded_sleeps(monkeypatch):
    """The upload's pauses (the module's `_sleep`) at their own length, recorded and not slept."""
    from kelvaracore import seercaller
    calls = []
    monkeypatch.setattr(seercaller, "_sleep", calls.append)
    return calls


@pytest.fixture
def model_dir(tmp_path):
    d = tmp_path / "model"
    d.mkdir()
    (d / "model.pkl").write_bytes(b"\x80pickled")
    (d / "notes.txt").write_text("not a model file")
    return d


def upload(host, model_dir, version="1.0", prefix="p", name="m"):
    return Seercaller().upload_model_files(host_url=host.url, deployment_key="dk", token=TOKEN, prefix=prefix,
                                           model_id=7, model_name=name, version=version, model_dir=str(model_dir))


# --- URLs ----------------------------------------------------------------------

V1 = ModelVersionInfo.create_from_version("1.0")


@pytest.mark.parametrize("host, version, get_meta, url", [
    ("http://h:1", None, False, "http://h:1/p/m/"),
    ("http://h:1", V1, False, "http://h:1/p/m/v1.0/"),
    ("http://h:1", None, True, "http://h:1/p/m/?get_meta=true"),
    ("http://h:1", V1, True, "http://h:1/p/m/v1.0/?get_meta=true"),
    ("http://h:1/", None, False, "http://h:1//p/m/"),
])
def test_model_url_forms(host, version, get_meta, url):
    assert ModelHostUrlResolver.resolve_model_url(host, "p", "m", version_info=version, get_meta=get_meta) == url


@pytest.mark.parametrize("prefix, name, url", [
    ("team-a_1.x~", "model.v2", "http://h:1/team-a_1.x~/model.v2/v1.0/?get_meta=true"),
    ("a/b", "m", "http://h:1/a%2Fb/m/v1.0/?get_meta=true"),
    ("p", "m#frag", "http://h:1/p/m%23frag/v1.0/?get_meta=true"),
    ("p", "m?x=1", "http://h:1/p/m%3Fx%3D1/v1.0/?get_meta=true"),
])
def test_names_are_single_path_segments(prefix, name, url):
    info = ModelHostUrlResolver().resolve("http://h:1", "dk", prefix, name, V1)
    assert info.model_url == url
    assert info.upload_url == url.replace("?get_meta=true", "?upload_model=true")
    assert info.in_cluster is False


@pytest.mark.parametrize("prefix, name", [("..", "m"), ("p", ".")])
def test_dot_segments_are_refused(prefix, name):
    with pytest.raises(ValueError):
        ModelHostUrlResolver.resolve_model_url("http://h:1", prefix, name)


def test_resolve_needs_a_version():
    with pytest.raises(AttributeError):
        ModelHostUrlResolver().resolve("http://h:1", "dk", "p", "m", None)


def test_in_cluster_upload_url(run_py):
    code = """
        from kelvaracore.api_k8s import ModelVersionInfo
        from kelvaracore.seercaller import ModelHostUrlResolver
        v = ModelVersionInfo.create_from_version("3")
        r = ModelHostUrlResolver()
        for host in ("http://h:1", "http://H:1", "https://x.ns.svc.cluster.local/a", "http://other:2"):
            i = r.resolve(host, "dk", "p", "m", v)
            print(i.upload_url, i.model_url, i.in_cluster)
    """
    env = {"KUBERNETES_SERVICE_HOST": "10.0.0.1", "KVR_K8S_HOSTS": "h:1", "KVR_NAMESPACE": "ns1"}
    out = run_py(code, env=env)
    assert out.returncode == 0, out.stderr
    inside = "http://kvr-svc-model-dk.ns1.svc.cluster.local:8000/p/m/v3/?upload_model=true"
    assert out.stdout.splitlines() == [
        f"{inside} http://h:1/p/m/v3/?get_meta=true True",
        "http://H:1/p/m/v3/?upload_model=true http://H:1/p/m/v3/?get_meta=true False",
        f"{inside} https://x.ns.svc.cluster.local/a/p/m/v3/?get_meta=true True",
        "http://other:2/p/m/v3/?upload_model=true http://other:2/p/m/v3/?get_meta=true False",
    ]


# --- Uploads -------------------------------------------------------------------

def test_upload_retries_on_404_then_succeeds(model_host, model_dir, core_log):
    model_host.script_upload("/p/m/v1.0/", 404, 200)
    url, res = upload(model_host, model_dir)
    assert res.status == "success"
    assert url == f"{model_host.url}/p/m/v1.0/?get_meta=true"
    assert len(model_host.uploads) == 2
    for up in model_host.uploads:
        assert up.parts == [("model.pkl", "model.pkl", b"\x80pickled"), ("model.json", "model.json", b"{}")]
        assert up.headers["authorization"] == f"Bearer {TOKEN}"
        assert "x-kvr-model-id" not in up.headers
    assert "Completed uploading model files: model.pkl" in log_text(core_log)


def test_upload_pauses_between_404s_and_logs_each_attempt(model_host, model_dir, core_log, recorded_sleeps):
    model_host.script_upload("/p/m/v1.0/", 404, 404, 200)
    url, res = upload(model_host, model_dir)
    assert res.status == "success" and len(model_host.uploads) == 3 and recorded_sleeps == [2, 2]
    pause = "Model Upload status got status: 404. Sleeping 2 secs before retry"
    assert [(r.levelno, r.getMessage()) for r in core_log] == [
        (logging.DEBUG, f"Uploading model files. URL: {model_host.url}/p/m/v1.0/?upload_model=true"),
        (logging.DEBUG, "Model upload attempt : 1"), (logging.DEBUG, pause),
        (logging.DEBUG, "Model upload attempt : 2"), (logging.DEBUG, pause),
        (logging.DEBUG, "Model upload attempt : 3"),
        (logging.INFO, "Completed uploading model files: model.pkl")]


def test_three_404s_give_the_last_failure(model_host, model_dir, recorded_sleeps):
    model_host.script_upload("/p/m/v1.0/", 404, 404, 404)
    url, res = upload(model_host, model_dir)
    assert url is None and res.status == "error"
    assert res.msg == "Error occurred while uploading model files."
    assert res.details == "Status : 404 Response : stand-in status 404"
    assert len(model_host.uploads) == 3 and recorded_sleeps == [2] * 3


@pytest.mark.parametrize("status", [500, 401])
def test_other_failures_are_not_retried(model_host, model_dir, core_log, status):
    model_host.script_upload("/p/m/v1.0/", (status, "boom"))
    url, res = upload(model_host, model_dir)
    assert url is None and len(model_host.uploads) == 1
    assert (res.msg, res.details) == ("Error occurred while uploading model files.", f"Status : {status} Response : boom")
    assert res.error_code is None
    assert f" msg: Error occurred while uploading model files., details : Status : {status} Response : boom" \
        in [r.getMessage() for r in core_log]


def test_ubj_without_py_warns_and_sends_model_json_once(model_host, tmp_path, core_log):
    d = tmp_path / "m"
    d.mkdir()
    (d / "model.json").write_text('{"real": 1}')
    (d / "model.ubj").write_bytes(b"ubj")
    _, res = upload(model_host, d)
    assert res.status == "success"
    assert model_host.uploads[0].parts == [("model.json", "model.json", b'{"real": 1}'),
                                           ("model.ubj", "model.ubj", b"ubj")]
    warnings = [r for r in core_log if "without model.py" in r.getMessage()]
    assert len(warnings) == 1 and warnings[0].levelno == logging.WARNING


def test_empty_folder_sends_placeholder(model_host, tmp_path):
    _, res = upload(model_host, tmp_path)
    assert res.status == "success" and model_host.uploads[0].part_names == ["model.json"]


def test_folder_named_like_a_model_file_fails_before_any_request(model_host, model_dir, core_log):
    (model_dir / "model.zip").mkdir()
    url, res = upload(model_host, model_dir)
    assert url is None and res.status == "error"
    assert res.msg.startswith("Error happened while trying to upload model files.")
    assert "IsADirectoryError" in res.msg + res.details
    assert model_host.uploads == []


def test_unreachable_host_is_an_error_result(model_dir):
    s = Seercaller()
    url, res = s.upload_model_files("http://127.0.0.1:9", "dk", TOKEN, "p", 1, "m", "1", str(model_dir))
    assert url is None and res.msg.startswith("Error happened while trying to upload model files.")


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
def test_interruption_passes_through(model_dir, monkeypatch, interruption):
    import kelvaracore.seercaller as sc

    class Interrupting:
        @staticmethod
        def post(*a, **kw):
            raise interruption

    monkeypatch.setattr(sc, "requests", Interrupting)
    with pytest.raises(interruption):
        Seercaller().upload_model_files("http://h", "dk", TOKEN, "p", 1, "m", "1", str(model_dir))


def test_uncomparable_numbers_raise_instead_of_ending_the_process(run_py, tmp_path):
    # In a child: a comparison that fails must become the interpreter's
    # TypeError (an error result inside the upload), not a crash.
    code = f"""
        import kelvaracore.seercaller as sc
        from kelvaracore.baseglyphs import Baseglyphs

        class Reply:
            status_code, headers, text = None, {{}}, ""

        class Requests:
            get = staticmethod(lambda *a, **kw: Reply())

        Baseglyphs.MODEL_UPLOAD_RETRY_COUNT = "3"
        url, res = sc.Seercaller().upload_model_files("http://h", "dk", "t", "p", 1, "m", "1", {str(tmp_path)!r})
        print("UPLOAD", url, res.status, res.msg.startswith("Error happened while trying to upload model files."),
              "TypeError" in f"{{res.msg}}{{res.details}}")
        sc.requests = Requests
        try:
            sc.Seercaller().get_model_config("http://h", "t", model_api_url="http://h/p/m/")
        except TypeError:
            print("META TypeError")
    """
    out = run_py(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-2:] == ["UPLOAD None error True True", "META TypeError"]


def test_token_stays_out_of_logs_and_results(model_host, model_dir, core_log):
    model_host.script_upload("/p/m/v1.0/", 404, (500, "nope"))
    _, res = upload(model_host, model_dir)
    (model_dir / "model.zip").mkdir()
    _, res2 = upload(model_host, model_dir)
    seen = log_text(core_log) + json.dumps([res.__dict__, res2.__dict__])
    assert TOKEN not in seen


def test_in_cluster_upload_through_proxy(model_host, model_dir, run_py):
    code = f"""
        from kelvaracore.basetuning import basetuning_glbl
        from kelvaracore.baseglyphs import Baseglyphs
        from kelvaracore.seercaller import Seercaller
        basetuning_glbl.network__proxy_host = "127.0.0.1"
        basetuning_glbl.network__proxy_port = "{model_host.url.rsplit(':', 1)[1]}"
        url, res = Seercaller().upload_model_files("http://h:1", "dk", "tok", "p", 7, "m", "2", {str(model_dir)!r})
        print("RESULT", url, res.status)
    """
    env = {"KUBERNETES_SERVICE_HOST": "10.0.0.1", "KVR_K8S_HOSTS": "h:1", "KVR_NAMESPACE": "ns1"}
    out = run_py(code, env=env, clear_env=("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                           "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"))
    assert out.returncode == 0, out.stderr
    result = [line for line in out.stdout.splitlines() if line.startswith("RESULT ")]
    assert result == ["RESULT http://h:1/p/m/v2/?get_meta=true success"]
    assert model_host.proxied == ["http://kvr-svc-model-dk.ns1.svc.cluster.local:8000/p/m/v2/?upload_model=true"]
    h = model_host.uploads[0].headers
    assert (h["authorization"], h["x-kvr-model-id"], h["x-kvr-model-version"], h["x-kvr-model-prefix"]) == \
        ("Bearer tok", "7", "2", "p")


@pytest.mark.parametrize("args", [(None, 1, "p", "v"), ("t", None, "p", "v"), ("t", 1, None, "v"),
                                  ("t", 1, "p", None)])
def test_header_builders_refuse_none(args):
    with pytest.raises(AssertionError):
        Seercaller._get_in_cluster_header_dict(*args)
    with pytest.raises(AssertionError):
        Seercaller._get_header_dict(None)


# --- Metadata ------------------------------------------------------------------

def test_model_config_with_headers(model_host, core_log):
    model_host.meta_body = {"state": "Completed", "score": 0.9}
    model_host.meta_headers = {"x-kvr-model-id": "12", "X-KVR-Model-Version": "v3", "x-kvr-deployment-key": "dk",
                               "x-kvr-pod-name": "pod-1", "x-kvr-model-prefix": "p", "x-kvr-model-name": "m",
                               "x-kvr-model-weight": "abc", "x-kvr-auth-detail": "a", "x-kvr-extra-config": "e"}
    meta, conf, res = Seercaller().get_model_config(host_url=model_host.url, token=TOKEN, prefix="p",
                                                    model_name="m", version_info=V1)
    assert res.status == "success" and conf.state == "Completed" and conf.score == 0.9
    assert (meta.model_id, meta.model_version, meta.model_deployment_key, meta.pod_name, meta.model_prefix,
            meta.model_name) == (12, "v3", "dk", "pod-1", "p", "m")
    assert (meta.traffic_weight, meta.auth_detail, meta.extra_config) == (None, None, None)
    assert "Could not parse model api headers" in [r.getMessage() for r in core_log]
    assert model_host.meta_requests[0]["authorization"] == f"Bearer {TOKEN}"


def test_model_config_unauthorized(model_host):
    model_host.meta_status = 401
    model_host.meta_body = {"msg": "token\\nexpired", "details": "log in again"}
    meta, conf, res = Seercaller().get_model_config(model_host.url, TOKEN, prefix="p", model_name="m",
                                                    version_info=V1)
    assert conf is None and res.error_code == OPResultErrorCode.UNAUTHORIZED_OPERATION
    assert res.msg == "Could not read model metadata for m v1.0\ntoken\nexpired"
    assert res.details == "log in again"
    assert meta.model_id is None


def test_model_config_given_url_runs_no_checks(model_host):
    model_host.meta_status = 404
    model_host.meta_body = {"msg": "gone"}
    _, _, res = Seercaller().get_model_config(model_host.url, TOKEN, model_api_url=f"{model_host.url}/x/?get_meta=true")
    assert res.msg == "Could not read model metadata for None\ngone" and res.details == '{"msg": "gone"}'
    assert res.error_code == OPResultErrorCode.UNKNOWN
    model_host.meta_body = "<html>not json</html>"
    _, _, res = Seercaller().get_model_config(model_host.url, TOKEN, model_api_url=f"{model_host.url}/x/?get_meta=true")
    assert (res.msg, res.details) == ("Connection error 404", "<html>not json</html>")


@pytest.mark.parametrize("body", ["", "not json", {"state": ["not", "a", "text"]}])
def test_model_config_bad_body(model_host, body):
    model_host.meta_body = body
    meta, conf, res = Seercaller().get_model_config(model_host.url, TOKEN, prefix="p", model_name="m")
    assert conf is None and res.msg.startswith("Couldn't convert model_conf data from json.") and res.details


@pytest.mark.parametrize("prefix, name, message", [("", "m", "no model prefix provided"),
                                                   ("p", None, "no model_name provided")])
def test_model_config_needs_prefix_and_name(model_host, prefix, name, message):
    with pytest.raises(AssertionError, match=message):
        Seercaller().get_model_config(model_host.url, TOKEN, prefix=prefix, model_name=name)
    assert model_host.meta_requests == []


def test_metadata_read_is_bounded(model_host):
    import requests
    model_host.delay = 5.5
    with pytest.raises(requests.exceptions.Timeout):
        Seercaller().get_model_config(model_host.url, TOKEN, prefix="p", model_name="m")
