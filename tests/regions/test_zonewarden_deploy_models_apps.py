"""Model and app deployment, app deletion and app databases, and the model
and app API session tokens, against the console, model host and app host
stand-ins on one origin."""
import os

import pytest

from regions_testkit import leaked, messages
from standins.console_api import API
from standins.loopback import Recorder

MH = API + "modelhost/"
AH = API + "apphost/"


@pytest.fixture
def model_dir(tmp_path):
    d = tmp_path / "model"
    d.mkdir()
    (d / "model.py").write_text("def predict(df): return df\n")
    return d


@pytest.fixture
def app_dir(tmp_path):
    d = tmp_path / "app"
    d.mkdir()
    (d / "Home.py").write_text("print('hi')\n")
    return d


def paths(calls):
    return [(m, t.split("?")[0]) for m, t in calls]


def test_deploy_model_creates_uploads_publishes_and_returns_the_urls(stack, model_dir, records):
    r, console = stack.region, stack.console
    since = len(console.requests)
    dynamic, version_url, meta_url = r.deploy_model("dk", "p1", "m1", str(model_dir))
    assert dynamic == stack.url + "/p1/m1/"
    assert version_url.startswith(stack.url + "/p1/m1/") and meta_url == version_url + "?get_meta=true"
    assert paths(stack.console_calls(since)) == [
        ("GET", MH + "models/"), ("GET", MH + "model-prefixes/"), ("POST", MH + "models/"),
        ("POST", MH + "model-versions/"), ("GET", MH + "model-auth/"), ("PATCH", MH + "model-versions/" +
                                                                         str(max(console.versions)) + "/publish/"),
        ("GET", MH + "models/")]
    upload = stack.model_host.uploads[-1]
    assert upload.path + "?get_meta=true" == meta_url[len(stack.url):] and "model.py" in upload.part_names
    token = upload.headers["authorization"][len("Bearer "):]
    assert console.session_claims(token)["upload"] == "True"
    assert not leaked(records, [token]) and [m.name for m in r.model_list] == ["m1"]
    assert [v["draft"] for v in console.versions.values()] == [False]
    # A second deployment reuses the model: no prefix lookup, no creation.
    since = len(console.requests)
    r.deploy_model("dk", "p1", "m1", str(model_dir))
    assert ("GET", MH + "model-prefixes/") not in paths(stack.console_calls(since))
    assert len(console.models) == 1 and len(console.versions) == 2


@pytest.mark.parametrize("fail, prefix, message, versions", [
    (None, "nope", "Could not upload model files: \nModelPrefix not found with prefix: nope", 0),
    (MH + "models/#POST", "p1", "Could not upload model files: \nCouldn't create model with prefix_key: k1 \n", 0),
    (MH + "model-versions/", "p1", "Could not create model version for model upload. \n", 0),
    (MH + "model-auth/", "p1", "Could not get token for model upload. \n", 1),
    ("upload", "p1", "Could not upload model files. \n", 1),
    ("publish", "p1", "Could not publish model as new version. \n", 1),
])
def test_deploy_model_failures_name_the_step_and_undo_nothing(stack, model_dir, fail, prefix, message, versions):
    console = stack.console
    if fail == "upload":
        stack.model_host.script_upload(f"/p1/m1/v{console._next_id + 2}/", 500)
    elif fail == "publish":
        console.fail(API + f"modelhost/model-versions/{console._next_id + 2}/publish/", 400, {"msg": "no"})
    elif fail:
        path, _, method = fail.partition("#")
        console.fail(path, 500, {"msg": "stand-in says no", "details": "d"}, method=method or None)
    with pytest.raises(SystemError) as e:
        stack.region.deploy_model("dk", prefix, "m1", str(model_dir))
    assert str(e.value).startswith(message)
    assert len(console.versions) == versions and all(v["draft"] for v in console.versions.values())
    assert console.count(MH + "models/") <= 2  # looked up, maybe created; never reloaded


def test_deploy_model_of_the_working_folder(stack, model_dir, monkeypatch):
    monkeypatch.chdir(model_dir)
    stack.region.deploy_model("dk", "p1", "m1")
    assert "model.py" in stack.model_host.uploads[-1].part_names


