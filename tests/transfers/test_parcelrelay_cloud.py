"""Object storage handlers that move data with the library's own client,
against moto on loopback: copies between prefixes (unchanged objects
skipped) and downloads into a local folder (keys that would land outside
it refused). The client reports progress from its own threads."""
import json
import os

import pytest

from kelvaracore import parcelrelay as pr
from kelvaracore.api_base import HomeshelfConnConf, S3ConnConf
from kelvaracore.api_def import FileStatus

from relay_testkit import EPOCH, lines
from shared_testkit import refused_in_fresh_interpreter
from standins.object_storage import ENDPOINT_SOURCES, configure_endpoint


@pytest.fixture
def objects(s3):
    for key, body in {"data/a/b.csv": b"a,b\n1,2\n", "data/x/data/y.csv": b"yy", "other/z.csv": b"z"}.items():
        s3.client.put_object(Bucket=s3.bucket, Key=key, Body=body)
    return s3


def cloud_copy(client, conf, target_conf=None, **kw):
    kw.setdefault("source_path_to_cut", "data/")
    h = pr.CloudToCloudParcelrelay(client, conf, target_conf or conf, ["data/"], "backup/", **kw)
    assert h.load_source_file_status().success and h.load_target_file_status().success
    return h


def test_objects_are_copied_under_their_target_keys(client, worker, objects, s3conf, progress, core_log):
    h = cloud_copy(client, s3conf, on_file_package_transferred=progress)
    assert h.target_path_list == ["backup/"] and h.target_file_status_list == []
    assert h.transfer() is None
    assert objects.keys("backup/") == ["backup/a/b.csv", "backup/x/data/y.csv"]
    assert objects.client.get_object(Bucket=objects.bucket, Key="backup/a/b.csv")["Body"].read() == b"a,b\n1,2\n"
    assert progress.totals() == {"data/a/b.csv": 8, "data/x/data/y.csv": 2}  # named by the source key
    assert h.current_source_key == "data/x/data/y.csv"
    assert "Saved file backup/a/b.csv" in lines(core_log)


def test_a_copy_to_another_bucket(client, worker, objects, s3conf, moto_server):
    other = objects.client.create_bucket(Bucket=objects.bucket + "-b") and objects.bucket + "-b"
    target = S3ConnConf(**{**s3conf.model_dump(), "s3_bucket": other})
    cloud_copy(client, s3conf, target).transfer()
    keys = sorted(o["Key"] for o in objects.client.list_objects_v2(Bucket=other).get("Contents", []))
    assert keys == ["backup/a/b.csv", "backup/x/data/y.csv"]


def test_an_object_whose_listed_target_has_the_same_size_and_time_is_skipped(client, worker, objects, s3conf,
                                                                             progress, core_log):
    cloud_copy(client, s3conf).transfer()
    h = cloud_copy(client, s3conf, on_file_package_transferred=progress)
    assert [r.file_path for r in h.target_file_status_list] == ["backup/a/b.csv", "backup/x/data/y.csv"]
    # Listed times have whole seconds: a copy made in the second of its source
    # lists the source's time. Make the listing of the second copy newer.
    source_time = {r.file_path: r.file_epoch for r in h.source_file_status_list}
    h.target_file_status_list[0].file_epoch = source_time["data/a/b.csv"]
    h.target_file_status_list[1].file_epoch = source_time["data/x/data/y.csv"] + 1
    h.transfer()
    assert progress.totals() == {"data/x/data/y.csv": 2}
    assert "File not changed, will not be copied. data/a/b.csv" in lines(core_log)


def status(path, size, epoch):
    return FileStatus(file_path=path, file_size=size, file_epoch=epoch)


@pytest.mark.parametrize("target, skip, copied", [
    (status("backup/a.csv", 1, EPOCH + 0.00005), True, False),
    (status("backup/a.csv", 1, EPOCH + 0.0002), True, True),
    (status("backup/a.csv", 2, EPOCH), True, True),
    (status("backup/a.csv", 1, EPOCH), False, True),
    (status("backup/b.csv", 1, EPOCH), True, True),
])
def test_unchanged_object_test(client, worker, s3, s3conf, target, skip, copied):
    s3.client.put_object(Bucket=s3.bucket, Key="data/a.csv", Body=b"1")
    h = pr.CloudToCloudParcelrelay(client, s3conf, s3conf, [], "backup/", None, "data/", skip)
    h.source_file_status_list = [status("data/a.csv", 1, EPOCH)]
    h.target_file_status_list = [target]
    h.transfer()
    assert ("backup/a.csv" in s3.keys()) == copied


