"""Fixtures of the transfer handler tests: a worker stand-in with a client
of its process 3, object storage on loopback, and a progress recorder."""
import pytest

from relay_testkit import Progress
from standins.object_storage import moto_server, s3  # noqa: F401
from standins.worker import client, worker, ws_log  # noqa: F401


@pytest.fixture
def progress():
    return Progress()


@pytest.fixture
def s3conf(s3):
    """An S3ConnConf of the test's bucket (dummy keys; the endpoint comes from the environment)."""
    from kelvaracore.api_base import S3ConnConf
    return S3ConnConf(aws_region="us-east-1", aws_access_key_id="testing", aws_secret_access_key="testing",
                      s3_bucket=s3.bucket)


@pytest.fixture
def clock_hooks():
    """The shared `clock` drives the worker client's pauses between
    connection attempts (a stopped worker is retried)."""
    import datetime

    from kelvaracore import wirecaller
    return wirecaller, datetime.timedelta(0)
