"""The retired worker credential file manager: it can be made, and every
operation fails with the retirement error before touching any file."""
import os

import pytest

from kelvaracore.basetuning import Basetuning, basetuning_glbl
from kelvaracore.berthshelf import InstanceFilesManager

RETIRED = "^Kelvara AI is sunsetting AWS AMI workers. Please use Kubernetes$"


def tree(root):
    return sorted((os.path.relpath(os.path.join(d, n), root), os.path.getmtime(os.path.join(d, n)))
                  for d, dirs, files in os.walk(root) for n in dirs + files)


def test_each_instance_owns_its_own_settings(home):
    Basetuning()  # whatever reading the settings itself leaves behind
    before = tree(home)
    a, b = InstanceFilesManager(), InstanceFilesManager()
    assert list(vars(a)) == ["logger", "basetuning"]
    assert a.logger.name == "kelvara.core"
    assert isinstance(a.basetuning, Basetuning)
    assert a.basetuning is not b.basetuning and basetuning_glbl not in (a.basetuning, b.basetuning)
    assert tree(home) == before


@pytest.fixture
def key_file(tmp_path):
    p = tmp_path / "pair.pem"
    p.write_text("KEY")
    return p


@pytest.mark.parametrize("call", [
    lambda m, k: m.get_instance_dir("abc"),
    lambda m, k: m.get_instance_dir(""),
    lambda m, k: m.get_certificate_full_paths("abc"),
    lambda m, k: m.save_certificates("abc", "CA", "PEM", str(k)),
    lambda m, k: m.save_ssh_connection_file("abc", "host.example"),
    lambda m, k: m.save_ssh_connection_file("abc", "host.example", True, is_local_container=True),
    lambda m, k: m.delete_instance_dir("abc"),
    lambda m, k: m.get_key_pair_pem_content("abc"),
], ids=["dir", "dir-empty-uuid", "paths", "save-certs", "ssh", "ssh-local", "delete", "key-content"])
def test_every_operation_is_retired(home, key_file, caplog, call):
    m = InstanceFilesManager()
    before = tree(home)
    m.logger.addHandler(caplog.handler)
    try:
        for _ in range(2):  # the instance stays usable and fails the same way again
            with pytest.raises(NotImplementedError, match=RETIRED):
                call(m, key_file)
    finally:
        m.logger.removeHandler(caplog.handler)
    assert tree(home) == before
    assert key_file.read_text() == "KEY"
    assert not [r for r in caplog.records if r.name == "kelvara.core"]


def test_argument_errors():
    m = InstanceFilesManager()
    with pytest.raises(TypeError):
        m.get_instance_dir()
    with pytest.raises(TypeError):
        InstanceFilesManager("x")