@pytest.mark.parametrize("folder, key, cut, expected", [
    ("backup/", "data/a/b.csv", "data/", "backup/a/b.csv"),
    ("backup", "data/a/b.csv", "data/", "backupa/b.csv"),
    ("backup/", "data/x/data/y.csv", "data/", "backup/x/data/y.csv"),
    ("b/", "data//a.csv", "data", "b//a.csv"),    # one leading "/" goes, the second stays
    ("b/", "data/a.csv", "", "b/data/a.csv"),
    ("b/", "data/a.csv", None, "b/data/a.csv"),
])
def test_target_key_rule(folder, key, cut, expected):
    assert pr.CloudToCloudParcelrelay._generate_path_for_target(folder, key, cut) == expected


@pytest.mark.parametrize("roots, cut, expected", [
    (["data/x/data/"], "data/", ["backup/x/"]),
    (["data/x"], "data", ["backup/x"]),   # the rest "/x" stays under the target prefix
    (["data\\x/"], "data", ["backup/\\x/"]),  # a backslash is part of a key, as in the copies' keys
    (["data/"], "", ["backup/data/"]),
    ([], None, []),
])
def test_target_listing_prefixes(monkeypatch, roots, cut, expected):
    monkeypatch.setattr(pr.Parcelrelay, "_create_s3_client", lambda self, conf: "client")
    assert pr.CloudToCloudParcelrelay("c", None, None, roots, "backup/", None, cut).target_path_list == expected


@pytest.mark.parametrize("kind", ["CloudToCloudParcelrelay", "CloudToLocalParcelrelay"])
def test_file_limit_and_empty_lists(client, s3conf, tmp_path, kind):
    h = getattr(pr, kind)(client, s3conf, s3conf, [], str(tmp_path / "t"), None, "data/")
    h.source_file_status_list = [status(f"data/{i}", 1, EPOCH) for i in range(10001)]
    with pytest.raises(ValueError) as e:
        h.transfer()
    assert "transfer 10001 exceeds the current maximum 10000." in str(e.value)
    assert h.current_source_key is None and not (tmp_path / "t").exists()
    h.source_file_status_list = []
    assert h.transfer() is None and h.target_file_status_list is None
    h.source_file_status_list = None
    with pytest.raises(AssertionError):
        h.transfer()


def test_a_failed_copy_ends_the_transfer_at_that_object(client, worker, objects, s3conf, progress):
    h = cloud_copy(client, s3conf, on_file_package_transferred=progress)
    h.source_file_status_list.insert(1, status("data/gone.csv", 1, EPOCH))
    with pytest.raises(Exception):
        h.transfer()
    assert objects.keys("backup/") == ["backup/a/b.csv"] and h.current_source_key == "data/gone.csv"


def test_progress_without_a_current_key_reports_nothing(monkeypatch, progress):
    monkeypatch.setattr(pr.Parcelrelay, "_create_s3_client", lambda self, conf: "client")
    for kind in ("CloudToCloudParcelrelay", "CloudToLocalParcelrelay"):
        h = getattr(pr, kind)("c", None, None, [], "t/", progress)
        for key in (None, ""):
            h.current_source_key = key
            h._on_cloud_transfer(5)
        h.current_source_key = "k"
        h._on_cloud_transfer(5)
    assert progress.calls == [("k", 5), ("k", 5)]


# -- object storage to local --------------------------------------------------------------

def download(client, conf, folder, prefixes=("data/",), cut="data/", **kw):
    h = pr.CloudToLocalParcelrelay(client, conf, HomeshelfConnConf(), list(prefixes), str(folder),
                                   source_path_to_cut=cut, **kw)
    assert h.load_source_file_status().success and h.load_target_file_status().success
    return h


