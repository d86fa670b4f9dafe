"""What an object storage call pays for the gateway: ListBuckets calls (and
small GetObject reads) of one
storage client the package makes (every request sent through the gateway:
its deadline armed, its body counted, its credentials kept out of failed
texts, its connections kept in the client's pool) against a plain boto3
client of the same configuration, on the same loopback endpoint, and the
TCP connections each opens for its calls (the plain client keeps one).

The figures are made to be compared, on a machine that is not quiet too:
- the endpoint is a process of its own, so the client's interpreter lock and
  threads are the client's alone; with two or more cores allowed (taskset)
  the endpoint is pinned to one and the client to another;
- the two sides alternate in short blocks of calls, so a change of load
  falls on both; a side's figure is its best block's mean time per call, and
  the ratio beside it the median of each pair of neighbouring blocks' ratio
  (a slow moment spoils one pair, not the figure); the same median of the
  client process's CPU time per call is printed beside it;
- the collector is held off while a block runs (it runs between blocks).
The load average is printed with the figures."""

import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "src"))

from benchkit import alternating, size  # noqa: E402
from loopback_http import ServerProcess  # noqa: E402

BLOCK = size(50, 10)      # calls in one timed block
PAIRS = size(40, 2)       # blocks of each side, alternating
COUNTED = 50              # calls whose connections are counted
BODY = (b'<?xml version="1.0" encoding="UTF-8"?>'
        b'<ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
        b'<Owner><ID>bench</ID><DisplayName>bench</DisplayName></Owner>'
        b'<Buckets><Bucket><Name>lake</Name><CreationDate>2026-01-01T00:00:00.000Z</CreationDate></Bucket>'
        b'</Buckets></ListAllMyBucketsResult>')
KEYS = {"aws_access_key_id": "AKIABENCHKEY0000", "aws_secret_access_key": "bench-secret-key"}


def connections_of(endpoint, make):
    """The connections a new client made by make() opens for COUNTED calls."""
    client = make()
    before = endpoint.accepted()
    for _ in range(COUNTED):
        client.list_buckets()
    opened = endpoint.accepted() - before
    client.close()
    return opened


def main():
    import boto3
    from botocore.config import Config

    from kelvaracore.api_base import UploadS3Conf
    from kelvaracore.linkkit import S3Uploader

    endpoint = ServerProcess(BODY, "application/xml")

    def package_client():
        return S3Uploader._create_s3_client(UploadS3Conf(endpoint_url=endpoint.url, **KEYS))

    def plain_client():
        # the configuration the package gives its client: the same waits and retries
        config = Config(connect_timeout=60, read_timeout=60, retries={"mode": "standard", "total_max_attempts": 2})
        return boto3.session.Session(**KEYS).client("s3", endpoint_url=endpoint.url, config=config)

    print(f"{BLOCK} ListBuckets calls a block, {PAIRS} blocks a side, alternating; ms per call "
          f"(package's client / plain boto3 client), best block; ratios: median of neighbouring blocks' (wall, CPU)")
    print(f"  load average before: {os.getloadavg()[0]:.2f}")
    try:
        ours, plain = package_client(), plain_client()
        g, p, ratio, cpu = alternating(lambda: ours.list_buckets(), lambda: plain.list_buckets(), BLOCK, PAIRS)
        print(f"  one client, kept connections: {g * 1e3:6.3f} / {p * 1e3:6.3f} ms   {ratio:5.2f}x   CPU {cpu:5.2f}x")
        # a small object read whole (a streamed body: its reads too)
        g, p, ratio, cpu = alternating(lambda: ours.get_object(Bucket="lake", Key="k")["Body"].read(),
                                       lambda: plain.get_object(Bucket="lake", Key="k")["Body"].read(), BLOCK, PAIRS)
        print(f"  a small GetObject, read:      {g * 1e3:6.3f} / {p * 1e3:6.3f} ms   {ratio:5.2f}x   CPU {cpu:5.2f}x")
        ours.close()
        plain.close()
        print(f"  connections opened by {COUNTED} calls of one client: "
              f"{connections_of(endpoint, package_client)} / {connections_of(endpoint, plain_client)}")
    finally:
        endpoint.close()
    print(f"  load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
