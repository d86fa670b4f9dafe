"""Console calls for model and app prefixes, models, apps, versions, tokens,
databases and add-on services, against the console stand-in."""
import pytest

from kelvaracore import api_k8s
from kelvaracore.baseglyphs import OPResultErrorCode
from kelvaracore.deckcaller import DeckcallerFactory
from standins.console_api import API, USER_EMAIL


def last(api):
    return api.requests[-1]


def test_model_deployment_road(client, console):
    model, res = client.get_model_by_prefix_and_name("p1", "m1")
    assert (model, res.status) == (None, "success")
    assert last(console).target == "/console/api/modelhost/models/?prefix=p1&model_name=m1"
    prefix = client.get_model_prefix(prefix="p1")
    assert prefix == api_k8s.ModelPrefix(key="k1", prefix="p1")
    console.fail(API + "modelhost/models/", 201, {"id": "42"})
    mid, res = client.create_model("m1", prefix.key)
    assert (mid, res.status) == (42, "success")
    mid, res = client.create_model("m1", "k1")
    assert isinstance(mid, int) and res.status == "success"
    version, res = client.create_model_meta_version(mid, "dk")
    assert last(console).body == f"model_meta_id={mid}&deployment_key=dk".encode()
    assert isinstance(version, api_k8s.ModelMetaVersion) and version.model_deployment.key == "dk"
    token, res = client.get_model_token(mid, True)
    req = last(console)
    assert (req.method, req.target, req.body) == ("GET", "/console/api/modelhost/model-auth/",
                                                  f"model_id={mid}&upload=True".encode())
    claims = console.session_claims(token)
    assert (claims["kind"], claims["model_id"], claims["upload"]) == ("model", str(mid), "True")
    res = client.publish_model_meta_version(version.version_id)
    assert res.status == "success" and res.msg is None
    model, res = client.get_model_by_prefix_and_name("p1", "m1")
    assert [v.version_id for v in model.model_versions] == [version.version_id]
    by_id, res = client.get_model_by_id(mid)
    assert by_id.model_id == mid
    by_id, res = client.get_model_by_id(999)
    assert by_id is None and res.msg.startswith("Could not get model. model_id 999")


def test_app_road(client, console):
    aid, res = client.get_or_create_app("a1", "ak1", "adk", visible_name="", env_variables={}, personal_secrets=[],
                                        description="About", shared_secrets=["s"])
    body = console.apps[aid]["body"]
    assert list(body) == ["name", "prefix_key", "deployment_setting_key", "description", "shared_secrets"]
    assert last(console).headers["content-type"] == "application/json"
    assert client.get_or_create_app("a1", "ak1", "adk")[0] == aid
    version, _ = client.create_app_meta_version(aid, "adk", version="")
    assert last(console).body == f"app_meta_id={aid}&deployment_setting_key=adk&version=".encode()
    claims = console.session_claims(client.get_app_token(aid, False)[0])
    assert (claims["kind"], claims["app_id"], claims["upload"]) == ("app", str(aid), "False")
    assert client.publish_app_meta_version(version.version_id).status == "success"
    apps, _ = client.get_apps(prefix="ap1", app_name="a1")
    assert [a.app_id for a in apps] == [aid]
    schema, conn = client.prepare_app_db(aid, "adk")
    assert (schema, conn) == (f"app_{aid}_adk", f"postgresql://app@db/app_{aid}_adk")
    assert client.remove_app_db("ak1", "a1", "adk") is None
    assert client.delete_app(aid) == "App deleted"


@pytest.mark.parametrize("args, target", [
    ((), "/console/api/apphost/app-prefixes/"),
    ((False, ""), "/console/api/apphost/app-prefixes/"),
    ((True, "p1", "k1"), "/console/api/apphost/app-prefixes/?with_write_access=True&prefix_key=k1&prefix=p1"),
    ((1, "my p"), "/console/api/apphost/app-prefixes/?with_write_access=True&prefix=my+p"),
])
def test_prefix_queries(client, console, args, target):
    client.get_app_prefixes(*args)
    assert last(console).target == target


@pytest.mark.parametrize("kwargs, target", [
    ({}, "/console/api/modelhost/models/"),
    ({"prefix": ""}, "/console/api/modelhost/models/"),
    ({"prefix_key": "k", "prefix": "p", "model_name": "my model"},
     "/console/api/modelhost/models/?prefix_key=k&prefix=p&model_name=my+model"),
])
def test_model_list_queries(client, console, kwargs, target):
    client.get_models(**kwargs)
    assert last(console).target == target


def test_lookup_checks(client, console):
    with pytest.raises(AssertionError) as info:
        client.get_model_prefix()
    assert str(info.value) == "You must either provide prefix or prefix_key. prefix: None , prefix_key :None"
    with pytest.raises(AssertionError, match="prefix must not be None"):
        client.get_model_by_prefix_and_name("", "m")
    with pytest.raises(AssertionError, match="app_name must not be None"):
        client.get_app_by_prefix_and_name("p", None)
    assert console.requests == []
    console.fail(API + "apphost/app-prefixes/", 500, {"msg": "down"})
    assert client.get_app_prefix(prefix_key="ak1") is None
    console.fail(API + "apphost/apps/", 401, {"msg": "expired"})
    app, res = client.get_app_by_prefix_and_name("ap1", "x")
    assert app is None and res.error_code == OPResultErrorCode.UNAUTHORIZED_OPERATION


