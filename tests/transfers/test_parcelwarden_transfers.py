"""Transfers run for real: the factory's single-file managers against the
worker stand-in (process 0 makes the process each transfer goes through),
a local copy, copies and uploads on the worker, object storage on the
loopback S3 server; refusals of the worker and of the request manager."""
import logging
import os
import time

import pytest

from kelvaracore.api_base import HomeshelfConnConf, S3ConnConf, WorkerFileConnConf
from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.parcelwarden import (FileTransferDef, FileTransferManager, FileTransferManagerFactory,
                                      FileTransferStatus, FileTransferType)
from standins.worker import worker0  # noqa: F401
from shared_testkit import WAIT

S = FileTransferStatus
F = FileTransferManagerFactory
EPOCH = 1_600_000_000.25


@pytest.fixture(autouse=True)
def calls():
    api_manager_glbl.calls.clear()
    yield api_manager_glbl.calls
    api_manager_glbl.calls.clear()


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (EPOCH, EPOCH))
    return path


def landed(path, data, timeout=WAIT):
    """Whether `path` holds `data` once the worker has written the upload
    stream (the client returns when it has sent the last chunk)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if path.is_file() and path.read_bytes() == data:
            return True
        time.sleep(0.01)
    return False


def created(calls):
    return [c for c in calls if c[0] == "create_process"]


@pytest.mark.parametrize("make, kind, source_node, target_node, source_conf, target_conf", [
    (F.create_download_from_worker_file_transfer_manager, FileTransferType.NODE_TO_LOCAL, True, False,
     WorkerFileConnConf, HomeshelfConnConf),
    (F.create_upload_to_worker_file_transfer_manager, FileTransferType.LOCAL_TO_NODE, False, True,
     HomeshelfConnConf, WorkerFileConnConf),
])
def test_factory_definitions(calls, make, kind, source_node, target_node, source_conf, target_conf):
    node = object()
    m = make("/data/in/a.csv", "/target", node)
    d = m.file_transfer_def
    assert (m.status, m.handler, m.on_file_package_transferred) == (S.INITIAL, None, None)
    assert d.file_transfer_type is kind
    assert (d.source_node is node, d.target_node is node) == (source_node, target_node)
    assert None in (d.source_node, d.target_node)
    assert type(d.source_conn_conf) is source_conf and type(d.target_conn_conf) is target_conf
    assert (d.source_path_list, d.target_dir_path, d.source_path_to_cut) == (["/data/in/a.csv"], "/target", "/data/in")
    assert (d.skip_unmodified_files, d.max_files_count) == (False, 10000)
    other = make("/data/in/a.csv", "/target", node)
    assert other is not m and other.file_transfer_def is not d and other.file_transfer_def.source_path_list is not \
        d.source_path_list
    assert calls == []  # nothing contacted


@pytest.mark.parametrize("file_path, cut", [("a.csv", ""), ("/a.csv", "/"), ("/x//y/a.csv", "/x//y"),
                                            ("//a.csv", "//"), ("x/y/", "x/y")])
def test_factory_cuts_the_file_folder(file_path, cut):
    m = F.create_upload_to_worker_file_transfer_manager(file_path, "/t", None)
    assert m.file_transfer_def.source_path_to_cut == cut


def test_a_file_goes_up_under_its_own_name_and_comes_back_identical(worker0, tmp_path, calls):
    node = worker0.local_node()
    data = os.urandom(300_000)
    local = write(tmp_path / "out" / "model.bin", data)
    up = F.create_upload_to_worker_file_transfer_manager(str(local), "/home/ubuntu/models", node)
    assert up.get_ready().success and up.status is S.READY
    r = up.transfer()
    assert (r.success, r.msg, up.status) == (True, "Transfer finished successfully", S.FINISHED)
    assert landed(worker0.home / "models" / "model.bin", data)
    assert [p.name for p in (worker0.home / "models").iterdir()] == ["model.bin"]

    back = tmp_path / "back"
    back.mkdir()
    down = F.create_download_from_worker_file_transfer_manager("/home/ubuntu/models/model.bin", str(back), node)
    down.get_ready()
    assert down.transfer().success and down.status is S.FINISHED
    assert (back / "model.bin").read_bytes() == data
    assert down.handler.target_file_status_list[0].file_path == str(back / "model.bin")
    # each readying asked the request manager for a process on the worker; none was ended
    assert [c[1] for c in created(calls)] == [{"node": node, "pool": True}] * 2
    assert [c for c in calls if c[0] == "kill_process"] == []
    assert all(p.alive for n, p in worker0.processes.items() if n)


def test_upload_reports_progress(worker0, tmp_path):
    local = write(tmp_path / "a.txt", b"x" * 1000)
    seen = []
    d = FileTransferDef(HomeshelfConnConf(), None, WorkerFileConnConf(), worker0.local_node(), [str(local)],
                        "/home/ubuntu/in", str(tmp_path), False)
    assert FileTransferManager(d, lambda path, n: seen.append((path, n))).transfer().success
    assert sum(n for _, n in seen) == 1000
    assert landed(worker0.home / "in" / "a.txt", b"x" * 1000)


def test_a_local_copy_never_asks_the_request_manager(tmp_path, calls):
    src = write(tmp_path / "src" / "sub" / "a.txt", b"abc")
    d = FileTransferDef(HomeshelfConnConf(), None, HomeshelfConnConf(), None, [str(src)], str(tmp_path / "dst"),
                        str(tmp_path / "src"))
    m = FileTransferManager(d)
    assert m.transfer().success and m.status is S.FINISHED
    assert (tmp_path / "dst" / "sub" / "a.txt").read_bytes() == b"abc"
    assert calls == []


def test_a_refused_worker_process_makes_get_ready_raise(worker0, tmp_path, calls):
    worker0.refuse_create("No free worker process: limit of 4 reached", n=2)
    local = write(tmp_path / "a.txt", b"abc")
    m = F.create_upload_to_worker_file_transfer_manager(str(local), "/home/ubuntu", worker0.local_node())
    with pytest.raises(ConnectionError) as e:
        m.get_ready()
    assert str(e.value) == "No free worker process: limit of 4 reached"
    with pytest.raises(ConnectionError):
        m.transfer()
    assert (m.status, m.handler) == (S.INITIAL, None) and len(created(calls)) == 2


def test_too_many_files_stop_the_transfer_with_an_error(worker0, tmp_path, core_log):
    files = [str(write(tmp_path / f"f{i}.txt", b"x")) for i in range(3)]
    d = FileTransferDef(HomeshelfConnConf(), None, WorkerFileConnConf(), worker0.local_node(), files,
                        "/home/ubuntu/in", str(tmp_path), False, 2)
    m = FileTransferManager(d)
    assert m.get_ready().success
    core_log.clear()
    r = m.transfer()
    assert m.status is S.STOPPED_WITH_ERROR and r.error
    assert r.msg.startswith("Transfer stopped with error\n\nValueError occurred: Total number of files to transfer 3 "
                            "exceeds the current maximum 2.")
    assert [rec.getMessage() for rec in core_log if rec.levelno >= logging.ERROR] == ["Transfer stopped with error"]
    assert not (worker0.home / "in").exists()


@pytest.fixture
def on_worker(worker0):
    write(worker0.home / "data" / "a.csv", b"a,b\n1,2\n")
    write(worker0.home / "data" / "deep" / "b.csv", b"b\n")
    return worker0


def same_worker(worker, target="/home/ubuntu/copy"):
    node = worker.local_node()
    return FileTransferManager(FileTransferDef(WorkerFileConnConf(), node, WorkerFileConnConf(), node,
                                               ["/home/ubuntu/data"], target, "/home/ubuntu"))


def test_copy_inside_one_worker(on_worker):
    m = same_worker(on_worker)
    assert m.transfer().success and m.status is S.FINISHED
    assert (on_worker.home / "copy" / "data" / "deep" / "b.csv").read_bytes() == b"b\n"


def test_a_refused_copy_inside_one_worker_stops_with_the_worker_message(on_worker):
    on_worker.files_fault = "failed-copy"
    m = same_worker(on_worker)
    r = m.transfer()
    assert m.status is S.STOPPED_WITH_ERROR and r.error
    assert r.msg.startswith("Transfer stopped with error") and "Copy failed: no space left on device" in r.msg
    assert not (on_worker.home / "copy").exists()


def worker_to_storage(worker, s3conf):
    node = worker.local_node()
    return FileTransferManager(FileTransferDef(WorkerFileConnConf(), node, s3conf, None, ["/home/ubuntu/data"],
                                               "backup", "/home/ubuntu"))


def keys(s3):
    return sorted(o["Key"] for o in s3.client.list_objects_v2(Bucket=s3.bucket).get("Contents", []))


def test_worker_files_to_object_storage(on_worker, s3, s3conf):
    m = worker_to_storage(on_worker, s3conf)
    assert m.transfer().success and m.status is S.FINISHED
    assert keys(s3) == ["backup/data/a.csv", "backup/data/deep/b.csv"]


def test_a_refused_upload_to_object_storage_stops_with_the_worker_message(on_worker, s3, s3conf):
    on_worker.files_fault = "failed-worker-upload"
    m = worker_to_storage(on_worker, s3conf)
    r = m.transfer()
    assert m.status is S.STOPPED_WITH_ERROR and "Upload failed: access denied" in r.msg
    assert keys(s3) == []


def test_object_storage_down_to_the_local_disk(worker0, s3, s3conf, tmp_path, calls):
    s3.client.put_object(Bucket=s3.bucket, Key="exports/day1/a.csv", Body=b"1,2\n")
    s3.client.put_object(Bucket=s3.bucket, Key="exports/day1/b.csv", Body=b"3,4\n")
    node = worker0.local_node()
    d = FileTransferDef(s3conf, node, HomeshelfConnConf(), None, ["exports/day1"], str(tmp_path / "in"), "exports")
    m = FileTransferManager(d)
    assert m.get_ready().success, m.handler.source_file_status_list
    assert m.transfer().success and m.status is S.FINISHED
    assert (tmp_path / "in" / "day1" / "a.csv").read_bytes() == b"1,2\n"
    assert (tmp_path / "in" / "day1" / "b.csv").read_bytes() == b"3,4\n"
    assert [c[1]["node"] for c in created(calls)] == [node]


def test_storage_to_a_worker_is_refused_before_anything_runs(worker0, s3conf, calls):
    with pytest.raises(SystemError) as e:
        FileTransferDef(s3conf, worker0.local_node(), WorkerFileConnConf(), worker0.local_node(), ["k"], "/t")
    assert str(e.value) == "Transfer from S3 to WORKER_FILE is not supported"
    assert calls == []
