"""Object storage on loopback: the S3 API of a moto server, started once per
test session. boto3 clients made anywhere in the process (and in child
processes started after the fixture) reach it through AWS_ENDPOINT_URL_S3,
with dummy keys; nothing leaves the machine.

    def test_x(s3):                  # a fresh bucket per test
        s3.client.put_object(Bucket=s3.bucket, Key="a.csv", Body=b"x")
        s3.endpoint_url              # for callers that take an endpoint
"""
from __future__ import annotations

import uuid
from dataclasses import dataclass

import pytest

REGION = "us-east-1"
_ENV = {
    "AWS_ACCESS_KEY_ID": "testing",
    "AWS_SECRET_ACCESS_KEY": "testing",
    "AWS_SESSION_TOKEN": "testing",
    "AWS_DEFAULT_REGION": REGION,
}


@pytest.fixture(scope="session")
def moto_server():
    """The endpoint URL of a moto server serving the S3 API on 127.0.0.1, with
    the environment pointing every boto3 client at it for the session. It
    comes with the test extra: the interpreter check's environment (the check
    group) has no moto, and the tests that need a real endpoint skip there."""
    ThreadedMotoServer = pytest.importorskip("moto.server").ThreadedMotoServer

    # Port 0: the server binds a free port itself (read back below), so no
    # other process can take the port between its choice and the bind.
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    url = f"http://{host}:{port}"
    try:
        with pytest.MonkeyPatch.context() as mp:
            for k, v in {**_ENV, "AWS_ENDPOINT_URL_S3": url}.items():
                mp.setenv(k, v)
            yield url
    finally:
        server.stop()


@dataclass
class Bucket:
    endpoint_url: str
    bucket: str
    client: object  # a boto3 S3 client on the server

    def keys(self, prefix: str = "") -> list[str]:
        pages = self.client.get_paginator("list_objects_v2").paginate(Bucket=self.bucket, Prefix=prefix)
        return sorted(o["Key"] for page in pages for o in page.get("Contents", []))


@pytest.fixture
def s3(moto_server, monkeypatch):
    """A new, empty bucket on the session's moto server. The test's
    environment keeps the endpoint and dummy keys even when a fixture of its
    own replaces HOME or other variables."""
    import boto3

    for k, v in {**_ENV, "AWS_ENDPOINT_URL_S3": moto_server}.items():
        monkeypatch.setenv(k, v)
    client = boto3.client("s3", region_name=REGION, endpoint_url=moto_server)
    name = f"kvr-{uuid.uuid4().hex[:12]}"
    client.create_bucket(Bucket=name)
    return Bucket(moto_server, name, client)


@pytest.fixture
def sales_csv(s3):
    """An S3 connection configuration of the CSV object "sales.csv" (columns
    a: 3, 1, 2 and b: x, y, z) in the test's bucket."""
    import pandas as pd

    frame = pd.DataFrame({"a": [3, 1, 2], "b": ["x", "y", "z"]})
    s3.client.put_object(Bucket=s3.bucket, Key="sales.csv", Body=frame.to_csv(index=False).encode())
    return {"conn_type": "S3", "s3_bucket": s3.bucket, "file_path": "sales.csv", "aws_region": REGION,
            "aws_access_key_id": "testing", "aws_secret_access_key": "testing"}


# Where a client reads an endpoint that the settings do not give.
ENDPOINT_SOURCES = ["AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL", "profile", "services"]


def configure_endpoint(monkeypatch, folder, source: str, url: str) -> None:
    """Every boto3 client made afterwards in the test reads its endpoint `url`
    from `source` alone (one of ENDPOINT_SOURCES): an environment variable,
    the endpoint_url of the default profile of a shared configuration file
    written in `folder`, or that profile's services section."""
    for name in ("AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL", "AWS_PROFILE", "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"):
        monkeypatch.delenv(name, raising=False)
    config = folder / "aws-config"
    lines = ["[default]", f"region = {REGION}"]
    if source == "profile":
        lines.append(f"endpoint_url = {url}")
    elif source == "services":
        lines += ["services = loopback", "", "[services loopback]", "s3 =", f"  endpoint_url = {url}"]
    elif source in ENDPOINT_SOURCES:
        monkeypatch.setenv(source, url)
    else:
        raise ValueError(source)
    config.write_text("\n".join(lines) + "\n")
    monkeypatch.setenv("AWS_CONFIG_FILE", str(config))
