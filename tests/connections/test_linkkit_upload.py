"""Folder upload to object storage, against a moto server on loopback."""
import logging
import os
import re
import time

import pytest
import requests

from kelvaracore.api_base import UploadS3Conf
from kelvaracore.linkkit import S3Uploader, connections
from shared_testkit import refused_in_fresh_interpreter
from standins import hostile
from standins.hostile import HostilePeer
from standins.loopback import Recorder
from standins.object_storage import ENDPOINT_SOURCES, configure_endpoint, moto_server, s3  # noqa: F401  (fixtures)


def tree(root, *files):
    for f in files:
        p = root / f
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(f)
    return root


def conf(s3, folder, **kw):  # noqa: F811
    return UploadS3Conf(folder_path=str(folder), bucket=s3.bucket, endpoint_url=s3.endpoint_url,
                        aws_access_key_id="testing", aws_secret_access_key="testing", **kw)


@pytest.fixture
def data(tmp_path):
    """/…/data/in with a visible file, hidden files, hidden folders and links
    that lead out of the folder."""
    outside = tmp_path / "outside.txt"
    outside.write_text("private")
    (tmp_path / "elsewhere").mkdir()
    tree(tmp_path / "elsewhere", "x.csv")
    root = tree(tmp_path / "data" / "in", "a/b.csv", ".env", ".git/config", ".aws/credentials", "a/.hidden",
                "c.csv")
    os.symlink(outside, root / "a" / "link.txt")
    os.symlink(tmp_path / "elsewhere", root / "linked_dir")
    os.symlink(root / "c.csv", root / "a" / "inner_link.csv")  # a link that stays inside
    return root


def test_upload_keeps_layout_and_leaves_out_hidden_and_outside_files(s3, data, logs):  # noqa: F811
    records = logs("kelvara.core.sdk")
    connections.upload_to_s3(conf(s3, data, prefix="raw"))
    assert s3.keys() == ["raw/in/a/b.csv", "raw/in/a/inner_link.csv", "raw/in/c.csv"]
    infos = [r.getMessage() for r in records if r.levelno == logging.INFO]
    assert f"\nSkipping to upload hidden file: {data}/.env" in infos
    assert f"\nSkipping to upload hidden folder: {data}/.git" in infos
    assert f"\nSkipping to upload hidden folder: {data}/.aws" in infos
    assert f"\nSkipping to upload a file linked from outside the folder: {data}/a/link.txt" in infos
    assert f"Uploading {data}/a/b.csv started" in infos and f"Uploading {data}/a/b.csv finished" in infos
    assert not any("testing" in m for m in infos)


@pytest.mark.parametrize("folder_suffix, kw, keys", [
    ("", {}, ["in/a/b.csv"]),
    ("/", {"prefix": "raw/"}, ["raw/in/a/b.csv"]),
    ("", {"source_path_to_cut": "{data}"}, ["a/b.csv"]),
    ("", {"source_path_to_cut": "/no/such"}, ["{data}/a/b.csv"]),  # not a start of the paths: the full path
])
def test_object_keys(s3, tmp_path, folder_suffix, kw, keys):  # noqa: F811
    root = tree(tmp_path / "data" / "in", "a/b.csv")
    kw = {k: v.format(data=root) for k, v in kw.items()}
    S3Uploader.upload(conf(s3, str(root) + folder_suffix, **kw))
    assert s3.keys() == [k.format(data=root) for k in keys]


def test_relative_folder_name(s3, tmp_path, monkeypatch):  # noqa: F811
    tree(tmp_path / "data", "x.csv")
    monkeypatch.chdir(tmp_path)
    S3Uploader.upload(conf(s3, "data"))
    assert s3.keys() == ["data/x.csv"]


def test_checks_before_anything_is_contacted(tmp_path, monkeypatch):
    monkeypatch.setattr(S3Uploader, "_create_s3_client", staticmethod(lambda c: pytest.fail("contacted")))
    (tmp_path / "f.csv").write_text("x")
    with pytest.raises(AssertionError) as e:
        S3Uploader.upload(UploadS3Conf(folder_path=""))
    assert str(e.value) == ""
    with pytest.raises(AssertionError, match=f"^Path: {tmp_path}/nope not exists$"):
        S3Uploader.upload(UploadS3Conf(folder_path=str(tmp_path / "nope")))
    with pytest.raises(NotADirectoryError):
        S3Uploader.upload(UploadS3Conf(folder_path=str(tmp_path / "f.csv")))


