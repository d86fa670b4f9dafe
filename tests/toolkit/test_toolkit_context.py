"""The module context (import table, call-time lookup, log helper, hooks),
checked C-API results, the bare timed lock and fast positional calls."""
import datetime
import json
import logging
import os
import threading
import time
import typing

import pytest

from kelvaracore import _kvrtest as t


# -- import table ----------------------------------------------------------------

def test_eager_rows_bind_in_table_order_and_lazy_rows_wait():
    names = list(vars(t))
    eager = ["os", "_json", "Optional", "_Union", "_sleep", "_now", "_monotonic"]
    assert [n for n in names if n in eager] == eager
    assert t.os is os and t._json is json
    assert t.Optional is typing.Optional and t._Union is typing.Union
    assert t._sleep is time.sleep and t._now == datetime.datetime.now and t._monotonic is time.monotonic


def test_lazy_name_is_bound_on_first_read_from_either_side(run_py):
    out = run_py("""
        import sys
        from kelvaracore import _kvrtest as t
        assert "decimal" not in vars(t) and "Fraction" not in vars(t)
        d = t.lookup("decimal")                     # read from C++
        assert d is sys.modules["decimal"] and vars(t)["decimal"] is d
        f = t.Fraction                              # read through the module
        assert vars(t)["Fraction"] is f and t.lookup("Fraction") is f
        print("ok")
    """)
    assert out.stdout.strip() == "ok", out.stderr


def test_lazy_names_still_bind_after_a_class_is_added_to_the_loaded_module(run_py):
    out = run_py("""
        from kelvaracore import _kvrtest as t
        assert "decimal" not in vars(t)
        later = t.add_class_later()
        assert t.Later is later
        assert t.decimal.Decimal and t.lookup("Fraction") is t.Fraction
        print("ok")
    """)
    assert out.stdout.strip() == "ok", out.stderr


# A class attribute holding a module name: nothing is imported until it is
# read; then the class holds the value itself (the class that defines it,
# whichever class or instance read it first), and assigning replaces it.
@pytest.mark.parametrize("first_read", ["t.records", "type('Sub', (t.records,), {})", "t.records()"])
def test_class_attribute_from_a_module_name_is_read_on_first_use(run_py, first_read):
    out = run_py(f"""
        import sys
        from kelvaracore import _kvrtest as t
        reader = {first_read}
        assert "fractions" not in sys.modules and "Fraction" not in vars(t)
        f = reader.Fraction
        assert f is sys.modules["fractions"].Fraction and vars(t)["Fraction"] is f
        assert vars(t.records)["Fraction"] is f
        if isinstance(reader, type) and reader is not t.records:
            assert "Fraction" not in vars(reader)      # the subclass shadows nothing
        assert t.records.Number is f and vars(t.records)["Number"] is f
        t.records.Number = int
        assert t.records.Number is int
        print("ok")
    """)
    assert out.stdout.strip() == "ok", out.stderr


# The first read is the attribute as every later read gives it: a function
# read through an instance is its bound method, through the class the function.
@pytest.mark.parametrize("first, expected", [("r.find", ["method", "method", "function"]),
                                             ("t.records.find", ["function", "method", "function"])])
def test_class_attribute_placeholder_reads_as_the_attribute_on_its_first_read(run_py, first, expected):
    out = run_py(f"""
        import inspect, json
        from kelvaracore import _kvrtest as t
        r = t.records()
        def kind(x):
            if inspect.ismethod(x) and x.__self__ is r and x.__func__ is t.lookup:
                return "method"
            return "function" if x is t.lookup else repr(x)
        print(json.dumps([kind(x) for x in ({first}, r.find, t.records.find)]))
    """)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == expected


