"""Saves from several processes over one user file: a save writes what its
object changed over the file's current content, under a lock between
processes, so what another process saved in the meantime survives."""
import configparser
import contextlib
import copy
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from basetuning_testkit import make, read_only_folder, user_file, write_user  # noqa: F401
from shared_testkit import WAIT, Together, fifo_in_place

TESTS = Path(__file__).resolve().parents[1]


def saved(path):
    p = configparser.ConfigParser()
    p.read(path, encoding="utf-8")
    return p


def other_process(run_py, code):
    """Run `code` with `conf`, a settings object of a process of its own."""
    r = run_py("from kelvaracore.basetuning import Basetuning\nconf = Basetuning()\n" + textwrap.dedent(code))
    assert r.returncode == 0, r.stderr


LOGIN = """
    from kelvaracore.api_k8s import K8sConfig
    conf.save_k8s_config_list([K8sConfig(host_url="https://one.example", email="a@x.io", username="ann",
                                         refresh_token="tok-a")])
"""

# What this process does after the other process saved: each one saves.
THIS_SAVE = {
    "a setter": lambda conf: setattr(conf, "network__proxy_port", "3128"),
    "a read of a key the user file lacks": lambda conf: conf.cloud__latest_node_number,
    "a rewrite of another family": lambda conf: conf.add_cloud_config({"name": "mine"}),
}


@pytest.mark.parametrize("save", THIS_SAVE.values(), ids=THIS_SAVE)
def test_login_saved_by_another_process_survives(make, home, user_file, run_py, save):
    write_user(home, """
        [network]
        proxy_host = old-host
        [container]
        engine = docker
    """)
    conf = make()
    assert conf.network__proxy_host == "old-host" and conf.container__engine == "docker"
    other_process(run_py, LOGIN + """
    conf.network__proxy_host = "their-host"
    conf.cloud__latest_node_number = 7
    """)
    save(conf)
    file = saved(user_file)
    assert file["k8s_config_0"]["username"] == "ann" and file["k8s"]["default_region_key"] == "ann@one.example"
    # what this object read but did not change keeps the other process's newer value
    assert file["network"]["proxy_host"] == "their-host"
    # a key filled in from the defaults on a read does not replace a saved one
    assert file["cloud"]["latest_node_number"] == "7"
    assert [c.username for c in make().get_k8s_config_list()] == ["ann"]


def test_this_objects_changes_win_for_their_keys_and_removals_carry(make, home, user_file, run_py):
    write_user(home, """
        [container]
        engine = docker
        [cloud_config_0]
        name = a
        [cloud_config_1]
        name = b
    """)
    conf = make()
    other_process(run_py, """
    conf.container__engine = "podman"
    conf.network__proxy_port = "8080"
    """)
    conf.container__engine = "nerdctl"                   # the same key: the last save wins
    conf.cloud_config_list = [{"name": "b"}]              # a shorter family: the rest removed
    file = saved(user_file)
    assert file["container"]["engine"] == "nerdctl"
    assert file["network"]["proxy_port"] == "8080"
    assert [s for s in file.sections() if s.startswith("cloud_config_")] == ["cloud_config_0"]
    assert file["cloud_config_0"]["name"] == "b"
    # a later save of the other process keeps this one's changes in turn
    other_process(run_py, 'conf.network__proxy_user = "u"')
    file = saved(user_file)
    assert (file["container"]["engine"], file["network"]["proxy_user"]) == ("nerdctl", "u")


WRITER = """
import sys
from kelvaracore.basetuning import Basetuning
conf = Basetuning()
me = sys.argv[1]
for n in range({saves}):
    conf._save_value("race", "writer_" + me, n)
print("done")
"""


