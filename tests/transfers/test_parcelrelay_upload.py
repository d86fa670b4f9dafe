"""Upload handlers: local files go over one app-to-worker stream to the
worker's file system or, through the worker, to object storage. New and
changed files are sent in chunks, unchanged ones skipped; the source list
and the file limit are checked before the stream opens, and an error after
it opened leaves the client reset and disconnected."""
import os

import pytest

from kelvaracore import parcelrelay as pr
from kelvaracore.api_base import WorkerFileConnConf
from kelvaracore.api_def import FileStatus
from standins.worker import Reply

from relay_testkit import EPOCH, lines, stream_done, write

MIB = 1024 * 1024


class OneMiBChunks:
    cloud__upload_chunk_mb = 1


@pytest.fixture(autouse=True)
def one_mib_chunks(monkeypatch):
    monkeypatch.setattr(pr, "basetuning_glbl", OneMiBChunks())


def chunk_frames(worker):
    return [f for f in worker.frames if f.footer and ("NODE_PATH" in f.footer or "CLOUD_PATH" in f.footer)]


def idle_and_closed(client):
    return (not client.multi_part_app_to_node and client.multi_part_node_to_app_receive_handler is None
            and not client.webs.connected)


def upload(client, src, folder="/home/ubuntu/up", cut=None, **kw):
    h = pr.LocalToWorkerParcelrelay(client, [str(src)], folder, source_path_to_cut=cut, **kw)
    assert h.load_source_file_status().success and h.load_target_file_status().success
    return h


@pytest.mark.parametrize("folder, source, cut, expected", [
    ("/home/ubuntu/", "C:\\data\\my file.csv", None, "/home/ubuntu/C/data/my_file.csv"),
    ("/home/ubuntu/x", "/home/me/data/a.csv", "/home/me", "/home/ubuntu/x/data/a.csv"),
    ("/home/ubuntu/x", "/home/me/data/a.csv", "/home/me/", "/home/ubuntu/xdata/a.csv"),
    ("/home/ubuntu/", "/home/me/data/a.csv", None, "/home/ubuntu/home/me/data/a.csv"),
    ("/home/my dir/", "/a//b///c.txt", None, "/home/my_dir/a/b//c.txt"),
    ("/t/", "/home/me/x/home/me/y.txt", "/home/me", "/t/x/home/me/y.txt"),
    ("/t/", "~/data/a.csv", None, "/t/~/data/a.csv"),
])
def test_target_path_rule(folder, source, cut, expected):
    assert pr.UploadParcelrelay._generate_path_for_target(folder, source, cut) == expected
    h = pr.LocalToWorkerParcelrelay("client", [source], folder, source_path_to_cut=cut)
    assert h.target_path_list == [expected]


def test_new_and_changed_files_go_in_chunks_and_unchanged_ones_stay(client, worker, tmp_path, progress, core_log):
    src = tmp_path / "src"
    big = write(src / "big.bin", os.urandom(2 * MIB + 5), EPOCH + 1)
    write(src / "same.txt", b"same")
    write(src / "changed.txt", b"new!")
    write(worker.home / "up" / "src" / "same.txt", b"same")
    write(worker.home / "up" / "src" / "changed.txt", b"old!", EPOCH - 10)
    h = upload(client, src, cut=str(tmp_path), on_file_package_transferred=progress)
    assert h.target_path_list == ["/home/ubuntu/up/src"]
    worker.frames.clear()
    assert h.transfer() is None
    stream_done(worker)
    assert (worker.home / "up" / "src" / "big.bin").read_bytes() == big.read_bytes()
    assert (worker.home / "up" / "src" / "changed.txt").read_bytes() == b"new!"
    assert (worker.home / "up" / "src" / "changed.txt").stat().st_mtime == EPOCH
    wire = {"COMPRESSION", "IS_STR_BEFORE_COMPRESSION"}  # added by the client on the way
    footers = [({k: v for k, v in f.footer.items() if k not in wire}, [k for k in f.footer_keys if k not in wire])
               for f in chunk_frames(worker)]
    path = "/home/ubuntu/up/src/big.bin"
    assert footers[:3] == [
        ({"NODE_PATH": path, "FILE_MODIFIED_EPOCH": EPOCH + 1}, ["NODE_PATH", "FILE_MODIFIED_EPOCH"]),
        ({"NODE_PATH": path, "FILE_CHUNK": True, "FILE_MODIFIED_EPOCH": EPOCH + 1},
         ["NODE_PATH", "FILE_CHUNK", "FILE_MODIFIED_EPOCH"]),
        ({"NODE_PATH": path, "FILE_CHUNK": True, "FILE_MODIFIED_EPOCH": EPOCH + 1},
         ["NODE_PATH", "FILE_CHUNK", "FILE_MODIFIED_EPOCH"])]
    assert [f[0]["NODE_PATH"] for f in footers[3:]] == ["/home/ubuntu/up/src/changed.txt"]
    assert worker.frames[0].request["meta"]["meta_name"] == "UploadFiles"
    assert worker.frames[-1].footer == {"STOP_MULTI_PART_APP_TO_NODE": True}
    assert progress.calls == [(str(big), MIB), (str(big), MIB), (str(big), 5), (str(src / "changed.txt"), 4)]
    log = lines(core_log)
    assert f"Sending file {big} " in log and f"Sending file {big}  additional chunk" in log
    assert log.count(f"File not changed, will not be sent. {src / 'same.txt'}") == 1
    assert f"Sent file: {big}" in log and f"Sent file: {src / 'changed.txt'}" in log
    assert idle_and_closed(client)