@pytest.mark.parametrize("attr, error, text", [
    ("Missing", ModuleNotFoundError, "kvr_not_installed"),
    ("Gone", ImportError, "^cannot import name 'gcd' from 'fractions'$"),
    ("Undefined", NameError, "name 'kvr_no_such_global' is not defined"),
])
def test_class_attribute_from_a_module_name_that_cannot_be_read(attr, error, text):
    for _ in range(2):      # the placeholder stays: the next read tries again
        with pytest.raises(error, match=text):
            getattr(t.records, attr)
    assert type(vars(t.records)[attr]).__name__ == "class_attribute_from_global"


# The placeholder taken out of the class's namespace and used by hand: an
# owner that is no class has no MRO to store the value along (the instance's
# class stands in, where one is given), and its type makes no placeholder
# from Python (one would hold no name to read).
@pytest.mark.parametrize("use, expected", [
    ("ph.__get__(None, 5) is F and vars(t.records)['Fraction'] is ph", "True"),
    ("ph.__get__(t.records(), 5) is F and vars(t.records)['Fraction'] is F", "True"),
    ("type(ph)()", "TypeError"),
])
def test_class_attribute_placeholder_used_by_hand(run_py, use, expected):
    out = run_py(f"""
        from fractions import Fraction as F
        from kelvaracore import _kvrtest as t
        ph = vars(t.records)["Fraction"]
        try:
            print({use})
        except TypeError:
            print("TypeError")
    """)
    assert out.stdout.strip() == expected, out.stderr


@pytest.mark.parametrize("first_read", ["t.lookup('made')", "t.made"])
def test_lazy_attribute_is_made_once_on_first_read_from_either_side(run_py, first_read):
    out = run_py(f"""
        import decimal
        from kelvaracore import _kvrtest as t
        assert "made" not in vars(t) and t.made_times() == 0
        first = {first_read}
        assert first == (decimal.Decimal("1.5"), 1)
        assert t.made is first and t.lookup("made") is first and vars(t)["made"] is first
        assert t.made_times() == 1
        print("ok")
    """)
    assert out.stdout.strip() == "ok", out.stderr


def test_lazy_attribute_read_by_threads_at_once_is_one_value(run_py):
    """Eight threads read a made name at once, twenty times over (the name
    taken out of the namespace between rounds): each may make a value, and
    all get the first one bound."""
    out = run_py("""
        import sys, threading
        from kelvaracore import _kvrtest as t
        sys.setswitchinterval(1e-6)     # threads change at every chance
        rounds = []
        for _ in range(20):
            vars(t).pop("made", None)
            start, got = threading.Barrier(8), []
            def read():
                start.wait()
                got.append(t.made)
            threads = [threading.Thread(target=read) for _ in range(8)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            rounds.append(len({id(v) for v in got}) == 1 and got[0] is vars(t)["made"])
        print(sum(rounds), t.made_times())
    """)
    assert out.returncode == 0, out.stderr
    agreed, made = map(int, out.stdout.split())
    assert agreed == 20 and made >= 20


def test_lazy_name_can_be_replaced_and_restored(monkeypatch):
    fake = object()
    monkeypatch.setattr(t, "Fraction", fake)
    assert t.lookup("Fraction") is fake
    monkeypatch.undo()
    assert t.lookup("Fraction").__name__ == "Fraction"


def test_module_namespace_is_the_modules_own_dict():
    ns = t.namespace()
    assert ns is vars(t)
    assert eval("os.path.join('a', 'b')", ns) == os.path.join("a", "b")  # code run in it sees the module's names


@pytest.mark.parametrize("read", [lambda name: getattr(t, name), t.lookup])
def test_failed_lazy_import_is_its_statements_error_and_unknown_names_are_attribute_errors(read):
    with pytest.raises(ImportError, match=r"^cannot import name 'gcd' from 'fractions'$") as failed:
        read("_no_such_name")
    assert isinstance(failed.value.__cause__, AttributeError)
    with pytest.raises(ModuleNotFoundError, match="kvr_not_installed"):
        read("kvr_not_installed")
    with pytest.raises(AttributeError, match="module 'kelvaracore._kvrtest' has no attribute 'nope'"):
        t.nope
    assert not hasattr(t, "nope")


