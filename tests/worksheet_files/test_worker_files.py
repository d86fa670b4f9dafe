"""Worksheet files on a worker, against the worker stand-in over loopback:
the local copy under the sync folders, the upload and the download, failed
transfers, and worker names and paths that would leave the worker's folder."""
import os
import textwrap

import pytest

from kelvaracore.api_base import WorkerFileConnConf
from kelvaracore.leafwarden import WorksheetManager
from kelvaracore.steps import StepType
from standins.worker import worker0  # noqa: F401
from wsfiles_testkit import files_under, upload_copy, worker_file

Q1 = "/home/ubuntu/reports/q1.kvr"


@pytest.fixture
def node(worker0):
    return worker0.local_node(name="w1")


def kinds(worker) -> list:
    return [(f.request or {}).get("meta", {}).get("meta_name") for f in worker.frames if f.request]


def save_to(manager, node, path=Q1):
    manager.node = node
    return manager.save_leafbook(WorkerFileConnConf(file_path=path))


def load_from(node, path=Q1):
    m = WorksheetManager(node=node)
    return m, m.load_leafbook(WorkerFileConnConf(file_path=path))


def test_round_trip_through_the_worker(manager, node, worker0, sync_folders):
    upload, download = sync_folders
    result = save_to(manager, node)
    assert result.success and result.msg == f"Worksheet successfully saved to location : {Q1}"
    local = os.path.join(upload, "w1", "reports", "q1.kvr")
    assert files_under(upload) == [os.path.join("w1", "reports", "q1.kvr")]  # the copy stays
    assert worker_file(worker0, Q1, local).read_bytes() == open(local, "rb").read()
    assert manager.leafbook.activity_log_list[-1].activity_text == f"Saving to Worker file {Q1}"

    back, result = load_from(node)
    assert result.success
    assert files_under(download) == [os.path.join("w1", "reports", "q1.kvr")]
    assert [s.step_type for s in back.leafbook.step_list] == [StepType.LOAD, StepType.RUN_SQL, StepType.PREDICT_API]
    assert back.leafbook.df["sales"].tolist() == [10, 20, 30]
    assert back.wirecaller is not None  # a worker process for the loaded worksheet


def test_upload_keeps_the_file_name(manager, node, worker0, sync_folders):
    """With the home prefix twice in the path, the local copy goes where a
    download would put it, and the worker file keeps the name asked for."""
    path = "/home/ubuntu/x/y/home/ubuntu/z.kvr"
    assert save_to(manager, node, path).success
    assert worker_file(worker0, path, upload_copy(path)).is_file()
    assert files_under(sync_folders[0]) == [os.path.join("w1", "x", "z.kvr")]


@pytest.mark.parametrize("worker_path, copy", [
    ("/home/ubuntu/q1.kvr", "q1.kvr"),
    ("/home/ubuntu/x/y/home/ubuntu/z.kvr", os.path.join("x", "z.kvr")),  # the home prefix goes wherever it is
])
def test_download_copy_places(node, worker0, sync_folders, worker_path, copy):
    m = WorksheetManager()
    m.leafbook.leafbook_name = "placed"
    m.save_leafbook_to_local_path(str(worker0.node_path(worker_path)))
    back, result = load_from(node, worker_path)
    assert result.success and back.leafbook.leafbook_name == "placed"
    assert files_under(sync_folders[1]) == [os.path.join("w1", copy)]


def test_no_file_status_is_an_error_naming_the_file(node, worker0, sync_folders):
    worker0.files_fault = "failed-listing"
    m = WorksheetManager(node=node)
    before = m.leafbook
    result = m.load_leafbook(WorkerFileConnConf(file_path=Q1))
    assert not result.success and result.msg.startswith("Could not load Worksheet\n\n")
    assert f"Unable to download file(s) : ['{Q1}'] from node" in result.msg
    assert m.leafbook is before
    assert "DownloadFiles" not in kinds(worker0)


