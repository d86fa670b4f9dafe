"""WebSocketClient file side: multipart streams, the file chunk format,
upload and download of files against the worker stand-in, and the path
rules that place files on either side."""
import os
import time

import pytest

from kelvaracore import wirecaller
from kelvaracore.api_def import PingRequest
from kelvaracore.baseglyphs import OPResult
from kelvaracore.wirecaller import WebSocketClient
from standins.worker import Reply, response, worker, ws_log  # noqa: F401

MIB = 1024 * 1024
EPOCH = 1_600_000_000.25


class OneMiBChunks:
    cloud__upload_chunk_mb = 1


@pytest.fixture
def client(worker, monkeypatch):
    c = WebSocketClient(worker.local_node(), 3, 5)
    monkeypatch.setattr(wirecaller, "basetuning_glbl", OneMiBChunks())
    yield c
    c.disconnect()


def write(path, data, epoch=EPOCH):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (epoch, epoch))
    return path


def compressible(n):
    return (b"row,value,name\n" * (n // 15 + 1))[:n]


def lines(records):
    return [r.getMessage() for r in records if r.name == "kelvara.core.websocket"]


def idle(c):
    return (c.multi_part_app_to_node, c.multi_part_node_to_app, c.multi_part_node_to_app_receive_handler,
            c._local_dir_to_download_files, c._node_path_to_cut_for_download) == (False, False, None, None, None)


# -- streams ---------------------------------------------------------------------

def test_app_to_worker_stream_messages(client, worker):
    op = client.api_start_multipart_app_to_node(PingRequest())
    assert op.success and client.multi_part_app_to_node
    client.api_send_multipart_app_to_node(b"x" * 10240)
    client.api_send_multipart_app_to_node(b"y" * 10241, {})
    client.api_send_multipart_app_to_node("text", {"NODE_PATH": "/home/ubuntu/f"}, compress=True)
    client.api_stop_multipart_app_to_node()
    f = worker.wait_frames(5)
    assert f[0].footer == {"START_MULTI_PART_APP_TO_NODE": True}
    assert (f[1].kind, f[1].footer, f[1].body) == ("binary", None, b"x" * 10240)
    assert (f[2].footer, f[2].body) == ({"COMPRESSION": "lz4"}, b"y" * 10241)
    assert f[3].footer_keys == ["NODE_PATH", "IS_STR_BEFORE_COMPRESSION", "COMPRESSION"] and f[3].body == "text"
    assert (f[4].kind, f[4].raw) == ("text", ')NO_BODY(<)(>{"STOP_MULTI_PART_APP_TO_NODE": true}<)(>')
    assert not client.webs.connected and client.multi_part_app_to_node  # callers reset the flags


def test_worker_to_app_stream_result_is_logged_and_returned(client, worker, ws_log):
    got = []
    client.multi_part_node_to_app_receive_handler = lambda *a: got.append(a[0])
    worker.queue([Reply(body=b"c1", status=None, footer={"NODE_PATH": "/x"}),
                  Reply(body="dropped", status="error", msg="half", footer={"STOP_MULTI_PART_NODE_TO_APP": True})])
    op = client.api_start_multipart_node_to_app(PingRequest())
    assert got == [b"c1"] and op.error and op.msg == "half" and idle(client)
    assert worker.frames[0].footer == {"START_MULTI_PART_NODE_TO_APP": True} and client.webs.connected
    assert "Starting multi-part Worker to app" in lines(ws_log) and "Connection error: half" in lines(ws_log)


@pytest.mark.parametrize("op, line", [
    (OPResult(success=True), None),
    (OPResult(warning=True, msg="w", details="d"), "Connection warning: w\nDetails: d"),
    (OPResult(error=True, msg="e"), "Connection error: e"),
])
def test_verbose_log_op_result(client, ws_log, op, line):
    client._verbose_log_op_result(op)
    assert lines(ws_log) == ([line] if line else [])


def test_start_member_takes_exactly_three_values(client):
    class Two(WebSocketClient):
        def _api_primitive(self, *a, **kw):
            return ("body", OPResult(success=True))

    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        Two(client.node).api_start_multipart_app_to_node(PingRequest())


# -- path rules --------------------------------------------------------------------

@pytest.mark.parametrize("node, local, cut, expected", [
    ("/home/ubuntu/", "C:\\data\\sales.csv", None, "/home/ubuntu/C/data/sales.csv"),
    ("/home/ubuntu/work", "/Users/me/proj/a.txt", "/Users/me", "/home/ubuntu/work/proj/a.txt"),
    ("/w", "/x/y", "y", "/w/x/"),
    ("/w", "/a/me/b/me/c", "me", "/w/a/b/me/c"),
    ("/w", "/a/b", "zz", "/w/a/b"),
    ("/w", "/a/b", "", "/w/a/b"),
    ("/w", "\\\\server\\share\\f.txt", None, "/w/server/share/f.txt"),
    ("/w", "/a////b", None, "/w/a/b"),
    ("/w", "/a//////b", None, "/w/a//b"),
    ("/w//", "a b.txt", None, "/w//a b.txt"),
])
def test_path_for_worker(node, local, cut, expected):
    assert WebSocketClient._generate_path_for_node(node, local, cut) == expected


@pytest.mark.parametrize("node, folder, cut, expected", [
    ("/home/ubuntu/data/a.csv", "/tmp/dl", "/home/ubuntu", "/tmp/dl/data/a.csv"),
    ("/home/ubuntu/data/a.csv", "/tmp/dl", None, "/tmp/dl/home/ubuntu/data/a.csv"),
    ("/x/home/ubuntu/a.csv", "/tmp/dl", "/home/ubuntu", "/tmp/dl/x/a.csv"),
    ("//a.csv", "/tmp/dl", "", "/a.csv"),
])
def test_path_for_local(node, folder, cut, expected):
    assert WebSocketClient._generate_path_for_local(node, folder, node_path_to_cut=cut) == expected


def test_path_for_local_on_windows(monkeypatch):
    import ntpath
    monkeypatch.setattr(wirecaller.OSHelper, "is_windows", staticmethod(lambda: True))
    monkeypatch.setattr(os, "path", ntpath)
    assert WebSocketClient._generate_path_for_local("/home/ubuntu/data/a.csv", "C:\\dl", "/home/ubuntu") == \
        "C:\\dl\\data\\a.csv"


# -- upload -------------------------------------------------------------------------

@pytest.fixture
def src(tmp_path):
    """A local folder: an unchanged file, one of 1 MiB + 1 byte, an empty one
    and a sub-folder (left out unless recursive)."""
    d = tmp_path / "proj" / "src"
    write(d / "same.txt", b"same")
    write(d / "big.bin", compressible(MIB + 1), EPOCH + 7)
    write(d / "empty.txt", b"")
    write(d / "sub" / "deep.txt", b"deep")
    return d


def chunk_frames(worker, client=None):
    if client:  # the test ends the stream and waits for a reply: the stand-in has read all before it
        client._send_message(")NO_BODY(", {"STOP_MULTI_PART_APP_TO_NODE": True})
        assert client.api_get_op_result(PingRequest(), reconnect=False, auto_shutdown=False).success
    return [f for f in worker.frames if f.footer and "NODE_PATH" in f.footer]


def test_upload_sends_new_and_changed_files_in_chunks(client, worker, src, ws_log):
    write(worker.home / "up" / "src" / "same.txt", b"same", EPOCH + 0.00005)
    assert client.api_upload_files([str(src)], "/home/ubuntu/up", client_path_to_cut=str(src.parent)) is None
    chunks = chunk_frames(worker, client)
    frames = worker.frames
    assert frames[0].request["node_path_list"] == ["/home/ubuntu/up/src"] and not frames[0].request["recursive"]
    assert frames[1].request["meta"]["meta_name"] == "UploadFiles"
    assert frames[1].footer == {"START_MULTI_PART_APP_TO_NODE": True}
    first, second = chunks
    assert first.footer_keys == ["NODE_PATH", "FILE_MODIFIED_EPOCH", "COMPRESSION"]
    assert first.footer["NODE_PATH"] == "/home/ubuntu/up/src/big.bin" and first.raw[:4] == b"\x04\x22\x4d\x18"
    assert second.footer == {"NODE_PATH": "/home/ubuntu/up/src/big.bin", "FILE_CHUNK": True,
                             "FILE_MODIFIED_EPOCH": EPOCH + 7}
    # No stop message from the upload (the one after the chunks is the test's), nothing for the others.
    assert second.body == b"o" and worker.frames[4].footer == {"STOP_MULTI_PART_APP_TO_NODE": True}
    assert client.webs.connected and idle(client)
    copy = worker.home / "up" / "src" / "big.bin"
    assert copy.read_bytes() == (src / "big.bin").read_bytes() and copy.stat().st_mtime == EPOCH + 7
    assert not (worker.home / "up" / "src" / "empty.txt").exists()
    log = lines(ws_log)
    assert f"File not changed, will not be sent. {src}/same.txt" in log
    assert f"Sent file: {src}/empty.txt" in log and f"Sending file {src}/big.bin  additional chunk" in log
    assert f"Sending file {src}/big.bin " in log and f"Sending file {src}/big.bin in chunks" in log


@pytest.mark.parametrize("worker_data, worker_epoch, sent", [
    (b"same", EPOCH + 0.00005, False),
    (b"same", EPOCH - 0.00005, False),
    (b"same", EPOCH + 0.00011, True),
    (b"other", EPOCH, True),
])
def test_upload_unchanged_file_test(client, worker, tmp_path, worker_data, worker_epoch, sent):
    f = write(tmp_path / "same.txt", b"same")
    write(worker.home / "w" / "same.txt", worker_data, worker_epoch)
    client.api_upload_files([str(f)], "/home/ubuntu/w", client_path_to_cut=str(tmp_path))
    assert len(chunk_frames(worker, client)) == int(sent)


def test_upload_without_comparison_or_after_a_failed_query(client, worker, src):
    client.api_upload_files([str(src)], "/home/ubuntu/up", str(src.parent), recursive=True,
                            skip_unmodified_files=False)
    assert worker.frames[0].request["meta"]["meta_name"] == "UploadFiles"
    worker.frames.clear()
    worker.files_fault = "failed-listing"
    client.api_upload_files([str(src)], "/home/ubuntu/up", str(src.parent), recursive=True)
    sent = sorted({f.footer["NODE_PATH"] for f in chunk_frames(worker, client)})
    assert sent == ["/home/ubuntu/up/src/big.bin", "/home/ubuntu/up/src/same.txt", "/home/ubuntu/up/src/sub/deep.txt"]


def test_upload_epoch_zero_carries_no_time(client, worker, tmp_path):
    f = write(tmp_path / "a.txt", b"abc", 0)
    client.api_upload_files([str(f)], "/home/ubuntu/w", str(tmp_path), skip_unmodified_files=False)
    assert chunk_frames(worker, client)[0].footer == {"NODE_PATH": "/home/ubuntu/w/a.txt"}


def test_upload_failures(client, worker, tmp_path):
    f = write(tmp_path / "a.txt", b"abc")
    worker.queue(Reply(body=response("GetFileStatus", file_status_list=[])), Reply(status="error", msg="no"))
    with pytest.raises(AssertionError):
        client.api_upload_files([str(f)], "/home/ubuntu/w", str(tmp_path))
    assert client.multi_part_app_to_node and chunk_frames(worker) == []
    gone = [str(tmp_path / "gone.txt")]  # listed as size -1, time -1.0
    client.api_upload_files(gone, "/home/ubuntu/w", str(tmp_path))  # so is the worker's: unchanged
    client.disconnect()  # the worker end of that connection is still in its stream
    with pytest.raises(FileNotFoundError):
        client.api_upload_files(gone, "/home/ubuntu/w", str(tmp_path), skip_unmodified_files=False)


def test_upload_reads_one_chunk_at_a_time(client, worker, tmp_path, monkeypatch):
    f = write(tmp_path / "a.bin", compressible(3 * MIB))
    sizes = []
    import io
    real_open = io.open

    class Spy:
        def __init__(self, fh):
            self.fh = fh

        def read(self, n):
            sizes.append(n)
            return self.fh.read(n)

        def close(self):
            self.fh.close()

    monkeypatch.setattr(io, "open", lambda *a, **kw: Spy(real_open(*a, **kw)))
    client.api_upload_files([str(f)], "/home/ubuntu/w", str(tmp_path), skip_unmodified_files=False)
    assert sizes == [MIB] * 4 and len(chunk_frames(worker, client)) == 3


# -- download -------------------------------------------------------------------------

@pytest.fixture
def remote(worker):
    """Worker files under /home/ubuntu/dl, in 64 KiB chunks."""
    dl = worker.home / "dl"
    write(dl / "a.txt", b"alpha", EPOCH)
    write(dl / "big.bin", compressible(200_000), EPOCH + 3)
    write(dl / "sub" / "c.txt", b"gamma", EPOCH + 5)
    write(dl / "empty.txt", b"")
    return dl


def parts(folder):
    return [p for p in folder.rglob("*") if p.name.endswith(".part")]


def test_download_writes_worker_files_with_their_times(client, worker, remote, tmp_path):
    local = tmp_path / "local"
    write(local / "dl" / "a.txt", b"old copy")
    client.api_download_files(["/home/ubuntu/dl"], str(local), node_path_to_cut="/home/ubuntu", recursive=True)
    for name in ("a.txt", "big.bin", "sub/c.txt"):
        mine, theirs = local / "dl" / name, remote / name
        assert mine.read_bytes() == theirs.read_bytes() and mine.stat().st_mtime == theirs.stat().st_mtime
    assert not (local / "dl" / "empty.txt").exists() and parts(local) == []
    assert idle(client) and client.webs.connected
    requests = [f.request["meta"]["meta_name"] for f in worker.frames]
    assert requests == ["GetFileStatus", "DownloadFiles"]
    assert worker.frames[1].request["node_path_list"] == ["/home/ubuntu/dl/a.txt", "/home/ubuntu/dl/big.bin",
                                                          "/home/ubuntu/dl/empty.txt", "/home/ubuntu/dl/sub/c.txt"]
    (local / "dl" / "empty.txt").write_bytes(b"")
    os.utime(local / "dl" / "empty.txt", (remote.joinpath("empty.txt").stat().st_mtime,) * 2)
    worker.frames.clear()
    client.api_download_files(["/home/ubuntu/dl"], str(local), node_path_to_cut="/home/ubuntu", recursive=True)
    assert [f.request["meta"]["meta_name"] for f in worker.frames] == ["GetFileStatus"]  # nothing requested


def test_download_of_nothing_and_without_comparison(client, worker, remote, tmp_path, ws_log):
    client.api_download_files([], str(tmp_path))  # the listing is still asked for
    assert [f.request["node_path_list"] for f in worker.frames] == [[]]
    worker.frames.clear()
    client.api_download_files([], str(tmp_path), skip_unmodified_files=False)
    assert worker.frames == [] and lines(ws_log).count("Have no files to download") == 2
    client.api_download_files(["/home/ubuntu/dl/a.txt"], str(tmp_path), skip_unmodified_files=False)
    assert worker.frames[0].request["node_path_list"] == ["/home/ubuntu/dl/a.txt"]
    assert (tmp_path / "home" / "ubuntu" / "dl" / "a.txt").read_bytes() == b"alpha"


@pytest.mark.parametrize("footers, content", [
    ([{}, {"FILE_CHUNK": True}], b"onetwo"),
    ([{}, {"FILE_CHUNK": "true"}], b"two"),
    ([{}, {"FILE_CHUNK": 1}], b"two"),
    ([{"FILE_CHUNK": False}, {"FILE_CHUNK": True}], b"onetwo"),
])
@pytest.mark.parametrize("streamed", [True, False], ids=["stream", "direct"])
def test_download_chunk_starts_or_continues_a_file(client, worker, tmp_path, footers, content, streamed):
    chunks = [(b, {"NODE_PATH": "/home/ubuntu/f.txt", **ft}) for b, ft in zip((b"one", b"two"), footers)]
    if streamed:
        worker.queue([Reply(body=b, status=None, footer=ft) for b, ft in chunks]
                     + [Reply(footer={"STOP_MULTI_PART_NODE_TO_APP": True})])
        client.api_download_files(["/home/ubuntu/f.txt"], str(tmp_path), "/home/ubuntu",
                                  skip_unmodified_files=False)
    else:  # the reader called by itself: each chunk is in place once written
        client._local_dir_to_download_files, client._node_path_to_cut_for_download = str(tmp_path), "/home/ubuntu"
        for b, ft in chunks:
            client._api_download_files_request_handler(b, None, ft)
            assert (tmp_path / "f.txt").exists()
    assert (tmp_path / "f.txt").read_bytes() == content and parts(tmp_path) == []


def test_direct_reader_continuation_of_another_file_is_refused(client, tmp_path):
    tmp_path = tmp_path / "dl"
    client._local_dir_to_download_files = str(tmp_path)
    client._api_download_files_request_handler(b"a", None, {"NODE_PATH": "/a.txt", "FILE_MODIFIED_EPOCH": EPOCH})
    assert (tmp_path / "a.txt").stat().st_mtime == EPOCH
    client._api_download_files_request_handler(b"b", None, {"NODE_PATH": "/a.txt", "FILE_CHUNK": True,
                                                               "FILE_MODIFIED_EPOCH": EPOCH + 1})
    assert (tmp_path / "a.txt").read_bytes() == b"ab" and (tmp_path / "a.txt").stat().st_mtime == EPOCH + 1
    with pytest.raises(ValueError, match="not begun in this stream"):
        client._api_download_files_request_handler(b"c", None, {"NODE_PATH": "/sub/b.txt", "FILE_CHUNK": True})
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.txt"]


@pytest.mark.parametrize("epoch, kept", [(0, False), (-5, False), (EPOCH, True)])
def test_download_time_only_when_positive(client, worker, tmp_path, epoch, kept):
    worker.queue([Reply(body=b"x", status=None, footer={"NODE_PATH": "/f.txt", "FILE_MODIFIED_EPOCH": epoch}),
                  Reply(footer={"STOP_MULTI_PART_NODE_TO_APP": True})])
    before = time.time()
    client.api_download_files(["/f.txt"], str(tmp_path), skip_unmodified_files=False)
    mtime = (tmp_path / "f.txt").stat().st_mtime
    assert mtime == EPOCH if kept else mtime >= before - 1


def test_download_failures_raise_and_keep_older_copies(client, worker, remote, tmp_path):
    old = write(tmp_path / "dl" / "big.bin", b"older copy")
    worker.files_fault = "failed-listing"
    with pytest.raises(SystemError, match=r"^Cloud not download files. Listing failed: disk unreadable$"):
        client.api_download_files(["/home/ubuntu/dl"], str(tmp_path), "/home/ubuntu")
    worker.files_fault = None
    worker.queue(Reply(body=response("GetFileStatus", file_status_list=[
        {"file_path": "/home/ubuntu/dl/big.bin", "file_size": 1, "file_epoch": 1.0}])),
        [Reply(body=b"new start", status=None, footer={"NODE_PATH": "/home/ubuntu/dl/big.bin"}),
         Reply(status="error", msg="read error", footer={"STOP_MULTI_PART_NODE_TO_APP": True})])
    with pytest.raises(SystemError, match=r"^Cloud not download files. read error$"):
        client.api_download_files(["/home/ubuntu/dl"], str(tmp_path), "/home/ubuntu")
    assert old.read_bytes() == b"older copy" and parts(tmp_path) == [] and idle(client)


def test_reader_assertions(client):
    with pytest.raises(AssertionError):
        client._api_download_files_request_handler(b"x", None, {"NODE_PATH": "/f"})
    client._local_dir_to_download_files = "/tmp"
    for footer in (None, {}, {"FILE_CHUNK": True}):
        with pytest.raises(AssertionError):
            client._api_download_files_request_handler(b"x", None, footer)


def test_listing_reply_without_result_is_an_assertion(client, monkeypatch, tmp_path):
    class NoResult:
        op_result = None

    monkeypatch.setattr(client, "api_get_response", lambda *a, **kw: NoResult())
    with pytest.raises(AssertionError):
        client.api_download_files(["/x"], str(tmp_path))
    with pytest.raises(AssertionError):
        client.api_upload_files([str(tmp_path)], "/w")


def test_under_O_a_refused_stream_start_does_not_stop_the_upload(run_py_optimized, tmp_path):
    f = write(tmp_path / "a.txt", b"abc")
    r = run_py_optimized(f"""
        from standins.worker import Reply, WorkerStandin
        from kelvaracore.wirecaller import WebSocketClient
        with WorkerStandin(process=3) as w:
            w.queue(Reply(status="error", msg="no"))
            c = WebSocketClient(w.local_node(), 3, 5)
            c.api_upload_files([{str(f)!r}], "/home/ubuntu/w", {str(tmp_path)!r}, skip_unmodified_files=False)
            frames = w.wait_frames(2)
            print(frames[1].footer["NODE_PATH"], frames[1].body)
            c.disconnect()
    """)
    assert r.stdout.strip() == "/home/ubuntu/w/a.txt b'abc'", r.stderr


def test_download_whose_last_file_cannot_be_put_in_place_raises(client, worker, remote, tmp_path):
    (tmp_path / "dl" / "sub" / "c.txt").mkdir(parents=True)  # a folder where the last file goes
    with pytest.raises(OSError):
        client.api_download_files(["/home/ubuntu/dl"], str(tmp_path), "/home/ubuntu", recursive=True)
    assert parts(tmp_path) == [] and (tmp_path / "dl" / "sub" / "c.txt").is_dir() and idle(client)
