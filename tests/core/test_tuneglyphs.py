"""Configuration kinds and environments."""
import inspect

import pytest

from kelvaracore.tuneglyphs import ConfType, KVREnvironment


def test_members_values_and_distinct_types():
    assert [(m.name, m.value) for m in ConfType] == [("APP", 0), ("CORE", 1), ("NODE", 2)]
    assert [(m.name, m.value) for m in KVREnvironment] == [("APP", 0), ("NODE", 1)]
    assert ConfType(1) is ConfType.CORE and KVREnvironment(1) is KVREnvironment.NODE
    assert ConfType.APP != KVREnvironment.APP
    with pytest.raises(ValueError):
        KVREnvironment(2)


@pytest.mark.parametrize("env, expected", [
    (KVREnvironment.APP, [ConfType.APP, ConfType.CORE]),
    (KVREnvironment.NODE, [ConfType.NODE, ConfType.CORE]),
])
def test_supported_conf_types_returns_a_fresh_list(env, expected):
    first = env.supported_conf_types()
    assert first == expected
    first.append("x")
    assert env.supported_conf_types() == expected


def test_supported_conf_types_of_an_unknown_object():
    class Fake:
        name = "MOON"

    with pytest.raises(OSError) as e:
        KVREnvironment.supported_conf_types(Fake())
    assert e.value.args == ("Environment : MOON is not known",)
    with pytest.raises(AttributeError):
        KVREnvironment.supported_conf_types(object())


def test_name_to_lower_and_annotations():
    assert [m.name_to_lower() for m in ConfType] == ["app", "core", "node"]
    assert [m.name_to_lower() for m in KVREnvironment] == ["app", "node"]
    assert KVREnvironment.supported_conf_types.__annotations__ == {"return": "list[ConfType]"}
    assert str(inspect.signature(ConfType.name_to_lower)) == "(self) -> 'str'"


def test_cli_example(run_py):
    out = run_py("""
        from kelvaracore.tuneglyphs import ConfType, KVREnvironment as E
        print(E.NODE.supported_conf_types(), ConfType(1), ConfType.CORE.name_to_lower(), ConfType.APP == E.APP)
    """)
    assert out.stdout.strip() == "[<ConfType.NODE: 2>, <ConfType.CORE: 1>] ConfType.CORE core False"