def test_model_session_token_goes_to_the_region_origin_only(stack, model_dir, clock, records):
    r, console = stack.region, stack.console
    _, version_url, _ = r.deploy_model("dk", "p1", "m1", str(model_dir))
    mid = next(iter(console.models))
    stack.model_host.model_ids[version_url[len(stack.url):]] = mid
    token = r.get_model_api_session_token(version_url)
    assert console.session_claims(token)["model_id"] == str(mid)
    assert stack.model_host.api_requests[-1]["authorization"] == "Bearer " + r.refresh_token
    asked = console.count(MH + "model-auth/")
    assert r.get_model_api_session_token("ignored when the token is held", token=token) == token
    assert messages(records, "DEBUG")[-1] == (f"Reusing existing token ..{token[-4:]} since it will not expire in "
                                              "the next 30 seconds.")
    with Recorder() as elsewhere:
        with pytest.raises(ValueError, match="^Could not locate model id to get API session token using API URL "
                                             f"'{elsewhere.url}/p1/m1/v1/'.$"):
            r.get_model_api_session_token(elsewhere.url + "/p1/m1/v1/", retry=1)
        assert len(elsewhere.requests) == 2
        assert not [h for _, _, h in elsewhere.requests if "authorization" in h]
    assert console.count(MH + "model-auth/") == asked and clock.sleeps == [1]


@pytest.fixture
def deployed_app(stack, app_dir):
    ui, api = stack.region.deploy_app("adk", "ap1", "a", str(app_dir), description="About")
    return ui, api, next(iter(stack.console.apps))


def test_deploy_app_returns_its_urls_and_the_app_token_follows(stack, deployed_app, clock):
    ui, api, aid = deployed_app
    console, app_host = stack.console, stack.app_host
    version = console.apps[aid]["app_versions"][-1]
    assert ui == f"{stack.url}/ap1/a/v{version['version']}/"
    assert api == f"{stack.url}/ap1/a/api/v{version['version']}/" and not version["draft"]
    assert console.apps[aid]["body"]["description"] == "About" and [a.name for a in stack.region.app_list] == ["a"]
    app_host.meta_body = {"app_id": str(aid)}
    token = stack.region.get_app_api_session_token(api_url=api)
    assert console.session_claims(token)["app_id"] == str(aid)
    assert app_host.metas[-1].route[2] == f"v{version['version']}"
    before = (len(console.requests), len(app_host.requests))
    assert stack.region.get_app_api_session_token(token=token) == token
    assert (len(console.requests), len(app_host.requests)) == before
    asked = console.count(AH + "app-auth/")
    console.fail(AH + "app-auth/", 500, {"msg": "auth down"}, times=None)
    with pytest.raises(ConnectionError) as e:
        stack.region.get_app_api_session_token(app_id=aid, retry=2)
    assert str(e.value).startswith("Could not get app api session token.\nCould not get app auth token.")
    assert console.count(AH + "app-auth/") == asked + 3 and clock.sleeps == [1, 1]


def test_app_id_found_once_then_only_the_console_is_asked(stack, deployed_app, clock):
    _, api, aid = deployed_app
    stack.app_host.meta_body = {"app_id": aid}
    stack.console.fail(AH + "app-auth/", 500, {"msg": "busy"}, times=1)
    token = stack.region.get_app_api_session_token(api_url=api)
    assert stack.console.session_claims(token)["app_id"] == str(aid) and len(stack.app_host.metas) == 1


def test_app_url_without_api_is_warned_in_each_attempt(stack, deployed_app, clock, records):
    ui, _, _ = deployed_app
    with pytest.raises(ConnectionError, match=f"^Could not locate app metadata for '{ui}' "):
        stack.region.get_app_api_session_token(api_url=ui, retry=1)
    assert messages(records, "WARNING") == [f"Getting a token might fail since api_url: {ui} is missing /api/  "
                                            "Please use the url of api and not just the app."] * 2


@pytest.mark.parametrize("ttl, reused, errors", [(3600, True, 0), (20, False, 0), (None, False, 1)])
def test_held_session_tokens(stack, deployed_app, records, ttl, reused, errors):
    _, _, aid = deployed_app
    console = stack.console
    held = "not-a-jwt-1234" if ttl is None else console.make_token(None, exp_in=ttl, kind="app")
    got = stack.region.get_app_api_session_token(app_id=aid, token=held)
    assert (got == held) is reused
    assert messages(records, "ERROR") == ["Error parsing existing JWT token: ..1234. Will get a new one."] * errors
    assert not leaked(records, [held[:-4], got])


def test_app_deploy_failure_after_a_version_leaves_it_unpublished(stack, app_dir, records):
    stack.app_host.script_upload(500, 500, 500, 500, 500)
    with pytest.raises(SystemError, match="^Could not upload app files. \n"):
        stack.region.deploy_app("adk", "ap1", "a", str(app_dir))
    (version,) = stack.console.versions.values()
    assert version["draft"] and stack.console.count(AH + "apps/") == 1  # created, not reloaded
    assert messages(records, "INFO")[0].startswith("Creating ap1/a/v")


@pytest.mark.parametrize("kwargs, message", [({"app_dir": None}, "No app_dir provided"),
                                             ({"deployment_setting_key": ""}, "deployment_setting_key not provided")])
