"""Object storage clients the package builds (the folder upload's, the
transfer handlers') against hostile endpoints: every request goes through
the gateway, so an answer's body is read to the gateway's limits (64 MiB
for a success, 64 kB for a failure), interim statuses (102) are skipped and
the answer after them read, and an upload, a download or a copy of one
object ends within its one bound, a streamed download's reads included. No
call leaves anything in the process: no audit hook is added."""
import json
import resource
import time

import pytest
import requests

from kelvaracore import parcelrelay as pr
from kelvaracore.api_base import HomeshelfConnConf, S3ConnConf, UploadS3Conf
from kelvaracore.api_def import FileStatus
from kelvaracore.linkkit import S3Uploader
from standins import hostile
from standins.hostile import HostilePeer, make_certificate, tls_context
from standins.loopback import free_port
from standins.object_storage import configure_endpoint, moto_server, s3  # noqa: F401  (fixtures)

QUICK = 1.0  # the bound of a drip's rows
PATIENT = 60.0  # the bound of the rows that read a body to its limit: a busy machine cannot reach it first
MARGIN = 10  # generous: proves the call ends, not how fast; the old clients ran for DRIP_FOR
DRIP_FOR = 30.0
GROWTH_MIB = 100  # the process grows less than this whatever the endpoint sends
KEY_ID, TOKEN = "AKIAHOSTILEKEY000001", "hostile-session-token"
KEYS = {"aws_access_key_id": KEY_ID, "aws_secret_access_key": "secret"}
ANSWER = b"<PutObjectResult/>"  # what an answer's body holds (first) where the peer sends one: an answer to the client


def upload(peer, tmp_path, bound, size=10):
    """S3Uploader.upload of one file of `size` bytes (signed with a session
    token too) to the peer, within `bound`."""
    root = tmp_path / "in"
    root.mkdir(exist_ok=True)
    (root / "a.csv").write_bytes(b"x" * size)
    S3Uploader.upload(UploadS3Conf(folder_path=str(root), bucket="b", endpoint_url=peer.url.rstrip("/"),
                                   aws_session_token=TOKEN, **KEYS))
    return "uploaded"


def upload_large(peer, tmp_path, bound):
    """An upload of 3 MiB: more than a peer that never reads takes in, so the
    send itself waits (its bound, at the minimum rate, longer than the
    client's two waits)."""
    return upload(peer, tmp_path, bound, size=3 << 20)


def handler(kind, monkeypatch, tmp_path, peer, bound):
    """A transfer handler of `kind` whose client reaches the peer (from the
    environment, as a handler's does), one request's time-outs adding up to
    `bound` (which bounds each object of a small size) and one listed object."""
    configure_endpoint(monkeypatch, tmp_path, "AWS_ENDPOINT_URL_S3", peer.url.rstrip("/"))
    conf = S3ConnConf(aws_region="us-east-1", s3_bucket="b", **KEYS)
    h = getattr(pr, kind)("worker", conf, conf if kind == "CloudToCloudParcelrelay" else HomeshelfConnConf(),
                          ["data/"], str(tmp_path / "t") if kind == "CloudToLocalParcelrelay" else "backup/",
                          source_path_to_cut="data/")
    h.s3_client.meta.config.connect_timeout = h.s3_client.meta.config.read_timeout = bound / 2
    h.source_file_status_list = [FileStatus(file_path="data/a.csv", file_size=10, file_epoch=1.0)]
    h.target_file_status_list = []
    return h


def download(peer, tmp_path, bound, monkeypatch):
    handler("CloudToLocalParcelrelay", monkeypatch, tmp_path, peer, bound).transfer()
    return "downloaded " + repr((tmp_path / "t" / "a.csv").read_bytes())


def copy(peer, tmp_path, bound, monkeypatch, client=None):
    h = handler("CloudToCloudParcelrelay", monkeypatch, tmp_path, peer, bound)
    if client is not None:
        h.s3_client = client
    h.transfer()
    return "copied"