# dir(), tab completion and `import *` show lazy names before their first
# read, as they show bound names; only `import *` binds them. A package that
# cannot be imported (not installed, its import blocked by a None in
# sys.modules, refused by a finder) is left out, and listing fails on none.
@pytest.mark.parametrize("hidden, hide", [
    (set(), ""),
    ({"Fraction", "_no_such_name"}, 'sys.modules["fractions"] = None'),
    ({"Fraction", "_no_such_name"}, """class Refuse:
            def find_spec(self, name, path, target=None):
                if name == "fractions":
                    raise ImportError("refused")
        sys.meta_path.insert(0, Refuse())"""),
])
def test_lazy_names_are_listed_completed_and_star_imported_before_their_first_read(run_py, hidden, hide):
    out = run_py(f"""
        import json, rlcompleter, sys
        {hide}
        from kelvaracore import _kvrtest as t
        unbound = [n for n in ("decimal", "Fraction", "_no_such_name", "made") if n not in vars(t)]
        listed = dir(t)
        completer = rlcompleter.Completer({{"t": t}})
        completions = []
        while (c := completer.complete("t.", len(completions))) is not None:
            completions.append(c)
        loaded = [m for m in ("decimal", "fractions") if sys.modules.get(m)]
        public = sorted(n for n in vars(t) if not n.startswith("_"))
        star = {{}}
        exec("from kelvaracore._kvrtest import *", star)
        print(json.dumps([unbound, listed, sorted(vars(t)), completions, loaded, public,
                          sorted(star), sorted(getattr(t, "__all__", ["<none>"]))]))
    """)
    assert out.returncode == 0, out.stderr
    unbound, listed, bound, completions, loaded, public, star, has_all = json.loads(out.stdout)
    lazy = ["decimal", "Fraction", "_no_such_name", "made"]
    assert unbound == lazy
    shown = set(lazy) - hidden
    assert listed == sorted(set(bound) | shown | {"__all__"})  # a package this machine lacks is left out
    assert {"t." + n for n in shown - {"_no_such_name"}} <= set(completions)
    assert not {"t." + n for n in hidden} & set(completions)
    assert loaded == []
    assert star == sorted(set(public) | {"__builtins__"} | shown - {"_no_such_name"})
    assert has_all == sorted(set(star) - {"__builtins__"})      # __all__ names what import * binds


def test_star_import_takes_the_modules_own_all(monkeypatch):
    monkeypatch.setitem(vars(t), "__all__", ["Fraction", "_json"])
    star = {}
    exec("from kelvaracore._kvrtest import *", star)
    assert sorted(star) == ["Fraction", "__builtins__", "_json"]
    monkeypatch.undo()
    assert "__all__" not in vars(t) and "records" in t.__all__ and "_json" not in t.__all__


# typing.get_type_hints evaluates text annotations in the function's
# __globals__: the lazy names they read (quoted ones too) are there before
# anything else read them, and nothing else is imported.
def test_annotations_resolve_before_the_lazy_names_they_read_are_read(run_py):
    out = run_py("""
        import sys, typing
        from kelvaracore import _kvrtest as t
        before = [n for n in ("decimal", "Fraction", "made") if n in vars(t)]
        hints = typing.get_type_hints(t.hinted)
        import decimal, fractions
        print(before, hints == {"x": fractions.Fraction, "y": typing.Optional[decimal.Decimal],
                                "return": fractions.Fraction}, "made" in vars(t), t.made_times())
    """)
    assert out.stdout.strip() == "[] True False 0", out.stderr


@pytest.mark.parametrize("row, bindings", [
    ("import os", [("os", "os", "", False)]),
    ("import os.path", [("os", "os.path", "", True)]),
    ("import pandas as pd", [("pd", "pandas", "", False)]),
    ("import a.b as c", [("c", "a.b", "", False)]),
    ("from typing import Optional", [("Optional", "typing", "Optional", False)]),
    ("lazy from a.b import c as d,e", [("d", "a.b", "c", False), ("e", "a.b", "e", False)]),
    ("  lazy  import   requests ", [("requests", "requests", "", False)]),
])
def test_import_rows_read_as_the_python_statements(row, bindings):
    assert t.read_import_row(row) == bindings