def test_objects_come_down_below_the_target_folder(client, worker, objects, s3conf, tmp_path, progress):
    target = tmp_path / "in"
    old = target / "a" / "b.csv"
    old.parent.mkdir(parents=True)
    old.write_bytes(b"older")
    h = download(client, s3conf, target, on_file_package_transferred=progress)
    assert h.target_path_list == [str(target) + "/"]
    assert h.transfer() is None
    assert old.read_bytes() == b"a,b\n1,2\n"  # no skipping: replaced
    assert (target / "x" / "data" / "y.csv").read_bytes() == b"yy"
    assert progress.totals() == {"data/a/b.csv": 8, "data/x/data/y.csv": 2}
    assert h.current_source_key == "data/x/data/y.csv"
    h = download(client, s3conf, tmp_path / "whole", cut=None)
    h.transfer()
    assert (tmp_path / "whole" / "data" / "a" / "b.csv").exists()


def test_a_key_climbing_out_of_the_target_folder_is_refused(client, worker, s3, s3conf, tmp_path):
    for key in ("data/+first.csv", "data/../../x.csv", "data/z.csv"):
        s3.client.put_object(Bucket=s3.bucket, Key=key, Body=b"v")
    target = tmp_path / "deep" / "in"
    h = download(client, s3conf, target)
    assert [r.file_path for r in h.source_file_status_list] == ["data/+first.csv", "data/../../x.csv", "data/z.csv"]
    with pytest.raises(ValueError, match="^Refused 'data/../../x.csv'"):
        h.transfer()
    assert (target / "+first.csv").exists() and not (target / "z.csv").exists()
    assert not (tmp_path / "x.csv").exists() and h.current_source_key == "data/+first.csv"


def test_a_key_escaping_through_a_link_is_refused(client, worker, s3, s3conf, tmp_path):
    s3.client.put_object(Bucket=s3.bucket, Key="data/a/b.csv", Body=b"v")
    target, outside = tmp_path / "in", tmp_path / "outside"
    target.mkdir()
    outside.mkdir()
    os.symlink(outside, target / "a")
    h = download(client, s3conf, target)
    with pytest.raises(ValueError, match="through a link"):
        h.transfer()
    assert list(outside.iterdir()) == [] and h.current_source_key is None


def test_a_link_in_the_final_place_is_replaced_not_written_through(client, worker, s3, s3conf, tmp_path):
    s3.client.put_object(Bucket=s3.bucket, Key="data/b.csv", Body=b"new")
    target, victim = tmp_path / "in", tmp_path / "victim.txt"
    target.mkdir()
    victim.write_bytes(b"keep")
    os.symlink(victim, target / "b.csv")
    download(client, s3conf, target).transfer()
    assert victim.read_bytes() == b"keep" and (target / "b.csv").read_bytes() == b"new"
    assert not (target / "b.csv").is_symlink()


def test_a_missing_bucket_is_an_assertion_after_the_folder_is_made(client, s3conf, tmp_path, monkeypatch):
    monkeypatch.setattr(pr.Parcelrelay, "_create_s3_client", lambda self, conf: "client")
    h = pr.CloudToLocalParcelrelay(client, S3ConnConf(), None, [], str(tmp_path / "t"), None, "data/")
    h.source_file_status_list = [status("data/a/b.csv", 1, EPOCH)]
    with pytest.raises(AssertionError):
        h.transfer()
    assert (tmp_path / "t" / "a").is_dir() and h.current_source_key == "data/a/b.csv"