def copy_by_own_client(peer, tmp_path, bound, monkeypatch):
    """A copy whose client the user made with boto3 and set in the handler's place."""
    import boto3
    return copy(peer, tmp_path, bound, monkeypatch, boto3.client("s3", endpoint_url=peer.url.rstrip("/"),
                                                                 region_name="us-east-1", **KEYS))


def copy_by_upload_client(peer, tmp_path, bound, monkeypatch):
    """A copy whose client the folder upload's module made: it is given the
    handlers of the transfer's module, which know the transfer's call."""
    client = S3Uploader._create_s3_client(UploadS3Conf(endpoint_url=peer.url.rstrip("/"), **KEYS))
    client.meta.config.connect_timeout = client.meta.config.read_timeout = bound / 2
    return copy(peer, tmp_path, bound, monkeypatch, client)


def own_client(peer, tmp_path, bound, monkeypatch):
    """A request of a handler's client outside the handler's calls: bounded
    by the client's own time-outs."""
    client = handler("CloudToLocalParcelrelay", monkeypatch, tmp_path, peer, bound).s3_client
    client.put_object(Bucket="b", Key="k", Body=b"v")
    return "put"


CALLS = {"upload": upload, "upload_large": upload_large, "download": download, "copy": copy,
         "own_client": own_client, "copy_by_own_client": copy_by_own_client,
         "copy_by_upload_client": copy_by_upload_client}

ROWS = [
    # an interim status (102) before the answer: skipped, the answer read
    ("upload", "info_102", 200, "uploaded"),
    # interim statuses without end: the bound ends the upload
    ("upload", "info_drip", 200, "The upload of {root}/a.csv timed out: no whole reply within 1.0 s"),
    # an answer whose body never ends: read to its limit, a failure's to 64 kB
    ("upload", "endless", 200, "The upload of {root}/a.csv: the reply's body is longer than 67108864 bytes"),
    ("upload", "endless", 500, "An error occurred (500) when calling the PutObject operation"),
    ("own_client", "endless", 200, "The object storage request: the reply's body is longer than 67108864 bytes"),
    ("own_client", "endless", 500, "An error occurred (500) when calling the PutObject operation"),
    # a download's object dripped: the reads of the streamed body end with the download's bound
    ("download", "byte_drip", 200, "The download of data/a.csv timed out: no whole reply within 1.0 s"),
    ("download", "header_drip", 200, "The download of data/a.csv timed out: no whole reply within 1.0 s"),
    ("download", "silent", 200, "The download of data/a.csv timed out: no whole reply within 1.0 s"),
    ("copy", "header_drip", 200, "The copy of data/a.csv timed out: no whole reply within 1.0 s"),
    ("copy", "silent", 200, "The copy of data/a.csv timed out: no whole reply within 1.0 s"),
    ("own_client", "header_drip", 200, "The object storage request timed out: no whole reply within 1.0 s"),
    # a failure whose message quotes the request's headers: its credentials masked
    ("upload", "echo_xml_error", 403, "X-Amz-Security-Token: ***"),
    ("upload", "echo_xml_error", 403, "Authorization: AWS4-HMAC-SHA256 ***"),
    # an object listed at 10 bytes, HeadObject 10 bytes, a GetObject without end: no more than 10 bytes written
    ("download", "sized_head_endless_get", 200, "The download of data/a.csv: the object's body is longer than its 10 "
                                                "bytes; the rest was not read"),
    # HeadObject without the object's size
    ("download", "endless", 200, "The download of data/a.csv: the endpoint answered HeadObject without the "
                                 "object's size (no Content-Length); nothing was transferred"),
    ("copy", "endless", 200, "The copy of data/a.csv: the endpoint answered HeadObject without the object's size"),
    # a peer that accepts the connection and never reads: each send waits out the client's wait
    ("upload_large", "unread", 200, "The upload of {root}/a.csv timed out: Read timeout on endpoint URL"),
    # a client set in the handler's place: refused when it does not send through the gateway, another module's
    # given this module's handlers (which read the copy's own call)
    ("copy_by_own_client", "header_drip", 200, "TypeError: The handler's s3_client does not send through the "
                                               "package's gateway (its time limits and reply bounds); make it with "
                                               "the handler's _create_s3_client(conn_conf); nothing was transferred."),
    ("copy_by_upload_client", "endless", 200, "The copy of data/a.csv: the endpoint answered HeadObject without "
                                              "the object's size"),
    # ... and this module's pool, whose connections its call's deadline knows
    ("copy_by_upload_client", "header_drip", 200, "The copy of data/a.csv timed out: no whole reply within 1.0 s"),
]