@pytest.mark.parametrize("row", [
    "", "import", "imprt os", "import os as", "import os as a b", "import 1os", "import os..path",
    "from os import", "from os path", "from os import a b", "from os import a,", "from os import a as",
    "lazy", "lazy lazy import os",
])
def test_unreadable_import_rows_are_refused(row):
    with pytest.raises(SystemError, match="import table row"):
        t.read_import_row(row)


# -- call-time lookup ------------------------------------------------------------

@pytest.mark.parametrize("lookup", [t.lookup, t.lookup_text])
def test_lookup_reads_the_namespace_at_each_call(lookup, monkeypatch):
    assert lookup("os") is os
    monkeypatch.setattr(t, "os", "replaced")
    assert lookup("os") == "replaced"
    monkeypatch.delattr(t, "os")
    with pytest.raises(NameError, match=r"^name 'os' is not defined$"):
        lookup("os")


def test_lookup_of_a_non_text_key_is_a_name_error():
    with pytest.raises(NameError):
        t.lookup(12)


# -- log helper --------------------------------------------------------------------

class Recorder:
    def __init__(self):
        self.calls = []

    def __getattr__(self, level):
        return lambda *args, **kwargs: self.calls.append((level, args, kwargs))


def test_module_log_uses_the_module_logger_read_at_call_time(monkeypatch):
    with pytest.raises(NameError, match="'logger'"):
        t.log_module("info", "no logger yet")
    first, second = Recorder(), Recorder()
    monkeypatch.setattr(t, "logger", first, raising=False)
    t.log_module("warning", "one")
    monkeypatch.setattr(t, "logger", second)
    t.log_module("debug", "two", True)
    assert first.calls == [("warning", ("one",), {})]
    assert second.calls == [("debug", ("two",), {"exc_info": True})]


def test_explicit_logger_and_traceback_of_the_error_being_handled(monkeypatch, caplog):
    rec = Recorder()
    t.log_to(rec, "info", "caf\u00e9")
    assert rec.calls == [("info", ("caf\u00e9",), {})]

    monkeypatch.setattr(t, "logger", logging.getLogger("kvr.test.context"), raising=False)

    def fail():
        raise ValueError("the cause")

    with caplog.at_level(logging.ERROR, logger="kvr.test.context"):
        t.log_failure(fail)
    (record,) = caplog.records
    assert record.getMessage() == "it failed"
    assert record.exc_info[0] is ValueError and "the cause" in caplog.text


# -- hooks -------------------------------------------------------------------------

def test_hooks_are_called_through_the_module_names(monkeypatch):
    slept = []
    monkeypatch.setattr(t, "_sleep", slept.append)
    monkeypatch.setattr(t, "_now", lambda: "frozen")
    t.nap(3)
    t.nap(0.5)
    assert slept == [3, 0.5] and type(slept[0]) is int
    assert t.clock() == "frozen"
    monkeypatch.setattr(t, "_monotonic", lambda: 12.5)
    assert t.reading() == 12.5


@pytest.fixture
def clock_hooks():
    return t, datetime.timedelta(0)


def test_seconds_since_a_reading_ignores_the_wall_clock_and_a_stamp_follows_it(clock):
    """A duration runs on the monotonic clock: setting the wall clock back an
    hour changes nothing; the age of a wall-clock time stamp follows the wall
    clock, negative once it is set back past the stamp."""
    start, stamp = t.reading(), t.clock()
    clock.advance(2.5)
    assert t.since(start) == 2.5 and t.since(stamp) == 2.5
    clock.now -= datetime.timedelta(hours=1)
    assert t.since(start) == 2.5 and t.since(stamp) == 2.5 - 3600
    clock.sleep(1)
    assert t.since(start) == 3.5



