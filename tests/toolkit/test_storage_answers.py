"""An object storage client's requests count as done on a final answer
only: an endpoint that answers an upload with interim statuses (102) and no
final one, or with 102 before its answer, fails the upload naming the
status (the HTTP client below boto3 hands such a status over as the answer,
and boto3 takes any status below 300 for success)."""
import pytest

from kelvaracore.api_base import UploadS3Conf
from kelvaracore.linkkit import S3Uploader
from standins import hostile
from standins.hostile import HostilePeer


@pytest.mark.parametrize("behaviour", ["info_drip", "info_102"])
def test_an_upload_answered_with_an_interim_status_is_no_success(tmp_path, monkeypatch, behaviour):
    monkeypatch.setattr(hostile, "DRIP_FOR", 5.0)
    root = tmp_path / "in"
    root.mkdir()
    (root / "a.csv").write_bytes(b"x" * 10)
    with HostilePeer(behaviour) as peer, pytest.raises(
            ConnectionError, match="^The object storage endpoint answered PutObject with the informational "
                                   "status 102 and no final answer; the request may not have been carried out$"):
        S3Uploader.upload(UploadS3Conf(folder_path=str(root), bucket="b", endpoint_url=peer.url.rstrip("/"),
                                       aws_access_key_id="AKID", aws_secret_access_key="secret"))