@pytest.mark.parametrize("fault, why", [
    ("close-mid-file", "Transfer stopped with error"),
    ("missing", "The file was not found on the worker"),
    ("empty-end", "The file was not received from the worker"),  # the worker ends its stream, sending nothing
])
def test_failed_download_never_reads_the_old_copy(manager, node, worker0, sync_folders, fault, why):
    assert save_to(manager, node).success
    worker_file(worker0, Q1, upload_copy(Q1))
    m, first = load_from(node)
    assert first.success
    old = m.leafbook
    if fault == "missing":
        (worker0.home / "reports" / "q1.kvr").unlink()
    else:
        worker0.files_fault = fault
    result = m.load_leafbook(WorkerFileConnConf(file_path=Q1))
    assert not result.success
    assert f"Unable to download file(s) : ['{Q1}'] from node" in result.msg
    assert why in result.msg
    assert m.leafbook is old
    assert os.path.exists(os.path.join(sync_folders[1], "w1", "reports", "q1.kvr"))  # the old copy stays


def test_upload_without_target_status_is_an_error(manager, node, worker0, sync_folders):
    worker0.files_fault = "failed-listing"
    result = save_to(manager, node)
    local = os.path.join(sync_folders[0], "w1", "reports", "q1.kvr")
    assert not result.success
    assert result.msg.startswith(f"Save to location : {Q1} failed.\n\n")
    assert f"Unable to upload file: {local} to worker: w1 (instance_id: {node.instance_id})" in result.msg
    assert os.path.exists(local) and not (worker0.home / "reports" / "q1.kvr").exists()
    assert manager.leafbook.activity_log_list[-1].activity_text == f"Saving to Worker file {Q1}"


def test_transfer_results_decide_with_assertions_off(run_py_optimized, sync_folders):
    """Under python -O a failed upload is no success and a failed download
    does not read the copy left by an earlier load."""
    code = textwrap.dedent("""
        from kelvaracore.api_base import WorkerFileConnConf
        from kelvaracore.leafwarden import WorksheetManager
        from standins.worker import WorkerStandin
        from worksheet_files.wsfiles_testkit import upload_copy, worker_file
        assert not __debug__
        with WorkerStandin(process=0) as w:
            node = w.local_node(name="w1")
            m = WorksheetManager(node=node)
            conf = WorkerFileConnConf(file_path="/home/ubuntu/reports/q1.kvr")
            print("save", m.save_leafbook(conf).success)
            worker_file(w, conf.file_path, upload_copy(conf.file_path))
            print("load", m.load_leafbook(conf).success)
            w.files_fault = "close-mid-file"
            r = m.load_leafbook(conf)
            print("stale", r.success, "Transfer stopped with error" in r.msg)
            w.files_fault = "failed-listing"
            r = m.save_leafbook(conf)
            print("upload", r.success, "Unable to upload file: " in r.msg)
    """)
    out = run_py_optimized(code)
    assert out.returncode == 0, out.stderr
    lines = [line for line in out.stdout.splitlines() if line.split(" ")[0] in ("save", "load", "stale", "upload")]
    assert lines == ["save True", "load True", "stale False True", "upload False True"]


def test_worker_destination_without_path_sends_nothing_with_assertions_off(run_py_optimized, sync_folders):
    """Under python -O the missing path is not checked first: it is still no
    file name ("None"), so nothing is written or sent."""
    code = textwrap.dedent("""
        import os
        from kelvaracore.api_base import WorkerFileConnConf
        from kelvaracore.baseglyphs import Baseglyphs
        from kelvaracore.leafwarden import WorksheetManager
        from standins.worker import WorkerStandin
        with WorkerStandin(process=0) as w:
            m = WorksheetManager(node=w.local_node(name="w1"))
            saved, loaded = m.save_leafbook(WorkerFileConnConf()), m.load_leafbook(WorkerFileConnConf())
            print("result", saved.success, loaded.success, "Worker path names no file" in saved.msg + loaded.msg)
            print("sent", len(w.frames), os.path.exists(Baseglyphs.SYNC_UPLOAD_FOLDER_IN_LOCAL))
    """)
    out = run_py_optimized(code)
    assert out.returncode == 0, out.stderr
    lines = [line for line in out.stdout.splitlines() if line.split(" ")[0] in ("result", "sent")]
    assert lines == ["result False False True", "sent 0 False"]


# -- names and paths that would leave the worker's folder ------------------------------------

@pytest.mark.parametrize("worker_path", ["/home/ubuntu/../../etc/cron.d/x.kvr", "/home/ubuntu/a/../../../x.kvr",
                                         "../x.kvr", "/home/ubuntu/reports/", "/home/ubuntu/a\x00b/q1.kvr",
                                         "/home/ubuntu/q1.kvr\x00.csv", "/home/ubuntu/a/home/ubuntu/.."])
