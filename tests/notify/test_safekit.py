"""Personal secrets through the default region, with the facade vault."""
import pytest

from kelvaracore import safekit, zonewarden
from notify_testkit import leaked_anywhere

HAS_SECRETS = all(hasattr(zonewarden.Region, n) for n in ("create_or_update_secret", "get_secret", "delete_secret"))


class RecordingRegion:
    def __init__(self):
        self.calls = []

    def create_or_update_secret(self, **kwargs):
        self.calls.append(("create_or_update_secret", kwargs))
        return "created"

    def get_secret(self, **kwargs):
        self.calls.append(("get_secret", kwargs))
        return ("v", 2)

    def delete_secret(self, **kwargs):
        self.calls.append(("delete_secret", kwargs))


class FakeRegions:
    """A stand-in for `regions` counting the default regions asked for."""

    def __init__(self):
        self.region, self.asked = RecordingRegion(), 0

    def get_default_region(self):
        self.asked += 1
        return self.region


@pytest.fixture
def fake_regions(monkeypatch):
    fake = FakeRegions()
    monkeypatch.setattr(safekit, "regions", fake)
    return fake


@pytest.mark.parametrize("call, result, sent", [
    (lambda: safekit.vault.create_or_update_secret("K", "s"), None,
     ("create_or_update_secret", {"name": "K", "key": "s"})),
    (lambda: safekit.vault.get_secret("K"), ("v", 2), ("get_secret", {"name": "K", "shared": None})),
    (lambda: safekit.vault.get_secret(name="K", shared=False), ("v", 2),
     ("get_secret", {"name": "K", "shared": False})),
    (lambda: safekit.vault.delete_secret("K"), None, ("delete_secret", {"name": "K"})),
])
def test_each_call_forwards_to_a_default_region_asked_anew(fake_regions, call, result, sent):
    assert call() == result
    assert call() == result
    assert fake_regions.region.calls == [sent, sent]
    assert fake_regions.asked == 2


@pytest.mark.parametrize("call", [lambda: safekit.vault.create_or_update_secret("K"),
                                  lambda: safekit.vault.delete_secret("K", "x")])
def test_a_wrong_argument_count_asks_no_region(fake_regions, call):
    with pytest.raises(TypeError):
        call()
    assert fake_regions.asked == 0


@pytest.mark.skipif(not HAS_SECRETS, reason="this build's Region has no personal secret members")
def test_a_secret_is_stored_read_and_deleted_in_the_region(logged_in, console, records):
    assert safekit.vault.create_or_update_secret("K", "s3cr-value") is None
    assert console.secrets == {"K": "s3cr-value"}
    value, age = safekit.vault.get_secret("K")
    assert value == "s3cr-value" and isinstance(age, int)
    assert safekit.vault.delete_secret("K") is None
    assert console.secrets == {}
    assert not leaked_anywhere(records, "s3cr-value")


def test_without_a_default_region_the_regions_error_passes(conf):
    with pytest.raises(ConnectionError, match="^Unable to retrieve the default Kelvara AI region"):
        safekit.vault.get_secret("K")
