"""Transfer kinds and states, and the transfer definition: its fields, the
kind derived from its two connection configurations, refused pairs and its
display texts."""
import enum

import pytest

from kelvaracore.api_base import HomeshelfConnConf, InMemoryConnConf, S3ConnConf, WorkerFileConnConf
from kelvaracore.parcelwarden import FileTransferDef, FileTransferStatus, FileTransferType
from kelvaracore.skyframe import LocalSkyberth

T = FileTransferType
LOCAL, WORKER, CLOUD = HomeshelfConnConf, WorkerFileConnConf, S3ConnConf


def node(instance_id="i-1", dns="10.0.0.7"):
    return LocalSkyberth(instance_id=instance_id, dns_address=dns)


def make(source, target, source_node=None, target_node=None, **kw):
    return FileTransferDef(source(), source_node, target(), target_node, ["/data/a.csv"], "/in", **kw)


def test_enumerations_are_plain_with_integer_values():
    assert [(m.name, m.value) for m in FileTransferType] == [
        ("NODE_TO_LOCAL", 1), ("LOCAL_TO_NODE", 2), ("LOCAL_TO_LOCAL", 3), ("LOCAL_TO_CLOUD", 4),
        ("CLOUD_TO_CLOUD", 5), ("CLOUD_TO_LOCAL", 6), ("NODE_TO_SAME_NODE", 7), ("NODE_TO_CLOUD", 8)]
    assert [(m.name, m.value) for m in FileTransferStatus] == [
        ("INITIAL", 1), ("READY", 2), ("IN_PROGRESS", 3), ("FINISHED", 4), ("STOPPED_WITH_ERROR", 5)]
    for cls in (FileTransferType, FileTransferStatus):
        assert cls.__mro__[1:] == (enum.Enum, object)
    assert str(T.NODE_TO_LOCAL) == f"{T.NODE_TO_LOCAL}" == "FileTransferType.NODE_TO_LOCAL"
    assert str(FileTransferStatus.STOPPED_WITH_ERROR) == "FileTransferStatus.STOPPED_WITH_ERROR"
    assert T.NODE_TO_LOCAL != 1 and T(8) is T.NODE_TO_CLOUD


@pytest.mark.parametrize("source, target, kind", [
    (LOCAL, LOCAL, T.LOCAL_TO_LOCAL), (LOCAL, WORKER, T.LOCAL_TO_NODE), (WORKER, LOCAL, T.NODE_TO_LOCAL),
    (LOCAL, CLOUD, T.LOCAL_TO_CLOUD), (CLOUD, CLOUD, T.CLOUD_TO_CLOUD), (CLOUD, LOCAL, T.CLOUD_TO_LOCAL),
    (WORKER, CLOUD, T.NODE_TO_CLOUD),
])
def test_kind_follows_the_two_configurations(source, target, kind):
    assert make(source, target).file_transfer_type is kind

    class Derived(target):  # a kind derived from a configuration kind counts as that kind
        pass

    assert FileTransferDef(source(), None, Derived(), None, [], "").file_transfer_type is kind


@pytest.mark.parametrize("source_node, target_node", [(None, None), (node("i-1"), node("i-1", dns="other"))])
def test_copy_inside_one_worker(source_node, target_node):
    assert make(WORKER, WORKER, source_node, target_node).file_transfer_type is T.NODE_TO_SAME_NODE


@pytest.mark.parametrize("source, target, nodes, message", [
    (CLOUD, WORKER, (None, None), "Transfer from S3 to WORKER_FILE is not supported"),
    (InMemoryConnConf, LOCAL, (None, None), "Transfer from IN_MEMORY to HOMESHELF is not supported"),
    (LOCAL, InMemoryConnConf, (None, None), "Transfer from HOMESHELF to IN_MEMORY is not supported"),
    # two different workers: no handler moves files between workers
    (WORKER, WORKER, (node("i-1"), node("i-2")), "Transfer from WORKER_FILE to WORKER_FILE is not supported"),
    (WORKER, WORKER, (node("i-1"), None), "Transfer from WORKER_FILE to WORKER_FILE is not supported"),
])
def test_pairs_without_a_kind_are_refused(source, target, nodes, message):
    with pytest.raises(SystemError) as e:
        make(source, target, *nodes)
    assert str(e.value) == message


def test_fields_stored_unchanged_in_order_with_defaults():
    src, tgt, n, paths = LOCAL(), WORKER(), node(), []
    d = FileTransferDef(src, None, tgt, n, paths, "/in")
    assert list(vars(d)) == ["source_conn_conf", "source_node", "target_conn_conf", "target_node", "source_path_list",
                             "target_dir_path", "source_path_to_cut", "skip_unmodified_files", "max_files_count",
                             "file_transfer_type"]
    assert d.source_conn_conf is src and d.target_node is n and d.source_path_list is paths
    assert (d.source_path_to_cut, d.skip_unmodified_files, d.max_files_count) == (None, True, 10000)
    d = FileTransferDef(source_conn_conf=src, source_node=None, target_conn_conf=tgt, target_node=None,
                        source_path_list=["a"], target_dir_path="t", source_path_to_cut="c",
                        skip_unmodified_files=False, max_files_count=0)
    assert (d.source_path_to_cut, d.skip_unmodified_files, d.max_files_count, d.target_node) == ("c", False, 0, None)


@pytest.mark.parametrize("args, kwargs", [((LOCAL(), None, LOCAL(), None, []), {}),
                                          ((LOCAL(), None, LOCAL(), None, [], "t"), {"nope": 1})])
def test_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        FileTransferDef(*args, **kwargs)


@pytest.mark.parametrize("source, target, source_text, target_text", [
    (WORKER, LOCAL, "10.0.0.7 : /data", "Local : /in"),
    (LOCAL, WORKER, "Local : /data", "10.0.0.9 : /in"),
    (LOCAL, LOCAL, "Local : /data", "Local : /in"),
    (LOCAL, CLOUD, "Local : /data", "Cloud : /in"),
    (CLOUD, CLOUD, "Cloud : /data", "Cloud : /in"),
    (CLOUD, LOCAL, "10.0.0.7 : /data", "Local : /in"),
    (WORKER, CLOUD, "10.0.0.7 : /data", "Cloud : /in"),
])
def test_display_texts(source, target, source_text, target_text):
    d = make(source, target, node(dns="10.0.0.7"), node(dns="10.0.0.9"), source_path_to_cut="/data")
    assert (d.source_text, d.target_text) == (source_text, target_text)


def test_display_texts_of_one_worker_and_missing_values():
    n = node(dns="10.0.0.7")
    assert make(WORKER, WORKER, n, n, source_path_to_cut="/a").target_text == "Local : /in"
    upload = make(LOCAL, WORKER)
    assert upload.source_text == "Local : None"
    with pytest.raises(AssertionError):
        upload.target_text
    with pytest.raises(AssertionError):
        make(CLOUD, LOCAL).source_text
    with pytest.raises(AttributeError):
        upload.source_text = "x"  # read-only
