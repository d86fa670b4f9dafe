"""Worker-to-local download handler: changed worker files only come down,
each written to a temporary file and renamed into place, with its time;
the file limit, a failed stream, worker paths that would land outside
the target folder, and hostile streams (for the handler and the client's
own download alike)."""
import os
import subprocess
import sys
import time

import pytest
import websocket

from kelvaracore import parcelrelay as pr
from kelvaracore.api_def import FileStatus, GetFileStatusRequest
from kelvaracore.parcelwarden import FileTransferManagerFactory, FileTransferStatus
from standins.worker import Reply, worker0  # noqa: F401

from relay_testkit import EPOCH, lines, write
from shared_testkit import WAIT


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


def test_an_unreachable_worker_leaves_no_receive_callback_on_the_client(client, worker, tmp_path, clock):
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


# -- hostile streams for a nested folder --------------------------------------------
# With the cut /home/ubuntu/reports the fault path /home/ubuntu/../../escape.txt
# keeps its whole path under the folder, and its ".." segments end inside it:
# the chunk is taken, not refused, and the stream goes on to its end.

REPORTS = "/home/ubuntu/reports"


@pytest.fixture
def reports(worker, tmp_path):
    """Worker files reports/a.txt (one chunk) and reports/z.bin (two chunks),
    older local copies of both, and a folder beside the local one."""
    new_z = os.urandom(100_000)
    write(worker.home / "reports" / "a.txt", b"new a", EPOCH)
    write(worker.home / "reports" / "z.bin", new_z, EPOCH + 1)
    local, outside = tmp_path / "local", tmp_path / "outside"
    write(local / "a.txt", b"old a", 1.0)
    write(local / "z.bin", b"old z", 1.0)
    outside.mkdir()
    return local, outside, new_z


def download(way, client, local):
    if way == "handler":
        pr.NodeToLocalParcelrelay(client, [REPORTS], str(local), source_path_to_cut=REPORTS,
                                  skip_unmodified_files=False).transfer()
    else:
        client.api_download_files([REPORTS], str(local), REPORTS, recursive=True, skip_unmodified_files=False)


@pytest.mark.parametrize("fault, error, z", [
    ("path", None, "new"),  # the climb stays inside the folder: a good stream with one more file
    ("orphan", ValueError, "old"),
    ("oversized", websocket.WebSocketPayloadException, "old"),
    ("close-mid-file", websocket.WebSocketConnectionClosedException, "old"),
    # The worker ends its stream with an empty success reply after the first
    # chunk of z.bin: by the stream rules that is all of z.bin, put in place.
    ("empty-end", None, "first chunk"),
])
@pytest.mark.parametrize("way", ["handler", "client"])
def test_hostile_streams_end_in_bounded_time_and_leave_the_client_usable(client, worker, reports, way, fault,
                                                                         error, z):
    local, outside, new_z = reports
    worker.files_fault = fault
    if error:
        with pytest.raises(error):
            download(way, client, local)
    else:
        download(way, client, local)
    files = {p.name: p.read_bytes() for p in local.iterdir()}
    z_bytes = {"new": new_z, "old": b"old z", "first chunk": new_z[:worker.download_chunk]}[z]
    expected = {"a.txt": b"old a" if fault == "orphan" else b"new a", "z.bin": z_bytes}
    if fault == "path":
        expected["escape.txt"] = b"evil"
    assert files == expected and list(outside.iterdir()) == [] and not (local.parent / "escape.txt").exists()
    assert not client.multi_part_node_to_app and client.multi_part_node_to_app_receive_handler is None
    if error:  # the rest of the stream was never read: its connection is gone with it
        assert not client.webs.connected
    # The next exchange, on the connection as it is, reads its own reply.
    reply = client.api_get_response(GetFileStatusRequest(node_path_list=[REPORTS + "/a.txt"]), reconnect=False)
    assert reply.op_result.success and [s.file_path for s in reply.file_status_list] == [REPORTS + "/a.txt"]


def test_a_single_file_download_from_a_nested_folder_ends_with_the_stream(worker0, tmp_path):
    """The manager's client waits for replies up to its default time-out
    (two hours): a stream that never ended held the transfer that long."""
    write(worker0.home / "reports" / "a.txt", b"alpha", EPOCH)
    worker0.files_fault = "path"
    m = FileTransferManagerFactory.create_download_from_worker_file_transfer_manager(
        "/home/ubuntu/reports/a.txt", str(tmp_path / "dl"), worker0.local_node())
    r = m.transfer()
    assert r.success and m.status is FileTransferStatus.FINISHED
    assert sorted(p.name for p in (tmp_path / "dl").iterdir()) == ["a.txt", "escape.txt"]
    assert (tmp_path / "dl" / "a.txt").read_bytes() == b"alpha" and not (tmp_path / "escape.txt").exists()


# -- streams the worker ends early, and temporary files --------------------------------

def chunk(path, data=b""):
    """A reply carrying one first chunk of the worker file `path`."""
    return Reply(raw=data + b'<)(>{"NODE_PATH": "' + path.encode() + b'"}<)(>')


EMPTY_END = Reply(raw=')NO_BODY(<)(>{"OP_RESULT": "success"}<)(>')
STOP = Reply(footer={"STOP_MULTI_PART_NODE_TO_APP": True})


def fetch(way, client, local, paths, progress=None):
    """Downloads worker files under /home/ubuntu into `local`, without comparison."""
    if way == "handler":
        pr.NodeToLocalParcelrelay(client, paths, str(local), progress, "/home/ubuntu", False).transfer()
    else:
        client.api_download_files(paths, str(local), "/home/ubuntu", skip_unmodified_files=False)


