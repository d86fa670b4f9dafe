"""Fixtures of the message queue tests: the RabbitMQ node of the session, a
fresh queue per test, the module's records and its pauses."""
import pytest

from mq_testkit import Amqp, FakeAsyncio
from standins.rabbitmq import rabbitmq  # noqa: F401  (fixture)


@pytest.fixture
def ck():
    import kelvaracore.courierkit as m
    return m


@pytest.fixture
def mq_log(log_records):
    """Records of the message queue logger ("kelvara.core.mq")."""
    import kelvaracore.chronwarden  # noqa: F401  (its configuration first)
    return log_records("kelvara.core.mq")


@pytest.fixture
def mq_pauses(ck, monkeypatch):
    """The module's asyncio pauses, recorded and not slept."""
    fake = FakeAsyncio()
    monkeypatch.setattr(ck, "asyncio", fake)
    return fake


@pytest.fixture
def amqp(rabbitmq):
    return Amqp(rabbitmq.url)


@pytest.fixture
def queue(rabbitmq, amqp):
    """A new durable queue of this test, deleted afterwards."""
    name = rabbitmq.name("q")
    amqp.declare(name)
    yield name
    amqp.delete(name)


@pytest.fixture
def config(rabbitmq, queue):
    """An MQConfig publishing straight to the test's queue."""
    from kelvaracore.api_base import MQConfig
    return MQConfig(conn_str=rabbitmq.url, queue=queue, exchange=None)
