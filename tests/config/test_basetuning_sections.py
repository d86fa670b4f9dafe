"""Lists under numbered keys, families of numbered sections and single values."""
import configparser
import logging

import pytest

from basetuning_testkit import count_saves, logs, make, user_file  # noqa: F401
from kelvaracore.basetuning import ConfBase


@pytest.mark.parametrize("keys, expected", [
    (["item_0", "item_1", "item_3"], ["v0", "v1"]),  # stops at the first gap
    (["item_1", "item_2"], []),
    ([], []),
])
def test_get_list(keys, expected):
    assert ConfBase._get_list({k: "v" + k[-1] for k in keys}, "item_{}") == expected


def test_get_list_refuses_a_pattern_without_item_number():
    with pytest.raises(ValueError):
        ConfBase._get_list({"item": "x"}, "item")


FAMILY = """
    [other]
    a = 1

    [fam_2]
    name = two

    [fam_0]
    Name = zero
    count = 12
    flag =

    [fam_x]
    name = letters

    [fam_1]
    name = one
    count = abc
"""


def test_get_section_list_keeps_file_order_and_lowercases_keys(make):
    records = make(user=FAMILY)._get_section_list("fam_")
    assert [r["name"] for r in records] == ["two", "zero", "letters", "one"]
    assert "Name" not in records[1]


def test_get_section_list_converts_named_keys(make, logs):
    records = make(user=FAMILY)._get_section_list("fam_", {"count": int, "flag": bool})
    assert records[1]["count"] == 12 and records[1]["flag"] is False
    assert records[3]["count"] == "abc"  # kept as text after a warning
    assert "flag" not in records[3]  # keys a section lacks are not added
    assert "Unable to convert abc to type :<class 'int'>" in logs.messages(logging.WARNING)


def test_section_list_rewrite_renumbers_and_moves_to_end(make, user_file):
    conf = make(user=FAMILY)
    saves = count_saves(conf)
    conf._save_section_list("fam_", [{"Name": "a", "n": 1, "ok": True}, {"name": "b%c"}, {}])
    assert saves == [1]
    names = conf.config.sections()
    assert names[-3:] == ["fam_0", "fam_1", "fam_2"] and "fam_x" not in names
    assert names.index("other") < names.index("fam_0")
    assert make()._get_section_list("fam_") == [{"name": "a", "n": "1", "ok": "True"}, {"name": "b%c"}, {}]
    plain = configparser.ConfigParser()
    plain.read(user_file)
    assert plain["fam_1"]["name"] == "b%c"


@pytest.mark.parametrize("value, error", [
    (({"name": "a"},), AssertionError),  # not a list
    ([{"name": "a"}, {"name": None}], TypeError),  # an absent value has no text form
    ([{"Name": "a", "name": "b"}], configparser.DuplicateOptionError),
    # names the file cannot carry: the file would no longer parse or would read back otherwise
    ([{"": "a"}], ValueError),
    ([{"[other]": "a"}], ValueError),
    ([{"a\nb": "a"}], ValueError),
    ([{"a=b": "a"}], ValueError),
])
def test_refused_rewrite_leaves_family_untouched(make, user_file, value, error):
    conf = make(user=FAMILY)
    before_file = user_file.read_text()
    before = conf._get_section_list("fam_")
    with pytest.raises(error):
        conf._save_section_list("fam_", value)
    assert conf._get_section_list("fam_") == before
    assert user_file.read_text() == before_file
    conf._save()  # what is in memory still writes a file that reads back
    assert make()._get_section_list("fam_") == before


def test_empty_list_removes_family(make):
    conf = make(user=FAMILY)
    conf._save_section_list("fam_", [])
    assert conf._get_section_list("fam_") == [] and conf.config.has_section("other")


def test_save_value(make, user_file):
    conf = make(user="[other]\na = 1\n")
    saves = count_saves(conf)
    conf._save_value("new", "key", None)
    conf._save_value("new", "key", None)
    conf._save_value("new", "flag", False)
    assert len(saves) == 3
    assert conf.config.sections()[-1] == "new"
    assert user_file.read_text().endswith("[new]\nkey = None\nflag = False\n\n")


@pytest.mark.parametrize("section, key", [("", "key"), ("new", ""), ("new\nx", "key"), ("new", "#key")])
def test_save_value_refuses_names_the_file_cannot_carry(make, user_file, section, key):
    conf = make(user="[other]\na = 1\n")
    with pytest.raises(ValueError):
        conf._save_value(section, key, "v")
    assert conf.config.sections() == ["other"]
    assert make().config.sections() == ["other"]


def test_get_list_passes_on_a_failing_lookup(make):
    conf = make(user="[list]\nitem_0 = a\nitem_1 = 5%\n")
    with pytest.raises(configparser.InterpolationError):
        ConfBase._get_list(conf.config["list"], "item_{}")