@pytest.mark.parametrize("writers", [4, 8])
def test_writers_of_different_keys_side_by_side_lose_nothing(home, user_file, writers):
    saves = 15
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS.parent / "src"), str(TESTS)]))
    procs = [subprocess.Popen([sys.executable, "-c", WRITER.format(saves=saves), str(i)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(writers)]
    for p in procs:
        out, err = p.communicate(timeout=WAIT)
        assert p.returncode == 0 and out.strip() == "done", err
    file = saved(user_file)
    assert {k: file["race"][k] for k in file["race"]} == {f"writer_{i}": str(saves - 1) for i in range(writers)}


# -- what a save carries: what its object wrote -------------------------------------

def test_a_write_of_the_value_read_is_saved(make, user_file):
    make().container__engine = "docker"
    a = make()
    make().container__engine = "nerdctl"
    a.container__engine = "docker"          # the value `a` read, but written after the other save
    assert saved(user_file)["container"]["engine"] == "docker"


def login(host, user, token="tok"):
    from kelvaracore.api_k8s import K8sConfig
    return K8sConfig(host_url=f"https://{host}", email=f"{user}@x.io", username=user, refresh_token=token)


def logins_saved(user_file):
    file = saved(user_file)
    return [(file[s]["username"], file[s]["refresh_token"]) for s in file.sections() if s.startswith("k8s_config_")]


def test_two_objects_logging_in_one_after_the_other_keep_both_logins(make, user_file):
    first, second = make(), make()          # two notebooks, each with the logins of its start
    first.save_k8s_config_list(first.get_k8s_config_list() + [login("a.example", "ann")])
    second.save_k8s_config_list(second.get_k8s_config_list() + [login("b.example", "bob")])
    assert logins_saved(user_file) == [("ann", "tok"), ("bob", "tok")]
    assert saved(user_file)["k8s"]["default_region_key"] == "bob@b.example"
    # the object that saved holds the merged logins, as the file does
    assert [c.username for c in second.get_k8s_config_list()] == ["ann", "bob"]


def test_a_token_another_process_replaced_is_kept_unless_changed_here(make, user_file):
    make().save_k8s_config_list([login("a.example", "ann", "old")])
    stale = make()
    make().save_k8s_config_list([login("a.example", "ann", "new")])     # refreshed elsewhere
    stale.save_k8s_config_list(stale.get_k8s_config_list() + [login("b.example", "bob")])
    assert logins_saved(user_file) == [("ann", "new"), ("bob", "tok")]
    stale.save_k8s_config_list([login("a.example", "ann", "mine"), login("b.example", "bob")])  # changed here
    assert logins_saved(user_file) == [("ann", "mine"), ("bob", "tok")]


def test_the_default_region_key_names_a_saved_login(make, user_file):
    make().save_k8s_config_list([login("a.example", "ann")])
    a = make()
    make().save_k8s_config_list([login("a.example", "ann"), login("b.example/", "bob")])
    a.save_k8s_config_list([login("a.example", "ann")])   # leaves the default `a` read
    file = saved(user_file)
    assert [u for u, _ in logins_saved(user_file)] == ["ann", "bob"]     # `a` never touched bob's
    assert file["k8s"]["default_region_key"] == "bob@b.example/"         # a save that left it keeps the other's
    assert a.k8s__default_region_key == "bob@b.example/"
    a.save_k8s_config_list([login("b.example/", "bob"), login("a.example", "ann")])     # makes ann the default
    assert saved(user_file)["k8s"]["default_region_key"] == "ann@a.example"
    # a login removed here, while another object made it the default: the key follows the logins
    b = make()
    make().k8s__default_region_key = "bob@b.example/"
    b.save_k8s_config_list([login("b.example/", "bob")])                 # ann removed here
    c = make()
    c.save_k8s_config_list([])                                           # and bob
    assert logins_saved(user_file) == [] and saved(user_file)["k8s"]["default_region_key"] == ""


C = [{"name": f"c{i}"} for i in range(4)]
EDITED = {"name": "c1", "size": "9"}


def cloud_state(conf):
    """(the configurations saved, the default) as a new object reads them."""
    fresh = type(conf)()
    return fresh.cloud_config_list, fresh.cloud_default_config


def copied(copy_list, order):
    """A change that makes the list anew with `copy_list` (each mapping a
    copy: none of those handed out), edits c1's copy and keeps the copies at
    the places `order` names."""
    def change(L):
        new = copy_list(L)
        new[1]["size"] = "9"
        L[:] = [new[i] for i in order]
    return change


# What this object sets after [c0, c1, c2] with c1 the default: what the file
# holds then, the default still naming c1 (or what c1 was edited into).
@pytest.mark.parametrize("change, stored", [
    (lambda L: L.__setitem__(1, EDITED), [C[0], EDITED, C[2]]),
    (lambda L: L.reverse(), [C[2], C[1], C[0]]),
    (lambda L: L.insert(0, L.pop()), [C[2], C[0], C[1]]),
    (lambda L: L.insert(0, C[3]), [C[3], C[0], C[1], C[2]]),
    (lambda L: L.pop(0), [C[1], C[2]]),
    (lambda L: (L[1].update(size="9"), L.insert(0, L.pop(1))), [EDITED, C[0], C[2]]),
    (lambda L: (L[1].update(size="9"), L.pop(0)), [EDITED, C[2]]),
    (lambda L: L.__setitem__(slice(None), [{**L[1], "size": "9"}, L[2]]), [EDITED, C[2]]),
    (lambda L: L.__setitem__(slice(None), [dict(L[1], size="9"), L[0], L[2]]), [EDITED, C[0], C[2]]),
    (copied(lambda L: [{**c} for c in L], (1, 0, 2)), [EDITED, C[0], C[2]]),
    (copied(lambda L: [dict(c) for c in L], (1, 2)), [EDITED, C[2]]),
    (copied(copy.deepcopy, (1, 0, 2)), [EDITED, C[0], C[2]]),
    (copied(copy.deepcopy, (1, 2)), [EDITED, C[2]]),
    (copied(lambda L: json.loads(json.dumps(L)), (1, 0, 2)), [EDITED, C[0], C[2]]),
    (copied(lambda L: json.loads(json.dumps(L)), (1, 2)), [EDITED, C[2]]),
], ids=["edited in place", "reversed", "last moved first", "one put first", "first removed",
        "edited and moved first", "edited beside a removal",
        "{**c} edited beside a removal", "dict(c, ...) edited and moved first",
        "all {**c}, edited and moved first", "all dict(c), edited beside a removal",
        "deep copy edited and moved first", "deep copy edited beside a removal",
        "JSON round trip edited and moved first", "JSON round trip edited beside a removal"])
def test_a_cloud_configuration_keeps_its_place_and_the_default_follows_it(make, change, stored):
    b = make()
    b.cloud_config_list = C[:3]
    b.cloud__default_config_index = 1
    L = b.cloud_config_list
    change(L)
    b.cloud_config_list = L
    assert cloud_state(b) == (stored, EDITED if EDITED in stored else C[1])
    assert b.cloud_config_list == stored and b.cloud_default_config == cloud_state(b)[1]


DUP = [{"name": "c0"}, {"name": "dup", "zone": "a"}, {"name": "dup", "zone": "b"}]
LOST_C1 = ("The default cloud configuration 'c1' (number 1) cannot be told among the edited copies saved in its "
           "place: no cloud configuration is the default now")


# Lists made anew from copies that leave the chosen configuration to be told
# from its content, with the default c1 (number 1): the default stays on the
# entry the copy came from where one reading is certain (one entry left, one
# mapping came), else no configuration is the default and a warning names
# the choice lost; never another entry at the default's old number, nor the
# one a copy's place alone suggests (copies swapped, or one removed beside).
@pytest.mark.parametrize("before, change, stored, default, warning", [
    (C[:3], lambda L: [dict(L[1], name="c1-gpu"), L[0], L[2]], [{"name": "c1-gpu"}, C[0], C[2]],
     {"name": "c1-gpu"}, None),
    (DUP, lambda L: [L[0], L[2], dict(L[1], size="9")], [DUP[0], DUP[2], dict(DUP[1], size="9")],
     dict(DUP[1], size="9"), None),
    (C[:3], lambda L: [L[0], L[2], dict(L[1], size="9"), dict(L[1], rev="1")],
     [C[0], C[2], EDITED, {"name": "c1", "rev": "1"}], None, LOST_C1),
    (C[:3], lambda L: [L[0], dict(L[1], name="c1x"), L[2]], [C[0], {"name": "c1x"}, C[2]], {"name": "c1x"}, None),
    (C[:3], lambda L: [dict(L[1], name="c1-gpu"), L[2]], [{"name": "c1-gpu"}, C[2]], None, LOST_C1),
    (C[:3], lambda L: [L[2], dict(L[1], name="c1-gpu")], [C[2], {"name": "c1-gpu"}], None, LOST_C1),
    (C[:3], lambda L: [dict(L[1], name="c1x"), dict(L[0], name="c0x"), L[2]],
     [{"name": "c1x"}, {"name": "c0x"}, C[2]], None, LOST_C1),
    (C[:3], lambda L: [dict(L[0], name="c0x"), dict(L[1], name="c1x"), L[2]],
     [{"name": "c0x"}, {"name": "c1x"}, C[2]], None, LOST_C1),
    (C[:3], lambda L: [dict(c, name=c["name"] + "x") for c in L[1:]], [{"name": "c1x"}, {"name": "c2x"}], None,
     LOST_C1),
], ids=["renamed and moved", "a copy of one of two of a name moved last", "two copies of the default",
        "renamed in its place", "renamed beside a removal before it", "renamed, moved last beside a removal",
        "two renamed and swapped", "two renamed in their places", "all renamed beside a removal"])
def test_the_default_through_copies_that_hide_it(make, log_records, before, change, stored, default, warning):
    records = log_records("kelvara.core")
    b = make()
    b.cloud_config_list = before
    b.cloud__default_config_index = 1
    b.cloud_config_list = change(b.cloud_config_list)
    assert cloud_state(b) == (stored, default)
    assert (b.cloud_config_list, b.cloud_default_config) == (stored, default)
    assert [r.getMessage() for r in records if r.levelname == "WARNING"] == ([warning] if warning else [])
    if default is None:
        assert b.cloud__default_config_index == type(b)().cloud__default_config_index == -1


FAILED_FAMILY_SAVES = {
    "a cloud configuration moved": (
        lambda conf: None,
        lambda conf: setattr(conf, "cloud_config_list", [C[2], C[0], C[1]]),
        lambda conf: (conf.cloud_default_config, conf.cloud__default_config_index), (C[1], 2)),
    "a cloud configuration edited by copy and the others removed": (
        lambda conf: None,
        lambda conf: setattr(conf, "cloud_config_list", [dict(conf.cloud_config_list[1], size="9")]),
        lambda conf: (conf.cloud_default_config, conf.cloud__default_config_index), (EDITED, 0)),
    "the default login removed": (
        lambda conf: conf.save_k8s_config_list([login("a.example", "ann"), login("b.example", "bob")]),
        lambda conf: conf.save_k8s_config_list([login("a.example", "ann")]),
        lambda conf: conf.k8s__default_region_key, "ann@a.example"),
}


@pytest.mark.parametrize("before, change, default, expected", FAILED_FAMILY_SAVES.values(), ids=FAILED_FAMILY_SAVES)
def test_a_default_follows_its_entry_through_a_failed_save(make, user_file, before, change, default, expected):
    """The working copy a failed save leaves names the same entry as its
    default, and so does the file once the next save writes it."""
    conf = make()
    conf.cloud_config_list = C[:3]
    conf.cloud__default_config_index = 1
    before(conf)
    with read_only_folder(user_file.parent):
        change(conf)
    assert default(conf) == expected
    conf.network__proxy_port = "3128"
    assert default(conf) == default(make()) == expected


def test_cloud_configurations_another_process_edited_and_reordered(make, run_py):
    a = make()
    a.cloud_config_list = C[:3]
    a.cloud__default_config_index = 1
    other_process(run_py, """
    conf.cloud_config_list = [{"name": "c2", "size": "5"}, {"name": "c0"}, {"name": "c1"}]
    conf.cloud__default_config_index = 0
    """)
    L = a.cloud_config_list
    L[1] = EDITED
    a.cloud_config_list = L                               # c1 edited here, c2 left as read
    # their edit and order kept, c2 as read not brought back, the default still theirs
    assert cloud_state(a) == ([{"name": "c2", "size": "5"}, C[0], EDITED], {"name": "c2", "size": "5"})
    # a default set here names the configuration this object saw at that place
    other_process(run_py, 'conf.cloud_config_list = conf.cloud_config_list[::-1]')
    a.cloud__default_config_index = 0                     # {c2, size 5} in this object's list
    assert cloud_state(a) == ([EDITED, C[0], {"name": "c2", "size": "5"}], {"name": "c2", "size": "5"})
    assert a.cloud__default_config_index == 2
    # a list set here in a new order is stored in that order, beside their new order and their addition
    other_process(run_py, 'conf.cloud_config_list = conf.cloud_config_list[1:] + [conf.cloud_config_list[0], {"name": "c3"}]')
    a.cloud_config_list = a.cloud_config_list[::-1]
    assert cloud_state(a) == ([{"name": "c2", "size": "5"}, C[0], EDITED, C[3]], {"name": "c2", "size": "5"})


def test_a_cloud_configuration_edited_in_two_processes_stays_one_entry(make, run_py):
    p = make()
    p.cloud_config_list = C[:3]
    p.cloud__default_config_index = 2
    L = p.cloud_config_list
    other_process(run_py, 'conf.add_cloud_config({"name": "c3"})')
    L[2]["size"] = "9"
    p.cloud_config_list = [L[1], L[0], L[2]]             # c0 and c1 swapped, c2 (the default) edited
    c2 = {"name": "c2", "size": "9"}
    assert cloud_state(p) == ([C[1], C[0], c2, C[3]], c2)
    L = p.cloud_config_list
    other_process(run_py, """
    L = conf.cloud_config_list
    L[0]["size"] = "theirs"
    conf.cloud_config_list = L
    """)
    L[0]["size"] = "mine"
    p.cloud_config_list = L                               # the same entry edited here, later: this edit wins
    assert cloud_state(p) == ([{"name": "c1", "size": "mine"}, C[0], c2, C[3]], c2)


def test_cloud_configurations_rewritten_by_a_writer_that_keeps_no_ids(make, user_file):
    """The ids sit beside the default's index, so a reader or writer that
    knows nothing of them reads the file as it always did; when such a writer
    moves or edits entries, an id goes with the entry that still has the text
    it was stored with."""
    p = make()
    p.cloud_config_list = C[:3]
    p.cloud__default_config_index = 1
    L = p.cloud_config_list
    old = configparser.ConfigParser(interpolation=None)
    old.read(user_file, encoding="utf-8")
    entries = [dict(old[f"cloud_config_{i}"]) for i in range(3)]
    entries[0]["size"] = "5"
    for i, entry in enumerate([entries[2], entries[1], entries[0]]):   # reversed, c0 edited
        old.remove_section(f"cloud_config_{i}")
        old[f"cloud_config_{i}"] = entry
    with open(user_file, "w", encoding="utf-8") as f:
        old.write(f)
    assert [dict(old[f"cloud_config_{i}"]) for i in range(3)] == [C[2], C[1], {"name": "c0", "size": "5"}]
    L[1]["size"] = "9"
    p.cloud_config_list = L                               # c1 edited here: found in its new place
    assert cloud_state(p)[0] == [C[2], EDITED, {"name": "c0", "size": "5"}]


def test_cloud_configurations_merge_by_their_content(make, user_file):
    write_user(user_file.parent.parent, """
        [cloud_config_0]
        name = shared
    """)
    first, second = make(), make()
    first.add_cloud_config({"name": "mine", "region": "eu"})
    second.cloud_config_list = []                                        # removes only what it had
    second.add_cloud_config({"name": "theirs"})
    assert make().cloud_config_list == [{"name": "mine", "region": "eu"}, {"name": "theirs"}]


@pytest.mark.parametrize("file_default, expected", [(0, {"name": "shared"}), (-1, None)])
def test_a_default_chosen_in_an_older_view_of_an_entry_removed_meanwhile_leaves_the_files(make, user_file,
                                                                                           file_default, expected):
    write_user(user_file.parent.parent, f"""
        [cloud]
        default_config = {file_default}

        [cloud_config_0]
        name = shared

        [cloud_config_1]
        name = a

        [cloud_config_2]
        name = b
    """)
    first, second = make(), make()
    second.cloud_config_list = [c for c in second.cloud_config_list if c["name"] != "a"]
    first.cloud__default_config_index = 1  # "a" in its view; its number now names "b" in the file
    assert make().cloud_default_config == first.cloud_default_config == expected


# -- logins from many processes --------------------------------------------------------

LOGIN_PROCESS = """
import sys
from kelvaracore.api_k8s import K8sConfig
from kelvaracore.basetuning import basetuning_glbl as conf
n = sys.argv[1]
logins = conf.get_k8s_config_list()          # read before any of the others saved
print("ready", flush=True)
sys.stdin.readline()
logins.append(K8sConfig(host_url=f"https://r{n}.example", email=f"u{n}@x.io", username=f"u{n}",
                        refresh_token="t"))
conf.save_k8s_config_list(logins)
print("done", flush=True)
"""


@pytest.mark.parametrize("count", [2, 8])
def test_processes_logging_in_at_once_keep_every_login(home, user_file, count):
    with Together(LOGIN_PROCESS, range(count)) as procs:
        assert procs.started() == ["ready"] * count
        for code, out, err in procs.go():
            assert code == 0 and out.strip() == "done", err
    file = saved(user_file)
    users = sorted(u for u, _ in logins_saved(user_file))
    assert users == sorted(f"u{i}" for i in range(count))
    assert file["k8s"]["default_region_key"] in {f"u{i}@r{i}.example" for i in range(count)}


# -- many processes choosing defaults ------------------------------------------------------
# Each process logs in and out (of one login, of all it knows), sets the
# default region, adds, edits, moves and removes cloud configurations and
# sets the default one, at random. The file's writes are numbered under the
# lock (a counter beside the processes), so the order of the saves is known.
# A choice counts when the write that made it put it in the file, as read
# from that write (read back afterwards, it may show another process's later
# write). At the end the default key names the login the last chooser chose
# while it is saved, the default configuration the one last chosen while it
# stayed in the file (one removed and then saved again by another process's
# edit of an older view comes back as an entry, not as the default);
# after every step a new process's view has a default key that names a saved
# login (empty only with none saved) and no entry twice.

CHOOSER = r"""
import configparser, json, random, sys
from kelvaracore.api_k8s import K8sConfig
from kelvaracore.basetuning import Basetuning, basetuning_glbl as conf
from kelvaracore.zonewarden import regions
n, saves, folder = sys.argv[1].split(":", 2)
n, saves = int(n), int(saves)
rng = random.Random(n)
counter = folder + "/writes"
write, last, written = configparser.ConfigParser.write, [None], [None]

def defaults_in(parser):
    # The defaults as a write puts them in the file: the default login's key
    # and the name of the default configuration (the section its index numbers).
    index = parser.get("cloud", "default_config", raw=True, fallback="")
    config = parser.get(f"cloud_config_{index}", "name", raw=True, fallback=None) if index.isdigit() else None
    return {"login": parser.get("k8s", "default_region_key", raw=True, fallback=""), "config": config}

def config_names(parser):
    return [parser.get(s, "name", raw=True, fallback=None) for s in parser.sections() if s.startswith("cloud_config_")]

def numbered(self, fp, *args, **kwargs):
    if hasattr(fp, "name"):                          # the file itself: written under the lock
        with open(counter, "r+") as c:
            number = int(c.read() or 0) + 1
            c.seek(0)
            c.write(str(number))
            c.truncate()
        last[0], written[0] = number, defaults_in(self)
        listings.append([number, config_names(self)])
    return write(self, fp, *args, **kwargs)

configparser.ConfigParser.write = numbered
POOL = [K8sConfig(host_url=f"https://h{i}.example", email=f"u{i}@x.io", username=f"u{i}", refresh_token="t")
        for i in range(6)]
chosen, listings, timeouts, broken, step = [], [], 0, [], [0]

def login():
    have = {c.key for c in conf.get_k8s_config_list()}
    fresh = [c for c in POOL if c.key not in have]
    if fresh:
        new = rng.choice(fresh)
        conf.save_k8s_config_list(conf.get_k8s_config_list() + [new])
        return "login", new.key

def logout_one():
    have = conf.get_k8s_config_list()
    if have:
        regions.logout(rng.choice(have).key, all_regions=False)

def logout_all():
    regions.logout(all_regions=True)

def default_region():
    have = conf.get_k8s_config_list()
    if have:
        key = rng.choice(have).key
        conf.k8s__default_region_key = key
        return "login", key

def add_config():
    step[0] += 1
    conf.add_cloud_config({"name": f"p{n}-{step[0]}"})

def add_default_config():
    step[0] += 1
    conf.add_cloud_config_as_default({"name": f"p{n}-{step[0]}"})
    return "config", f"p{n}-{step[0]}"

def edit_config():
    L = conf.cloud_config_list
    if L:
        entry = rng.choice(L)
        entry["size"] = str(rng.randrange(1000))
        if rng.random() < 0.5:
            L.remove(entry)
            L.insert(rng.randrange(len(L) + 1), entry)
        if len(L) > 1 and rng.random() < 0.3:
            L.remove(rng.choice([e for e in L if e is not entry]))
        conf.cloud_config_list = L

def remove_config():
    L = conf.cloud_config_list
    if L:
        L.pop(rng.randrange(len(L)))
        conf.cloud_config_list = L

def default_config():
    L = conf.cloud_config_list
    if L:
        j = rng.randrange(len(L))
        conf.cloud__default_config_index = j
        return "config", L[j]["name"]

def took(kind, name):
    return written[0][kind] == name

OPS = [login, login, logout_one, logout_all, default_region, add_config, add_default_config, edit_config,
       edit_config, remove_config, default_config]
print("ready", flush=True)
sys.stdin.readline()
for i in range(saves):
    last[0] = None
    try:
        choice = rng.choice(OPS)()
    except TimeoutError:
        timeouts += 1
        continue
    if choice and last[0] is not None and took(*choice):
        chosen.append([last[0], *choice])
    view = Basetuning()
    keys = [c.key for c in view.get_k8s_config_list()]
    names = [c["name"] for c in view.cloud_config_list]
    default = view.k8s__default_region_key
    if (default not in keys if keys else default != "") or len(set(keys)) < len(keys) or len(set(names)) < len(names):
        broken.append([keys, default, names])
with open(f"{folder}/records-{n}.json", "w") as f:
    json.dump({"chosen": chosen, "listings": listings, "timeouts": timeouts, "broken": broken}, f)
print("done", flush=True)
"""

# processes x steps; the full size (15x200, 8x200) is run by hand: KVR_SETTINGS_CHOOSERS=15x200
CHOOSERS = os.environ.get("KVR_SETTINGS_CHOOSERS", "4x25")


def test_the_defaults_name_what_the_last_chooser_chose(home, user_file, tmp_path):
    import json
    processes, steps = map(int, CHOOSERS.split("x"))
    (tmp_path / "writes").write_text("0")
    with Together(CHOOSER, [f"{n}:{steps}:{tmp_path}" for n in range(processes)]) as procs:
        assert procs.started() == ["ready"] * processes
        for code, out, err in procs.go():
            assert code == 0 and out.split()[-1:] == ["done"], err
    records = [json.loads((tmp_path / f"records-{n}.json").read_text()) for n in range(processes)]
    assert [r["broken"] for r in records] == [[]] * processes
    chosen = sorted(c for r in records for c in r["chosen"])
    final = make_view()
    keys = [c.key for c in final.get_k8s_config_list()]
    names = [c["name"] for c in final.cloud_config_list]
    login = [name for _, kind, name in chosen if kind == "login"]
    config = [(write, name) for write, kind, name in chosen if kind == "config"]
    if login and login[-1] in keys:
        assert final.k8s__default_region_key == login[-1]
    if config:
        chosen_at, name = config[-1]
        later = [listed for r in records for write, listed in r["listings"] if write > chosen_at]
        if name in names and all(name in listed for listed in later):
            assert final.cloud_default_config["name"] == name
    print("timeouts:", sum(r["timeouts"] for r in records), "choices:", len(chosen),
          "logins:", len(keys), "configurations:", len(names))


def make_view():
    from kelvaracore.basetuning import Basetuning
    return Basetuning()


# -- the lock between processes ----------------------------------------------------------
# The lock is the kernel's: a process that waits for it is queued in the
# kernel's lock table (/proc/locks), where "->" marks a request that waits.
LOCK_TABLE_LINE = re.compile(r"^\d+:\s+(->\s+)?POSIX\s+\S+\s+WRITE\s+(\d+)\s+[0-9a-f]+:[0-9a-f]+:(\d+)\s", re.M)


def waits_for_a_lock(pid):
    return any(w and int(p) == pid for w, p, _ in LOCK_TABLE_LINE.findall(Path("/proc/locks").read_text()))


def until(condition, what):
    end = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < end, what
        time.sleep(0.01)


def read_until(proc, *words):
    """The first line of the process's output that starts with one of `words`."""
    for line in proc.stdout:
        if line.startswith(words):
            return line.strip()
    raise AssertionError(f"ended without {words}: {proc.stderr.read()}")


def go(proc):
    proc.stdin.write("go\n")
    proc.stdin.flush()
    read_until(proc, "saving")


def paused(proc):
    """Whether the process is stopped (SIGSTOP)."""
    return Path(f"/proc/{proc.pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "T"


def stopped_or_gone(proc, how):
    if how == "SIGKILL":
        assert proc.wait(WAIT) == -signal.SIGKILL
    else:
        until(lambda: paused(proc), "the process did not stop")


# One save, told to start by a line on its input. The process stops itself
# (or is killed) at the step of the save named by its argument "step:SIGNAL":
# before it opens the lock file, once it is open (before the lock is asked
# for), while it holds the lock (writing the file), after the save.
SAVER = """
import configparser, os, signal, sys, time
from kelvaracore.basetuning import Basetuning
conf = Basetuning()
lock = conf.get_config_file_path() + ".lock"
step, how = sys.argv[1].split(":")
key = step.replace(" ", "_")

def at(name):
    global step
    if name == step:
        step = None                              # once: a save writes its settings more than once
        print(name, flush=True)
        os.kill(os.getpid(), getattr(signal, how))

real_open, real_fstat, real_write = os.open, os.fstat, configparser.ConfigParser.write
opened = set()

def opening(path, *args, **kwargs):
    if path == lock:
        at("before the lock")
    fd = real_open(path, *args, **kwargs)
    if path == lock:
        opened.add(fd)
    return fd

def fstat(fd):
    if fd in opened:
        opened.discard(fd)
        at("lock file open")
    return real_fstat(fd)

def write(self, fp, *args, **kwargs):
    if hasattr(fp, "name"):                      # the file, not a copy in memory
        at("holding")
    return real_write(self, fp, *args, **kwargs)

os.open, os.fstat, configparser.ConfigParser.write = opening, fstat, write
print("ready", flush=True)
sys.stdin.readline()
print("saving", flush=True)
try:
    conf._save_value("saver", key, "saved")
    print("saved", time.monotonic(), flush=True)
except TimeoutError:
    print("timed out", time.monotonic(), flush=True)
at("after the save")
"""

STEPS = ["before the lock", "lock file open", "waiting", "holding", "after the save"]


@pytest.fixture
def conf(make, user_file):
    """A settings object that has saved once: the folder, the file and the lock file are there."""
    c = make()
    c.container__engine = "podman"
    return c


@pytest.mark.parametrize("how", ["SIGSTOP", "SIGKILL"])
@pytest.mark.parametrize("step", STEPS)
def test_a_process_paused_or_killed_in_a_save_holds_up_no_other_save(conf, user_file, step, how):
    """Only a process that holds the lock makes another wait: a waiter paused
    (or killed) blocks nobody, and nothing a killed process leaves fails a
    later save. A process paused while it holds the lock makes a save wait
    out its 3 s, until it goes on."""
    args = [f"{step}:{how}"] + (["holding:SIGSTOP"] if step == "waiting" else [])
    with Together(SAVER, args) as procs:
        assert procs.started() == ["ready"] * len(args)
        victim = procs.procs[0]
        if step == "waiting":                          # behind a holder, itself paused until then
            holder = procs.procs[1]
            go(holder)
            read_until(holder, "holding")
            until(lambda: paused(holder), "the holder did not stop")
        go(victim)
        if step == "waiting":
            until(lambda: waits_for_a_lock(victim.pid), "the process did not wait for the lock")
            os.kill(victim.pid, getattr(signal, how))
            stopped_or_gone(victim, how)
            os.kill(holder.pid, signal.SIGCONT)
            assert read_until(holder, "saved", "timed out").startswith("saved")
        else:
            read_until(victim, step)
            stopped_or_gone(victim, how)
        if (step, how) == ("holding", "SIGSTOP"):
            start = time.monotonic()
            with pytest.raises(TimeoutError) as timed_out:
                conf.network__proxy_port = "held"
            assert str(timed_out.value) == f"Timed out waiting for the lock of {user_file}: another process holds it"
            assert time.monotonic() - start >= 3 - 0.05
            assert saved(user_file)["network"]["proxy_port"] != "held"           # nothing written
            os.kill(victim.pid, signal.SIGCONT)
        elif how == "SIGSTOP":
            for n in range(20):                        # 20 of 20 saves beside the paused process
                conf.network__proxy_port = str(n)
            os.kill(victim.pid, signal.SIGCONT)
        else:
            conf.network__proxy_port = "after the kill"
        if how == "SIGSTOP" and step != "after the save":
            ended = read_until(victim, "saved", "timed out")
        conf.network__proxy_user = "last"
    file = saved(user_file)
    assert file["network"]["proxy_user"] == "last"
    # a save that timed out keeps its value in the object, and a later save writes it
    assert file["network"].get("proxy_port") == conf.network__proxy_port == (
        "after the kill" if how == "SIGKILL" else "held" if step == "holding" else "19")
    victim_saved = step == "after the save" or (how == "SIGSTOP" and ended.startswith("saved"))
    assert file.has_option("saver", step.replace(" ", "_")) == victim_saved
    # a stopped process that was not waiting for the lock, or that held it, saves once it goes on
    assert victim_saved or how == "SIGKILL" or step == "waiting"


def test_a_save_waits_out_its_time_in_wall_time(conf, user_file):
    """The 3 s are wall time: a waiter paused past them gives up as soon as it
    goes on (while the lock is still held), not 3 s of its own waiting later."""
    with Together(SAVER, ["waiting:SIGSTOP", "holding:SIGSTOP"]) as procs:
        assert procs.started() == ["ready", "ready"]
        waiter, holder = procs.procs
        go(holder)
        read_until(holder, "holding")
        until(lambda: paused(holder), "the holder did not stop")
        start = time.monotonic()
        go(waiter)
        until(lambda: waits_for_a_lock(waiter.pid), "the process did not wait for the lock")
        os.kill(waiter.pid, signal.SIGSTOP)
        until(lambda: paused(waiter), "the waiter did not stop")
        time.sleep(max(0.0, start + 4 - time.monotonic()))     # its 3 s pass while it is paused
        resumed = time.monotonic()
        os.kill(waiter.pid, signal.SIGCONT)
        outcome, at = read_until(waiter, "saved", "timed out").rsplit(" ", 1)
    assert outcome == "timed out" and float(at) - resumed < 1.5
    assert not saved(user_file).has_section("saver")


@contextlib.contextmanager
def holding_the_lock():
    """Another process holds the lock, paused inside its save until the block ends."""
    with Together(SAVER, ["holding:SIGSTOP"]) as procs:
        assert procs.started() == ["ready"]
        holder = procs.procs[0]
        go(holder)
        read_until(holder, "holding")
        until(lambda: paused(holder), "the holder did not stop")
        yield holder
        os.kill(holder.pid, signal.SIGCONT)
        assert read_until(holder, "saved", "timed out").startswith("saved")


@pytest.fixture
def held(conf):
    """Another process holds the lock, paused inside its save until the test ends."""
    with holding_the_lock() as holder:
        yield holder


def test_a_default_that_timed_out_is_not_written_by_a_later_save(conf, user_file, run_py):
    conf.save_k8s_config_list([login("x.example", "ux"), login("y.example", "uy")])
    conf.k8s__default_region_key = "ux@x.example"
    other_process(run_py, 'conf.k8s__default_region_key = "uy@y.example"')
    with holding_the_lock():
        with pytest.raises(TimeoutError, match=re.escape(f"{user_file}: another process holds it")):
            conf.k8s__default_region_key = "ux@x.example"      # the value this object read
    conf.save_k8s_config_list([login("y.example", "uy")])     # logged out of x
    assert logins_saved(user_file) == [("uy", "tok")]
    assert saved(user_file)["k8s"]["default_region_key"] == "uy@y.example"


def save_in_a_thread(conf, key):
    """Starts a save of `key`; gives what it came to: ("saved" or the error, seconds it took)."""
    ended = []

    def save():
        start = time.monotonic()
        try:
            conf._save_value("threads", key, "1")
            ended.append(("saved", time.monotonic() - start))
        except BaseException as e:  # reported to the test
            ended.append((e, time.monotonic() - start))

    t = threading.Thread(target=save)
    t.start()
    return t, ended


@pytest.mark.parametrize("through", ["the same settings object", "another settings object"])
def test_a_save_beside_another_waiting_one_has_three_seconds_in_all(held, conf, make, user_file, through):
    """The object's own lock and the turn among the threads of the process
    come out of the same 3 s as the file's lock: a save queued behind one
    that waits for the file does not wait for that one's time and then its own."""
    first, first_ended = save_in_a_thread(conf, "first")
    until(lambda: waits_for_a_lock(os.getpid()), "the first save did not wait for the lock")
    second, second_ended = save_in_a_thread(conf if through.startswith("the same") else make(), "second")
    first.join(WAIT)
    second.join(WAIT)
    (error, took), = second_ended
    assert isinstance(error, TimeoutError) and str(user_file) in str(error)
    assert took < 5.5                      # 3 s and a margin; the two bounds one after the other took 6 s
    assert isinstance(first_ended[0][0], TimeoutError)


class TimeLimit(Exception):
    """A program's own error, raised by its signal handler."""


def test_a_signal_handlers_error_ends_the_wait_unchanged(held, conf, user_file):
    def over_time(*args):
        raise TimeLimit("over time")

    before = signal.signal(signal.SIGALRM, over_time)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(TimeLimit, match="over time"):
            conf.container__engine = "docker"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
    assert conf.container__engine == "docker"                # kept in the object, as any failed save keeps it
    assert saved(user_file)["container"]["engine"] == "podman"   # and not written


# Real-time signals taken before the first wait, or the timer's own signal
# given other handling after it (ignored, or its default, which would end
# the process).
SIGNALS_TAKEN = {
    "all taken": """
        for s in range(signal.SIGRTMIN, signal.SIGRTMAX + 1):
            signal.signal(s, lambda *args: None)
    """,
    "ignored after a wait": """
        try:
            Basetuning().container__engine = "podman"
        except TimeoutError:
            pass
        signal.signal(signal.SIGRTMAX, signal.SIG_IGN)
    """,
    "default after a wait": """
        try:
            Basetuning().container__engine = "podman"
        except TimeoutError:
            pass
        signal.signal(signal.SIGRTMAX, signal.SIG_DFL)
    """,
}


@pytest.mark.parametrize("taken", SIGNALS_TAKEN)
def test_the_wait_ends_on_time_where_the_real_time_signals_are_not_ours(taken, conf, user_file, run_py):
    """The timer's signal is one nothing else handles; with none left, or its
    handling changed since, the lock is tried again and again, within the
    same 3 s."""
    with holding_the_lock():
        r = run_py("".join(textwrap.dedent(part) for part in ("""
            import signal, time
            from kelvaracore.basetuning import Basetuning
        """, SIGNALS_TAKEN[taken], """
            start = time.monotonic()
            try:
                Basetuning().container__engine = "docker"
            except TimeoutError:
                print("timed out", time.monotonic() - start)
        """)), timeout=WAIT)
        assert r.returncode == 0, r.stderr
        outcome, took = r.stdout.strip().rsplit(" ", 1)
        assert outcome == "timed out" and 3 - 0.05 <= float(took) < 3 + 10
    conf.container__engine = "nerdctl"
    assert saved(user_file)["container"]["engine"] == "nerdctl"


# A process that saves without pause: each save holds the lock until another
# process waits for it, then asks for it again at once.
RETAKER = r"""
import configparser, os, re, time
from kelvaracore.basetuning import Basetuning
conf = Basetuning()
waiting = re.compile(r"^\d+:\s+->.*:%d\s" % os.stat(conf.get_config_file_path() + ".lock").st_ino, re.M)
write = configparser.ConfigParser.write

def after_a_waiter(self, fp, *args, **kwargs):
    end = time.monotonic() + 10
    while hasattr(fp, "name") and not waiting.search(open("/proc/locks").read()) and time.monotonic() < end:
        time.sleep(0.001)
    return write(self, fp, *args, **kwargs)

conf.network__proxy_port = "first"               # the costs of a first save, paid once
configparser.ConfigParser.write = after_a_waiter
print("saving", flush=True)
n = 0
while True:
    conf.network__proxy_port = str(n)
    n += 1
"""

# Saves beside the process that saves without pause (2,000 were run once by hand).
RETAKER_SAVES = 200


def test_saves_get_their_turn_beside_a_process_that_saves_without_pause(conf, user_file):
    timeouts = 0
    with Together(RETAKER, [0]) as writer:
        assert writer.started() == ["saving"]
        for n in range(RETAKER_SAVES):
            try:
                conf.container__engine = f"engine-{n}"
            except TimeoutError:
                timeouts += 1
        assert writer.procs[0].poll() is None       # the writer saved throughout
    assert timeouts == 0
    assert saved(user_file)["container"]["engine"] == f"engine-{RETAKER_SAVES - 1}"


def test_threads_of_one_process_take_turns(make, user_file, monkeypatch):
    """A lock of the kernel's kind belongs to the process: its threads take
    turns at it all the same, so two saves never write at once and none loses
    another's key."""
    make().container__engine = "podman"
    real_write, inside, most = configparser.ConfigParser.write, [0], [0]

    def counted(self, fp, *args, **kwargs):
        if not hasattr(fp, "name"):                   # a copy in memory, not the file
            return real_write(self, fp, *args, **kwargs)
        inside[0] += 1
        most[0] = max(most[0], inside[0])
        time.sleep(0.002)                             # a write long enough for another to begin
        try:
            return real_write(self, fp, *args, **kwargs)
        finally:
            inside[0] -= 1

    monkeypatch.setattr(configparser.ConfigParser, "write", counted)

    def saves(n):
        c = make()
        for i in range(15):
            c._save_value("threads", f"t{n}", i)

    threads = [threading.Thread(target=saves, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    assert most[0] == 1
    assert dict(saved(user_file)["threads"]) == {f"t{n}": "14" for n in range(4)}


# Two copies of the module in one process, each with the toolkit's own
# statics (as any two modules have). While another process holds the lock,
# a save through each: one real-time signal serves both waits. Then a save
# through the second while one through the first holds the lock, paused in
# its write: the second waits for its turn (before, it took the process's
# lock as its own and wrote beside the first).
TWO_COPIES = r"""
import configparser, fcntl, importlib.util, os, re, shutil, signal, tempfile, threading, time
import kelvaracore.basetuning as first
folder = tempfile.mkdtemp()
for name in (first.__file__, os.path.join(os.path.dirname(first.__file__), "core.conf")):
    shutil.copy(name, folder)
spec = importlib.util.spec_from_file_location(first.__name__, os.path.join(folder, os.path.basename(first.__file__)))
second = importlib.util.module_from_spec(spec)
spec.loader.exec_module(second)
assert second.Basetuning is not first.Basetuning
lock = first.Basetuning().get_config_file_path() + ".lock"
waiting = re.compile(r"^\d+:\s+->\s+POSIX\s+\S+\s+WRITE\s+%d\s" % os.getpid(), re.M)

def save(module, key, ended):
    try:
        module.Basetuning()._save_value("copies", key, "1")
        ended[key] = "saved"
    except TimeoutError as e:
        ended[key] = str(e)

def one_then_two(ready):
    ended = {}
    one = threading.Thread(target=save, args=(first, "first", ended), name="first")
    one.start()
    end = time.monotonic() + 30
    while not ready() and time.monotonic() < end:
        time.sleep(0.005)
    two = threading.Thread(target=save, args=(second, "second", ended))
    two.start()
    two.join()
    return one, ended

held, told = os.pipe()
holder = os.fork()
if holder == 0:
    with open(lock, "r+") as f:
        fcntl.lockf(f, fcntl.LOCK_EX)
        os.write(told, b"1")
        time.sleep(60)
    os._exit(0)
os.read(held, 1)
one, ended = one_then_two(lambda: waiting.search(open("/proc/locks").read()))
one.join()
os.kill(holder, signal.SIGKILL)
os.waitpid(holder, 0)
caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)", open("/proc/self/status").read(), re.M).group(1), 16)
print("signals:", sum(caught >> (s - 1) & 1 for s in range(signal.SIGRTMIN, signal.SIGRTMAX + 1)))

write, inside, go_on = configparser.ConfigParser.write, threading.Event(), threading.Event()
def paused(self, fp, *args, **kwargs):
    if hasattr(fp, "name") and threading.current_thread().name == "first":
        inside.set()
        go_on.wait()
    return write(self, fp, *args, **kwargs)
configparser.ConfigParser.write = paused
one, ended = one_then_two(inside.is_set)
go_on.set()
one.join()
print("beside the first:", ended["second"])
print("first:", ended["first"])
"""


def test_modules_share_the_turn_of_the_threads_and_the_timers_signal(conf, user_file, run_py):
    r = run_py(TWO_COPIES, timeout=WAIT)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-3:] == [
        "signals: 1",
        f"beside the first: Timed out waiting for the lock of {user_file}: another thread of this process holds it",
        "first: saved"]


# A process inside a save (the lock held, in a thread) forks; the child lives
# on doing nothing, with copies of its parent's descriptors; the parent dies.
FORK_HOLDER = """
import configparser, ctypes, os, signal, sys, threading
from kelvaracore.basetuning import Basetuning
conf = Basetuning()
inside = threading.Event()
write = configparser.ConfigParser.write

def stuck(self, fp, *args, **kwargs):
    if not hasattr(fp, "name"):                  # a copy in memory, before the lock
        return write(self, fp, *args, **kwargs)
    inside.set()
    threading.Event().wait()

configparser.ConfigParser.write = stuck
threading.Thread(target=conf._save_value, args=("fork", "parent", "1"), daemon=True).start()
inside.wait()
libc = ctypes.PyDLL(None)
pid = os.fork() if sys.argv[1] == "os.fork" else libc.fork()
if pid == 0:
    libc.pause()
    os._exit(0)
print(pid, flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("fork", ["os.fork", "the C library's fork"])
def test_the_child_of_a_fork_does_not_hold_its_parents_lock(conf, user_file, fork):
    """The C library's fork runs none of the interpreter's fork hooks."""
    with Together(FORK_HOLDER, [fork]) as procs:
        parent = procs.procs[0]
        child = int(parent.stdout.readline())
        try:
            assert parent.wait(WAIT) == -signal.SIGKILL
            fds = Path(f"/proc/{child}/fd")
            assert str(user_file) + ".lock" in {os.path.realpath(fds / fd) for fd in os.listdir(fds)}
            conf.network__proxy_port = "3128"
        finally:
            os.kill(child, signal.SIGKILL)
    assert saved(user_file)["network"]["proxy_port"] == "3128"


# -- what an earlier lock left, and odd files at the lock's place -------------------------

# Files an earlier kind of lock kept beside the lock file: a counter and
# numbered places, in every state a killed process could leave them.
EARLIER_LOCK_FILES = {
    "a FIFO at a place below the counter": {"tickets": "3", "1": "fifo", "2": ""},
    "a folder at the counter's place": {"tickets": "3", "3": "folder"},
    "an emptied counter beside places": {"tickets": "", "0": "", "7": ""},
}


@pytest.mark.parametrize("files", EARLIER_LOCK_FILES.values(), ids=EARLIER_LOCK_FILES)
def test_files_of_an_earlier_lock_disturb_no_save(conf, user_file, run_py, files):
    for name, content in files.items():
        place = user_file.parent / f"core.conf.lock.{name}"
        if content == "fifo":
            os.mkfifo(place)
        elif content == "folder":
            place.mkdir()
        else:
            place.write_text(content)
    r = run_py("""
        from kelvaracore.basetuning import Basetuning
        Basetuning().container__engine = "docker"
    """, timeout=WAIT)
    assert r.returncode == 0, r.stderr
    assert saved(user_file)["container"]["engine"] == "docker"


@pytest.mark.parametrize("kind", ["fifo", "link to a fifo", "folder", "link to a file", "dangling link",
                                  "hard link to the settings file"])
def test_no_regular_file_at_the_lock_refuses_a_save_at_once(conf, user_file, kind):
    lock = user_file.parent / "core.conf.lock"
    assert oct(lock.stat().st_mode & 0o777) == oct(0o600)
    lock.unlink()
    if kind == "folder":
        lock.mkdir()
    elif kind == "hard link to the settings file":
        os.link(user_file, lock)                       # reading the file under the lock would let it go
    elif kind in ("link to a file", "dangling link"):
        target = user_file.parent / "elsewhere"
        if kind == "link to a file":
            target.write_text("")
        lock.symlink_to(target)
    else:
        fifo_in_place(user_file.parent, "core.conf.lock", linked=kind != "fifo")
    with pytest.raises(OSError, match=re.escape(f"Lock file {lock} is not a regular file")):
        conf.container__engine = "docker"
    assert saved(user_file)["container"]["engine"] == "podman"
    assert conf.container__engine == "docker"          # the refused change stays in the object
    lock.rmdir() if kind == "folder" else lock.unlink()
    conf.network__proxy_port = "1"                     # and the next save writes it
    assert saved(user_file)["container"]["engine"] == "docker"
    assert saved(user_file)["network"]["proxy_port"] == "1"

# -- something else in the place of the file ---------------------------------------------

FIFO_IMPORT = """
import kelvaracore.zonewarden
from kelvaracore.basetuning import basetuning_glbl as conf
try:
    conf.container__engine = "podman"
    refused = False
except OSError as e:
    refused = "is not a regular file" in str(e)
print("result:", conf.cloud__upload_chunk_mb, refused)
"""


@pytest.mark.parametrize("linked", [False, True], ids=["fifo", "link to a fifo"])
def test_a_fifo_in_place_of_the_user_file_is_never_opened(home, run_py, linked):
    folder = home / ".kelvara"
    fifo = fifo_in_place(folder, "core.conf", linked)
    r = run_py(FIFO_IMPORT, timeout=WAIT)    # the import waited for ever before
    assert r.returncode == 0, r.stderr
    default = saved(Path(__import__("kelvaracore").__file__).parent / "core.conf")["cloud"]["upload_chunk_mb"]
    assert [line for line in r.stdout.splitlines() if line.startswith("result:")] == [f"result: {default} True"]
    log = (folder / "logs" / "kelvara.log").read_text()
    assert f"Core config file {folder / 'core.conf'} is not a regular file" in log
    assert (folder / "core.conf").is_symlink() == linked and fifo.is_fifo()
