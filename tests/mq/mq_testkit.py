"""Helpers of the message queue tests: running a coroutine, a recording
stand-in for the module's asyncio pauses, a plain broker client (aio-pika
used directly) to look at what reached the broker, and records as a handler writes them."""
import asyncio
import logging


def run(coro, timeout: float = 300):
    """Run a coroutine on a new event loop, bounded in time (for a hang only:
    the waits inside a test have bounds of their own)."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


class FakeAsyncio:
    """The module's `asyncio` with its pauses recorded instead of slept:
    each pause yields to the loop once, then calls `on_sleep(number of
    pauses so far)` when set (which may raise to end a loop)."""

    def __init__(self):
        self.sleeps = []
        self.on_sleep = None

    def __getattr__(self, name):
        return getattr(asyncio, name)

    async def sleep(self, seconds, result=None):
        self.sleeps.append(seconds)
        await asyncio.sleep(0)
        if self.on_sleep:
            self.on_sleep(len(self.sleeps))
        return result


class Amqp:
    """What a test asks of the broker through a plain client."""

    def __init__(self, url):
        self.url = url

    async def _channel(self):
        import aio_pika
        conn = await aio_pika.connect(self.url)
        return conn, await conn.channel()

    def declare(self, queue, arguments=None, exchange=None, exchange_type="direct",
                routing_key="", bind_arguments=None):
        async def go():
            import aio_pika
            conn, ch = await self._channel()
            async with conn:
                q = await ch.declare_queue(queue, durable=True, arguments=arguments)
                if exchange is not None:
                    ex = await ch.declare_exchange(exchange, aio_pika.ExchangeType(exchange_type), durable=True)
                    await q.bind(ex, routing_key=routing_key, arguments=bind_arguments)
        run(go())

    def delete(self, *queues, exchanges=()):
        async def go():
            conn, ch = await self._channel()
            async with conn:
                for q in queues:
                    await ch.queue_delete(q)
                for e in exchanges:
                    await ch.exchange_delete(e)
        run(go())

    def send(self, queue, body: bytes, headers=None):
        async def go():
            import aio_pika
            conn, ch = await self._channel()
            async with conn:
                await ch.default_exchange.publish(aio_pika.Message(body, headers=headers or {}), routing_key=queue)
        run(go())

    def take(self, queue):
        """The next message of the queue (taken off it), or None."""
        async def go():
            conn, ch = await self._channel()
            async with conn:
                q = await ch.get_queue(queue, ensure=False)
                return await q.get(fail=False, no_ack=True)
        return run(go())

    def count(self, queue):
        """Messages ready in the queue (a passive declaration)."""
        async def go():
            conn, ch = await self._channel()
            async with conn:
                q = await ch.declare_queue(queue, passive=True)
                return q.declaration_result.message_count
        return run(go())


def formatted(records):
    """Every record as a handler would write it, traceback included."""
    f = logging.Formatter("%(name)s %(levelname)s %(message)s")
    return "\n".join(f.format(r) for r in records)