def outcome(call):
    try:
        return call()
    except Exception as e:  # noqa: BLE001  (the row says which)
        return f"{type(e).__name__}: {e}"


@pytest.mark.parametrize("client, behaviour, status, want", ROWS)
def test_storage_calls_end_in_their_bound_within_the_body_limits(client, behaviour, status, want, tmp_path,
                                                                 monkeypatch):
    monkeypatch.setattr(hostile, "DRIP_FOR", DRIP_FOR)
    bound = QUICK if "drip" in behaviour or behaviour in ("silent", "unread") else PATIENT
    monkeypatch.setattr(S3Uploader, "UPLOAD_TIMEOUT", bound)
    call = CALLS[client]
    args = (tmp_path, bound) if client.startswith("upload") else (tmp_path, bound, monkeypatch)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB, the process's high-water mark
    with HostilePeer(behaviour, status=status, prefix=ANSWER, size=10) as peer:
        start = time.monotonic()
        text = outcome(lambda: call(peer, *args))
        took = time.monotonic() - start
    grown_mib = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    assert want.format(root=tmp_path / "in") in text, text[:500]
    assert took < bound + MARGIN and grown_mib < GROWTH_MIB, (took, grown_mib)
    assert "secret" not in text and KEY_ID not in text and TOKEN not in text
    if client == "download" and not text.startswith("downloaded"):
        assert list((tmp_path / "t").iterdir()) == []  # nothing of a failed download is left


def test_an_https_endpoint_is_trusted_as_the_client_trusts_it(tmp_path, monkeypatch):
    """The certificates of AWS_CA_BUNDLE, the client's own setting, verify the
    endpoint; without them (CURL_CA_BUNDLE is none of the client's) its
    certificate is refused."""
    cert, key = make_certificate(tmp_path)
    for name in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "AWS_CA_BUNDLE"):
        monkeypatch.delenv(name, raising=False)
    # the body with its length (over HTTPS the client would send it in chunks with a checksum after it,
    # which the peer does not read: it answers at the end of the head)
    monkeypatch.setenv("AWS_REQUEST_CHECKSUM_CALCULATION", "when_required")
    with HostilePeer("answer", tls=tls_context(cert, key), prefix=ANSWER) as peer:
        assert "CERTIFICATE_VERIFY_FAILED" in outcome(lambda: upload(peer, tmp_path, PATIENT))
        # a bundle the client does not read (the HTTP library's, another tool's) is not trusted either
        monkeypatch.setenv("CURL_CA_BUNDLE", str(cert))
        assert "CERTIFICATE_VERIFY_FAILED" in outcome(lambda: upload(peer, tmp_path, PATIENT))
        monkeypatch.setenv("AWS_CA_BUNDLE", str(cert))
        assert outcome(lambda: upload(peer, tmp_path, PATIENT)) == "uploaded"
        assert peer.requests_seen[-1].startswith(b"PUT /b/in/a.csv ")


def test_a_streamed_download_reads_its_object_as_stored(s3, tmp_path, monkeypatch):  # noqa: F811
    """The object's bytes as the endpoint sends them, a stored content encoding
    not undone (as the client reads them), in pieces."""
    body = bytes(range(256)) * 8192  # 2 MiB
    s3.client.put_object(Bucket=s3.bucket, Key="data/a.csv.gz", Body=body, ContentEncoding="gzip")
    conf = S3ConnConf(aws_region="us-east-1", s3_bucket=s3.bucket, aws_access_key_id="testing",
                      aws_secret_access_key="testing")
    h = pr.CloudToLocalParcelrelay("worker", conf, HomeshelfConnConf(), ["data/"], str(tmp_path / "t"),
                                   source_path_to_cut="data/")
    h.source_file_status_list = [FileStatus(file_path="data/a.csv.gz", file_size=len(body), file_epoch=1.0)]
    h.transfer()
    assert (tmp_path / "t" / "a.csv.gz").read_bytes() == body
    reply = h.s3_client.get_object(Bucket=s3.bucket, Key="data/a.csv.gz")
    assert reply["Body"].read(1000) == body[:1000] and reply["Body"].read() == body[1000:]


