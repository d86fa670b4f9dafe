"""Worker-to-local download handler: changed worker files only come down,
each written to a temporary file and renamed into place, with its time;
the file limit, a failed stream, and worker paths that would land outside
the target folder."""
import os

import pytest

from kelvaracore import parcelrelay as pr
from kelvaracore.api_def import FileStatus
from standins.worker import Reply

from relay_testkit import EPOCH, lines, write


@pytest.fixture
def remote(worker):
    """Worker files under /home/ubuntu/dl, sent in 64 KiB chunks."""
    dl = worker.home / "dl"
    write(dl / "a.txt", b"alpha", EPOCH)
    write(dl / "big.bin", os.urandom(200_000), EPOCH + 3)
    write(dl / "sub" / "c.txt", b"gamma", EPOCH + 5)
    return dl


def handler(client, local, **kw):
    kw.setdefault("source_path_to_cut", "/home/ubuntu")
    h = pr.NodeToLocalParcelrelay(client, ["/home/ubuntu/dl"], str(local), **kw)
    assert h.load_source_file_status().success and h.load_target_file_status().success
    return h


def requests(worker):
    return [(f.request or {}).get("meta", {}).get("meta_name") for f in worker.frames if f.request]


def leftovers(folder):
    return sorted(p.name for p in folder.rglob("*") if p.name.endswith(".part"))


def test_changed_files_only_come_down_with_their_times(client, worker, remote, tmp_path, progress):
    local = tmp_path / "local"
    write(local / "dl" / "a.txt", b"alpha", EPOCH)  # unchanged
    write(local / "dl" / "big.bin", b"old", EPOCH + 3)  # changed
    h = handler(client, local, on_file_package_transferred=progress)
    assert h.target_path_list == [str(local / "dl")]
    worker.frames.clear()
    assert h.transfer() is None
    assert worker.frames[0].request["node_path_list"] == ["/home/ubuntu/dl/big.bin", "/home/ubuntu/dl/sub/c.txt"]
    assert worker.frames[0].request["recursive"] is True
    for name in ("big.bin", "sub/c.txt"):
        mine, theirs = local / "dl" / name, remote / name
        assert mine.read_bytes() == theirs.read_bytes() and mine.stat().st_mtime == theirs.stat().st_mtime
    assert leftovers(local) == [] and client.webs.connected
    assert [n for p, n in progress.calls if p == "/home/ubuntu/dl/big.bin"] == [65536, 65536, 65536, 3392]
    assert progress.totals() == {"/home/ubuntu/dl/big.bin": 200_000, "/home/ubuntu/dl/sub/c.txt": 5}
    assert client.multi_part_node_to_app_receive_handler is None


def test_a_second_run_asks_for_nothing(client, worker, remote, tmp_path, core_log):
    handler(client, tmp_path).transfer()
    worker.frames.clear()
    handler(client, tmp_path).transfer()
    assert requests(worker) == ["GetFileStatus"]
    assert "Have no files to download" in lines(core_log)


def test_without_skipping_the_source_paths_are_requested_as_given(client, worker, remote, tmp_path):
    write(tmp_path / "dl" / "a.txt", b"alpha", EPOCH)
    h = pr.NodeToLocalParcelrelay(client, ["/home/ubuntu/dl"], str(tmp_path), None, "/home/ubuntu", False,
                                  max_files_count=1)
    h.transfer()  # no listing needed, no limit
    assert worker.frames[0].request["node_path_list"] == ["/home/ubuntu/dl"]
    assert (tmp_path / "dl" / "sub" / "c.txt").read_bytes() == b"gamma"


def test_file_limit_counts_every_listed_file_and_an_index_finds_the_first_record(client, worker, tmp_path):
    names = [f"/home/ubuntu/f{i}.txt" for i in range(10001)]
    h = pr.NodeToLocalParcelrelay(client, ["/home/ubuntu"], str(tmp_path), source_path_to_cut="/home/ubuntu")
    h.source_file_status_list = [FileStatus(file_path=n, file_size=1, file_epoch=EPOCH) for n in names]
    h.target_file_status_list = []
    with pytest.raises(ValueError) as e:
        h.transfer()
    assert str(e.value) == ("Total number of files to transfer 10001 exceeds the current maximum 10000. "
                            "Please decrease file count or increase maximum.")
    assert worker.frames == []
    # At the limit every file is looked up: all local copies unchanged but one.
    h.source_file_status_list.pop()
    h.target_file_status_list = [FileStatus(file_path=str(tmp_path / f"f{i}.txt"), file_size=1, file_epoch=EPOCH)
                                 for i in reversed(range(10000)) if i != 1234]
    write(worker.home / "f1234.txt", b"x")
    h.transfer()
    assert worker.frames[0].request["node_path_list"] == ["/home/ubuntu/f1234.txt"]
    assert (tmp_path / "f1234.txt").read_bytes() == b"x"


