"""The shared C++ toolkit, exercised through a test-only extension module."""
import abc
import asyncio
import enum
import inspect
import json
import pickle
import sys
import threading
import time

import pytest

from kelvaracore import _kvrtest as t


# -- native functions ---------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda: t.f(1, 2), "f() takes exactly 1 positional argument (2 given)"),
    (lambda: t.f(), "f() takes exactly 1 positional argument (0 given)"),
    (lambda: t.f(b=1), "f() got an unexpected keyword argument 'b'"),
    (lambda: t.f(1, a=1), "f() got multiple values for keyword argument 'a'"),
    (lambda: t.g(), "g() takes at least 1 positional argument (0 given)"),
    (lambda: t.g(1), "g() needs keyword-only argument c"),
    (lambda: t.Point(), "__init__() takes at least 2 positional arguments (1 given)"),
    (lambda: t.Point(1, 2, 3), "__init__() takes at most 3 positional arguments (4 given)"),
    (lambda: t.posonly(a=1), "posonly() takes at least 1 positional argument (0 given)"),
    (lambda: t.vcall(t.g, (1, 2), (1,)), "g() keywords must be strings"),
    (lambda: t.vcall(t.g, (1, 2, 3), ("c", "c")), "g() got multiple values for keyword argument 'c'"),
    (lambda: t.typed([], "s"), "Argument 'd' has incorrect type (expected dict, got list)"),
    (lambda: t.typed({}, 5), "Argument 's' has incorrect type (expected str, got int)"),
])
def test_argument_errors_use_the_package_wording(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_binding_of_positional_keyword_and_variadic_arguments():
    assert t.g(1, c=3) == (1, 2, (), 3, 4, {})
    assert t.g(1, 5, 6, 7, c=3, d=8, z=9) == (1, 5, (6, 7), 3, 8, {"z": 9})
    assert t.g(a=1, b=5, c=3) == (1, 5, (), 3, 4, {})
    assert t.f(a="x") == "x"


def test_binding_corner_cases():
    class Key(str):
        pass

    # positional-only names given by keyword belong to **kwargs
    assert t.posonly(1, a=2) == (1, 1, {"a": 2})
    assert t.f(**{Key("a"): 5}) == 5
    assert t.vcall(t.g, (1, 3, 9), ("c", Key("zz"))) == (1, 2, (), 3, 4, {"zz": 9})
    # more parameters than the call keeps on its stack
    bound = t.wide(*range(31), p35="x", k=5, z=1)
    assert bound[:31] == list(range(31)) and bound[35] == "x" and bound[31] is None
    assert bound[40:] == [(), 5, {"z": 1}]
    assert t.wide(*range(42))[40] == (40, 41)


def test_signature_defaults_annotations_and_metadata():
    sig = inspect.signature(t.g)
    assert str(sig) == "(a, b=2, *args, c, d=4, **kw) -> 'tuple'"
    assert t.h.__annotations__ == {"x": "int", "y": "str | None", "return": "list[str]"}
    assert t.g.__name__ == "g" and t.g.__qualname__ == "g" and t.g.__module__ == "kelvaracore._kvrtest"
    assert t.g.__doc__ == "Return every argument as bound."
    assert t.g.__defaults__ == (2,) and t.g.__kwdefaults__ == {"d": 4}
    assert str(inspect.signature(t.Point.describe)) == "(self) -> 'str'"
    assert str(inspect.signature(t.Point(1).describe)) == "() -> 'str'"
    assert t.Point.describe.__qualname__ == "Point.describe"
    assert pickle.loads(pickle.dumps(t.f)) is t.f


# Parameter lists read without the compiler (the plain forms) and lists only
# the compiler reads: either way the function is the one a def would make.
PARAMETER_LISTS = [
    "()", "(self)", "(self, name, value=None) -> str", "(a, b=2, *args, c, d=4, **kw) -> tuple",
    "(x, /, y, *, z)", "(x: int, y: str | None = None) -> list[str]", "(*, timeout: float = 5.0, **kw) -> dict",
    "(a, /)", "(a=-1, b=0, c=3.25, d=-0.5, e='x', f='a b', g=True, h=False)", "(*args: int, **kw: str)",
    "(p: Optional[Dict[str, Any]], q: Callable[[int], str], r: typing.List[x.y]) -> None",
    "(a: int, /, b: str, *c: int, d: bool = False, **e: dict) -> int", "(x : int=5)", "(self, k=('a', 'b'), z=[])", "(x=1_000, y=0x10, z=\"q\\n\")", "(x: 'Fwd', y: Dict[str,int])",
    "(x=len, y=__name__, z=int.from_bytes, w=str.join)", "(x: 'Fwd', y: Optional[\"Deck\"] = None) -> 'a | b'",
    "(x: \"it's\", y: 'a\\'b')", "(v: Literal[1], w: Tuple[()])", "(match, case, _)",
]


@pytest.mark.parametrize("params", PARAMETER_LISTS)
def test_a_parameter_list_makes_the_function_a_def_would(params):
    made = t.made_with(params)
    scope = dict(vars(t))
    exec(compile(f"from __future__ import annotations\ndef made{params}:\n    pass\n", "<def>", "exec"), scope)
    expected = scope["made"]
    assert made.__code__ == expected.__code__ and made.__code__.co_varnames == expected.__code__.co_varnames
    assert made.__defaults__ == expected.__defaults__ and made.__kwdefaults__ == expected.__kwdefaults__
    for mine, theirs in zip(made.__defaults__ or (), expected.__defaults__ or ()):
        assert type(mine) is type(theirs)
    assert list(made.__annotations__.items()) == list(expected.__annotations__.items())
    assert inspect.signature(made) == inspect.signature(expected)
    assert made.__module__ == expected.__module__ == t.__name__


@pytest.mark.parametrize("params, error", [
    *[(p, SyntaxError) for p in ["(a=1, b)", "(a, a)", "(*, **kw)", "(a, *, *b)", "(/, a)", "(class)",
                                 "(**kw, a)", "(a, b", "(a,)x", "(a: )", "(a=)"]],
    ("(a=no_such_name)", NameError), ("(a=str.no_such_attribute)", AttributeError),
])
def test_a_parameter_list_in_error_is_the_compilers_error(params, error):
    with pytest.raises(error):
        t.made_with(params)


def test_defaults_are_live_and_the_signature_follows_them():
    fn = t.make_fn(1)
    assert fn() == 1 and str(inspect.signature(fn)) == "(x=1)"
    fn.__defaults__ = (2,)
    assert fn() == 2 and str(inspect.signature(fn)) == "(x=2)"
    fn.__defaults__ = None
    with pytest.raises(TypeError, match=r"made\(\) takes exactly 1 positional argument \(0 given\)"):
        fn()
    assert str(inspect.signature(fn)) == "(x)"
    with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
        fn.__defaults__ = [1]


def test_keyword_only_defaults_follow_changes_to_their_dict(monkeypatch):
    monkeypatch.setitem(t.g.__kwdefaults__, "d", 99)
    assert t.g(1, c=3) == (1, 2, (), 3, 99, {})
    assert "d=99" in str(inspect.signature(t.g))
    monkeypatch.setattr(t.g, "__kwdefaults__", {"c": 0})
    assert t.g(1, d=4) == (1, 2, (), 0, 4, {})
    with pytest.raises(TypeError, match="g\\(\\) needs keyword-only argument d"):
        t.g(1)


def test_functions_are_weakly_referenceable_and_collected():
    import gc
    import weakref

    class Owner:
        pass

    owner = Owner()
    owner.fn = t.make_fn(owner)  # owner -> function -> its default -> owner
    assert owner.fn() is owner
    ref, fn_ref = weakref.ref(owner), weakref.ref(owner.fn)
    p = t.Point(1)
    method = weakref.WeakMethod(p.describe)
    assert method()() == "point(1)"
    del owner, p
    gc.collect()
    assert ref() is None and fn_ref() is None and method() is None


def test_repr_survives_non_text_metadata(run_py):
    r = run_py("""
        from kelvaracore import _kvrtest as t
        t.f.__qualname__ = 5
        print(repr(t.f).startswith("<function f at"))
    """)
    assert r.returncode == 0 and r.stdout.strip() == "True", r.stderr


def test_the_function_type_makes_no_function_from_python(run_py):
    """One made by calling the type would have no parameters nor body: its
    first use crashed the interpreter."""
    r = run_py("""
        from kelvaracore import _kvrtest as t
        try:
            repr(type(t.f)())
        except TypeError as e:
            print(e)
    """)
    assert r.stdout.strip() == "cannot create 'kvr.function' instances", r.stderr


def test_typed_parameters_convert_and_report_wrong_types():
    assert t.h(3) == (3, None)
    with pytest.raises(TypeError):
        t.h("x")


# -- classes ------------------------------------------------------------------

def test_instance_state_lives_in_dict_in_constructor_order():
    p = t.Point(1, 2, label="a")
    assert list(vars(p).items()) == [("x", 1), ("y", 2), ("label", "a")]
    assert json.loads(json.dumps(p.__dict__)) == {"x": 1, "y": 2, "label": "a"}
    q = pickle.loads(pickle.dumps(p))
    assert isinstance(q, t.Point) and vars(q) == vars(p)


def test_static_class_methods_properties_and_class_attributes():
    assert vars(t.Point.origin()) == {"x": 0, "y": 0, "label": "p"}
    assert type(t.Point.make(4)) is t.Point
    p = t.Point(1, 2)
    assert p.norm == 3.0
    p.tag = "z"
    assert p.label == "z" and p.tag == "z"
    with pytest.raises(AttributeError):
        p.norm = 1
    assert t.Point._Point__secret == 7
    t.Point.cache["k"] = 1
    t.Point.cache = {}
    assert t.Point.cache == {}


def test_subclass_override_changes_what_base_methods_do():
    class Named(t.Point):
        def name(self):
            return "named"

    assert Named(5).describe() == "named(5)"
    assert t.Point(5).describe() == "point(5)"
    assert type(Named.make(1)) is Named


def test_abstract_base_refuses_instantiation_until_implemented():
    # The interpreter's own refusal, whose wording changes between versions:
    # the same class written in Python says what this interpreter says.
    class Shape(abc.ABC):
        @abc.abstractmethod
        def area(self):
            pass

    with pytest.raises(TypeError) as expected:
        Shape()
    assert "abstract method" in str(expected.value) and "area" in str(expected.value)
    with pytest.raises(TypeError) as e:
        t.Shape()
    assert str(e.value) == str(expected.value)

    class Square(t.Shape):
        def area(self):
            return 4

    assert Square().twice() == 8


def test_facade_refuses_construction_naming_the_class():
    with pytest.raises(SystemError) as e:
        t.tools()
    assert str(e.value) == ("tools class cannot be instantiated. Please call methods directly, "
                            "e.g. tools.some_method()")

    class more_tools(t.tools):
        pass

    with pytest.raises(SystemError, match=r"^more_tools class .* e\.g\. more_tools\.some_method\(\)$"):
        more_tools()
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        t.tools(1)  # arguments are refused as arguments first
    assert t.tools.ping(1, x=2) == "pong"


@pytest.mark.parametrize("name", ["helpers", "late_helpers"])
def test_facade_refusal_with_the_use_its_methods_wording(name):
    with pytest.raises(SystemError) as e:
        getattr(t, name)()
    assert str(e.value) == f"{name} cannot be instantiated. Use its methods directly."
    sub = type("sub_" + name, (getattr(t, name),), {})
    with pytest.raises(SystemError, match=rf"^sub_{name} cannot be instantiated\. Use its methods directly\.$"):
        sub()


def test_refusing_init_added_in_its_place_keeps_the_member_order():
    names = [n for n in vars(t.late_tools) if n in ("first", "__init__")]
    assert names == ["first", "__init__"]
    with pytest.raises(SystemError, match=r"^late_tools class cannot be instantiated\. .* late_tools\.some_method\(\)$"):
        t.late_tools()


# -- enumerations -------------------------------------------------------------

def test_str_enum_formats_to_its_value_and_has_methods():
    assert isinstance(t.Color.RED, str) and isinstance(t.Color.RED, enum.Enum)
    assert f"{t.Color.RED}" == "RED" and format(t.Color.GREEN, ">6") == " GREEN"
    assert str(t.Color.RED) == "Color.RED"
    assert t.Color("GREEN") is t.Color.GREEN and t.Color.GREEN.lower() == "green"
    assert [m.name for m in t.Color] == ["RED", "GREEN"]
    assert t.Color.RED == "RED"


# -- exception bridge, locks, assertions, shims -------------------------------

def test_exception_caught_in_cpp_is_the_handled_exception():
    def fail():
        int("x")

    exc, text = t.capture(fail)
    assert isinstance(exc, ValueError)
    assert "invalid literal for int()" in text and "in fail" in text and text.startswith("Traceback")
    import sys
    assert sys.exc_info() == (None, None, None)


def test_a_handler_that_rethrows_what_it_does_not_handle_raises_the_error_as_caught(run_py):
    """A handler that takes only some errors and rethrows the rest (`throw;`)
    gives the caller the body's own error, with its traceback (in a process
    of its own: on 3.10 and 3.11 the rethrown error was an emptied one, and
    the binding runtime ended the process with an abort)."""
    out = run_py("""
        import traceback
        from kelvaracore import _kvrtest

        def fail():
            raise ValueError("not a key")

        assert _kvrtest.key_error_handled(lambda: {}["k"]) == "handled"
        try:
            _kvrtest.key_error_handled(fail)
        except ValueError as e:
            assert str(e) == "not a key" and "in fail" in "".join(traceback.format_tb(e.__traceback__))
            print("ok")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"


def test_cpp_side_errors_are_caught_as_the_python_error_they_become():
    err = t.capture_cast("x")
    assert type(err) is TypeError
    assert t.capture_cast(5) == 5
    with pytest.raises(TypeError):
        t.capture_key("x")


def test_quiet_call_passes_a_tuple_as_one_argument():
    got = []

    class Res:
        def close(self, how):
            got.append(how)

    t.call_quietly(Res(), "close", (1, 2))
    assert got == [(1, 2)]


def test_base_exceptions_are_not_caught():
    def stop():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        t.capture(stop)


def test_timed_lock_times_out_with_gil_released():
    lock = threading.Lock()
    lock.acquire()
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    th = threading.Thread(target=ticker)
    th.start()
    try:
        with pytest.raises(TimeoutError, match="test lock"):
            t.hold(lock, 0.3)
    finally:
        stop.set()
        th.join()
        lock.release()
    assert len(ticks) >= 5
    assert t.hold(lock, 0.1) is True and not lock.locked()


def test_an_object_made_once_is_the_one_stored_first_when_made_twice_at_once(monkeypatch):
    # The first maker gives the interpreter up (here: reads the object again,
    # as another thread would meanwhile); every reader gets the one stored first.
    made, inner = [], []

    def make():
        mine = object()
        made.append(mine)
        if len(made) == 1:
            inner.append(t.kept_once())
        return mine

    monkeypatch.setattr(t, "_made_meanwhile", make, raising=False)
    outer = t.kept_once()
    assert len(made) == 2 and inner == [made[1]]
    assert outer is made[1] and t.kept_once() is made[1] and len(made) == 2


def test_assertions_follow_interpreter_optimize_flag(run_py, run_py_optimized):
    code = """
        from kelvaracore import _kvrtest as t
        try:
            print(t.checked(-1))
        except AssertionError as e:
            print("assert:", e)
    """
    assert run_py(code).stdout.strip() == "assert: must be positive"
    assert run_py_optimized(code).stdout.strip() == "-1"


def test_coroutine_function_shim():
    assert inspect.iscoroutinefunction(t.fetch)
    assert asyncio.run(t.fetch(21)) == 42


def test_shim_space_static_members_see_helpers_and_the_module_at_call_time(monkeypatch):
    step = t.Shimmed.step
    assert inspect.isgeneratorfunction(step) and step.__qualname__ == "Shimmed.step" and step.__doc__ == "Steps."
    assert step.__annotations__ == {"x": "int", "return": "Generator[int, None, None]"}
    assert list(step(2)) == [107]
    monkeypatch.setattr(t, "SHIM_BASE", 0)
    assert list(t.Shimmed.step(2)) == [7]


def test_environment_reads_distinguish_absent_from_empty(monkeypatch):
    monkeypatch.delenv("KVR_TEST_VAR", raising=False)
    assert t.env("KVR_TEST_VAR") is None
    monkeypatch.setenv("KVR_TEST_VAR", "")
    assert t.env("KVR_TEST_VAR") == ""


def test_errors_raised_from_cpp_carry_their_value():
    with pytest.raises(ValueError, match="^bad$"):
        t.boom("bad")


# -- interpreter helpers --------------------------------------------------------

class Odd:
    def __getattr__(self, name):
        if name == "broken":
            raise ValueError("lookup failed")
        raise AttributeError(name)


def test_has_attr_treats_only_attribute_error_as_absent():
    assert t.has_attr(Odd(), "missing") is False
    assert t.has_attr(t.Point(1), "x") is True
    with pytest.raises(ValueError, match="lookup failed"):
        t.has_attr(Odd(), "broken")


def test_read_text_closes_the_file_when_reading_fails(tmp_path, monkeypatch):
    path = tmp_path / "a.txt"
    path.write_text("héllo\n", encoding="utf-8")
    assert t.read_text(str(path)) == "héllo\n"

    closed = []

    class Failing:
        def read(self):
            raise OSError("disk gone")

        def close(self):
            closed.append(True)

    import builtins
    monkeypatch.setattr(builtins, "open", lambda *a, **k: Failing())
    with pytest.raises(OSError, match="disk gone"):
        t.read_text("whatever")
    assert closed == [True]


def test_scope_clean_up_keeps_the_error_in_flight(monkeypatch):
    class Res:
        def close(self):
            raise RuntimeError("close failed too")

    def body():
        raise KeyError("original")

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    with pytest.raises(KeyError, match="original"):
        t.close_quietly_during(Res(), body)
    assert [str(u.exc_value) for u in reported] == ["close failed too"]  # the clean-up's own, reported


def test_errors_at_module_load_reach_the_importer_unchanged():
    with pytest.raises(FileNotFoundError, match="no default file here"):
        import kelvaracore._kvrtest_fail  # noqa: F401


def test_text_with_lone_surrogates_survives_cpp_messages():
    # what os.fsdecode makes of undecodable bytes in a file name
    name = b"data-\xff.csv".decode("utf-8", "surrogateescape")
    assert t.fmt(name) == name
    with pytest.raises(TypeError) as e:
        t.f(**{name: 1})
    assert str(e.value) == f"f() got an unexpected keyword argument '{name}'"
