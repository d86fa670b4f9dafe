"""The add-ons of the current region and session tokens for their APIs,
through Extrakit and the facade addons."""
import pytest

from kelvaracore import extrakit
from kelvaracore.util import KvrList

TOKEN_ROUTE = "/console/api/externalservice/externalservices/auth/"


@pytest.fixture
def with_addons(console, logged_in):
    console.external_services = [{"service_type": "grafana", "key": k, "name": k.title(),
                                  "url": f"https://{k}.addons.example/"} for k in ("key-1", "key-2")]
    return logged_in


class FakeRegions:
    """A stand-in for `regions` whose current region records the calls."""

    def __init__(self, region):
        self.region, self.asked = region, 0

    def current_region(self):
        self.asked += 1
        return self.region


class RecordingRegion:
    addon_list = KvrList(["a"])

    def __init__(self):
        self.calls = []

    def get_addon_session_token(self, **kwargs):
        self.calls.append(kwargs)
        return "tok"


def test_addons_holds_the_very_functions_and_extrakit_can_be_constructed():
    assert extrakit.addons.get_session_token is extrakit.Extrakit.get_session_token
    assert extrakit.addons.get_list is extrakit.Extrakit.get_list
    assert extrakit.Extrakit.logger.name == "kelvara.core.addon"
    assert extrakit.Extrakit().get_list is extrakit.Extrakit.get_list


def test_the_list_is_the_regions_add_on_list(with_addons, console):
    listed = extrakit.addons.get_list()
    assert [a.key for a in listed] == ["key-1", "key-2"]
    assert listed is not extrakit.addons.get_list()  # a copy made on every read
    with pytest.raises(Exception):
        listed.append("x")


@pytest.mark.parametrize("kwargs, key", [
    ({"url": "https://Key-1.x.y/"}, "key-1"),
    ({"key": "key-2"}, "key-2"),
])
def test_the_session_token_comes_from_the_console(with_addons, console, kwargs, key):
    assert extrakit.addons.get_session_token(**kwargs) == "svc-token-" + key
    assert console.count(TOKEN_ROUTE) == 1


@pytest.mark.parametrize("args, kwargs, sent", [
    ((), {}, {"url": None, "key": None, "addon": None, "token": None}),
    (("u", "k"), {}, {"url": "u", "key": "k", "addon": None, "token": None}),
    (("u", "k", "a", "t"), {}, {"url": "u", "key": "k", "addon": "a", "token": "t"}),
    ((), {"token": "t"}, {"url": None, "key": None, "addon": None, "token": "t"}),
])
def test_the_arguments_reach_the_region_by_keyword(monkeypatch, args, kwargs, sent):
    region = RecordingRegion()
    monkeypatch.setattr(extrakit, "regions", FakeRegions(region))
    assert extrakit.Extrakit.get_session_token(*args, **kwargs) == "tok"
    assert region.calls == [sent]


def test_five_positional_arguments_are_refused(monkeypatch):
    fake = FakeRegions(RecordingRegion())
    monkeypatch.setattr(extrakit, "regions", fake)
    with pytest.raises(TypeError):
        extrakit.addons.get_session_token("u", "k", "a", "t", "x")
    assert fake.asked == 0


@pytest.mark.parametrize("call", [lambda: extrakit.addons.get_list(), lambda: extrakit.addons.get_session_token(key="k")])
def test_without_a_current_region_both_raise(monkeypatch, call):
    monkeypatch.setattr(extrakit, "regions", FakeRegions(None))
    with pytest.raises(ConnectionError, match="^Could not connect to current region$"):
        call()


def test_the_regions_refusal_passes_unchanged(with_addons, console):
    console.fail(TOKEN_ROUTE, 500)
    with pytest.raises(SystemError, match="^Could not get session token for Add-on with key 'key-1'. "):
        extrakit.addons.get_session_token(key="key-1")
    with pytest.raises(ValueError, match="^One of url, key or addon must be provided.$"):
        extrakit.addons.get_session_token()