@pytest.mark.parametrize("way", ["handler", "client"])
def test_a_stream_ended_by_an_empty_success_reply_puts_what_came_in_place(client, worker, tmp_path, way,
                                                                          progress):
    old = write(tmp_path / "dl" / "a.txt", b"old copy", 1.0)
    worker.queue([chunk("/home/ubuntu/a.txt", b"AAAA"), EMPTY_END])
    fetch(way, client, tmp_path / "dl", ["/home/ubuntu/a.txt"], progress)
    assert old.read_bytes() == b"AAAA" and leftovers(tmp_path) == []
    assert progress.calls == ([("/home/ubuntu/a.txt", 4)] if way == "handler" else [])


@pytest.mark.parametrize("way", ["handler", "client"])
def test_an_empty_chunk_mid_stream_keeps_the_file_before_it_and_fails(client, worker, tmp_path, way):
    local = tmp_path / "dl"
    old = write(local / "a.txt", b"old copy", 1.0)
    worker.queue([chunk("/home/ubuntu/a.txt", b"AAAA"), chunk("/home/ubuntu/b.txt"),
                  chunk("/home/ubuntu/c.txt", b"CCCC"), STOP])
    with pytest.raises(SystemError, match="empty chunk of '/home/ubuntu/b.txt'"):
        fetch(way, client, local, ["/home/ubuntu/a.txt", "/home/ubuntu/b.txt", "/home/ubuntu/c.txt"])
    assert old.read_bytes() == b"AAAA"  # complete: the next file had begun
    assert sorted(p.name for p in local.iterdir()) == ["a.txt"]
    # The unread rest of the stream is gone with its connection: the next
    # exchange reads its own reply.
    assert not client.webs.connected
    reply = client.api_get_response(GetFileStatusRequest(node_path_list=["/home/ubuntu"]), reconnect=False)
    assert reply.op_result.success and reply.file_status_list is not None


@pytest.mark.parametrize("blocked", ["a.txt", "b.txt"])  # the first file, or the last
@pytest.mark.parametrize("way", ["handler", "client"])
def test_a_file_that_cannot_be_put_in_place_leaves_no_temporary_file(client, worker, tmp_path, way, blocked):
    write(worker.home / "a.txt", b"alpha")
    write(worker.home / "b.txt", b"beta")
    local = tmp_path / "dl"
    (local / blocked).mkdir(parents=True)  # a folder of that name is there
    with pytest.raises(IsADirectoryError):
        fetch(way, client, local, ["/home/ubuntu/a.txt", "/home/ubuntu/b.txt"])
    assert leftovers(local) == [] and (local / blocked).is_dir()


@pytest.mark.parametrize("way", ["handler", "client"])
def test_the_next_download_into_a_folder_removes_leftovers_of_killed_downloads(client, worker, tmp_path, way):
    import fcntl
    write(worker.home / "sub" / "a.txt", b"alpha")
    folder = tmp_path / "sub"
    gone = [".a.txt.0123456789ab.part", ".other.csv.ffffffffffff.part"]
    kept = [".a.txt.0123456789AB.part", ".a.txt.0123456789a.part", "a.txt.0123456789ab.part",
            ".a.txt.0123456789ab.part.bak", ".busy.txt.0123456789ab.part"]
    for name in gone + kept:
        write(folder / name, b"left")
    (folder / ".dir.0123456789ab.part").mkdir()
    (folder / ".link.0123456789ab.part").symlink_to(tmp_path / "elsewhere")
    (tmp_path / "elsewhere").write_bytes(b"not ours")
    write(tmp_path / ".a.txt.0123456789ab.part", b"a folder the download does not write into")
    with open(folder / ".busy.txt.0123456789ab.part") as busy:  # a download running in another process
        fcntl.flock(busy, fcntl.LOCK_EX)
        fetch(way, client, tmp_path, ["/home/ubuntu/sub/a.txt"])
    names = {p.name for p in folder.iterdir()}
    assert names == set(kept) | {"a.txt", ".dir.0123456789ab.part", ".link.0123456789ab.part"}
    assert (tmp_path / ".a.txt.0123456789ab.part").exists() and (tmp_path / "elsewhere").exists()


def test_a_killed_download_leaves_a_temporary_file_the_next_one_removes(client, worker, tmp_path):
    write(worker.home / "a.txt", os.urandom(100_000))
    worker.queue([chunk("/home/ubuntu/a.txt", b"first chunk"), Reply(wire=b"")])  # then silence
    tmp_path = tmp_path / "dl"
    killed = subprocess.Popen([sys.executable, "-c", (
        "from kelvaracore.skyframe import LocalSkyberth\n"
        "from kelvaracore.wirecaller import WebSocketClient\n"
        f"c = WebSocketClient(LocalSkyberth(dns_address={worker.host!r}), 3, 60)\n"
        f"c.api_download_files(['/home/ubuntu/a.txt'], {str(tmp_path)!r}, '/home/ubuntu',"
        " skip_unmodified_files=False)\n")], env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        end = time.monotonic() + WAIT
        while not leftovers(tmp_path) and time.monotonic() < end and killed.poll() is None:
            time.sleep(0.05)
        assert leftovers(tmp_path), "the download never began its file"
    finally:
        killed.kill()
        killed.wait()
    assert len(leftovers(tmp_path)) == 1 and not (tmp_path / "a.txt").exists()
    fetch("client", client, tmp_path, ["/home/ubuntu/a.txt"])
    assert leftovers(tmp_path) == [] and (tmp_path / "a.txt").read_bytes() == (worker.home / "a.txt").read_bytes()
