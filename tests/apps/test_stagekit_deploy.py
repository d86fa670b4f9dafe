"""Deployment, session tokens, removal, lists and app databases through the
current region, against the console and app host stand-ins on one origin."""
import pytest

from kelvaracore import zonewarden
from kelvaracore.stagekit import AppDeploymentHelper, apps
from standins.console_api import API

AH = API + "apphost/"


@pytest.fixture
def app_dir(write_app):
    return write_app({"Home.py": "print('hi')\n"})


def test_deploy_returns_the_region_urls_and_ignores_surplus_arguments(stack, app_dir, clock):
    ui, api = apps.deploy("adk", "ap1", "a", str(app_dir), None, "About", None, None, None, None, None, "extra",
                          unknown_keyword=1)
    (aid,) = stack.console.apps
    version = stack.console.apps[aid]["app_versions"][-1]["version"]
    assert (ui, api) == (f"{stack.url}/ap1/a/v{version}/", f"{stack.url}/ap1/a/api/v{version}/")
    assert stack.console.apps[aid]["body"]["description"] == "About"
    stack.app_host.meta_body = {"app_id": str(aid)}
    token = apps.get_session_token(api, None, False, None, 3, "extra", unknown_keyword=1)
    assert stack.console.session_claims(token)["app_id"] == str(aid)
    since = len(stack.console.requests)
    assert apps.get_session_token(token=token) == token and stack.console_calls(since) == []


def test_deploy_without_a_folder_takes_the_working_folder_and_an_empty_one_goes_to_the_region(
        stack, app_dir, monkeypatch):
    monkeypatch.chdir(app_dir)
    ui, _ = apps.deploy("adk", "ap1", "a")
    assert ui.startswith(f"{stack.url}/ap1/a/v")
    with pytest.raises(AssertionError, match="No app_dir provided"):
        apps.deploy("adk", "ap1", "a", app_dir="")


def test_token_attempts_follow_the_region(stack, app_dir, clock):
    apps.deploy("adk", "ap1", "a", str(app_dir))
    (aid,) = stack.console.apps
    stack.console.fail(AH + "app-auth/", 500, {"msg": "auth down"}, times=None)
    asked = stack.console.count(AH + "app-auth/")
    with pytest.raises(ConnectionError, match="^Could not get app api session token"):
        apps.get_session_token(app_id=aid, retry=0)
    assert stack.console.count(AH + "app-auth/") == asked + 1 and clock.sleeps == []


def test_lists_removal_and_databases(stack, app_dir, clock):
    apps.deploy("adk", "ap1", "a", str(app_dir))
    (aid,) = stack.console.apps
    gets = stack.console.count(AH + "apps/")
    first, second = apps.get_list(), apps.get_list()
    assert stack.console.count(AH + "apps/") == gets  # the deployment's reload is fresh for 15 s
    assert [a.name for a in first] == ["a"] and first is not second and first.read_only
    assert [p.prefix for p in apps.get_prefix_list()] == ["ap1"]
    assert isinstance(apps.get_deployment_setting_list(), type(first))
    schema, conn = apps.prepare_db("ap1", "a", "adk")
    assert conn == stack.console.app_dbs[schema]
    assert apps.remove_db("ap1", "a", "adk") is None
    assert apps.delete_version(1, app_id=aid, prefix="wrong") is None
    assert stack.console_calls()[-1] == ("DELETE", f"{AH}app-versions/0/?app_id={aid}&version=1")
    assert apps.delete(app_id=aid, prefix="wrong") is None
    assert stack.console_calls()[-1] == ("DELETE", f"{AH}apps/{aid}/")


CALLS = [
    lambda: apps.deploy("adk", "ap1", "a", "."),
    lambda: apps.get_session_token(app_id=1),
    lambda: apps.delete(app_id=1),
    lambda: apps.delete_version(1, app_id=1),
    apps.get_list, apps.get_deployment_setting_list, apps.get_prefix_list,
    lambda: apps.prepare_db("p", "a", "k"),
    lambda: apps.remove_db("p", "a", "k"),
]


@pytest.mark.parametrize("call", CALLS)
def test_without_a_current_region_nothing_is_asked(call, monkeypatch):
    monkeypatch.setattr(zonewarden.regions, "current_region", staticmethod(lambda: None))
    with pytest.raises(ConnectionError, match="^Could not connect to current region$"):
        call()


class _EmptyTokenRegion:
    def get_app_api_session_token(self, **kwargs):
        self.kwargs = kwargs
        return ""


def test_an_empty_token_is_refused(monkeypatch):
    region = _EmptyTokenRegion()
    monkeypatch.setattr(zonewarden.regions, "current_region", staticmethod(lambda: region))
    with pytest.raises(AssertionError, match="^Could not get token$"):
        AppDeploymentHelper.get_session_token("u/api/", 3, True, None, 0)
    assert region.kwargs == {"api_url": "u/api/", "app_id": 3, "for_upload": True, "token": None, "retry": 0}


@pytest.mark.parametrize("call", [lambda: apps.prepare_db("p", "a"), lambda: apps.remove_db("p", "a")])
def test_database_calls_need_all_three_arguments(call, monkeypatch):
    monkeypatch.setattr(zonewarden.regions, "current_region", staticmethod(lambda: pytest.fail("asked")))
    with pytest.raises(TypeError):
        call()
