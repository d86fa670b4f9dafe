"""Formula records, resource addresses and the saved-record reader."""
import logging
import sys
import traceback
from datetime import datetime
from enum import Enum

import pytest

import kelvaracore.util as util
from kelvaracore.baseglyphs import AWSResourceAddress, KvrDeserializer, KVRFunction, OPResult, ResourceAddress


# --- KVRFunction ---------------------------------------------------------------

def entry(*labels, extra=()):
    return ["MATH", "F", "Does f.", "F(1) = 1", "", "", [[label, "Integer", "a number"] for label in labels],
            "Integer", *extra]


@pytest.mark.parametrize("labels", [(), ("!Value",), ("Value", "value"), ("Start Date", "StartDate"),
                                    ("!Number", "*Numbers", "Digits")])
def test_formula_record_accepts_distinct_labels(labels):
    e = entry(*labels)
    f = KVRFunction(e)
    assert list(vars(f)) == ["category", "name", "description", "example", "help_url", "keywords", "arr_param",
                             "return_type"]
    assert [getattr(f, k) for k in vars(f)] == e[:8]
    assert f.arr_param is e[6]


@pytest.mark.parametrize("labels", [("!Value", "*Value"), ("!Value", "Value"), ("Va!lue", "Value"),
                                    ("A", "B", "C", "*B")])
def test_formula_record_rejects_duplicate_labels(labels):
    with pytest.raises(NameError) as e:
        KVRFunction(entry(*labels))
    assert str(e.value) == "Function F has two parameters with the same name"


def test_formula_record_ignores_extra_items_and_needs_eight():
    assert KVRFunction(entry("X", extra=["ninth"])).return_type == "Integer"
    with pytest.raises(IndexError):
        KVRFunction(entry()[:7])


# --- ResourceAddress -----------------------------------------------------------

def test_resource_address():
    r = ResourceAddress("GCP", "b", "data/in/x.csv")
    assert vars(r) == dict(cloud="GCP", bucket="b", key="data/in/x.csv", prefix="data/in/")
    assert str(r) == "ResourceAddress - cloud: GCP bucket: b key = data/in/x.csv"
    a = AWSResourceAddress("b", "x.csv")
    assert isinstance(a, ResourceAddress) and (a.cloud, a.prefix) == ("AWS", "")
    assert str(a) == str(ResourceAddress("AWS", "b", "x.csv"))