@pytest.mark.parametrize("fault", ["failed-stream", "close-mid-file", "failed-reply"])
def test_a_broken_stream_raises_and_never_leaves_a_torn_file(client, worker, remote, tmp_path, fault):
    local = tmp_path
    old = write(local / "dl" / "sub" / "c.txt", b"older copy", 1.0)
    write(remote / "sub" / "c.txt", os.urandom(100_000), EPOCH + 5)  # two chunks
    h = handler(client, local)
    if fault == "failed-stream":
        worker.queue([Reply(body=b"new start", status=None, footer={"NODE_PATH": "/home/ubuntu/dl/sub/c.txt"}),
                      Reply(status="error", msg="read error", footer={"STOP_MULTI_PART_NODE_TO_APP": True})])
        with pytest.raises(SystemError, match=r"^Cloud not download files. read error$"):
            h.transfer()
    elif fault == "failed-reply":
        worker.queue([Reply(status="error", footer={"STOP_MULTI_PART_NODE_TO_APP": True})])
        with pytest.raises(SystemError, match=r"^Cloud not download files. None$"):
            h.transfer()
    else:
        worker.files_fault = fault
        with pytest.raises(Exception):
            h.transfer()
    assert old.read_bytes() == b"older copy" and leftovers(local) == []


def test_an_unreachable_worker_leaves_no_receive_callback_on_the_client(client, worker, tmp_path, monkeypatch):
    monkeypatch.setattr("time.sleep", lambda s: None)
    worker.stop()
    h = pr.NodeToLocalParcelrelay(client, ["/home/ubuntu/dl"], str(tmp_path), skip_unmodified_files=False)
    with pytest.raises(Exception):
        h.transfer()
    assert client.multi_part_node_to_app_receive_handler is None and not client.multi_part_node_to_app


class OddResultClient:
    """Streams one whole file, then answers a result without `success`."""
    multi_part_node_to_app_receive_handler = None

    def api_start_multipart_node_to_app(self, request):
        self.multi_part_node_to_app_receive_handler(b"abc", None, {"NODE_PATH": "/w/f.txt"})
        return object()

    def reset_multi_part_state(self):
        self.multi_part_node_to_app_receive_handler = None


def test_a_stream_result_that_cannot_be_read_removes_the_file_in_progress(tmp_path):
    old = write(tmp_path / "f.txt", b"older copy", 1.0)
    h = pr.NodeToLocalParcelrelay(OddResultClient(), ["/w/f.txt"], str(tmp_path), None, "/w", False)
    with pytest.raises(AttributeError):
        h.transfer()
    assert old.read_bytes() == b"older copy" and leftovers(tmp_path) == []
    assert h.wirecaller.multi_part_node_to_app_receive_handler is None


@pytest.mark.parametrize("fault_path, cut", [
    ("/home/ubuntu/../../escape.txt", "/home/ubuntu"),
    ("//escape.txt", None),               # one "/" goes, the rest is absolute
    ("/home/ubuntu/link/escape.txt", "/home/ubuntu"),  # through a link to a folder outside
])
def test_worker_paths_outside_the_target_folder_are_refused(client, worker, remote, tmp_path, fault_path, cut):
    local, outside = tmp_path / "local", tmp_path / "outside"
    local.mkdir()
    outside.mkdir()
    os.symlink(outside, local / "link")
    worker.files_fault, worker.fault_path = "path", fault_path
    h = pr.NodeToLocalParcelrelay(client, ["/home/ubuntu/dl"], str(local), source_path_to_cut=cut,
                                  skip_unmodified_files=False)
    with pytest.raises(ValueError, match="^Refused"):
        h.transfer()
    assert list(outside.iterdir()) == [] and not (tmp_path / "escape.txt").exists()
    assert not os.path.exists("/escape.txt") and leftovers(local) == []


def test_chunk_writer_rules(tmp_path, progress):
    h = pr.NodeToLocalParcelrelay("client", [], str(tmp_path), progress, "/w")
    target = tmp_path / "f.txt"
    h._api_download_files_request_handler(b"one", None, {"NODE_PATH": "/w/f.txt", "FILE_MODIFIED_EPOCH": EPOCH})
    h._api_download_files_request_handler(b"two", None, {"NODE_PATH": "/w/f.txt", "FILE_CHUNK": True,
                                                         "FILE_MODIFIED_EPOCH": EPOCH})
    assert target.read_bytes() == b"onetwo" and target.stat().st_mtime == EPOCH
    h._api_download_files_request_handler(b"new", None, {"NODE_PATH": "/w/f.txt", "FILE_CHUNK": 1,
                                                         "FILE_MODIFIED_EPOCH": 0})
    assert target.read_bytes() == b"new"  # only the boolean true continues a file
    assert progress.calls == [("/w/f.txt", 3)] * 3
    for footer in (None, {}, {"FILE_CHUNK": True}):
        with pytest.raises(AssertionError):
            h._api_download_files_request_handler(b"x", None, footer)
    with pytest.raises(ValueError, match="continuation"):
        h._api_download_files_request_handler(b"x", None, {"NODE_PATH": "/w/other.txt", "FILE_CHUNK": True})
    assert not (tmp_path / "other.txt").exists()


def test_a_failed_listing_is_returned_not_raised(client, worker, tmp_path):
    worker.files_fault = "failed-listing"
    h = pr.NodeToLocalParcelrelay(client, ["/home/ubuntu/dl"], str(tmp_path))
    op = h.load_source_file_status()
    assert op.error and h.source_file_status_list == []
