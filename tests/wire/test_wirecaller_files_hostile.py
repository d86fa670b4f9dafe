"""Downloads from a worker that misbehaves: worker paths that leave the
download folder (".." climbs, absolute results, planted links), chunks that
continue a file never started, oversized chunks, streams that break off
mid-file. Nothing is written outside the folder, no file is left torn, and
older copies survive."""
import os

import pytest
import websocket

from kelvaracore.wirecaller import WebSocketClient
from standins.worker import worker  # noqa: F401

EPOCH = 1_600_000_000.25


@pytest.fixture
def client(worker, monkeypatch):
    monkeypatch.setattr(WebSocketClient, "_MAX_MESSAGE_BYTES", 1 << 20)
    # No fault here waits out the client's time-out, so it is one that a busy
    # machine's handshake and replies cannot reach (2 s could be).
    c = WebSocketClient(worker.local_node(), 3, 30)
    yield c
    c.disconnect()


@pytest.fixture
def places(worker, tmp_path):
    """Worker files dl/a.txt (one chunk) and dl/z.bin (three chunks); the
    local folder with older copies of both; a folder outside it."""
    worker.download_chunk = 4096
    (worker.home / "dl").mkdir()
    (worker.home / "dl" / "a.txt").write_bytes(b"new a")
    (worker.home / "dl" / "z.bin").write_bytes(os.urandom(10000))
    local, outside = tmp_path / "local", tmp_path / "outside"
    (local / "dl").mkdir(parents=True)
    outside.mkdir()
    (local / "dl" / "a.txt").write_bytes(b"old a")
    (local / "dl" / "z.bin").write_bytes(b"old z")
    return local, outside


def tree(folder):
    return sorted((str(p.relative_to(folder)), p.is_symlink() or p.read_bytes() if p.is_file() else None)
                  for p in folder.rglob("*"))


def download(client, local):
    client.api_download_files(["/home/ubuntu/dl"], str(local), node_path_to_cut="/home/ubuntu")


@pytest.mark.parametrize("fault_path, link", [
    ("/home/ubuntu/../../outside/escape.txt", False),
    ("/home/ubuntu/dl/../../../outside/escape.txt", False),
    ("/home/ubuntu/{outside}/escape.txt", False),  # "//..." maps to an absolute path
    ("/home/ubuntu/dl/evil/escape.txt", True),  # through a link planted in the folder
    ("/home/ubuntu/dl/", False),  # names the folder itself
    ("/home/ubuntu", False),
], ids=["climb", "climb-deeper", "absolute", "link", "folder", "root"])
def test_paths_leaving_the_folder_are_refused(client, worker, places, fault_path, link):
    local, outside = places
    if link:
        (local / "dl" / "evil").symlink_to(outside, target_is_directory=True)
    worker.files_fault = "path"
    worker.fault_path = fault_path.format(outside="/" + str(outside))
    before = tree(local)
    with pytest.raises(ValueError, match="^Refused file chunk for "):
        download(client, local)
    assert tree(outside) == [] and tree(local) == before
    assert not client.multi_part_node_to_app and client.multi_part_node_to_app_receive_handler is None


def test_final_link_is_replaced_not_written_through(client, worker, places):
    local, outside = places
    victim = outside / "victim.txt"
    victim.write_bytes(b"untouched")
    (local / "dl" / "a.txt").unlink()
    (local / "dl" / "a.txt").symlink_to(victim)
    download(client, local)
    assert victim.read_bytes() == b"untouched"
    assert not (local / "dl" / "a.txt").is_symlink() and (local / "dl" / "a.txt").read_bytes() == b"new a"


def test_continuation_of_a_file_never_started_is_refused(client, worker, places):
    local, outside = places
    worker.files_fault = "orphan"
    worker.fault_path = "/home/ubuntu/dl/ghost.txt"
    before = tree(local)
    with pytest.raises(ValueError, match="a continuation chunk of a file not begun in this stream"):
        download(client, local)
    assert tree(local) == before


@pytest.mark.parametrize("fault, error", [
    ("oversized", websocket.WebSocketPayloadException),
    ("close-mid-file", websocket.WebSocketConnectionClosedException),
    ("empty-end", None),
])
def test_stream_ending_mid_file_never_leaves_a_torn_file(client, worker, places, fault, error):
    local, _ = places
    worker.files_fault = fault
    if error:
        with pytest.raises(error):
            download(client, local)
    else:
        download(client, local)  # the worker ended its stream: an early end, not a failure
    assert (local / "dl" / "a.txt").read_bytes() == b"new a"  # complete before the break
    if error:
        assert (local / "dl" / "z.bin").read_bytes() == b"old z"  # never torn
    else:  # by the stream rules the chunks that came are the whole file
        assert (local / "dl" / "z.bin").read_bytes() == (worker.home / "dl" / "z.bin").read_bytes()[:8192]
    assert sorted(p.name for p in (local / "dl").iterdir()) == ["a.txt", "z.bin"]  # no temporary file left
    assert not client.multi_part_node_to_app and client.multi_part_node_to_app_receive_handler is None