def status(path, size, epoch):
    return FileStatus(file_path=path, file_size=size, file_epoch=epoch)


@pytest.mark.parametrize("targets, sent", [
    ([("P", 4, EPOCH + 0.00005)], False),
    ([("P", 4, EPOCH - 0.00005)], False),
    ([("P", 4, EPOCH + 0.0002)], True),
    ([("P", 5, EPOCH)], True),
    ([("other", 4, EPOCH)], True),
    ([("P", 5, EPOCH), ("P", 4, EPOCH)], True),   # the first record of the path decides
    ([("P", 4, EPOCH), ("P", 5, EPOCH)], False),
    ([], True),
])
def test_unchanged_file_test(client, worker, tmp_path, targets, sent):
    write(tmp_path / "a.txt", b"abcd")
    h = upload(client, tmp_path / "a.txt", folder="/home/ubuntu/", cut=str(tmp_path))
    p = "/home/ubuntu/a.txt"
    h.target_file_status_list = [status(p if t == "P" else t, s, e) for t, s, e in targets]
    worker.frames.clear()
    h.transfer()
    stream_done(worker)
    assert [f.footer["NODE_PATH"] for f in chunk_frames(worker)] == ([p] if sent else [])


def test_without_skipping_everything_goes_and_the_target_list_is_not_needed(client, worker, tmp_path, core_log):
    write(tmp_path / "a.txt", b"abcd")
    write(tmp_path / "empty.txt", b"")
    h = pr.LocalToWorkerParcelrelay(client, [str(tmp_path)], "/home/ubuntu/", None, str(tmp_path),
                                    skip_unmodified_files=False)
    h.load_source_file_status()
    assert h.target_file_status_list is None
    h.transfer()
    stream_done(worker)
    # An empty file sends nothing, yet counts as sent.
    assert [f.footer["NODE_PATH"] for f in chunk_frames(worker)] == ["/home/ubuntu/a.txt"]
    assert f"Sent file: {tmp_path / 'empty.txt'}" in lines(core_log)


def test_an_empty_source_list_opens_and_stops_the_stream(client, worker, tmp_path):
    h = pr.LocalToWorkerParcelrelay(client, [], "/home/ubuntu/")
    h.source_file_status_list, h.target_file_status_list = [], None
    assert h.transfer() is None
    stream_done(worker)
    assert [bool(f.footer.get("START_MULTI_PART_APP_TO_NODE")) for f in worker.frames] == [True, False]
    assert idle_and_closed(client)


def test_file_limit_and_missing_source_list_are_refused_before_the_stream_opens(client, worker, tmp_path):
    for name in "abc":
        write(tmp_path / f"{name}.txt", b"x")
    h = upload(client, tmp_path, cut=str(tmp_path), max_files_count=2)
    worker.frames.clear()
    with pytest.raises(ValueError) as e:
        h.transfer()
    assert str(e.value) == ("Total number of files to transfer 3 exceeds the current maximum 2. "
                            "Please decrease file count or increase maximum.")
    assert worker.frames == [] and not client.multi_part_app_to_node
    h.source_file_status_list = None
    with pytest.raises(AssertionError):
        h.transfer()
    assert worker.frames == []
    h = upload(client, tmp_path, cut=str(tmp_path), max_files_count=3)  # an equal count passes
    h.transfer()
    stream_done(worker)
    assert len(chunk_frames(worker)) == 3


@pytest.mark.parametrize("fault", ["refused-stream", "missing-file", "callback", "no-target-list"])
def test_an_error_after_the_stream_opened_resets_and_disconnects_the_client(client, worker, tmp_path, fault):
    write(tmp_path / "a.txt", b"abcd")
    write(tmp_path / "b.txt", b"efgh")
    h = upload(client, tmp_path, cut=str(tmp_path))
    expected = AssertionError
    if fault == "refused-stream":
        worker.queue(Reply(status="error", msg="no room"))
    elif fault == "missing-file":
        (tmp_path / "b.txt").unlink()
        expected = FileNotFoundError
    elif fault == "callback":
        h.on_file_package_transferred = lambda path, n: 1 / 0
        expected = ZeroDivisionError
    else:
        h.target_file_status_list = None
    with pytest.raises(expected):
        h.transfer()
    assert idle_and_closed(client)
    # The client is usable again at once.
    assert pr.WorkerFileStatusLoader(client).load(["/home/ubuntu"])[0].success