def test_deploy_app_checks_before_any_request(stack, app_dir, kwargs, message):
    since = len(stack.console.requests)
    args = {"deployment_setting_key": "adk", "prefix": "ap1", "app_name": "a", "app_dir": str(app_dir)} | kwargs
    with pytest.raises(AssertionError, match=message):
        stack.region.deploy_app(**args)
    assert stack.console_calls(since) == []


def test_delete_app_and_app_version(stack, deployed_app, records):
    _, _, aid = deployed_app
    r = stack.region
    assert r.delete_app_version(3, app_id=aid) is None
    assert stack.console_calls()[-1] == ("DELETE", f"{AH}app-versions/0/?app_id={aid}&version=3")
    assert r.delete_app(prefix="ap1", app_name="a") is None
    assert stack.console_calls()[-1] == ("DELETE", f"{AH}apps/{aid}/")
    assert f"Located app_id: {aid} using prefix: ap1 and name: a" in messages(records, "INFO")
    assert "App deleted" in messages(records, "INFO")


@pytest.mark.parametrize("call", [lambda r: r.delete_app(prefix="ap1", app_name="zz"),
                                  lambda r: r.delete_app_version(1, prefix="ap1", app_name="zz")])
def test_deleting_an_unknown_app(stack, call):
    with pytest.raises(SystemError, match="^Could not delete app: \nCould not find app with prefix: ap1 and name: zz"):
        call(stack.region)
    assert not [c for c in stack.console_calls() if c[0] == "DELETE"]


def test_prepare_app_db(stack, records):
    schema, conn = stack.region.prepare_app_db("ap1", "a")
    (aid,) = stack.console.apps
    assert (schema, conn) == (f"app_{aid}_None", stack.console.app_dbs[schema])
    assert messages(records, "DEBUG")[-1] == ("Preparing application database schema for prefix: 'ap1' "
                                              "app_name: 'a' deployment_setting_key: 'None'")
    stack.console.fail(AH + "apps/", 500, {"msg": "no apps today"}, method="POST")
    with pytest.raises(SystemError, match="Failed to get existing app or create a new one.") as e:
        stack.region.prepare_app_db("ap1", "b", "adk")
    assert "no apps today" in str(e.value.__cause__)


@pytest.fixture
def versions(tmp_path, monkeypatch):
    """A working folder holding db/migrations/versions with two files and a sub-folder."""
    work = tmp_path / "work"
    v = work / "db" / "migrations" / "versions"
    (v / "sub").mkdir(parents=True)
    for name in ("001_init.py", "notes.txt", "sub/keep.py"):
        (v / name).write_text("x")
    monkeypatch.chdir(work)
    return v


def test_remove_app_db_deletes_the_version_files_only(stack, versions, records):
    stack.region.remove_app_db("ap1", "a", "adk")
    assert sorted(p.name for p in versions.rglob("*")) == ["keep.py", "sub"]
    assert stack.console_calls()[-1] == ("POST", AH + "app-dbs/remove/")
    assert messages(records, "INFO")[-1] == "Completing removing application db."


@pytest.mark.parametrize("link", ["db", "db/migrations", "db/migrations/versions"])
def test_remove_app_db_leaves_files_behind_a_link_out_of_the_working_folder(stack, versions, tmp_path, link,
                                                                            monkeypatch, records):
    outside = tmp_path / "outside"
    os.rename(tmp_path / "work" / link, outside)
    os.symlink(outside, tmp_path / "work" / link)
    stack.region.remove_app_db("ap1", "a", "adk")
    assert len([p for p in outside.rglob("*") if p.is_file()]) == 3
    assert any("leads out of the working folder" in m for m in messages(records, "WARNING"))


def test_remove_app_db_keeps_files_when_the_console_refuses(stack, versions):
    stack.console.fail(AH + "app-dbs/remove/", 500, "no")
    with pytest.raises(SystemError, match="^Could not remove application db schema: 500"):
        stack.region.remove_app_db("ap1", "a", "adk")
    assert len(list(versions.rglob("*"))) == 4


def test_remove_app_db_without_a_versions_folder(stack, tmp_path, monkeypatch, records):
    monkeypatch.chdir(tmp_path)
    stack.region.remove_app_db("ap1", "a", "adk")
    assert stack.console_calls()[-1] == ("POST", AH + "app-dbs/remove/")
    assert messages(records, "INFO") == ["Completing removing application db."]


def test_retries_pause_with_the_real_clock(stack, deployed_app):
    """The one retry that sleeps for real: one second between two attempts."""
    _, _, aid = deployed_app
    stack.console.fail(AH + "app-auth/", 500, {"msg": "busy"}, times=1)
    token = stack.region.get_app_api_session_token(app_id=aid, retry=1)
    assert stack.console.session_claims(token)["app_id"] == str(aid)
