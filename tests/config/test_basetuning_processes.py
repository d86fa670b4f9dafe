"""Saves from several processes over one user file: a save writes what its
object changed over the file's current content, under a lock between
processes, so what another process saved in the meantime survives."""
import configparser
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from basetuning_testkit import make, user_file, write_user  # noqa: F401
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


def test_save_waits_for_the_lock_another_process_holds(make, home, user_file, monkeypatch):
    import fcntl
    import kelvaracore.basetuning as bt
    pauses = []
    monkeypatch.setattr(bt, "_sleep", pauses.append)
    conf = make()
    conf.container__engine = "podman"                   # the first save makes the folder and the lock file
    lock = user_file.parent / "core.conf.lock"
    assert oct(os.stat(lock).st_mode & 0o777) == oct(0o600)
    with open(lock, "a") as held:
        # a holder in another process: flock of another open file of it
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(TimeoutError):
            conf.container__engine = "docker"
    assert pauses and sum(pauses) >= 3 - 0.1
    assert saved(user_file)["container"]["engine"] == "podman"   # nothing written
    assert conf.config["container"]["engine"] == "docker"       # the change waits for the next save
    conf.network__proxy_port = "1"
    assert saved(user_file)["container"]["engine"] == "docker"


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


# What this object sets after [c0, c1, c2] with c1 the default: what the file
# holds then, the default still naming c1 (or what c1 was edited into).
@pytest.mark.parametrize("change, stored", [
    (lambda L: L.__setitem__(1, EDITED), [C[0], EDITED, C[2]]),
    (lambda L: L.reverse(), [C[2], C[1], C[0]]),
    (lambda L: L.insert(0, L.pop()), [C[2], C[0], C[1]]),
    (lambda L: L.insert(0, C[3]), [C[3], C[0], C[1], C[2]]),
    (lambda L: L.pop(0), [C[1], C[2]]),
], ids=["edited in place", "reversed", "last moved first", "one put first", "first removed"])
def test_a_cloud_configuration_keeps_its_place_and_the_default_follows_it(make, change, stored):
    b = make()
    b.cloud_config_list = C[:3]
    b.cloud__default_config_index = 1
    L = b.cloud_config_list
    change(L)
    b.cloud_config_list = L
    assert cloud_state(b) == (stored, EDITED if EDITED in stored else C[1])
    assert b.cloud_config_list == stored and b.cloud_default_config == cloud_state(b)[1]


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


# -- turns at the lock ------------------------------------------------------------------

TIGHT_WRITER = """
import os, re, time
from kelvaracore.basetuning import Basetuning
conf = Basetuning()
folder = os.path.dirname(conf.get_config_file_path())
write = conf.config.write

def waiting():                                   # the places in the queue for the lock, its own included
    return [n for n in os.listdir(folder) if re.fullmatch(r"core\\.conf\\.lock\\.[0-9]+", n)]

def slow_write(*args, **kwargs):                 # each save holds the lock until another waits for it
    print("saving", flush=True)
    end = time.monotonic() + 10
    while len(waiting()) < 2 and time.monotonic() < end:
        time.sleep(0.01)
    return write(*args, **kwargs)

conf.network__proxy_port = "first"               # the costs of a first save, paid once
conf.config.write = slow_write
n = 0
while True:                                      # and asks for the lock again at once
    conf.network__proxy_port = str(n)
    n += 1
"""


def test_a_save_gets_its_turn_beside_a_process_that_saves_without_pause(make, user_file):
    conf = make()
    conf.container__engine = "podman"            # the folder, the file and the lock file
    with Together(TIGHT_WRITER, [0]) as writer:
        assert writer.started() == ["saving"]
        conf.container__engine = "nerdctl"       # waits for one save of the writer, not for ever
    assert saved(user_file)["container"]["engine"] == "nerdctl"


def test_a_waiter_that_is_gone_leaves_no_one_waiting(make, home, user_file, monkeypatch):
    import fcntl
    import kelvaracore.basetuning as bt
    monkeypatch.setattr(bt, "_sleep", lambda seconds: None)
    conf = make()
    conf.container__engine = "podman"
    folder = user_file.parent
    (folder / "core.conf.lock.tickets").write_text("7")
    (folder / "core.conf.lock.5").write_text("")              # a waiter killed: its place is free
    conf.container__engine = "docker"
    assert saved(user_file)["container"]["engine"] == "docker"
    assert sorted(p.name for p in folder.glob("core.conf.lock*")) == ["core.conf.lock", "core.conf.lock.tickets"]
    # a waiter before this one, alive (its place held): this one waits its turn
    with open(folder / "core.conf.lock.6", "w") as place:
        fcntl.flock(place, fcntl.LOCK_EX)
        with pytest.raises(TimeoutError):
            conf.container__engine = "nerdctl"
    assert saved(user_file)["container"]["engine"] == "docker"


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
