"""Consumers on a real broker: acknowledgement after the consumer returns,
the retry rule (requeue, dead-lettering, a crafted "x-death" count), no
message lost to a cancelled consumer, the consumer task's pauses, the
foreground test run, registration and shutdown of discovered consumers,
and consumers ended by the end of `asyncio.run`."""
import asyncio
import json
import logging
import subprocess
import textwrap

import pytest
from pydantic import BaseModel

from mq_testkit import run
from shared_testkit import WAIT, messages


class Order(BaseModel):
    id: int


class Stop(BaseException):
    """Ends a consumer task's endless loop from inside a recorded pause."""



async def _wait_until(check, timeout=WAIT):
    """Until `check()` holds. Each check runs in a worker thread: a look at
    the broker (rabbitmqctl starts an Erlang VM of its own: seconds, on a
    busy machine tens of seconds) must not hold the event loop that the
    consumer under test runs on."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not await asyncio.to_thread(check):
        if loop.time() > end:
            raise AssertionError("timed out")
        await asyncio.sleep(0.05)


def _consumer(ck, cfg, behaviour):
    """A decorated consumer that records what it got (the model and the
    broker's message) and then does what `behaviour(n)` says for its n-th
    message (1-based): None returns, an exception instance is raised, "hang"
    waits for ever."""
    got = []

    @ck.mq.consumer(cfg)
    async def handler(order: Order, message):
        got.append((order, message))
        what = behaviour(len(got))
        if what == "hang":
            await asyncio.Event().wait()
        if isinstance(what, BaseException):
            raise what

    return handler, got


async def _run_task(ck, handler, until):
    task = asyncio.create_task(ck.Courierkit.run_consumer(handler, handler.__mq_config__))
    try:
        await _wait_until(until)
    finally:
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
    return task


def _settled(rabbitmq, queue, n=0):
    """The queue holds n messages, ready or unacknowledged."""
    return lambda: rabbitmq.queues().get(queue) == n


def _answered(got, n=1):
    """The consumer loop has acknowledged or rejected the n-th message."""
    return len(got) >= n and got[n - 1][1].processed


def test_consumer_gets_the_model_and_acks_after_it_returns(ck, mq_pauses, rabbitmq, amqp, config, queue):
    amqp.send(queue, Order(id=5).model_dump_json().encode())
    handler, got = _consumer(ck, config, lambda n: None)

    async def go():
        task = await _run_task(ck, handler, lambda: _answered(got) and _settled(rabbitmq, queue)())
        assert task.cancelled()

    run(go())
    assert got[0][0] == Order(id=5)
    assert amqp.count(queue) == 0


@pytest.fixture
def dead_letters(rabbitmq, amqp, ck):
    """A queue with a dead-letter exchange, made by apply_topology, and the
    queue bound to that exchange: (config of the queue, dead-letter queue)."""
    from kelvaracore.api_base import MQConfig
    q, dlx, dlq = rabbitmq.name("work"), rabbitmq.name("dlx"), rabbitmq.name("dlq")
    amqp.declare(dlq, exchange=dlx, exchange_type="fanout")
    cfg = MQConfig(conn_str=rabbitmq.url, queue=q, dead_letter_exchange=dlx, max_retries=0)
    run(ck.Courierkit.apply_topology(cfg))
    yield cfg, dlq
    amqp.delete(q, dlq, exchanges=[dlx])


@pytest.mark.parametrize("x_death, max_retries, requeued, record", [
    (None, 0, False, "Message rejected in 'handler' after 0 retries: boom. (msg_id=N/A, corr_id=N/A)"),
    (None, None, True, "Error in 'handler', retry count 0: boom. Requeued. (msg_id=N/A, corr_id=N/A)"),
    (None, 2, True, "Error in 'handler', retry count 0: boom. Requeued. (msg_id=N/A, corr_id=N/A)"),
    ([{"count": 3}], 3, False, "Message rejected in 'handler' after 3 retries: boom. (msg_id=m-1, corr_id=c-1)"),
    ([{"count": 3}], 4, True, "Error in 'handler', retry count 3: boom. Requeued. (msg_id=m-1, corr_id=c-1)"),
    ([{"reason": "x"}], 0, False, "Message rejected in 'handler' after 0 retries: boom. (msg_id=m-1, corr_id=c-1)"),
    ([], 1, True, "Error in 'handler', retry count 0: boom. Requeued. (msg_id=m-1, corr_id=c-1)"),
])
def test_failed_message_follows_the_retry_rule(ck, mq_pauses, mq_log, rabbitmq, amqp, dead_letters,
                                               x_death, max_retries, requeued, record):
    cfg, dlq = dead_letters
    cfg = cfg.model_copy(update={"max_retries": max_retries})
    headers = None if x_death is None else {"x-death": x_death, "message_id": "m-1", "correlation_id": "c-1"}
    amqp.send(cfg.queue, Order(id=1).model_dump_json().encode(), headers=headers)
    # Fails on the first delivery, succeeds on a redelivery.
    handler, got = _consumer(ck, cfg, lambda n: RuntimeError("boom") if n == 1 else None)

    async def go():
        if requeued:
            await _run_task(ck, handler, lambda: _answered(got, 2) and _settled(rabbitmq, cfg.queue)())
        else:
            await _run_task(ck, handler, lambda: _answered(got) and amqp.count(dlq) == 1)

    run(go())
    assert messages(mq_log, logging.ERROR) == [record]
    assert amqp.count(cfg.queue) == 0
    assert amqp.count(dlq) == (0 if requeued else 1)


def test_cancelled_consumer_leaves_its_message_for_redelivery(ck, mq_pauses, amqp, config, queue):
    amqp.send(queue, b'{"id": 9}')
    handler, got = _consumer(ck, config, lambda n: "hang")
    run(_run_task(ck, handler, lambda: got))
    assert amqp.count(queue) == 1            # not acknowledged: back in the queue
    assert amqp.take(queue).body == b'{"id": 9}'


def test_consumer_task_pauses_and_reconnects_after_failed_attempts(ck, mq_pauses, mq_log):
    from kelvaracore.api_base import MQConfig
    from standins.loopback import free_port
    cfg = MQConfig(conn_str=f"amqp://guest:guest@127.0.0.1:{free_port()}/", queue="q")
    handler, _ = _consumer(ck, cfg, lambda n: None)

    def stop_at(n):
        if n == 22:
            raise Stop

    mq_pauses.on_sleep = stop_at
    with pytest.raises(Stop):
        run(ck.Courierkit.run_consumer(handler, cfg))
    assert mq_pauses.sleeps == [10] * 19 + [120] * 3
    errors = messages(mq_log, logging.ERROR)
    assert len(errors) == 22 and all(e.startswith("Error in MQ loop for 'handler': ") for e in errors)
    assert messages(mq_log, logging.DEBUG).count("RabbitMQ connection failed while consuming in loop.") == 22


def test_queue_missing_from_the_configuration(ck, rabbitmq, monkeypatch):
    import aio_pika
    from kelvaracore.api_base import MQConfig
    real, opened = aio_pika.connect, []

    async def connect(*a, **kw):
        opened.append(await real(*a, **kw))
        return opened[-1]

    monkeypatch.setattr(aio_pika, "connect", connect)
    cfg = MQConfig(conn_str=rabbitmq.url, queue=None)
    handler, _ = _consumer(ck, cfg, lambda n: None)
    for attempt in (ck.Courierkit._consume_messages(handler, cfg), ck.mq.test_consumer(handler)):
        with pytest.raises(ValueError, match=r"^Queue must be specified in MQConfig for consumers \(subscribers\)\.$"):
            run(attempt)
    # The connection each attempt opened was closed, not left to the broker.
    assert len(opened) == 2 and all(c.is_closed for c in opened)


def test_test_consumer_runs_until_interrupted(ck, mq_log, amqp, config, queue):
    amqp.send(queue, b'{"id": 1}')
    handler, got = _consumer(ck, config, lambda n: KeyboardInterrupt())
    assert run(ck.mq.test_consumer(handler)) is None
    assert got and messages(mq_log, logging.INFO)[-1] == "Interrupted by user. Exiting test consumer (subscriber)."
    assert amqp.count(queue) == 1            # interrupted before its acknowledgement

    async def undecorated(body):
        pass

    with pytest.raises(AttributeError):
        run(ck.mq.test_consumer(undecorated))


@pytest.fixture
def kit_tasks(ck, monkeypatch):
    """A process-wide task list of the test's own."""
    tasks = []
    monkeypatch.setattr(ck.Courierkit, "_consumer_tasks", tasks)
    return tasks


def test_register_and_shut_down_discovered_consumers(ck, mq_pauses, mq_log, kit_tasks, amqp, rabbitmq,
                                                     queue, tmp_path):
    seen = tmp_path / "seen.txt"
    app = tmp_path / "app"
    app.mkdir()
    (app / "handlers.py").write_text(textwrap.dedent(f"""
        from kelvaracore.api_base import MQConfig
        from kelvaracore.courierkit import mq
        cfg = MQConfig(conn_str={rabbitmq.url!r}, queue={queue!r})

        @mq.consumer(cfg)
        async def a(body):
            with open({str(seen)!r}, "a") as f:
                f.write(body)

        @mq.consumer(cfg)
        def b(body):
            pass

        @mq.consumer(cfg)
        async def c(body):
            pass
    """))
    amqp.send(queue, b"for a")

    async def go():
        earlier = asyncio.create_task(asyncio.sleep(0))      # a task of an earlier registration, ended
        await earlier
        kit_tasks.append(earlier)
        status = ck.Courierkit.register_consumers(str(app))
        assert status == ("Registered MQ consumer (subscriber) 'a'\n"       # the ended task left the list
                          "Total registered MQ consumer (subscriber) tasks: 1\n")
        task, = kit_tasks
        await _wait_until(lambda: seen.exists() and _settled(rabbitmq, queue)())
        await ck.Courierkit.shutdown_consumers()
        assert task.cancelled() and kit_tasks == []

    run(go())
    assert seen.read_text() == "for a"
    assert messages(mq_log, logging.INFO)[-1] == "All consumer (subscriber) tasks have been shut down."
    assert amqp.count(queue) == 0


def test_consumers_run_and_shut_down_in_one_event_loop_after_another(ck, mq_pauses, mq_log, kit_tasks, amqp,
                                                                     rabbitmq, queue, tmp_path):
    """A script or notebook that runs its consumers twice, each time in an
    `asyncio.run` of its own: each shutdown awaits its own loop's consumers,
    and the ended tasks leave the list."""
    seen = tmp_path / "seen.txt"
    app = tmp_path / "app"
    app.mkdir()
    (app / "handlers.py").write_text(textwrap.dedent(f"""
        from kelvaracore.api_base import MQConfig
        from kelvaracore.courierkit import mq

        @mq.consumer(MQConfig(conn_str={rabbitmq.url!r}, queue={queue!r}))
        async def a(body):
            with open({str(seen)!r}, "a") as f:
                f.write(body + "\\n")
    """))
    done = "All consumer (subscriber) tasks have been shut down."
    sessions = []
    for n in (1, 2):
        amqp.send(queue, f"m{n}".encode())

        async def go():
            status = ck.Courierkit.register_consumers(str(app))
            task = kit_tasks[-1]
            await _wait_until(lambda: seen.exists() and f"m{n}" in seen.read_text().split())
            await ck.Courierkit.shutdown_consumers()
            assert task.cancelled()
            return status, task

        sessions.append(run(go()))
        assert messages(mq_log, logging.INFO).count(done) == n
    (status_1, _), (status_2, _) = sessions
    assert status_1.endswith("tasks: 1\n") and status_2.endswith("tasks: 1\n")
    assert kit_tasks == []


def test_a_consumer_that_stops_the_consumers(ck, mq_pauses, mq_log, kit_tasks, amqp, rabbitmq, queue, tmp_path):
    """A consumer that awaits the shutdown on a "stop" message: the other
    consumers end, the calling one is neither cancelled nor awaited (it
    would wait for itself), and its message is acknowledged."""
    seen, stopped = tmp_path / "seen.txt", tmp_path / "stopped.txt"
    app = tmp_path / "app"
    app.mkdir()
    (app / "handlers.py").write_text(textwrap.dedent(f"""
        from kelvaracore.api_base import MQConfig
        from kelvaracore.courierkit import Courierkit, mq

        @mq.consumer(MQConfig(conn_str={rabbitmq.url!r}, queue={queue!r}))
        async def stopper(body):
            if body == "stop":
                await Courierkit.shutdown_consumers()
                open({str(stopped)!r}, "w").close()

        @mq.consumer(MQConfig(conn_str={rabbitmq.url!r}, queue={queue!r} + "-other"))
        async def other(body):
            open({str(seen)!r}, "w").close()
    """))
    amqp.declare(queue + "-other")
    amqp.send(queue + "-other", b"hello")
    done = "All consumer (subscriber) tasks have been shut down."

    async def go():
        status = ck.Courierkit.register_consumers(str(app))
        names = [line.split("'")[1] for line in status.splitlines()[:-1]]   # in the order of the tasks
        tasks = dict(zip(names, kit_tasks))
        stopper, other = tasks["stopper"], tasks["other"]
        await _wait_until(lambda: seen.exists() and _settled(rabbitmq, queue + "-other")())  # both consume
        await asyncio.to_thread(amqp.send, queue, b"stop")
        await _wait_until(lambda: stopped.exists() and _settled(rabbitmq, queue)())
        assert other.cancelled() and not stopper.done()
        assert kit_tasks == [stopper]
        await ck.Courierkit.shutdown_consumers()                 # from outside: the stopper ends too
        assert stopper.cancelled() and kit_tasks == []

    try:
        run(go())
    finally:
        amqp.delete(queue + "-other")
    assert messages(mq_log, logging.INFO).count(done) == 2
    assert amqp.count(queue) == 0


def test_ended_tasks_and_pending_tasks_of_closed_loops_leave_the_list(ck, mq_log, kit_tasks):
    closed = asyncio.new_event_loop()
    stuck = closed.create_task(asyncio.sleep(3600))   # a loop closed by hand: pending for ever
    closed.run_until_complete(asyncio.sleep(0))
    closed.close()
    kit_tasks.append(stuck)

    async def go():
        mine = asyncio.create_task(asyncio.sleep(3600))
        kit_tasks.append(mine)
        await ck.Courierkit.shutdown_consumers()
        return mine

    assert run(go()).cancelled()
    assert kit_tasks == [] and not stuck.done()


def test_register_outside_an_event_loop_or_without_a_folder(ck, mq_log, kit_tasks, tmp_path):
    assert ck.Courierkit.register_consumers(str(tmp_path / "missing")) is None
    assert messages(mq_log) == [f"Skipping MQ registration; folder '{tmp_path / 'missing'}' does not exist."]
    (tmp_path / "h.py").write_text(textwrap.dedent("""
        from kelvaracore.api_base import MQConfig
        from kelvaracore.courierkit import mq
        @mq.consumer(MQConfig(queue="q"))
        async def a(body):
            pass
    """))
    assert ck.Courierkit.register_consumers(str(tmp_path)) is None      # no running loop
    assert messages(mq_log, logging.ERROR) == ["Could not register consumers (subscribers)."]
    assert kit_tasks == []
    run(ck.Courierkit.shutdown_consumers())                              # nothing to shut down
    assert "All consumer (subscriber) tasks have been shut down." not in messages(mq_log)


# A script whose `main` registers consumers and returns once each has
# answered its first message: `asyncio.run` then cancels the consumer
# tasks, each waiting for its next message, together with the broker
# client's own tasks. What became of the tasks and their connections goes
# to a file as JSON. Run with `app, out, count` set before it.
LOOP_END_SCRIPT = """
import asyncio, json, logging
import aio_pika
from kelvaracore.courierkit import Courierkit

got, opened, errors = [], [], []
real_connect = aio_pika.connect

async def connect(*a, **kw):
    opened.append(await real_connect(*a, **kw))
    return opened[-1]

aio_pika.connect = connect
handler = logging.Handler(logging.ERROR)
handler.emit = lambda record: errors.append(record.getMessage())
logging.getLogger("kelvara.core.mq").addHandler(handler)

async def main():
    Courierkit.register_consumers(app)
    tasks = list(Courierkit._consumer_tasks)
    end = asyncio.get_running_loop().time() + 150
    # A message counts as answered once its acknowledgement is sent; its
    # consumer then waits for the next one.
    while not (len(got) == count and all(m.processed for m in got)):
        assert asyncio.get_running_loop().time() < end, "the consumers never answered"
        await asyncio.sleep(0.05)
    return tasks

tasks = asyncio.run(main())
with open(out, "w") as f:
    json.dump({"cancelled": [t.cancelled() for t in tasks], "opened": len(opened),
               "closed": [c.is_closed for c in opened], "errors": errors}, f)
"""

STOPPER = """
@mq.consumer(MQConfig(conn_str={url!r}, queue={queue!r}))
async def stopper(body, message):
    if body == "stop":
        await Courierkit.shutdown_consumers()
    __main__.got.append(message)
"""

PLAIN = """
@mq.consumer(MQConfig(conn_str={url!r}, queue={queue!r}))
async def {name}(body, message):
    __main__.got.append(message)
"""


@pytest.mark.parametrize("kinds", [["plain"], ["plain", "plain"], ["stopper", "plain", "plain"]],
                         ids=["one", "two", "with-a-stopper"])
def test_consumers_end_and_close_at_the_end_of_asyncio_run(rabbitmq, amqp, tmp_path, run_py, kinds):
    """`asyncio.run(main())` returns once `main` does: each consumer task it
    registered ends cancelled (not with an error it reconnects from) and
    closes its connection."""
    queues = [rabbitmq.name("q") for _ in kinds]
    source = ["import __main__",
              "from kelvaracore.api_base import MQConfig",
              "from kelvaracore.courierkit import Courierkit, mq"]
    for n, (kind, queue) in enumerate(zip(kinds, queues)):
        amqp.declare(queue)
        amqp.send(queue, b"hello")
        source.append((STOPPER if kind == "stopper" else PLAIN).format(url=rabbitmq.url, queue=queue, name=f"c{n}"))
    app, out = tmp_path / "app", tmp_path / "out.json"
    app.mkdir()
    (app / "handlers.py").write_text("\n".join(source))
    try:
        # The bound fails a script that runs on rather than hanging the suite.
        r = run_py(f"app, out, count = {str(app)!r}, {str(out)!r}, {len(kinds)}\n" + LOOP_END_SCRIPT, timeout=WAIT)
    except subprocess.TimeoutExpired:
        pytest.fail("asyncio.run(main()) did not return: the consumers ran on")
    finally:
        amqp.delete(*queues)
    assert r.returncode == 0, r.stderr
    result = json.loads(out.read_text())
    assert result == {"cancelled": [True] * len(kinds), "opened": len(kinds),
                      "closed": [True] * len(kinds), "errors": []}
