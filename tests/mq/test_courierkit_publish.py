"""Publishing on a real broker: message form and routing, the retry path,
delivery verification (an unroutable message included), the connections a
publisher leaves open, bounded waits, and no password in any record."""
import asyncio
import logging
import socket
import traceback

import pytest
from pydantic import BaseModel

from mq_testkit import formatted, run
from shared_testkit import messages
from standins.loopback import free_port


class Order(BaseModel):
    id: int
    item: str


@pytest.fixture
def opened(monkeypatch):
    """Every broker connection aio-pika opens from here on (list it after the
    fixtures that set up the broker)."""
    import aio_pika
    real, conns = aio_pika.connect, []

    async def connect(*a, **kw):
        c = await real(*a, **kw)
        conns.append(c)
        return c

    monkeypatch.setattr(aio_pika, "connect", connect)
    return conns


def _cfg(url, **kw):
    from kelvaracore.api_base import MQConfig
    return MQConfig(conn_str=url, **kw)


def _down():
    """A broker URL on a loopback port nothing listens on."""
    return f"amqp://guest:guest@127.0.0.1:{free_port()}/"


def test_model_published_to_a_queue(ck, rabbitmq, amqp, config, queue):
    order = Order(id=1, item="tea")

    async def go():
        conn = await ck.mq.connect(config)
        try:
            assert await ck.mq.publish(conn, order) is None
        finally:
            await conn.close()

    run(go())
    assert rabbitmq.queues()[queue] == 1
    m = amqp.take(queue)
    assert m.body == order.model_dump_json().encode()
    assert m.delivery_mode == 2 and m.content_type is None and m.headers == {}


@pytest.mark.parametrize("routing, expect_in", [
    ({"routing_key": None, "queue": "Q"}, "Q"),      # the queue names the route
    ({"routing_key": "Q", "queue": None}, "Q"),      # a routing key alone will do
])
def test_direct_to_queue_routing(ck, rabbitmq, amqp, queue, routing, expect_in):
    routing = {k: (queue if v == "Q" else v) for k, v in routing.items()}
    cfg = _cfg(rabbitmq.url, exchange=None, **routing)

    async def go():
        async with await ck.Courierkit.connect(cfg) as conn:
            await ck.Courierkit.publish(conn, "héllo")

    run(go())
    assert amqp.take(queue).body == "héllo".encode()


@pytest.mark.parametrize("msg", [b"bytes", {"a": 1}, None])
def test_message_that_is_neither_text_nor_model_raises_before_any_io(ck, mq_pauses, opened, msg):
    conn = ck.MQConnection(_cfg(_down(), queue="q"))
    with pytest.raises(TypeError, match=r"^Message must be a str or a Pydantic model instance\.$"):
        run(conn.publish(msg))
    assert opened == [] and mq_pauses.sleeps == [] and conn.connection is None


def test_direct_publishing_without_queue_or_routing_key_raises(ck, mq_pauses, opened):
    conn = ck.MQConnection(_cfg(_down(), exchange=None, routing_key="", queue=None))
    with pytest.raises(ValueError, match=r"^For direct queue publishing, MQConfig\.queue must be provided\.$"):
        run(conn.publish("x"))
    assert opened == [] and mq_pauses.sleeps == []


def test_unconnected_object_connects_through_its_retry(ck, mq_pauses, mq_log, amqp, config, queue):
    async def go():
        async with ck.MQConnection(config) as conn:
            assert conn.connection is None
            await conn.publish("late")
        return conn

    conn = run(go())
    assert messages(mq_log, logging.ERROR) == [
        "Publish failed: No exchange instance available. Cannot publish message.. Attempting to reconnect and retry."]
    assert mq_pauses.sleeps == [1]
    assert conn.connection.is_closed                  # leaving the context closed it
    assert amqp.take(queue).body == b"late"
    run(ck.MQConnection(config).close())              # never connected: nothing to close


def test_headers_exchange_carries_the_configured_headers(ck, rabbitmq, amqp, queue):
    ex = rabbitmq.name("hx")
    amqp.declare(queue, exchange=ex, exchange_type="headers", bind_arguments={"x-match": "all", "kind": "a"})
    cfg = _cfg(rabbitmq.url, exchange=ex, exchange_type="HEADERS", headers={"kind": "a"}, queue=queue)

    async def go():
        async with await ck.mq.connect(cfg) as conn:
            await ck.mq.publish(conn, "h")
            return conn.exchange._default_headers

    assert run(go()) == {"kind": "a"}
    m = amqp.take(queue)
    assert (m.body, m.headers) == (b"h", {"kind": "a"})
    amqp.delete(exchanges=[ex])


def test_named_exchange_without_routing_key_routes_with_the_empty_key(ck, rabbitmq, amqp, queue):
    ex = rabbitmq.name("dx")
    amqp.declare(queue, exchange=ex, exchange_type="direct", routing_key="")
    cfg = _cfg(rabbitmq.url, exchange=ex, exchange_type=None, routing_key=None, queue="not-used")

    async def go():
        async with await ck.mq.connect(cfg) as conn:
            await ck.mq.publish(conn, "e")

    run(go())
    assert amqp.take(queue).body == b"e"
    amqp.delete(exchanges=[ex])