def test_the_chunk_sender_expands_a_leading_tilde(client, worker, home, progress, core_log):
    write(home / "data" / "a.csv", b"tilde")
    h = pr.LocalToWorkerParcelrelay(client, ["~/data/a.csv"], "/home/ubuntu/t/", progress, skip_unmodified_files=False)
    assert h.target_path_list == ["/home/ubuntu/t/~/data/a.csv"]
    h.source_file_status_list = [status("~/data/a.csv", 5, EPOCH)]
    h.transfer()
    stream_done(worker)
    assert (worker.home / "t" / "~" / "data" / "a.csv").read_bytes() == b"tilde"
    assert progress.calls == [(f"{home}/data/a.csv", 5)]
    log = lines(core_log)
    assert f"Sending file {home}/data/a.csv " in log and "Sent file: ~/data/a.csv" in log


def test_epoch_zero_or_none_carries_no_time(client, worker, tmp_path):
    write(tmp_path / "a.txt", b"abcd")
    h = pr.LocalToWorkerParcelrelay(client, [], "/home/ubuntu/")
    client.api_start_multipart_app_to_node(pr.UploadFilesRequest(), reconnect=True)
    for epoch in (0, None, 0.0):
        h._send_file_in_chunks(str(tmp_path / "a.txt"), "/home/ubuntu/z.txt", epoch)
    client.api_stop_multipart_app_to_node()
    stream_done(worker)
    assert [f.footer for f in chunk_frames(worker)] == [{"NODE_PATH": "/home/ubuntu/z.txt"}] * 3


def test_local_to_object_storage_through_the_worker(client, worker, tmp_path, s3, s3conf, progress):
    src = tmp_path / "src"
    big = write(src / "big.bin", os.urandom(MIB + 7))
    write(src / "a b.txt", b"spaced")
    h = pr.LocalToCloudParcelrelay(client, s3conf, [str(src)], "up/", progress, str(tmp_path) + "/")
    assert h.target_path_list == ["up/src"]
    assert h.load_source_file_status().success and h.load_target_file_status().success
    assert h.target_file_status_list == []
    worker.frames.clear()
    h.transfer()
    stream_done(worker)
    assert s3.keys() == ["up/src/a_b.txt", "up/src/big.bin"]
    body = s3.client.get_object(Bucket=s3.bucket, Key="up/src/big.bin")["Body"].read()
    assert body == big.read_bytes()
    opening = worker.frames[0].request
    assert opening["meta"]["meta_name"] == "UploadFilesToCloud" and opening["conn_conf"]["s3_bucket"] == s3.bucket
    assert {f.footer_keys[0] for f in chunk_frames(worker)} == {"CLOUD_PATH"}
    assert progress.totals() == {str(big): MIB + 7, str(src / "a b.txt"): 6}
    # Listed again, the objects are found under their keys.
    h = pr.LocalToCloudParcelrelay(client, s3conf, [str(src)], "up/", None, str(tmp_path) + "/")
    h.load_target_file_status()
    assert sorted(r.file_path for r in h.target_file_status_list) == ["up/src/a_b.txt", "up/src/big.bin"]


def test_object_storage_upload_needs_an_object_storage_configuration(client, worker, tmp_path):
    write(tmp_path / "a.txt", b"x")
    h = pr.LocalToCloudParcelrelay(client, WorkerFileConnConf(), [str(tmp_path)], "up/", None, None, False)
    h.load_source_file_status()
    with pytest.raises(AssertionError):
        h.transfer()
    assert worker.frames == []


def test_a_refused_object_storage_upload_fails_the_transfer(client, worker, tmp_path, s3conf):
    write(tmp_path / "a.txt", b"x")
    worker.files_fault = "failed-cloud-upload"
    h = pr.LocalToCloudParcelrelay(client, s3conf, [str(tmp_path)], "up/", None, None, False)
    h.load_source_file_status()
    with pytest.raises(AssertionError):
        h.transfer()
    assert idle_and_closed(client)


def test_a_missing_source_file_fails_instead_of_counting_as_unchanged(client, worker, tmp_path):
    """The missing file and its missing target are both listed with size -1
    and time -1.0; the pair once passed as an unchanged file, so the
    transfer reported success for a file that does not exist."""
    h = upload(client, tmp_path / "gone.txt", folder="/home/ubuntu/", cut=str(tmp_path))
    assert (h.source_file_status_list[0].file_size, h.target_file_status_list[0].file_size) == (-1, -1)
    assert h.source_file_status_list[0].file_epoch == h.target_file_status_list[0].file_epoch == -1.0
    with pytest.raises(FileNotFoundError):
        h.transfer()
    assert idle_and_closed(client)
