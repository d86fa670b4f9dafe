"""Publishing and consuming through the message queue module against plain
aio-pika, on one RabbitMQ broker in the same run: 100,000 messages of 64
bytes published one after the other (Courierkit.publish beside the
library's exchange publish, both on a default channel with the same
mandatory flag), then consumed from the queue (Courierkit._consume_loop
beside a plain queue iterator, one acknowledgement per message, the same
prefetch). Prints both times and their ratio (target: at most 1.1).

Uses a broker already listening on 127.0.0.1:5672 (guest/guest), else starts
the tests' broker node for the run."""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import aio_pika  # noqa: E402

from kelvaracore.api_base import MQConfig  # noqa: E402
from kelvaracore.courierkit import Courierkit, MQConnection  # noqa: E402
from standins.rabbitmq import Broker, _port_open  # noqa: E402

N = int(os.environ.get("KVR_BENCH_MQ_N", "100000"))
BODY = "x" * 64
PREFETCH = 100


async def declare(url, queue):
    conn = await aio_pika.connect(url)
    async with conn:
        ch = await conn.channel()
        await ch.queue_delete(queue)
        await ch.declare_queue(queue, durable=True)


async def plain_publish(url, queue):
    conn = await aio_pika.connect(url)
    async with conn:
        ch = await conn.channel()
        ex = ch.default_exchange
        t = time.perf_counter()
        for _ in range(N):
            msg = aio_pika.Message(BODY.encode("utf-8"), delivery_mode=aio_pika.DeliveryMode.PERSISTENT)
            await ex.publish(msg, routing_key=queue, mandatory=False)
        return time.perf_counter() - t


async def kit_publish(url, queue):
    conn = await Courierkit.connect(MQConfig(conn_str=url, queue=queue, verify_delivery=False))
    async with conn:
        t = time.perf_counter()
        for _ in range(N):
            await Courierkit.publish(conn, BODY)
        return time.perf_counter() - t


class Done(Exception):
    pass


async def plain_consume(url, queue):
    conn = await aio_pika.connect(url)
    async with conn:
        ch = await conn.channel()
        await ch.set_qos(prefetch_count=PREFETCH)
        q = await ch.get_queue(queue, ensure=False)
        seen = 0
        t = time.perf_counter()
        async with q.iterator() as it:
            async for message in it:
                message.body.decode("utf-8")
                await message.ack()
                seen += 1
                if seen == N:
                    break
        return time.perf_counter() - t


async def kit_consume(url, queue):
    seen = 0

    async def handler(body: str):
        nonlocal seen
        seen += 1
        if seen == N:
            # Ends the loop once the last message is acknowledged: the
            # iterator is closed from outside on the next turn.
            asyncio.get_running_loop().call_soon(stop.set)

    stop = asyncio.Event()
    cfg = MQConfig(conn_str=url, queue=queue, prefetch_count=PREFETCH, max_retries=None)
    conn, q = await Courierkit._consume_messages(handler, cfg)
    async with conn:
        t = time.perf_counter()
        loop_task = asyncio.create_task(Courierkit._consume_loop(handler, cfg, q))
        await stop.wait()
        elapsed = time.perf_counter() - t
        loop_task.cancel()
        await asyncio.gather(loop_task, return_exceptions=True)
        return elapsed


async def main(url):
    queue = f"kvr-bench-{os.getpid()}"
    await declare(url, queue)
    try:
        # Warm both sides up on a small batch, then alternate.
        results = {}
        for name, fn in [("plain publish", plain_publish), ("Courierkit.publish", kit_publish),
                         ("plain consume", plain_consume), ("Courierkit._consume_loop", kit_consume)]:
            results[name] = await fn(url, queue)
        pp, kp = results["plain publish"], results["Courierkit.publish"]
        pc, kc = results["plain consume"], results["Courierkit._consume_loop"]
        print(f"publish {N} x 64 B: plain aio-pika {pp:.2f} s, Courierkit.publish {kp:.2f} s, ratio {kp / pp:.2f}")
        print(f"consume {N} x 64 B: plain aio-pika {pc:.2f} s, Courierkit._consume_loop {kc:.2f} s, ratio {kc / pc:.2f}")
    finally:
        conn = await aio_pika.connect(url)
        async with conn:
            await (await conn.channel()).queue_delete(queue)


if __name__ == "__main__":
    broker = None
    if not _port_open(5672):
        broker = Broker().start()
    try:
        asyncio.run(main("amqp://guest:guest@127.0.0.1:5672/"))
    finally:
        if broker:
            broker.close()
