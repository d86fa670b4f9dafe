"""The facades refuse construction, naming the class being constructed, and
the package root hands them out."""
import importlib

import pytest

import kelvaracore

FACADES = [
    ("heraldkit", "notify", "{} cannot be instantiated. Use its methods directly."),
    ("extrakit", "addons", "{} cannot be instantiated. Use its methods directly."),
    ("safekit", "vault", "{0} class cannot be instantiated. Please call methods directly, e.g. {0}.some_method()"),
]


@pytest.mark.parametrize("module, name, wording", FACADES)
def test_a_facade_refuses_construction_naming_its_class(module, name, wording):
    facade = getattr(importlib.import_module("kelvaracore." + module), name)
    assert getattr(kelvaracore, name) is facade
    with pytest.raises(SystemError) as e:
        facade()
    assert str(e.value) == wording.format(name)
    sub = type("my_" + name, (facade,), {})
    with pytest.raises(SystemError) as e:
        sub()
    assert str(e.value) == wording.format("my_" + name)