@pytest.mark.parametrize("all_proxy", ["socks5://127.0.0.1:1", "http://user:pw@127.0.0.1:1"])
def test_storage_requests_take_no_proxy_the_client_does_not_read(s3, tmp_path, monkeypatch, all_proxy):  # noqa: F811
    """ALL_PROXY is no proxy of the storage client's: its requests through the
    gateway reach the endpoint as the client's own would."""
    monkeypatch.setenv("ALL_PROXY", all_proxy)
    monkeypatch.setenv("all_proxy", all_proxy)
    s3.client.put_object(Bucket=s3.bucket, Key="data/a.csv", Body=b"a,b\n1,2\n")
    conf = S3ConnConf(aws_region="us-east-1", s3_bucket=s3.bucket, aws_access_key_id="testing",
                      aws_secret_access_key="testing")
    h = pr.CloudToLocalParcelrelay("worker", conf, HomeshelfConnConf(), ["data/"], str(tmp_path / "t"),
                                   source_path_to_cut="data/")
    h.source_file_status_list = [FileStatus(file_path="data/a.csv", file_size=8, file_epoch=1.0)]
    h.transfer()
    assert (tmp_path / "t" / "a.csv").read_bytes() == b"a,b\n1,2\n"


def test_a_large_object_goes_up_down_and_across_in_parts(s3, tmp_path, monkeypatch):  # noqa: F811
    """Past the managed transfers' part size (8 MiB) an upload, a download and a
    copy each send several requests of one call through the gateway."""
    data = bytes(range(256)) * (9 * 4096)  # 9 MiB
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "big.bin").write_bytes(data)
    S3Uploader.upload(UploadS3Conf(folder_path=str(tmp_path / "in"), bucket=s3.bucket, endpoint_url=s3.endpoint_url,
                                   aws_access_key_id="testing", aws_secret_access_key="testing"))
    conf = S3ConnConf(aws_region="us-east-1", s3_bucket=s3.bucket, aws_access_key_id="testing",
                      aws_secret_access_key="testing")
    listed = [FileStatus(file_path="in/big.bin", file_size=len(data), file_epoch=1.0)]
    moved = []
    down = pr.CloudToLocalParcelrelay("worker", conf, HomeshelfConnConf(), ["in/"], str(tmp_path / "t"),
                                      source_path_to_cut="in/", on_file_package_transferred=lambda k, n: moved.append(n))
    down.source_file_status_list = listed
    down.transfer()
    across = pr.CloudToCloudParcelrelay("worker", conf, conf, ["in/"], "backup/", source_path_to_cut="in/")
    across.source_file_status_list, across.target_file_status_list = listed, []
    across.transfer()
    assert (tmp_path / "t" / "big.bin").read_bytes() == data and sum(moved) == len(data)
    assert s3.client.get_object(Bucket=s3.bucket, Key="backup/big.bin")["Body"].read() == data
    assert s3.client.head_object(Bucket=s3.bucket, Key="in/big.bin")["ETag"].endswith('-2"')  # sent in two parts


ADDED_HOOKS = """
import json, sys
added = []
sys.addaudithook(lambda event, args: event == "sys.addaudithook" and added.append(event))
from kelvaracore import parcelrelay as pr
from kelvaracore.api_base import HomeshelfConnConf, S3ConnConf, UploadS3Conf
from kelvaracore.api_def import FileStatus
from kelvaracore.linkkit import S3Uploader
keys = dict(aws_access_key_id="testing", aws_secret_access_key="testing")
S3Uploader.upload(UploadS3Conf(folder_path={folder!r}, bucket={bucket!r}, **keys))
conf = S3ConnConf(aws_region="us-east-1", s3_bucket={bucket!r}, **keys)
h = pr.CloudToLocalParcelrelay("worker", conf, HomeshelfConnConf(), ["in/"], {target!r}, source_path_to_cut="in/")
h.source_file_status_list = [FileStatus(file_path="in/a.csv", file_size=1, file_epoch=1.0)]
h.transfer()
print(json.dumps([len(added), open({target!r} + "/a.csv").read()]))
"""