@pytest.mark.parametrize("call, path, answer, message", [
    (lambda c: c.delete_app(7), "apphost/apps/7/", (404, "Not found"),
     "Could not delete app with id: 7. \nError: 404 Not found"),
    (lambda c: c.delete_app_version(7, "3"), "apphost/app-versions/0/", (500, "down"),
     "Could not delete app version with app_id: 7 version: 3. \nError: 500 down"),
    (lambda c: c.prepare_app_db(7, "adk"), "apphost/app-dbs/", (403, "denied"),
     "Could not create application db schema: 403: denied"),
    (lambda c: c.remove_app_db("k", "a", "adk"), "apphost/app-dbs/remove/", (500, "failed"),
     "Could not remove application db schema: 500: failed"),
])
def test_raising_calls(client, console, call, path, answer, message):
    console.fail(API + path, *answer)
    with pytest.raises(SystemError) as info:
        call(client)
    assert str(info.value) == message


def test_app_version_deletion_encodes_its_query(client, console):
    client.delete_app_version(7, "1&x=9")
    assert last(console).target == "/console/api/apphost/app-versions/0/?app_id=7&version=1%26x%3D9"
    assert last(console).query == {"app_id": "7", "version": "1&x=9"}
    client.delete_app_version(7, "3")
    assert last(console).target == "/console/api/apphost/app-versions/0/?app_id=7&version=3"


@pytest.mark.parametrize("reply, error", [({}, "db_schema not found in response"),
                                          ({"db_schema": "s"}, "db_conn_str not found in response")])
def test_app_db_reply_keys(client, console, reply, error):
    console.fail(API + "apphost/app-dbs/", 200, reply)
    with pytest.raises(ValueError, match=error):
        client.prepare_app_db(1, "adk")


def test_deletion_reply_without_ok(client, console):
    console.fail(API + "apphost/apps/3/", 200, {"deleted": True})
    assert client.delete_app(3) == "{'deleted': True}"


def test_publish_and_token_failures(client, console):
    console.fail(API + "modelhost/model-versions/5/publish/", 404, {"msg": "gone"})
    res = client.publish_model_meta_version(5)
    assert res.msg == "Could not publish model meta version\ngone"
    console.fail(API + "modelhost/model-auth/", 401, {"msg": "no"})
    token, res = client.get_model_token(1, False)
    assert token is None and res.msg == "Could not get model auth token\nno"
    console.fail(API + "apphost/app-auth/", 500, "x")
    assert client.get_app_token(1, True)[1].msg == "Connection error 500"
    console.fail(API + "modelhost/model-auth/", 200, {})
    with pytest.raises(KeyError):
        client.get_model_token(1, True)


def test_lists_and_deployments(client, console):
    deployments, res = client.get_model_deployments()
    assert [d.key for d in deployments] == ["dk"] and res.status == "success"
    settings, _ = client.get_app_deployment_settings()
    assert settings[0].db_enabled is True
    console.fail(API + "modelhost/model-deployments/", 500, {"msg": "x"})
    deployments, res = client.get_model_deployments()
    assert deployments == [] and res.msg == "Could not get model deployment list.\nx"


def svc(stype, key, name=None):
    return {"service_type": stype, "key": key, "name": name or key}


def test_service_lookups(client, console):
    console.external_services = [svc("airflow", "W1"), svc("mlflow", "E1", "tracking"), svc("nope", "X"),
                                     svc("grafana", "O1"), svc("airflow", "W2")]
    services, res = client.get_external_services()
    assert [s.key for s in services] == ["W1", "E1", "O1", "W2"]
    workflows, wres = client.get_workflow_services()
    assert [s.key for s in workflows] == ["W1", "W2"] and wres.status == "success"
    assert [s.key for s in client.get_observability_services()[0]] == ["O1"]
    assert client.get_workflow_service_by_key("W2")[0].key == "W2"
    none, res = client.get_workflow_service_by_key("w2")
    assert none is None and res.msg == "Service with key : w2 not found"
    assert client.get_experiment_service(service_name="tracking")[0].key == "E1"
    assert client.get_experiment_service(service_key="tracking")[0] is None
    none, res = client.get_experiment_service(service_name="other")
    assert res.msg == "Service with key: None name: other not found"
    with pytest.raises(AssertionError, match="service_key or service_name must be provided"):
        client.get_experiment_service("")


def test_failed_service_list_reaches_the_lookups(client, console):
    console.fail(API + "externalservice/externalservices/", 500, {"msg": "down"}, times=None)
    services, res = client.get_experiment_services()
    assert services == [] and res.msg == "Could not get add-ons list.\ndown"
    svc_, res2 = client.get_workflow_service_by_key("W1")
    assert svc_ is None and res2.msg == res.msg


def test_add_on_token_and_meta(client, console):
    token, res = client.get_external_service_token("W1")
    req = last(console)
    assert token == "svc-token-W1" and req.target.endswith("/auth/") and req.body == b"ext_svc_key=W1"
    meta, res = client.get_external_service_deployment_meta("W1")
    assert meta["git"]["username"] == "bot"
    console.fail(API + "externalservice/externalservices/deployment-meta/", 404, {"msg": "no"})
    meta, res = client.get_external_service_deployment_meta("W1")
    assert meta is None and res.msg == "Could not get add-on deployment meta\nno"