# -- checked C-API results -----------------------------------------------------------

class BadKey:
    def __hash__(self):
        return 1

    def __eq__(self, other):
        raise RuntimeError("no equality")


@pytest.mark.parametrize("d, key, expected", [
    ({"a": None}, "a", (True, None)),
    ({"a": 1}, "b", (False, None)),
    ({1: "one"}, 1.0, (True, "one")),
])
def test_found_tells_a_missing_key_from_a_stored_value(d, key, expected):
    assert t.dict_found(d, key) == expected


@pytest.mark.parametrize("key, error", [([1], TypeError), (BadKey(), RuntimeError)])
def test_found_raises_the_error_of_a_failed_lookup(key, error):
    with pytest.raises(error):
        t.dict_found({BadKey(): 1}, key)


@pytest.mark.parametrize("d, key, expected, after", [
    ({"a": 1}, "a", (True, True, 1), {"a": 1}),
    ({"a": 1}, "b", (True, False, None), {"a": 1, "b": "b"}),
    ({"a": 1}, ["a"], (False, False, None), {"a": 1}),
])
def test_find_hashable_reports_an_unhashable_key(d, key, expected, after):
    assert t.find_or_add_hashable(d, key) == expected and d == after


def test_setdefault_hashable_keeps_the_first_value_and_passes_other_errors_on():
    d = {}
    assert t.setdefault_hashable(d, "a", 1) and t.setdefault_hashable(d, "a", 2) and d == {"a": 1}
    assert t.setdefault_hashable(d, {}, 3) is False and d == {"a": 1}
    with pytest.raises(RuntimeError, match="no equality"):
        t.find_or_add_hashable({BadKey(): 1}, BadKey())
    with pytest.raises(RuntimeError, match="no equality"):
        t.setdefault_hashable({BadKey(): 1}, BadKey(), 2)


class BadIter:
    def __iter__(self):
        raise RuntimeError("no iteration")


class Indexed:  # iterable through __getitem__ alone
    def __getitem__(self, i):
        if i < 2:
            return i
        raise IndexError(i)


def _python_unpack(value, n):
    if n == 2:
        a, b = value
        return [a, b]
    a, b, c = value
    return [a, b, c]


@pytest.mark.parametrize("make, n", [
    (lambda: (1, 2), 2), (lambda: [1, 2, 3], 3), (lambda: "ab", 2), (lambda: iter([1, 2]), 2),
    (Indexed, 2), (lambda: (1,), 2), (lambda: [1, 2, 3], 2), (lambda: (x for x in range(5)), 3),
    (lambda: 5, 3), (lambda: None, 2), (BadIter, 2), (Indexed, 3),
])
@pytest.mark.parametrize("unpack", ["unpack", "unpack_fixed"])
def test_unpack_gives_what_python_unpacking_gives(make, n, unpack):
    """The items, or the error type and text of `a, b = value`, from
    kvr::unpack(value, n) and kvr::unpack<n>(value)."""
    unpack = getattr(t, unpack)
    try:
        expected = _python_unpack(make(), n)
    except Exception as e:
        with pytest.raises(type(e)) as got:
            unpack(make(), n)
        assert str(got.value) == str(e)
    else:
        assert unpack(make(), n) == expected


class BadBool:
    def __bool__(self):
        raise RuntimeError("no truth")


def test_checked_results_raise_the_interpreter_error():
    assert t.format_checked(3.14159, ".2f") == "3.14"
    with pytest.raises(ValueError, match="Unknown format code"):
        t.format_checked(3, "q")
    assert t.truth_checked([1]) is True and t.truth_checked(0) is False
    with pytest.raises(RuntimeError, match="no truth"):
        t.truth_checked(BadBool())
    with pytest.raises(SystemError, match="without setting an error"):
        t.take_null_without_error()


