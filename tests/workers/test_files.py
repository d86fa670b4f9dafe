"""File transfer of a worker through the transfer manager and the worker
stand-in: uploads of a file, a folder and a comma list, the folder returned,
the file limit, downloads and their failures, and the local file listing."""
import os
import time

import pytest

from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.crewwarden import Worker
from kelvaracore.skyframe import NodeState
from workers_testkit import Region, make_node
from shared_testkit import WAIT

UPLOAD = "/home/ubuntu/kelvara/upload"


@pytest.fixture
def data(tmp_path):
    """A local folder "data" with a.csv, sub/b.csv, .env and .git/config."""
    d = tmp_path / "data"
    (d / "sub").mkdir(parents=True)
    (d / ".git").mkdir()
    (d / "a.csv").write_text("a\n1\n")
    (d / "sub" / "b.csv").write_text("b\n2\n")
    (d / ".env").write_text("SECRET=1\n")
    (d / ".git" / "config").write_text("[core]\n")
    return d


def on_worker(pod, path):
    return pod.node_path(path)


def landed(pod, path, size=None):
    """The stand-in file of a worker path once the stand-in has written it
    (`size` bytes when given): an upload ends when its last chunk is sent,
    and the stand-in writes on its own thread."""
    p = pod.node_path(path)
    end = time.monotonic() + WAIT
    while (not p.exists() or (size is not None and p.stat().st_size < size)) and time.monotonic() < end:
        time.sleep(0.01)
    return p


def test_a_single_file_lands_in_the_upload_folder(worker, pod, data):
    folder = worker.upload_files(str(data / "a.csv"))
    assert folder == UPLOAD
    assert landed(pod, UPLOAD + "/a.csv", 4).read_text() == "a\n1\n"


def test_a_folder_keeps_its_name_unless_given_with_a_separator(worker, pod, data):
    assert worker.upload_files(str(data), "/home/ubuntu/in") == "/home/ubuntu/in/data"
    assert landed(pod, "/home/ubuntu/in/data/sub/b.csv", 4).read_text() == "b\n2\n"
    assert landed(pod, "/home/ubuntu/in/data/.git/config").exists()
    assert not on_worker(pod, "/home/ubuntu/in/data/.env").exists()
    assert worker.upload_files(str(data) + os.sep, destination="/home/ubuntu/flat") == "/home/ubuntu/flat"
    assert landed(pod, "/home/ubuntu/flat/a.csv").exists()


def test_a_comma_list(worker, pod, data):
    source = f"{data / 'a.csv'},{data / 'sub' / 'b.csv'}"
    assert worker.upload_files(source, "/home/ubuntu/list") == "/home/ubuntu/list"
    assert landed(pod, "/home/ubuntu/list/a.csv").exists()
    assert landed(pod, "/home/ubuntu/list/sub/b.csv").exists()  # below the first piece's folder


def test_round_trip(worker, pod, data, tmp_path):
    worker.upload_files(str(data), "/home/ubuntu/rt")
    landed(pod, "/home/ubuntu/rt/data/a.csv", 4)
    landed(pod, "/home/ubuntu/rt/data/sub/b.csv", 4)
    back = tmp_path / "back"
    assert worker.download_files("/home/ubuntu/rt/data/a.csv,/home/ubuntu/rt/data/sub/b.csv", str(back)) is None
    assert (back / "a.csv").read_text() == "a\n1\n" and (back / "sub" / "b.csv").read_text() == "b\n2\n"
    one = tmp_path / "one"
    worker.download_files(source="/home/ubuntu/rt/data/a.csv", destination=str(one))
    assert (one / "a.csv").read_text() == "a\n1\n"


@pytest.mark.parametrize("count, refused", [(3, False), (4, True)])
def test_the_file_limit(worker, pod, tmp_path, count, refused):
    d = tmp_path / "many"
    d.mkdir()
    for i in range(4):
        (d / f"f{i}.txt").write_text(str(i))
    if refused:
        with pytest.raises(RuntimeError) as e:
            worker.upload_files(str(d), max_files_to_upload=3)
        assert str(e.value).startswith("Error occurred while upload. op_result: ")
        assert "Total number of files to transfer 4 exceeds the current maximum 3" in str(e.value)
        assert not on_worker(pod, UPLOAD + "/many").exists()  # nothing sent
    else:
        d.joinpath("f3.txt").unlink()
        assert worker.upload_files(str(d), max_files_to_upload=count) == UPLOAD + "/many"


def test_nothing_to_upload(worker, tmp_path):
    hidden = tmp_path / "hidden"
    (hidden / "x").mkdir(parents=True)
    (hidden / ".env").write_text("1")
    (hidden / "x" / ".cache").write_text("1")
    for source in (str(hidden), str(tmp_path / "missing")):
        with pytest.raises(AssertionError, match="^Source path list is empty. No files to upload.$"):
            worker.upload_files(source)


def test_a_refused_listing_fails_the_upload(worker, pod, data):
    pod.files_fault = "failed-listing"
    with pytest.raises(RuntimeError, match="^Error occurred while upload. op_result: .*Listing failed"):
        worker.upload_files(str(data / "a.csv"))


def test_a_refused_listing_fails_the_download(worker, pod, tmp_path):
    pod.files_fault = "failed-listing"
    with pytest.raises(RuntimeError, match="^Error occurred while download. op_result: .*Listing failed"):
        worker.download_files("/home/ubuntu/none.csv", str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


def test_a_broken_download_stream_fails_the_download(worker, pod, tmp_path):
    on_worker(pod, "/home/ubuntu/d/a.csv").parent.mkdir(parents=True)
    on_worker(pod, "/home/ubuntu/d/a.csv").write_text("x" * 10)
    pod.files_fault = "close-mid-file"
    with pytest.raises(RuntimeError, match="^Error occurred while download. op_result: "):
        worker.download_files("/home/ubuntu/d/a.csv", str(tmp_path / "out"))


def test_no_process_for_the_transfer(worker, pod, data):
    pod.refuse_create("No free process slot")
    with pytest.raises(ConnectionError, match="No free process slot"):
        worker.upload_files(str(data / "a.csv"))


def test_a_terminating_worker_uploads_nothing(pod, region, data):
    w = Worker(Region())
    w.assign_node(make_node(region, pod.host, state=NodeState.TERMINATED))
    api_manager_glbl.calls.clear()
    with pytest.raises(ConnectionError, match="^This worker is terminated. Please create a new worker.$"):
        w.upload_files(str(data))
    assert api_manager_glbl.calls == [] and pod.frames == []
    with pytest.raises(AssertionError, match="No Worker internal object located"):
        Worker(Region()).upload_files(str(data))


def test_listing_local_files(data, tmp_path, monkeypatch):
    found = Worker._get_all_files(str(data))
    assert sorted(found) == sorted([str(data / "a.csv"), str(data / "sub" / "b.csv"), str(data / ".git" / "config")])
    assert found.index(str(data / "a.csv")) < found.index(str(data / "sub" / "b.csv"))  # top-down
    assert Worker._get_all_files(str(data / "a.csv")) == [] and Worker._get_all_files(str(tmp_path / "no")) == []
    (tmp_path / "link").symlink_to(data / "sub")
    (data / "linked").symlink_to(data / "sub", target_is_directory=True)
    assert str(data / "linked" / "b.csv") not in Worker._get_all_files(str(data))  # links to folders not followed
    monkeypatch.chdir(tmp_path)
    assert sorted(Worker._get_all_files("data/sub")) == [os.path.join("data/sub", "b.csv")]