def test_failing_file_ends_the_walk_with_its_error(tmp_path, logs):
    records = logs("kelvara.core.sdk")
    root = tree(tmp_path / "in", "1.csv", "2.csv", "3.csv", "4.csv")
    sent = []

    class Client:
        def upload_file(self, local, bucket, key, **kw):
            if len(sent) == 2:
                raise PermissionError("denied")
            sent.append(key)

    S3Uploader._create_s3_client, saved = staticmethod(lambda c: Client()), S3Uploader.__dict__["_create_s3_client"]
    try:
        with pytest.raises(PermissionError, match="denied"):
            S3Uploader.upload(UploadS3Conf(folder_path=str(root), bucket="b"))
    finally:
        S3Uploader._create_s3_client = saved
    assert len(sent) == 2
    errors = [r for r in records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].getMessage().startswith("\nFailed to upload from ") and errors[0].exc_info


def test_client_uses_endpoint_or_region(moto_server):  # noqa: F811
    S3Uploader.config = None
    client = S3Uploader._create_s3_client(UploadS3Conf(endpoint_url=moto_server, aws_region="eu-west-3"))
    assert client.meta.endpoint_url == moto_server and client.meta.region_name != "eu-west-3"
    client = S3Uploader._create_s3_client(UploadS3Conf(aws_region="eu-west-3"))
    assert client.meta.region_name == "eu-west-3"
    cfg = S3Uploader.config
    assert (cfg.multipart_threshold, cfg.max_request_concurrency, cfg.multipart_chunksize, cfg.use_threads) == (
        25600, 10, 25600, True)


def test_an_endpoint_read_as_two_hosts_gets_no_signed_request(tmp_path):
    root = tree(tmp_path / "in", "a.csv")
    with Recorder("127.0.0.1") as written, Recorder("127.0.0.3") as other:
        port = lambda peer: peer.url.rsplit(":", 1)[1]  # noqa: E731
        endpoint = f"http://127.0.0.3:{port(other)}\\@127.0.0.1:{port(written)}"
        with pytest.raises(ValueError, match="^The endpoint_url names two hosts: http://127.0.0.1:.* as written and "
                                             "http://127.0.0.3:.* where a request goes; nothing was sent.$"):
            S3Uploader.upload(UploadS3Conf(folder_path=str(root), bucket="b", endpoint_url=endpoint,
                                           aws_access_key_id="AKID", aws_secret_access_key="secret"))
    assert other.requests == [] and written.requests == []


def test_import_does_not_load_boto3(run_py):
    r = run_py("import sys, kelvaracore.linkkit; print('boto3' in sys.modules)")
    assert r.stdout.strip() == "False", r.stderr


def test_a_client_of_no_settings_is_refused_before_boto3_loads(run_py):
    assert refused_in_fresh_interpreter(
        run_py, "from kelvaracore.linkkit import S3Uploader\n", "S3Uploader._create_s3_client(None)",
        ["boto3"]) == (("AttributeError", "'NoneType' object has no attribute 'aws_access_key_id'"), [])