def test_a_proxy_read_as_two_hosts_gets_no_signed_request(s3conf, monkeypatch):
    from standins.loopback import Recorder
    with Recorder("127.0.0.2") as written, Recorder("127.0.0.3") as other:
        port = lambda peer: peer.url.rsplit(":", 1)[1]  # noqa: E731
        for name in ("NO_PROXY", "no_proxy"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("HTTPS_PROXY", f"http://pu:PW@127.0.0.3:{port(other)}\\@127.0.0.2:{port(written)}")
        with pytest.raises(ValueError, match="^The object storage proxy names two hosts: .*nothing was sent.$") as e:
            pr.CloudToCloudParcelrelay("c", s3conf, s3conf, ["data/"], "backup/", source_path_to_cut="data/")
    assert "PW" not in str(e.value)
    assert other.requests == [] and written.requests == []


@pytest.mark.parametrize("source", ENDPOINT_SOURCES)
def test_an_endpoint_of_the_environment_is_used(s3, s3conf, tmp_path, monkeypatch, source):
    s3.client.put_object(Bucket=s3.bucket, Key="k", Body=b"v")
    configure_endpoint(monkeypatch, tmp_path, source, s3.endpoint_url)
    client = pr.LocalToLocalParcelrelay([], "/t")._create_s3_client(s3conf)
    assert client.get_object(Bucket=s3.bucket, Key="k")["Body"].read() == b"v"


@pytest.mark.parametrize("source", ENDPOINT_SOURCES)
def test_an_endpoint_of_the_environment_read_as_two_hosts_gets_no_signed_request(tmp_path, monkeypatch, source):
    from standins.loopback import Recorder
    conf = S3ConnConf(aws_region="us-east-1", aws_access_key_id="AKID", aws_secret_access_key="secret", s3_bucket="b")
    with Recorder("127.0.0.2") as written, Recorder("127.0.0.3") as other:
        port = lambda peer: peer.url.rsplit(":", 1)[1]  # noqa: E731
        configure_endpoint(monkeypatch, tmp_path, source, f"http://127.0.0.3:{port(other)}\\@127.0.0.2:{port(written)}")
        with pytest.raises(ValueError, match=r"^The object storage endpoint names two hosts: http://127.0.0.2:\d+ as "
                                             r"written and http://127.0.0.3:\d+ where a request goes; nothing was sent.$"):
            pr.CloudToCloudParcelrelay("c", conf, conf, ["data/"], "backup/", source_path_to_cut="data/")
    assert other.requests == [] and written.requests == []


@pytest.mark.parametrize("kind", ["CloudToCloudParcelrelay", "CloudToLocalParcelrelay"])
def test_a_handler_of_no_source_settings_is_refused_before_boto3_loads(run_py, kind):
    assert refused_in_fresh_interpreter(
        run_py, "from kelvaracore import parcelrelay as pr\n",
        f"pr.{kind}(wirecaller=None, source_conn_conf=None, target_conn_conf=None, source_path_list=[], "
        "target_dir_path='t')",
        ["boto3"]) == (("AttributeError", "'NoneType' object has no attribute 'aws_region'"), [])


WRITE_REFUSED = """
import json, resource
from kelvaracore import parcelrelay as pr
from kelvaracore.api_base import HomeshelfConnConf, S3ConnConf
from kelvaracore.api_def import FileStatus
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))  # a file past 4 kB: EFBIG (the signal is ignored)
conf = S3ConnConf(aws_region="us-east-1", s3_bucket={bucket!r}, aws_access_key_id="testing",
                  aws_secret_access_key="testing")
h = pr.CloudToLocalParcelrelay("worker", conf, HomeshelfConnConf(), ["data/"], {target!r}, source_path_to_cut="data/")
h.source_file_status_list = [FileStatus(file_path="data/big.bin", file_size=65536, file_epoch=1.0)]
try:
    h.transfer()
except OSError as e:
    import os
    print(json.dumps([type(e).__name__, e.errno, str(e), type(e.__cause__).__name__, os.listdir({target!r})]))
"""


def test_a_write_the_file_system_refuses_names_the_download_and_its_file(s3, tmp_path, run_py):
    s3.client.put_object(Bucket=s3.bucket, Key="data/big.bin", Body=b"z" * 65536)
    target = tmp_path / "t"
    r = run_py(WRITE_REFUSED.format(bucket=s3.bucket, target=str(target)))
    assert r.returncode == 0, r.stderr[-3000:]
    kind, errno, text, cause, left = json.loads(r.stdout.splitlines()[-1])
    assert (kind, errno, cause, left) == ("OSError", 27, "OSError", [])
    assert text == f"[Errno 27] The download of data/big.bin could not be written to {target}/big.bin: File too large"