def test_storage_calls_add_no_audit_hook(s3, tmp_path, run_py):  # noqa: F811
    """An audit hook cannot be removed, and every audited event of every
    thread passes through it: an upload and a download add none (any addition,
    from Python or native code, is itself an audited event)."""
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.csv").write_text("1")
    r = run_py(ADDED_HOOKS.format(folder=str(tmp_path / "in"), bucket=s3.bucket, target=str(tmp_path / "t")))
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout.splitlines()[-1]) == [0, "1"]


LISTING = (b'<?xml version="1.0" encoding="UTF-8"?><ListAllMyBucketsResult><Owner><ID>o</ID></Owner>'
           b'<Buckets><Bucket><Name>b</Name></Bucket></Buckets></ListAllMyBucketsResult>')


def test_one_client_keeps_its_connections_for_its_calls_and_transfers(tmp_path, monkeypatch):
    """A client's requests share one pool, as the plain client's do: its calls,
    and every object of a transfer, reuse a kept connection; closing the
    client closes its pool."""
    with HostilePeer("kept_answers", prefix=LISTING, content_type="application/xml") as peer:
        h = handler("CloudToLocalParcelrelay", monkeypatch, tmp_path, peer, PATIENT)
        h.source_file_status_list = [FileStatus(file_path=f"data/{i}.csv", file_size=len(LISTING), file_epoch=1.0)
                                     for i in range(20)]
        for _ in range(50):
            assert h.s3_client.list_buckets()["Buckets"] == [{"Name": "b"}]
        h.transfer()
        assert (tmp_path / "t" / "19.csv").read_bytes() == LISTING
        kept = peer.requests  # the connections accepted
        assert kept <= 2
        # an object's bytes are handed on as sent: its GetObject offers no encoding the endpoint could
        # compress it in (a download would write the compressed bytes)
        gets = [r for r in peer.requests_seen if r.startswith(b"GET /b/data/")]
        assert len(gets) == 20 and not any(b"gzip" in r.lower() for r in gets), gets[:1]
        h.s3_client.close()
        h.s3_client.list_buckets()  # on a new connection: the pool's were closed
        assert peer.requests == kept + 1


def test_a_proxy_that_cannot_be_reached_is_the_clients_own_error_of_it(tmp_path, monkeypatch):
    """As the plain client says it: the proxy failed (its password masked), not the endpoint."""
    with HostilePeer("answer", prefix=LISTING) as endpoint:
        dead = free_port()  # a port of this machine that nothing listens on
        for name in ("NO_PROXY", "no_proxy"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("HTTP_PROXY", f"http://pu:proxy-password@127.0.0.1:{dead}")
        client = S3Uploader._create_s3_client(UploadS3Conf(endpoint_url=endpoint.url.rstrip("/"), **KEYS))
        text = outcome(client.list_buckets)
    assert text.startswith('ProxyConnectionError: Failed to connect to proxy URL: "http://***@127.0.0.1:'), text
    assert endpoint.requests == 0


@pytest.mark.parametrize("keepalive", [True, False])
def test_a_clients_pool_keeps_its_socket_options(keepalive, tmp_path, monkeypatch):
    """The sockets of a client's pool get the client's own options: TCP_NODELAY,
    and SO_KEEPALIVE when its profile asks for tcp_keepalive."""
    import socket
    with HostilePeer("kept_answers", prefix=LISTING, content_type="application/xml") as peer:
        configure_endpoint(monkeypatch, tmp_path, "AWS_ENDPOINT_URL_S3", peer.url.rstrip("/"))
        config = tmp_path / "aws-config"
        config.write_text(config.read_text() + f"tcp_keepalive = {str(keepalive).lower()}\n")
        client = S3Uploader._create_s3_client(UploadS3Conf(**KEYS))
        assert client.list_buckets()["Buckets"] == [{"Name": "b"}]
        pool = client._kvr_storage_gateway[0].poolmanager.connection_from_url(peer.url)
        sock = pool.pool.queue[-1].sock
        assert bool(sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE)) is keepalive
        assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)
        client.close()