def test_a_proxy_read_as_two_hosts_gets_no_signed_request(tmp_path, monkeypatch):
    root = tree(tmp_path / "in", "a.csv")
    with Recorder("127.0.0.1") as endpoint, Recorder("127.0.0.2") as written, Recorder("127.0.0.3") as other:
        port = lambda peer: peer.url.rsplit(":", 1)[1]  # noqa: E731
        for name in ("NO_PROXY", "no_proxy"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("HTTP_PROXY", f"http://pu:PW@127.0.0.3:{port(other)}\\@127.0.0.2:{port(written)}")
        with pytest.raises(ValueError, match="^The object storage proxy names two hosts: .*nothing was sent.$") as e:
            S3Uploader.upload(UploadS3Conf(folder_path=str(root), bucket="b", endpoint_url=endpoint.url,
                                           aws_access_key_id="AKID", aws_secret_access_key="secret"))
    assert "PW" not in str(e.value)
    assert other.requests == [] and written.requests == [] and endpoint.requests == []


def port(peer):
    return peer.url.rsplit(":", 1)[1]


@pytest.mark.parametrize("source", ENDPOINT_SOURCES)
def test_an_endpoint_the_client_reads_itself_is_used(s3, tmp_path, monkeypatch, source):  # noqa: F811
    root = tree(tmp_path / "in", "a.csv")
    configure_endpoint(monkeypatch, tmp_path, source, s3.endpoint_url)
    S3Uploader.upload(UploadS3Conf(folder_path=str(root), bucket=s3.bucket, aws_access_key_id="testing",
                                   aws_secret_access_key="testing"))
    assert s3.keys() == ["in/a.csv"]


@pytest.mark.parametrize("source", ENDPOINT_SOURCES)
def test_an_endpoint_the_client_reads_itself_as_two_hosts_gets_no_signed_request(tmp_path, monkeypatch, source):
    root = tree(tmp_path / "in", "a.csv")
    with Recorder("127.0.0.2") as written, Recorder("127.0.0.3") as other:
        configure_endpoint(monkeypatch, tmp_path, source, f"http://127.0.0.3:{port(other)}\\@127.0.0.2:{port(written)}")
        with pytest.raises(ValueError, match=r"^The object storage endpoint names two hosts: http://127.0.0.2:\d+ as "
                                             r"written and http://127.0.0.3:\d+ where a request goes; nothing was sent.$"):
            S3Uploader.upload(UploadS3Conf(folder_path=str(root), bucket="b", aws_access_key_id="AKID",
                                           aws_secret_access_key="secret"))
    assert other.requests == [] and written.requests == []


# A peer that answers a PUT's head a byte at a time or says nothing: each
# socket wait is short, so only a bound over the whole upload ends it.
@pytest.mark.parametrize("behaviour, size, bound", [
    ("header_drip", 10, "1.0"),
    ("silent", 10, "1.0"),
    # a large file: its size at the minimum rate, shorter than the client's two attempts (each wait 1 s, the pause
    # between them up to 1 s at random), so the bound, not the client, always ends the upload
    ("silent", 1800, "1.8"),
])
def test_an_upload_ends_within_its_bound(tmp_path, monkeypatch, logs, behaviour, size, bound):
    records = logs("kelvara.core.sdk")
    monkeypatch.setattr(hostile, "DRIP_FOR", 20.0)  # each attempt would last this long
    monkeypatch.setattr(S3Uploader, "UPLOAD_TIMEOUT", 1.0)
    monkeypatch.setattr(S3Uploader, "UPLOAD_MIN_RATE", 1000)
    root = tmp_path / "in"
    root.mkdir()
    (root / "a.csv").write_bytes(b"x" * size)
    with HostilePeer(behaviour) as peer:
        start = time.monotonic()
        with pytest.raises(requests.exceptions.ReadTimeout,
                           match=rf"^The upload of {root}/a.csv timed out: no whole reply within {bound} s; "
                                 "the call was ended$"):
            S3Uploader.upload(UploadS3Conf(folder_path=str(root), bucket="b", endpoint_url=peer.url.rstrip("/"),
                                           aws_access_key_id="AKID", aws_secret_access_key="secret"))
        assert time.monotonic() - start < 15
    assert [r.getMessage() for r in records if r.levelno == logging.ERROR] == [f"\nFailed to upload from {root}/a.csv"]


@pytest.mark.parametrize("setting, value, unit", [
    ("UPLOAD_TIMEOUT", None, "seconds"),
    ("UPLOAD_TIMEOUT", "3", "seconds"),
    ("UPLOAD_TIMEOUT", 0, "seconds"),
    ("UPLOAD_TIMEOUT", float("nan"), "seconds"),
    ("UPLOAD_MIN_RATE", True, "bytes a second"),
    ("UPLOAD_MIN_RATE", -1, "bytes a second"),
])
def test_an_upload_setting_that_is_no_positive_number_is_refused_before_anything_is_sent(tmp_path, monkeypatch,
                                                                                          setting, value, unit):
    root = tree(tmp_path / "in", "a.csv")
    monkeypatch.setattr(S3Uploader, setting, value)
    with Recorder("127.0.0.1") as endpoint:
        with pytest.raises(ValueError, match=rf"^S3Uploader\.{setting} must be a number of {unit} above 0; "
                                             rf"got {re.escape(repr(value))}; nothing was uploaded\.$"):
            S3Uploader.upload(UploadS3Conf(folder_path=str(root), bucket="b", endpoint_url=endpoint.url,
                                           aws_access_key_id="AKID", aws_secret_access_key="secret"))
    assert endpoint.requests == []
