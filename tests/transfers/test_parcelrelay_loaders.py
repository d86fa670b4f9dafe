"""File status loaders: the local disk, a worker (one request for all
paths) and object storage (one request per prefix, through the worker),
with the tree flattening of object storage listings."""
import datetime

import pytest

from kelvaracore import parcelrelay as pr
from kelvaracore.api_def import FileStatus, ObjectStorageMeta
from standins.worker import Reply, response

from relay_testkit import EPOCH, write


def test_local_listing_in_order_with_missing_paths_and_duplicates(tmp_path):
    write(tmp_path / "d" / "b.txt", b"bb")
    write(tmp_path / "d" / "a" / "x.txt", b"x")
    write(tmp_path / "d" / ".hidden" / "h.txt", b"h")
    write(tmp_path / "d" / "skip.pyc", b"c")
    paths = [str(tmp_path / "d"), str(tmp_path / "nope"), str(tmp_path / "d" / "b.txt")]
    op, records = pr.HomeshelfStatusLoader().load(paths)
    assert op.success
    assert [(r.file_path, r.file_size, r.file_epoch) for r in records] == [
        (str(tmp_path / "d" / "a" / "x.txt"), 1, EPOCH), (str(tmp_path / "d" / "b.txt"), 2, EPOCH),
        (str(tmp_path / "nope"), -1, -1.0), (str(tmp_path / "d" / "b.txt"), 2, EPOCH)]
    assert pr.HomeshelfStatusLoader().load([])[1] == []
    assert pr.HomeshelfStatusLoader().logger.name == "kelvara.core"


def test_worker_listing_is_one_request_and_leaves_the_connection_open(client, worker):
    write(worker.home / "w" / "a.txt", b"abc")
    op, records = pr.WorkerFileStatusLoader(client).load(["/home/ubuntu/w", "/home/ubuntu/none"])
    assert op.success and [(r.file_path, r.file_size) for r in records] == [("/home/ubuntu/w/a.txt", 3),
                                                                         ("/home/ubuntu/none", -1)]
    (frame,) = worker.frames
    assert frame.request["node_path_list"] == ["/home/ubuntu/w", "/home/ubuntu/none"] and frame.request["recursive"]
    assert client.webs.connected
    op, records = pr.WorkerFileStatusLoader(client).load([])  # still asked
    assert op.success and records == [] and worker.frames[-1].request["node_path_list"] == []


@pytest.mark.parametrize("reply", [
    Reply(status="error", msg="Listing failed"),
    Reply(body=response("GetFileStatus", file_status_list=None)),
], ids=["failed", "no-list"])
def test_worker_listing_without_a_list_gives_an_empty_one(client, worker, reply):
    worker.queue(reply)
    op, records = pr.WorkerFileStatusLoader(client).load(["/home/ubuntu"])
    assert records == [] and op.success == (reply.status == "success")


def test_worker_listing_of_an_unreachable_worker_is_a_failed_result(client, worker, clock):
    worker.stop()
    op, records = pr.WorkerFileStatusLoader(client).load(["/home/ubuntu"])
    assert op.error and "GetFileStatus" in op.msg and records == []


def test_object_storage_listing_flattens_each_prefix(client, worker, s3, s3conf):
    for key in ("data/a/b.csv", "data/a/c/d.csv", "data/top.csv", "other/x.csv"):
        s3.client.put_object(Bucket=s3.bucket, Key=key, Body=key.encode())
    op, records = pr.CloudFileStatusLoader(client, s3conf).load(["data/", "other/"])
    assert op.success
    assert [(r.file_path, r.file_size) for r in records] == [
        ("data/a/b.csv", 12), ("data/a/c/d.csv", 14), ("data/top.csv", 12), ("other/x.csv", 11)]
    assert all(r.file_epoch > 0 for r in records)
    assert [f.request["prefix"] for f in worker.frames] == ["data/", "other/"]
    assert worker.frames[0].request["conn_conf"]["s3_bucket"] == s3.bucket
    worker.frames.clear()
    op, records = pr.CloudFileStatusLoader(client, s3conf).load([])
    assert op.success and records == [] and worker.frames == []


