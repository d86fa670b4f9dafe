"""One tree goes the whole way through the eight handler kinds against the
worker stand-in and object storage on loopback: local -> worker -> local,
worker -> worker, worker -> object storage -> object storage -> local,
local -> object storage, local -> local."""
from kelvaracore import parcelrelay as pr
from kelvaracore.api_base import HomeshelfConnConf, WorkerFileConnConf

from relay_testkit import stream_done, write


def run(handler):
    assert handler.load_source_file_status().success
    op = handler.load_target_file_status()
    assert op.success, op.msgs
    assert handler.transfer() is None
    return handler


def tree(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_files_travel_through_every_handler_kind(client, worker, tmp_path, progress, s3, s3conf):
    src = tmp_path / "src"
    write(src / "a.txt", b"alpha")
    write(src / "sub" / "b.txt", b"beta" * 1000)
    files = {"src/a.txt": b"alpha", "src/sub/b.txt": b"beta" * 1000}
    common = dict(wirecaller=client, on_file_package_transferred=progress, skip_unmodified_files=True,
                  max_files_count=10000)

    run(pr.LocalToWorkerParcelrelay(source_path_list=[str(src)], target_dir_path="/home/ubuntu/up",
                                    source_path_to_cut=str(tmp_path), **common))
    stream_done(worker)
    assert tree(worker.home / "up") == files

    run(pr.NodeToLocalParcelrelay(source_path_list=["/home/ubuntu/up"], target_dir_path=str(tmp_path / "dl"),
                                  source_path_to_cut="/home/ubuntu/up", **common))
    assert tree(tmp_path / "dl") == files

    run(pr.WorkerToSameWorkerParcelrelay(source_conn_conf=WorkerFileConnConf(), source_path_list=["/home/ubuntu/up"],
                                         target_dir_path="/home/ubuntu/copy", source_path_to_cut="/home/ubuntu/",
                                         **common))
    assert tree(worker.home / "copy" / "up") == files

    run(pr.NodeToCloudParcelrelay(target_conn_conf=s3conf, source_path_list=["/home/ubuntu/up"],
                                  target_dir_path="data/", source_path_to_cut="/home/ubuntu/up/", **common))
    assert s3.keys() == ["data/src/a.txt", "data/src/sub/b.txt"]

    run(pr.CloudToCloudParcelrelay(source_conn_conf=s3conf, target_conn_conf=s3conf, source_path_list=["data/"],
                                   target_dir_path="backup/", source_path_to_cut="data/", **common))
    assert s3.keys("backup/") == ["backup/src/a.txt", "backup/src/sub/b.txt"]

    run(pr.CloudToLocalParcelrelay(source_conn_conf=s3conf, target_conn_conf=HomeshelfConnConf(),
                                   source_path_list=["backup/"], target_dir_path=str(tmp_path / "in"),
                                   source_path_to_cut="backup/", **common))
    assert tree(tmp_path / "in") == files

    worker.frames.clear()
    run(pr.LocalToCloudParcelrelay(client, s3conf, [str(src)], "up/", progress, str(tmp_path) + "/"))
    stream_done(worker)
    assert s3.keys("up/") == ["up/src/a.txt", "up/src/sub/b.txt"]

    run(pr.LocalToLocalParcelrelay([str(src)], str(tmp_path / "ll"), progress, str(tmp_path)))
    assert tree(tmp_path / "ll") == files

    # Every kind reported the whole of each file, under its source name.
    totals = progress.totals()
    assert totals[str(src / "a.txt")] == 5 * 3  # to the worker, to object storage, to a local folder
    assert totals["data/src/a.txt"] == totals["backup/src/a.txt"] == 5  # copied, downloaded
    # down, copied on the worker, uploaded by it
    assert totals["/home/ubuntu/up/src/a.txt"] == 5 * 3 and totals["/home/ubuntu/up/src/sub/b.txt"] == 4000 * 3
