"""Publishing and consuming through the message queue module against plain
aio-pika, on one RabbitMQ broker in the same run: 100,000 messages of 64
bytes published one after the other (Courierkit.publish beside the
library's exchange publish, both on a default channel with the same
mandatory flag), then consumed from the queue (Courierkit._consume_loop
beside a plain queue iterator that hands each decoded body to the same kind
of consumer coroutine, one acknowledgement per message, the same prefetch). Both sides work in rounds, alternately first, each round
publishing into the empty queue and consuming it empty again, so neither
meets a fuller queue than the other. Prints both times and their ratio
(target: at most 1.1).

Uses a broker already listening on 127.0.0.1:5672 (guest/guest), else starts
the tests' broker node for the run."""
import asyncio
import logging
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import aio_pika  # noqa: E402

from kelvaracore.api_base import MQConfig  # noqa: E402
from kelvaracore.courierkit import Courierkit, MQConnection, mq_logger  # noqa: E402
from standins.rabbitmq import Broker  # noqa: E402
from benchkit import size  # noqa: E402

N = int(os.environ.get("KVR_BENCH_MQ_N", size(100_000, 300)))
ROUNDS = 100
BODY = "x" * 64
PREFETCH = 100


async def declare(url, queue):
    conn = await aio_pika.connect(url)
    async with conn:
        ch = await conn.channel()
        await ch.queue_delete(queue)
        await ch.declare_queue(queue, durable=True)


async def plain_publish(url, queue, n):
    conn = await aio_pika.connect(url)
    async with conn:
        ch = await conn.channel()
        ex = ch.default_exchange
        t = time.perf_counter()
        for _ in range(n):
            msg = aio_pika.Message(BODY.encode("utf-8"), delivery_mode=aio_pika.DeliveryMode.PERSISTENT)
            await ex.publish(msg, routing_key=queue, mandatory=False)
        return time.perf_counter() - t


async def kit_publish(url, queue, n):
    conn = await Courierkit.connect(MQConfig(conn_str=url, queue=queue, verify_delivery=False))
    async with conn:
        t = time.perf_counter()
        for _ in range(n):
            await Courierkit.publish(conn, BODY)
        return time.perf_counter() - t


class Done(Exception):
    pass


async def plain_consume(url, queue, n):
    conn = await aio_pika.connect(url)
    async with conn:
        ch = await conn.channel()
        await ch.set_qos(prefetch_count=PREFETCH)
        q = await ch.get_queue(queue, ensure=False)
        seen = 0

        async def handler(body: str):
            nonlocal seen
            seen += 1

        t = time.perf_counter()
        async with q.iterator() as it:
            async for message in it:
                await handler(message.body.decode("utf-8"))
                await message.ack()
                if seen == n:
                    break
        return time.perf_counter() - t


async def kit_consume(url, queue, n):
    seen = 0

    async def handler(body: str):
        nonlocal seen
        seen += 1
        if seen == n:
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
    sides = {"plain": (plain_publish, plain_consume), "kit": (kit_publish, kit_consume)}
    took = {(side, step): 0.0 for side in sides for step in ("publish", "consume")}
    n = N // ROUNDS
    try:
        for r in range(ROUNDS):
            for side in (["plain", "kit"] if r % 2 == 0 else ["kit", "plain"]):
                publish, consume = sides[side]
                took[side, "publish"] += await publish(url, queue, n)
                took[side, "consume"] += await consume(url, queue, n)
        total = n * ROUNDS
        for step, kit_name in (("publish", "Courierkit.publish"), ("consume", "Courierkit._consume_loop")):
            plain, kit = took["plain", step], took["kit", step]
            print(f"{step} {total} x 64 B: plain aio-pika {plain:.2f} s, {kit_name} {kit:.2f} s, "
                  f"ratio {kit / plain:.2f}")
    finally:
        conn = await aio_pika.connect(url)
        async with conn:
            await (await conn.channel()).queue_delete(queue)


if __name__ == "__main__":
    # The consume loop logs the queue it obtained once per round: the
    # benchmark prints its figures, not a record per round.
    mq_logger.setLevel(logging.WARNING)
    broker = Broker().start()
    try:
        asyncio.run(main(broker.url))
    finally:
        broker.close()
