"""Native constructors, introspection of native functions and the copy
helpers of the toolkit."""
import doctest
import functools
import inspect
import pydoc
import sys
import types

import pytest

from kelvaracore import _kvrtest as t


@pytest.mark.parametrize("make, label", [
    (lambda: t.Point(1, 2, label="a"), "a"),
    (lambda: t.Point(*[1, 2], **{"label": "a"}), "a"),
    (lambda: functools.partial(t.Point, label="a")(1, 2), "a"),
    (lambda: list(map(t.Point, [1], [2]))[0], "p"),  # called from C, no spare slot
])
def test_constructor_calls_give_the_same_instance(make, label):
    p = make()
    assert type(p) is t.Point and list(vars(p).items()) == [("x", 1), ("y", 2), ("label", label)]


@pytest.mark.parametrize("call, message", [
    (lambda: t.Point(), "__init__() takes at least 2 positional arguments (1 given)"),
    (lambda: t.Point(1, 2, 3), "__init__() takes at most 3 positional arguments (4 given)"),
    (lambda: t.Point(1, z=2), "__init__() got an unexpected keyword argument 'z'"),
])
def test_constructor_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_constructor_keeps_no_references():
    label = object()
    before = sys.getrefcount(label)
    for _ in range(1000):
        t.Point(1, label=label)
    with pytest.raises(TypeError):
        t.Point(1, label=label, z=0)
    assert sys.getrefcount(label) == before


def test_constructor_stores_through_setattr_and_descriptors(monkeypatch):
    seen = []

    class Logged(t.Point):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

        @property
        def label(self):
            return "fixed"

        @label.setter
        def label(self, value):
            seen.append("property")

    p = Logged(1, 2, label="a")
    assert seen == ["x", "y", "label", "property"] and vars(p) == {"x": 1, "y": 2} and p.label == "fixed"
    # The same on the native class itself, changed after it was made.
    monkeypatch.setattr(t.Point, "y", property(lambda self: -1, lambda self, v: seen.append(("y", v))),
                        raising=False)
    q = t.Point(5, 6)
    assert vars(q) == {"x": 5, "label": "p"} and q.y == -1 and seen[-1] == ("y", 6)


def test_constructor_follows_a_replaced_init_or_new(monkeypatch):
    monkeypatch.setattr(t.Point, "__init__", lambda self, v: setattr(self, "v", v))
    assert vars(t.Point(3)) == {"v": 3}
    monkeypatch.undo()
    made = []

    def new(cls, *args, **kwargs):
        made.append(args)
        return object.__new__(cls)

    monkeypatch.setattr(t.Point, "__new__", new)
    assert vars(t.Point(4, label="n")) == {"x": 4, "y": 0, "label": "n"} and made == [(4,)]


@pytest.mark.parametrize("fn, title, decl", [
    (t.f, "function f in module kelvaracore._kvrtest", "f(a)"),
    (t.Point.describe, "function describe in module kelvaracore._kvrtest", "describe(self) -> 'str'"),
])
def test_help_names_the_function_with_signature_and_doc(fn, title, decl):
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    assert text.splitlines()[0] == "Python Library Documentation: " + title
    assert text.splitlines()[2] == decl


def test_help_of_a_documented_package_function(run_py):
    out = run_py("""
        import pydoc
        from kelvaracore.chronwarden import get_logger
        print(pydoc.render_doc(get_logger, renderer=pydoc.plaintext))
    """)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "Python Library Documentation: function get_logger in module kelvaracore.chronwarden"
    assert lines[2] == "get_logger(log: 'Log')"
    assert lines[3].strip().startswith("Retrieves a logger")


def test_introspection_sees_a_function_and_nothing_rebuilds_it():
    assert inspect.isfunction(t.f) and type(t.f) is not types.FunctionType
    assert not inspect.iscoroutinefunction(t.f) and not inspect.isgeneratorfunction(t.f)
    assert t.f.__code__.co_varnames[:1] == ("a",) and t.f.__globals__ is vars(t)
    assert not hasattr(t.f, "__closure__")  # what rebuilding by value would need
    # Doctest scanning a module that imported a native function passes it over.
    user = types.ModuleType("user")
    user.f = t.f
    assert doctest.DocTestFinder().find(user) == []


@pytest.mark.parametrize("helper, items, extra, expected", [
    (t.copy_list_append, [1], 2, [1, 2]),
    (t.copy_list_append, (1,), 2, [1, 2]),
    (t.copy_list_append, {"a": 1}, "b", ["a", "b"]),
])
def test_list_copy_is_a_new_list(helper, items, extra, expected):
    before = items.copy() if hasattr(items, "copy") else items
    assert helper(items, extra) == expected and items == before


@pytest.mark.parametrize("items", [{"a": 1}, [("a", 1)]])
def test_dict_copy_is_a_new_dict(items):
    before = list(items)
    assert t.copy_dict_set(items, "b", 2) == {"a": 1, "b": 2} and list(items) == before


def test_copies_report_what_list_and_dict_refuse():
    with pytest.raises(TypeError):
        t.copy_list_append(1, 2)
    with pytest.raises(ValueError):
        t.copy_dict_set(["ab", "c"], "k", 1)


def test_functions_of_one_parameter_list_keep_their_own_defaults_and_names():
    a, b = t.shared_a, t.shared_b
    assert a() == [] and a() is a.__defaults__[0] and a.__defaults__[0] is not b.__defaults__[0]
    assert (a.__code__.co_name, b.__code__.co_name) == ("shared_a", "shared_b")
    assert str(inspect.signature(a)) == str(inspect.signature(b)) == "(x=[])"
