"""Transfers the worker carries out on one request: a copy inside its file
system and an upload of its files to object storage. A worker that reports
failure or cannot be reached fails the transfer with its message; the file
limit of the upload is checked before the worker is asked."""
import pytest

from kelvaracore import parcelrelay as pr
from kelvaracore.api_base import WorkerFileConnConf
from kelvaracore.api_def import FileStatus

from relay_testkit import EPOCH, lines, write


@pytest.fixture
def remote(worker):
    write(worker.home / "in" / "a.csv", b"a,b\n1,2\n")
    write(worker.home / "in" / "sub" / "b.csv", b"x\n")
    write(worker.home / "in" / "c.csv", b"ccc")
    return worker.home / "in"


def same_worker(client, **kw):
    kw.setdefault("source_path_to_cut", "/home/ubuntu/in/")
    h = pr.WorkerToSameWorkerParcelrelay(client, WorkerFileConnConf(), ["/home/ubuntu/in"], "/home/ubuntu/out", **kw)
    assert h.load_source_file_status().success and h.load_target_file_status().success
    return h


def test_copy_on_the_worker_reports_each_listed_file_after_success(client, worker, remote, progress, core_log):
    h = same_worker(client, on_file_package_transferred=progress, max_files_count=1)  # no limit applies
    assert h.target_path_list == ["/home/ubuntu/out/home/ubuntu/in"]
    worker.frames.clear()
    assert h.transfer() is None
    (frame,) = worker.frames
    assert {k: frame.request[k] for k in ("source_path_list", "target_dir_path", "source_path_to_cut")} == {
        "source_path_list": ["/home/ubuntu/in"], "target_dir_path": "/home/ubuntu/out",
        "source_path_to_cut": "/home/ubuntu/in/"}
    assert (worker.home / "out" / "home" / "ubuntu" / "in" / "sub" / "b.csv").read_bytes() == b"x\n"
    assert progress.calls == [("/home/ubuntu/in/a.csv", 8), ("/home/ubuntu/in/c.csv", 3),
                              ("/home/ubuntu/in/sub/b.csv", 2)]
    assert "Success : True \n Msg : None" in lines(core_log) and client.webs.connected


@pytest.mark.parametrize("unreachable", [False, True], ids=["failing", "unreachable"])
def test_a_failing_or_unreachable_worker_fails_the_copy(client, worker, remote, progress, core_log, clock,
                                                        unreachable):
    h = same_worker(client, on_file_package_transferred=progress)
    if unreachable:
        worker.stop()
        message = r"^Could not copy files on the worker. Could not run CopyFiles API \(\w+\)$"
    else:
        worker.files_fault = "failed-copy"
        message = "^Could not copy files on the worker. Copy failed: no space left on device$"
    with pytest.raises(SystemError, match=message):
        h.transfer()
    assert progress.calls == []
    assert any(line.startswith("Success : False \n Msg : ") for line in lines(core_log))


@pytest.mark.parametrize("roots, cut, expected", [
    (["/data/in/a.csv"], "/data/in/", ["/data/out/a.csv"]),
    (["/data/in/a.csv"], "/data/in", ["/data/out/a.csv"]),   # the rest "/a.csv" stays under the target
    (["/x/y/x/z"], "/x", ["/data/out/y/z"]),                   # every occurrence goes
    ([], None, []),
])
def test_target_roots_stay_below_the_target_folder(roots, cut, expected):
    h = pr.WorkerToSameWorkerParcelrelay("client", WorkerFileConnConf(), roots, "/data/out", None, cut)
    assert h.target_path_list == expected
    h = pr.NodeToCloudParcelrelay("client", None, roots, "/data/out", None, cut)
    assert h.target_path_list == expected


def test_roots_need_a_cut():
    with pytest.raises(AssertionError):
        pr.WorkerToSameWorkerParcelrelay("client", WorkerFileConnConf(), ["/a"], "/b")
    with pytest.raises(AssertionError):
        pr.NodeToCloudParcelrelay("client", None, ["/a"], "/b")


def to_cloud(client, conf, **kw):
    h = pr.NodeToCloudParcelrelay(client, conf, ["/home/ubuntu/in"], "data/", source_path_to_cut="/home/ubuntu/in",
                                  **kw)
    assert h.load_source_file_status().success and h.load_target_file_status().success
    return h


def test_worker_uploads_its_files_to_object_storage(client, worker, remote, s3, s3conf, progress, core_log):
    h = to_cloud(client, s3conf, on_file_package_transferred=progress)
    assert h.target_path_list == ["data/"]
    worker.frames.clear()
    assert h.transfer() is None
    assert s3.keys() == ["data/a.csv", "data/c.csv", "data/sub/b.csv"]
    request = worker.frames[0].request
    assert request["meta"]["meta_name"] == "UploadWorkerFiles" and request["conn_conf"]["s3_bucket"] == s3.bucket
    assert progress.totals() == {"/home/ubuntu/in/a.csv": 8, "/home/ubuntu/in/c.csv": 3,
                                 "/home/ubuntu/in/sub/b.csv": 2}
    assert "Success : True \n Msg : None" in lines(core_log)
    # The target is listed under the root the objects went to.
    h = to_cloud(client, s3conf)
    assert [r.file_path for r in h.target_file_status_list] == ["data/a.csv", "data/c.csv", "data/sub/b.csv"]


@pytest.mark.parametrize("unreachable", [False, True], ids=["failing", "unreachable"])
def test_a_failing_or_unreachable_worker_fails_the_upload(client, worker, remote, s3conf, progress, clock,
                                                          unreachable):
    h = to_cloud(client, s3conf, on_file_package_transferred=progress)
    if unreachable:
        worker.stop()
        message = r"^Could not upload files to object storage. Could not run UploadWorkerFiles API \(\w+\)$"
    else:
        worker.files_fault = "failed-worker-upload"
        message = "^Could not upload files to object storage. Upload failed: access denied$"
    with pytest.raises(SystemError, match=message):
        h.transfer()
    assert progress.calls == []


def test_upload_file_limit_is_checked_before_the_worker_is_asked(client, worker, s3, s3conf):
    h = pr.NodeToCloudParcelrelay(client, s3conf, ["/home/ubuntu/in"], "data/", None, "/home/ubuntu")
    h.source_file_status_list = [FileStatus(file_path=f"/home/ubuntu/in/{i}", file_size=1, file_epoch=EPOCH)
                                 for i in range(10001)]
    with pytest.raises(ValueError) as e:
        h.transfer()
    assert str(e.value) == ("Total number of files to transfer 10001 exceeds the current maximum 10000. "
                            "Please decrease file count or increase maximum.")
    assert worker.frames == [] and s3.keys() == []
    h.source_file_status_list = None
    with pytest.raises(AssertionError):
        h.transfer()
    assert worker.frames == []


def test_upload_needs_an_object_storage_configuration(client, worker):
    h = pr.NodeToCloudParcelrelay(client, WorkerFileConnConf(), [], "data/")
    h.source_file_status_list = []
    with pytest.raises(AssertionError):
        h.transfer()
    assert worker.frames == []