@pytest.mark.parametrize("verify", [True, False])
def test_broker_down_retries_three_times(ck, mq_pauses, mq_log, verify):
    conn = ck.MQConnection(_cfg(_down(), queue="q", verify_delivery=verify))

    async def go():
        await ck.Courierkit.publish(conn, "x")

    if verify:
        with pytest.raises(Exception, match=r"^Message delivery verification failed after retries$") as e:
            run(go())
        assert e.value.__cause__ is not None
        assert "No exchange instance available. Cannot publish message." in str(e.value.__cause__)
    else:
        assert run(go()) is None
    errors = messages(mq_log, logging.ERROR)
    assert errors[0].startswith("Publish failed: ")
    assert [t.split(":")[0] for t in errors[1:4]] == ["Retry 1 failed", "Retry 2 failed", "Retry 3 failed"]
    assert errors[4:] == ([] if verify else ["Message delivery failed but verify_delivery=False; not raising exception."])
    assert messages(mq_log, logging.DEBUG).count("RabbitMQ connection failed during MQConnection.connect") == 3
    assert mq_pauses.sleeps == [1, 1, 1]


def test_unroutable_message_fails_when_delivery_is_verified(ck, mq_pauses, rabbitmq, amqp):
    nowhere = rabbitmq.name("gone")           # no such queue: the broker returns the message
    cfg = _cfg(rabbitmq.url, queue=nowhere, verify_delivery=True)

    async def go(cfg):
        async with await ck.mq.connect(cfg) as conn:
            await ck.mq.publish(conn, "lost")

    with pytest.raises(Exception, match="^Message delivery verification failed after retries$") as e:
        run(go(cfg))
    assert e.value.__cause__ is not None and mq_pauses.sleeps == [1, 1, 1]
    # Unverified, the same message is dropped by the broker without a failure.
    assert run(go(cfg.model_copy(update={"verify_delivery": False}))) is None


def test_reconnect_closes_the_connection_it_replaces(ck, config, opened):
    async def go():
        conn = await ck.mq.connect(config)
        await conn.connect()
        await conn.close()

    run(go())
    assert len(opened) == 2 and all(c.is_closed for c in opened)


def test_connect_failing_after_the_open_closes_the_connection(ck, config, opened, monkeypatch):
    async def broken(channel, config):
        raise RuntimeError("no exchange today")

    monkeypatch.setattr(ck.MQConnection, "_setup_exchange", staticmethod(broken))
    with pytest.raises(RuntimeError, match="no exchange today"):
        run(ck.Courierkit.connect(config))
    assert len(opened) == 1 and opened[0].is_closed


@pytest.fixture
def step_bounds(ck, monkeypatch):
    """The time bounds the module sets on its broker steps: recorded, and
    each one reached at the loop's next turn instead of after its time."""
    bounds = []

    class Loop:
        def __init__(self, loop):
            self._loop = loop

        def __getattr__(self, name):
            return getattr(self._loop, name)

        def call_later(self, delay, callback, *args):
            bounds.append(delay)
            return self._loop.call_soon(callback, *args)

    class Asyncio:
        def __getattr__(self, name):
            return getattr(asyncio, name)

        def get_running_loop(self):
            return Loop(asyncio.get_running_loop())

    monkeypatch.setattr(ck, "asyncio", Asyncio())
    return bounds


def test_connect_to_a_silent_peer_is_bounded(ck, mq_log, step_bounds):
    """A peer that takes the connection and never answers: the open ends
    when its 10-second bound is reached instead of waiting for ever."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        port = s.getsockname()[1]
        conn = ck.MQConnection(_cfg(f"amqp://guest:guest@127.0.0.1:{port}/", queue="q"))
        with pytest.raises(TimeoutError, match="^No answer from the broker within 10 seconds$"):
            run(conn.connect())
    assert step_bounds == [10.0] and conn.connection is None
    assert messages(mq_log, logging.DEBUG) == ["RabbitMQ connection failed during MQConnection.connect"]


@pytest.mark.parametrize("where", ["refused connection", "refused login"])
def test_no_record_or_traceback_holds_the_password(ck, rabbitmq, log_records, mq_pauses, where):
    secret = "s3cret-Pw"
    port = free_port() if where == "refused connection" else rabbitmq.port
    url = f"amqp://guest:{secret}@127.0.0.1:{port}/"
    records = log_records("")
    conn = ck.MQConnection(_cfg(url, queue="q", verify_delivery=True))
    with pytest.raises(Exception) as e:
        run(conn.publish("x"))
    seen = formatted(records) + "".join(traceback.format_exception(e.value))
    assert records and secret not in seen
    assert secret not in repr(conn.config)


@pytest.mark.parametrize("stop", [asyncio.CancelledError, KeyboardInterrupt])
def test_cancellation_during_a_retry_close_ends_the_publish(ck, mq_pauses, monkeypatch, stop):
    """A failing close is passed over by the retries, but a cancellation or
    an interrupt arriving in it ends the publish instead of being lost."""
    async def close(self):
        raise stop()

    monkeypatch.setattr(ck.MQConnection, "close", close)
    conn = ck.MQConnection(_cfg(_down(), queue="q", verify_delivery=True))
    with pytest.raises(stop):
        asyncio.run(conn.publish("x"))
    assert mq_pauses.sleeps == []