def test_object_storage_listing_stops_at_the_first_failed_prefix(client, worker, s3conf):
    meta = {"key": "p1/a", "size": 1, "last_modified": "2024-01-01T00:00:00+00:00", "is_folder": False}
    ok = Reply(body=response("GetObjectStorageMeta", meta_list=[meta]))
    worker.queue(ok, Reply(body=response("GetObjectStorageMeta", meta_list=[{**meta, "key": "p2/a"}])),
                 Reply(status="error", msg="no such bucket"))
    op, records = pr.CloudFileStatusLoader(client, s3conf).load(["p1", "p2", "p3", "p4"])
    assert op.error and op.msg == "no such bucket"
    assert [r.file_path for r in records] == ["p1/a", "p2/a"]
    assert [f.request["prefix"] for f in worker.frames] == ["p1", "p2", "p3"]


def test_a_failed_object_storage_listing_is_returned_with_the_worker_message(client, worker, s3conf):
    worker.files_fault = "failed-cloud-listing"
    h = pr.CloudToCloudParcelrelay(client, s3conf, s3conf, ["data/"], "backup/", source_path_to_cut="data/")
    op = h.load_source_file_status()
    assert op.error and op.msg == "Listing failed: bucket unreachable" and h.source_file_status_list == []


def test_object_storage_reply_without_a_list_is_an_assertion(client, worker, s3conf):
    worker.queue(Reply(body=response("GetObjectStorageMeta", meta_list=None)))
    with pytest.raises(AssertionError):
        pr.CloudFileStatusLoader(client, s3conf).load(["p"])


def node(key=None, size=None, when=None, folder=False, children=None):
    return ObjectStorageMeta(key=key, size=size, last_modified=when, is_folder=folder, children=children)


def test_tree_flattening_order_and_empty_values():
    when = datetime.datetime(2024, 1, 2, 3, 4, 5, 250000, tzinfo=datetime.timezone.utc)
    deep = node("f/", folder=True, children=[node("f/g/", folder=True, children=[
        node("f/g/h/", folder=True, children=[node("f/g/h/z", 9, when)])])])
    tree = [node("a", 1, when), deep, node("e/", folder=True, children=None), node("e2/", folder=True, children=[]),
            node(), node("b", 2, when)]
    loader = pr.CloudFileStatusLoader("client", "conf")
    flat = loader._convert_recursive(tree)
    assert [(r.file_path, r.file_size, r.file_epoch) for r in flat] == [
        ("a", 1, when.timestamp()), ("f/g/h/z", 9, when.timestamp()), ("?", 0, 0.0), ("b", 2, when.timestamp())]
    assert all(type(r) is FileStatus for r in flat)
    assert pr.CloudFileStatusLoader._convert_to_file_status(node()) == FileStatus(file_path="?", file_size=0,
                                                                                 file_epoch=0.0)


class NoResult:
    """A client whose replies carry no result at all."""

    def api_get_response(self, request, reconnect=True, auto_shutdown=True):
        from kelvaracore.api_base import EmptyResponse
        return EmptyResponse()


@pytest.mark.parametrize("loader", [pr.WorkerFileStatusLoader(NoResult()),
                                    pr.CloudFileStatusLoader(NoResult(), None)], ids=["worker", "cloud"])
def test_a_reply_without_a_result_is_an_assertion(loader):
    with pytest.raises(AssertionError):
        loader.load(["/p"])


class Folder:
    is_folder = True

    def __init__(self, child):
        self.children = [child]


def test_a_listing_nested_too_deep_fails_with_recursion_error():
    tree = node("leaf", 1)
    for _ in range(100_000):
        tree = Folder(tree)
    with pytest.raises(RecursionError):
        pr.CloudFileStatusLoader("client", "conf")._convert_recursive([tree])