def _raise(exc):
    def fn():
        raise exc
    return fn


@pytest.mark.parametrize("fn, expected", [
    (lambda: 5, 5),
    (_raise(ValueError("bad")), None),
    (_raise(AttributeError("x")), None),
])
def test_discard_exception_clears_the_exception_family(fn, expected):
    assert t.call_or_none(fn) == expected


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_discard_exception_passes_interrupts_and_exits_on(exc):
    with pytest.raises(exc):
        t.call_or_none(_raise(exc()))


def test_discard_exception_of_one_class_passes_the_others_on():
    assert t.call_or_none(_raise(UnicodeEncodeError("ascii", "é", 0, 1, "no")), UnicodeError) is None
    with pytest.raises(ValueError, match="other"):
        t.call_or_none(_raise(ValueError("other")), UnicodeError)


@pytest.mark.parametrize("x", [0.1, 1e22, -2.5, 1.0, float("inf"), float("nan"), 5e-324])
def test_float_repr_is_the_interpreters(x):
    assert t.float_repr(x) == repr(x)


def test_checked_capsule_import_finds_an_interface_or_raises_the_import_error():
    assert t.capsule_found("datetime.datetime_CAPI") is True
    with pytest.raises(ImportError):
        t.capsule_found("no_such_module_here.CAPI")
    with pytest.raises(AttributeError):
        t.capsule_found("datetime.no_such_capsule")
    with pytest.raises(AttributeError, match="not valid"):
        t.capsule_found("datetime.datetime")  # there, but no capsule


@pytest.mark.parametrize("value, expected", [("h\u00e9", b"h\xc3\xa9"), ("\ud800", UnicodeEncodeError),
                                             (b"x", TypeError)])
def test_checked_pointer_results_raise_the_interpreter_error(value, expected):
    if isinstance(expected, bytes):
        assert t.utf8_checked(value) == expected
    else:
        with pytest.raises(expected):
            t.utf8_checked(value)
    with pytest.raises(SystemError, match="without setting an error"):
        t.pointer_null_without_error()


# -- timed lock ----------------------------------------------------------------------

def test_timed_lock_raises_a_bare_timeout_error_by_default():
    lock = threading.Lock()
    lock.acquire()
    try:
        with pytest.raises(TimeoutError) as caught:
            t.hold_bare(lock, 0.05)
        assert caught.value.args == ()
    finally:
        lock.release()
    assert t.hold_bare(lock, 0.05) is True and not lock.locked()


# -- fast positional calls -----------------------------------------------------------

def _outcome(fn, args, kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except TypeError as e:
        return "TypeError", str(e).replace(fn.__name__, "f")


@pytest.mark.parametrize("args, kwargs", [
    ((1, 2), {}), ((1,), {}), ((), {"a": 1}), ((1,), {"b": 3}), ((), {}), ((1, 2, 3), {}),
    ((1,), {"c": 1}), ((1, 2), {"a": 1}),
])
def test_fast_positional_calls_match_the_general_binding(args, kwargs):
    assert _outcome(t.pair_fast, args, kwargs) == _outcome(t.pair_plain, args, kwargs)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, "x", None), {}), ((1,), {"k": 2})])
def test_fast_values_calls_match_the_general_binding(args, kwargs):
    assert _outcome(t.count_fast, args, kwargs) == _outcome(t.count_plain, args, kwargs)


@pytest.mark.parametrize("fn", [t.none_worded, t.none_fast])
def test_argument_less_wording(fn):
    name = fn.__name__
    assert fn() is None
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes no arguments \(2 given\)$"):
        fn(1, 2)
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes no keyword arguments$"):
        fn(x=1)
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes no keyword arguments$"):
        fn(1, x=1)
    # the general wording stays for functions that were not asked
    with pytest.raises(TypeError, match=r"takes exactly 0 positional arguments \(2 given\)"):
        t.none_plain(1, 2)
    assert t.no_arguments_wording_of(t.pair_plain) is False