# -- the certificates trusted, and the settings the gateway does not carry --------------------

def plain_client():
    """A boto3 client made as a user makes one, on the arguments the package's get (the endpoint from the
    environment or the shared configuration file, the package's clients' retries)."""
    import boto3
    from botocore.config import Config
    retries = {"mode": "standard", "total_max_attempts": 2}  # the package's clients' retries
    return boto3.session.Session().client("s3", region_name="us-east-1", config=Config(retries=retries), **KEYS)


def package_client(kind, tmp_path):
    """The package's object storage client of `kind`: the folder upload's or a transfer handler's."""
    if kind == "upload":
        return S3Uploader._create_s3_client(UploadS3Conf(**KEYS))
    conf = S3ConnConf(aws_region="us-east-1", s3_bucket="b", **KEYS)
    return pr.CloudToLocalParcelrelay("worker", conf, HomeshelfConnConf(), ["data/"], str(tmp_path / "t"),
                                      source_path_to_cut="data/").s3_client


def trust_outcome(client):
    text = outcome(lambda: client.list_buckets()["Buckets"])
    return "refused" if "CERTIFICATE_VERIFY_FAILED" in text else text


# (the certificates named where, by the peer's certificate ("peer") or another bundle ("other"): an
# environment variable or the shared configuration file's ca_bundle; what a plain client makes of the
# endpoint then). The configuration's ca_bundle (AWS_CA_BUNDLE before the file's) comes before
# REQUESTS_CA_BUNDLE; CURL_CA_BUNDLE is no bundle of the client's.
TRUST_ROWS = [
    ({}, "refused"),
    ({"AWS_CA_BUNDLE": "peer"}, "trusted"),
    ({"ca_bundle": "peer"}, "trusted"),
    ({"REQUESTS_CA_BUNDLE": "peer"}, "trusted"),
    ({"CURL_CA_BUNDLE": "peer"}, "refused"),
    ({"ca_bundle": "other", "REQUESTS_CA_BUNDLE": "peer"}, "refused"),
    ({"AWS_CA_BUNDLE": "peer", "ca_bundle": "other"}, "trusted"),
    # a bundle named where there is none: the client's own SSLError naming the file's absence
    ({"AWS_CA_BUNDLE": "missing"}, "missing"),
    ({"ca_bundle": "missing"}, "missing"),
]


@pytest.mark.parametrize("kind", ["upload", "transfer"])
@pytest.mark.parametrize("named, want", TRUST_ROWS, ids=[",".join(f"{k}={v}" for k, v in r[0].items()) or "none"
                                                         for r in TRUST_ROWS])
def test_an_https_endpoint_is_trusted_as_a_plain_client_trusts_it(named, want, kind, tmp_path, monkeypatch):
    import certifi
    cert, key = make_certificate(tmp_path)
    bundles = {"peer": str(cert), "other": certifi.where(), "missing": str(tmp_path / "nowhere" / "bundle.pem")}
    for name in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "AWS_CA_BUNDLE"):
        monkeypatch.delenv(name, raising=False)
    with HostilePeer("answer", tls=tls_context(cert, key), prefix=LISTING, content_type="application/xml") as peer:
        configure_endpoint(monkeypatch, tmp_path, "AWS_ENDPOINT_URL_S3", peer.url.rstrip("/"))
        for name, bundle in named.items():
            if name == "ca_bundle":
                config = tmp_path / "aws-config"
                config.write_text(config.read_text() + f"ca_bundle = {bundles[bundle]}\n")
            else:
                monkeypatch.setenv(name, bundles[bundle])
        plain = trust_outcome(plain_client())
        ours = trust_outcome(package_client(kind, tmp_path))
    if want == "missing":
        assert plain == f"SSLError: SSL validation failed for {peer.url} [Errno 2] No such file or directory", plain
    else:
        assert plain == ("refused" if want == "refused" else [{"Name": "b"}]), plain
    assert ours == plain


