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
from shared_testkit import WAIT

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


def test_writers_of_different_keys_side_by_side_lose_nothing(home, user_file):
    writers, saves = 4, 15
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