def test_climbing_worker_paths_are_refused(manager, node, worker0, sync_folders, worker_path):
    log = list(manager.leafbook.activity_log_list)
    result = save_to(manager, node, worker_path)
    assert not result.success and result.msg.startswith(f"Save to location : {worker_path} failed.\n\nValueError")
    assert manager.leafbook.activity_log_list == log

    m, result = load_from(node, worker_path)
    assert not result.success and result.msg.startswith("Could not load Worksheet\n\nValueError occurred: Worker path")
    assert worker0.frames == []
    assert all(not os.path.exists(f) for f in sync_folders)


@pytest.mark.parametrize("name", ["..", "a/b", "../w1", "", ".", "w\\1", "w\x001"])
def test_worker_names_that_are_no_folder_name_are_refused(manager, worker0, sync_folders, name):
    node = worker0.local_node(name=name)
    result = save_to(manager, node)
    assert not result.success and "Worker name cannot serve as a folder name" in result.msg
    m, result = load_from(node)
    assert not result.success and "Worker name cannot serve as a folder name" in result.msg
    assert worker0.frames == []
    assert all(not os.path.exists(f) for f in sync_folders)


@pytest.mark.parametrize("link", [os.path.join("w1", "reports"), "w1"])
def test_links_in_the_sync_folder_lead_nowhere_else(manager, node, worker0, tmp_path, sync_folders, link):
    """A link in the sync folders (the worker's folder, or a folder inside
    it) pointing elsewhere: the copy is neither written nor read there."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "q1.kvr").write_bytes(b"kept")
    for folder in sync_folders:
        os.makedirs(os.path.dirname(os.path.join(folder, link)), exist_ok=True)
        os.symlink(outside, os.path.join(folder, link))
    worker0.node_path(Q1).parent.mkdir(parents=True)
    WorksheetManager().save_leafbook_to_local_path(str(worker0.node_path(Q1)))

    result = save_to(manager, node)
    assert not result.success and "cannot be copied inside the worker's folder" in result.msg
    m, result = load_from(node)
    assert not result.success and "cannot be copied inside the worker's folder" in result.msg
    assert worker0.frames == []
    assert os.listdir(outside) == ["q1.kvr"] and (outside / "q1.kvr").read_bytes() == b"kept"


def test_sync_folder_may_itself_be_a_link(manager, node, worker0, tmp_path, sync_folders):
    for folder in sync_folders:
        real = tmp_path / ("real-" + os.path.basename(folder))
        real.mkdir()
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        os.symlink(real, folder)
    assert save_to(manager, node).success
    worker_file(worker0, Q1, upload_copy(Q1))
    back, result = load_from(node)
    assert result.success and back.leafbook.leafbook_uuid == manager.leafbook.leafbook_uuid
    assert files_under(tmp_path / "real-download") == [os.path.join("w1", "reports", "q1.kvr")]


def test_paths_outside_the_worker_home_stay_in_the_worker_folder(manager, node, tmp_path, sync_folders):
    """A worker path outside /home/ubuntu is copied under the worker's folder,
    never onto the local file of the same path."""
    victim = tmp_path / "victim" / "x.kvr"
    save_to(manager, node, str(victim))
    assert not victim.exists()
    assert files_under(sync_folders[0]) == [os.path.join("w1", str(victim).lstrip("/"))]


def test_local_writing_failure_tries_no_upload(manager, node, worker0, sync_folders):
    os.makedirs(upload_copy(Q1))  # a folder where the copy should go
    result = save_to(manager, node)
    assert not result.success and result.msg.startswith("Could not save Worksheet\n\n")
    assert manager.leafbook.activity_log_list[-1].activity_text == f"Saving to Worker file {Q1}"
    assert worker0.frames == []


def test_worker_destination_needs_a_node_and_a_path(manager, node):
    manager.node = None
    with pytest.raises(AssertionError):
        manager.save_leafbook(WorkerFileConnConf(file_path=Q1))
    manager.node = node
    with pytest.raises(AssertionError):
        manager.save_leafbook(WorkerFileConnConf())
    m = WorksheetManager()
    before = m.leafbook
    result = m.load_leafbook(WorkerFileConnConf(file_path=Q1))
    assert not result.success and m.leafbook is before