@pytest.mark.parametrize("parts, exc, message", [
    (("a", "b", "c"), ValueError, "too many values to unpack (expected 2)"),
    (("a",), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (iter(["a", "b", "c"]), ValueError, "too many values to unpack (expected 2)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_resource_address_needs_a_two_part_split(monkeypatch, parts, exc, message):
    monkeypatch.setattr(util.ObjectMetaTextUtil, "split_to_prefix_and_name", staticmethod(lambda key: parts))
    with pytest.raises(exc) as e:
        AWSResourceAddress("b", "k")
    assert str(e.value) == message


def test_resource_address_without_the_util_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "kelvaracore.util", None)
    with pytest.raises(ImportError):
        ResourceAddress("AWS", "b", "k")


# --- KvrDeserializer -----------------------------------------------------------

class Color(Enum):
    RED = "red"

    @classmethod
    def from_value(cls, value):
        return cls(value.lower())


class Child:
    def __init__(self, d):
        self.d = d

    @classmethod
    def create_from_dict(cls, d):
        if d == "bad":
            raise ValueError("bad child")
        return cls(d)


class NameFails:
    """A would-be child class whose name cannot be read."""
    @property
    def __name__(self):
        raise RuntimeError("no name")


class Record:
    def __init__(self):
        self.name = "default"
        self.items = ["original"]
        self.color = None
        self.when = None
        self.child = None


def read(prop, saved, **options):
    r = Record()
    KvrDeserializer.deserialize(r, saved, prop, **options)
    return r


def test_plain_child_enum_date_and_list_properties(core_log):
    assert read("name", {"name": "n"}).name == "n"
    assert read("child", {"child": {"a": 1}}, child_class=Child).child.d == {"a": 1}
    assert read("color", {"color": "RED"}, enum_class=Color).color is Color.RED
    assert read("when", {"when": "2024-02-03 04:05:06"}, is_date=True).when == datetime(2024, 2, 3, 4, 5, 6)
    assert [c.d for c in read("items", {"items": [1, 2]}, child_class=Child, is_list=True).items] == [1, 2]
    r = read("items", {"items": (1, "2")}, is_list=True)
    assert r.items == [1, "2"] and type(r.items) is list
    # is_date only applies to a plain property
    assert read("items", {"items": ["2024-01-01"]}, is_list=True, is_date=True).items == ["2024-01-01"]
    assert core_log == []


@pytest.mark.parametrize("prop, saved, options, level, message", [
    ("name", None, {}, "WARNING", "Potential deserialization issue: serialized_dict is none"),
    ("name", {}, {}, "WARNING", "Potential deserialization issue: name is not in serialized_dict\n"
                                "Are you using a newer version of the App to load .kvr file?"),
    ("size", {"size": 3}, {}, "WARNING", "Potential deserialization issue: Cannot find size in Record\n"
                                         "Are you using an older App version to load a newer .kvr file?"),
    ("child", {"child": {}}, dict(child_class=int), "ERROR",
     "Deserialization failed for int since it did not implement create_from_dict"),
    ("child", {"child": {}}, dict(child_class=object()), "ERROR",
     "Deserialization failed for Unknown since it did not implement create_from_dict"),
    # only a missing name reads "Unknown"; an error while reading it is a failed read
    ("child", {"child": {}}, dict(child_class=NameFails()), "ERROR", "Could deserialize child"),
    ("color", {"color": ["RED"]}, dict(enum_class=Color, is_list=True), "ERROR", "Enum lists are not implemented"),
    ("color", {"color": "x"}, dict(enum_class=str), "ERROR",
     "Deserialization failed for str enum since it did not implement from_value"),
    ("when", {"when": "not a date"}, dict(is_date=True), "ERROR", "Couldn't convert date value : not a date"),
    ("color", {"color": "BLUE"}, dict(enum_class=Color), "ERROR", "Could deserialize color"),
    ("items", {"items": 5}, dict(is_list=True), "ERROR", "Could deserialize items"),
])
def test_problems_are_reported_not_raised(core_log, prop, saved, options, level, message):
    before = vars(Record())
    r = read(prop, saved, **options)
    assert vars(r) == before
    assert [(rec.levelname, rec.getMessage()) for rec in core_log] == [(level, message)]
    assert bool(core_log[0].exc_info) == message.startswith("Could deserialize")


def test_none_value_is_skipped_silently(core_log):
    assert read("name", {"name": None}).name == "default"
    assert core_log == []


def test_failing_list_item_keeps_the_old_list(core_log):
    r = read("items", {"items": [{"a": 1}, {"b": 2}, "bad"]}, child_class=Child, is_list=True)
    assert r.items == ["original"]
    (rec,) = core_log
    assert rec.getMessage() == "Could deserialize items" and rec.levelname == "ERROR"
    assert rec.exc_info[0] is ValueError and "bad child" in "".join(traceback.format_exception(*rec.exc_info))
    # the caller goes on with its next property
    KvrDeserializer.deserialize(r, {"name": "next"}, "name")
    assert r.name == "next"


def test_child_and_enum_together(core_log):
    r = read("child", {"child": {}}, child_class=Child, enum_class=Color)
    assert r.child is None
    (rec,) = core_log
    assert rec.getMessage() == "Could deserialize child"
    assert rec.exc_info[0] is AssertionError and str(rec.exc_info[1]) == "Cannot use both child_class and enum_class"


def test_extra_arguments_are_ignored(core_log):
    r = Record()
    KvrDeserializer.deserialize(r, {"name": "n"}, "name", None, False, None, False, "extra", 1, whatever=True)
    assert r.name == "n" and core_log == []


def test_record_built_while_the_reader_handles_an_error(core_log):
    """A handler that runs while the reader handles an exception sees that
    exception as a Python handler would: OPResult(exc_info=True) captures it."""
    seen = []

    class Capture(logging.Handler):
        def emit(self, record):
            if record.exc_info:
                seen.append((OPResult(exc_info=True), record.exc_info[1],
                             "".join(traceback.format_exception(*record.exc_info))))

    from kelvaracore.chronwarden import Log, get_logger
    handler = Capture()
    get_logger(Log.CORE).addHandler(handler)
    try:
        read("child", {"child": "bad"}, child_class=Child)
    finally:
        get_logger(Log.CORE).removeHandler(handler)
    ((result, exc, text),) = seen
    assert result.status == "error"
    assert result.msg == "ValueError occurred: bad child"
    assert result.details == f"ValueError occurred: bad child\n\n{text}"
    assert "create_from_dict" in text and text.startswith("Traceback (most recent call last):")


def test_reports_fall_back_to_stderr(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "kelvaracore.chronwarden", None)
    assert KvrDeserializer.report_warning("careful") is None
    KvrDeserializer.report_error("broken")
    read("name", None)
    assert capsys.readouterr().err == ("careful\nbroken\n"
                                       "Potential deserialization issue: serialized_dict is none\n")


def test_reports_pass_exc_info_on(core_log):
    try:
        raise KeyError("k")
    except KeyError:
        KvrDeserializer.report_error("with")
        KvrDeserializer.report_warning("without")
        KvrDeserializer.report_warning("asked", exc_info=True)
    assert [(r.levelname, r.getMessage(), bool(r.exc_info)) for r in core_log] == [
        ("ERROR", "with", True), ("WARNING", "without", False), ("WARNING", "asked", True)]


def test_child_wins_over_enum_with_assertions_off(run_py_optimized):
    out = run_py_optimized("""
        from kelvaracore.baseglyphs import KvrDeserializer
        class Child:
            @staticmethod
            def create_from_dict(d):
                return ("child", d)
        class Lookup:
            @staticmethod
            def from_value(v):
                return ("enum", v)
        class NoLookup:
            pass
        class R:
            def __init__(self):
                self.a = self.b = None
        r = R()
        KvrDeserializer.deserialize(r, {"a": 1, "b": 2}, "a", child_class=Child, enum_class=Lookup)
        KvrDeserializer.deserialize(r, {"a": 1, "b": 2}, "b", child_class=Child, enum_class=NoLookup)
        print(r.a, r.b)
    """, env={"KVR_DISABLE_FILE_LOGGING": "1"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "('child', 1) None"
    assert "Deserialization failed for NoLookup enum since it did not implement from_value" in out.stdout + out.stderr


class Interrupted:
    @classmethod
    def create_from_dict(cls, d):
        raise KeyboardInterrupt


def test_interrupt_while_reading_is_not_swallowed(core_log):
    # Ctrl-C (and SystemExit) end the read; only ordinary errors are reported.
    with pytest.raises(KeyboardInterrupt):
        read("child", {"child": {}}, child_class=Interrupted)
    assert core_log == []