@pytest.mark.parametrize("setting, value", [("client_cert", "/nowhere/client.pem"),
                                            ("proxies_config", {"proxy_ca_bundle": "/nowhere/proxy.pem"})])
def test_a_configuration_the_gateway_does_not_carry_is_refused_by_name(setting, value, tmp_path, monkeypatch):
    """A client certificate, or a proxy's own settings, would be dropped by the requests through the
    gateway: the client is refused before anything is sent."""
    from botocore.config import Config
    configure_endpoint(monkeypatch, tmp_path, "AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9")
    monkeypatch.setattr(pr, "Config", lambda **kw: Config(**{setting: value}, **kw), raising=False)
    with pytest.raises(ValueError) as e:
        package_client("transfer", tmp_path)
    assert str(e.value) == (f"The object storage client's configuration sets {setting}, which its requests "
                            "through the package's gateway do not carry; make the client without it. Nothing was "
                            "sent.")


# -- an upload that asks for 100-continue --------------------------------------------------------

EXPECT_BODY = 32 << 20  # more than the sockets' buffers hold: a body sent to an endpoint that reads none waits


@pytest.mark.parametrize("behaviour, want", [
    # the body sent once the endpoint says "100 Continue" (a body sent before is refused)
    ("expect_continue", "put"),
    # the endpoint refuses at the head: its answer, the body never sent
    # (its class the plain client's own: ClientError, or from some botocore release on a modeled AccessDenied)
    ("expect_refused", "An error occurred (AccessDenied) when calling the PutObject operation: no"),
    # an endpoint that says nothing until it has the body: sent after the client's wait
    ("answer", "put"),
])
def test_an_upload_of_a_file_waits_for_the_endpoints_continue_as_a_plain_client_does(behaviour, want, tmp_path,
                                                                                    monkeypatch):
    body = tmp_path / "body.bin"
    body.write_bytes(b"z" * (EXPECT_BODY if behaviour == "expect_refused" else 1000))
    monkeypatch.setenv("AWS_REQUEST_CHECKSUM_CALCULATION", "when_required")  # the body with its length

    def put(client):
        with body.open("rb") as f:
            return outcome(lambda: client.put_object(Bucket="b", Key="k", Body=f) and "put")

    outcomes = []
    for make in (plain_client, lambda: package_client("transfer", tmp_path)):
        with HostilePeer(behaviour, status=403 if behaviour == "expect_refused" else 200, prefix=ANSWER) as peer:
            configure_endpoint(monkeypatch, tmp_path, "AWS_ENDPOINT_URL_S3", peer.url.rstrip("/"))
            client = make()
            client.meta.config.connect_timeout = client.meta.config.read_timeout = QUICK
            start = time.monotonic()
            outcomes.append(put(client))
            took = time.monotonic() - start
        assert b"Expect: 100-continue" in peer.requests_seen[0], peer.requests_seen[0][:300]
        assert took < 2 * QUICK + MARGIN
    assert outcomes[1] == outcomes[0]
    assert outcomes[0] == want or outcomes[0].endswith(": " + want), outcomes[0]


@pytest.mark.parametrize("kind", ["upload", "transfer"])
def test_a_proxy_address_the_client_cannot_read_is_refused_naming_the_proxy(kind, tmp_path, monkeypatch):
    """A proxy of the environment with two ports: refused before anything is sent, naming the proxy (its
    password masked), where the libraries below raise a bare parse error."""
    from standins.hostile import proxy_environment
    with HostilePeer("answer", prefix=LISTING) as endpoint:
        configure_endpoint(monkeypatch, tmp_path, "AWS_ENDPOINT_URL_S3", endpoint.url.rstrip("/"))
        with proxy_environment(monkeypatch, "http://pu:proxy-password@127.0.0.1:1:2"):
            text = outcome(lambda: package_client(kind, tmp_path).list_buckets())
    assert text.startswith("InvalidURL: The object storage proxy http://***@127.0.0.1:1:2 cannot be read as an "
                           "address: Failed to parse: ") and text.endswith("; nothing was sent."), text
    assert "proxy-password" not in text and endpoint.requests == 0
