// Courierkit, the static members of message queues (consumers, publishing,
// discovery, registration, topology), and the `mq` facade over six of them.
#include "common.hpp"

namespace courierkit {
namespace {

const char *CONNECT =
    "async def connect(config: MQConfig) -> MQConnection:\n"
    "    \"\"\"Connects to the broker through MQConnection; a connection opened before a\n"
    "    later step failed is closed.\"\"\"\n"
    "    conn = _m.MQConnection(config)\n"
    "    try:\n"
    "        return await conn.connect()\n"
    "    except BaseException:\n"
    "        await _close_quietly(conn.connection)\n"
    "        raise\n";

const char *PUBLISH =
    "async def publish(conn: MQConnection, msg: str | BaseModel):\n"
    "    \"\"\"Publishes a message with retry logic.\"\"\"\n"
    "    await conn.publish(msg)\n";

const char *CONSUME_MESSAGES =
    "async def _consume_messages(func: FunctionType, config: MQConfig) -> tuple:\n"
    "    \"\"\"Connects and retrieves the queue from the existing topology; returns the\n"
    "    connection and the queue (a connection whose set-up then fails is closed).\"\"\"\n"
    "    connection = await _open(config, 'RabbitMQ connection failed while consuming in loop.')\n"
    "    try:\n"
    "        channel = await _bounded(connection.channel())\n"
    "        if config.prefetch_count:\n"
    "            await _bounded(channel.set_qos(prefetch_count=config.prefetch_count))\n"
    "        queue = await channel.get_queue(_queue_name(config), ensure=False)\n"
    "    except BaseException:\n"
    "        await _close_quietly(connection)\n"
    "        raise\n"
    "    _obtained(config, func)\n"
    "    return connection, queue\n";

const char *CONSUME_LOOP =
    "async def _consume_loop(func: FunctionType, config: MQConfig, queue):\n"
    "    \"\"\"Consumes the queue in a loop with manual acknowledgement, requeueing failed\n"
    "    messages until the configured retry limit and then rejecting them without\n"
    "    requeue.\"\"\"\n"
    "    plan = _plan(func)\n"
    "    async with queue.iterator() as queue_iter:\n"
    "        async for message in queue_iter:\n"
    "            try:\n"
    "                await func(*_arguments(func, plan, message))\n"
    "                await message.ack()\n"
    "            except Exception as e:\n"
    "                if _cancelled(e):\n"
    "                    raise _m.asyncio.CancelledError() from e\n"
    "                requeue, record = _verdict(func, config, message, e)\n"
    "                await message.reject(requeue=requeue)\n"
    "                _kit_error(record)\n";

const char *RUN_CONSUMER =
    "async def run_consumer(func: FunctionType, config: MQConfig):\n"
    "    \"\"\"Runs one consumer in a persistent loop that restarts after errors.\"\"\"\n"
    "    failures = 0\n"
    "    while True:\n"
    "        connection = None\n"
    "        try:\n"
    "            connection, queue = await _m.Courierkit._consume_messages(func, config)\n"
    "            await _m.Courierkit._consume_loop(func, config, queue)\n"
    "            failures = 0\n"
    "        except Exception as e:\n"
    "            if _cancelled(e):\n"
    "                raise _m.asyncio.CancelledError() from e\n"
    "            _loop_error(func, e)\n"
    "            failures += 1\n"
    "        finally:\n"
    "            if connection:\n"
    "                try:\n"
    "                    await _bounded(connection.close())\n"
    "                except Exception as e:\n"
    "                    _close_error(func, e)\n"
    "        await _m.asyncio.sleep(_pause_after(failures))\n";

const char *TEST_CONSUMER =
    "async def test_consumer(consumer: FunctionType):\n"
    "    \"\"\"Runs one consumer in the foreground for testing until a keyboard interrupt.\"\"\"\n"
    "    async def run_test_for_consumer(func, config: MQConfig):\n"
    "        connection, queue = await _m.Courierkit._consume_messages(func, config)\n"
    "        try:\n"
    "            await _m.Courierkit._consume_loop(func, config, queue)\n"
    "        finally:\n"
    "            await _bounded(connection.close())\n"
    "    try:\n"
    "        await run_test_for_consumer(consumer, consumer.__mq_config__)\n"
    "    except KeyboardInterrupt:\n"
    "        _interrupted()\n";

const char *SHUTDOWN_CONSUMERS =
    "async def shutdown_consumers():\n"
    "    \"\"\"Cancels all consumer tasks.\"\"\"\n"
    "    tasks = _cancel_consumers()\n"
    "    if tasks is None:\n"
    "        return\n"
    "    await _m.asyncio.gather(*tasks, return_exceptions=True)\n"
    "    _shut_down()\n";

const char *APPLY_TOPOLOGY =
    "async def apply_topology(config: MQConfig):\n"
    "    \"\"\"Declares the exchange, queue and binding of a configuration on the broker and\n"
    "    closes the connection afterwards; needs configure rights on the broker.\"\"\"\n"
    "    connection = await _open(config, 'RabbitMQ connection failed while applying topology')\n"
    "    try:\n"
    "        channel = await _bounded(connection.channel())\n"
    "        exchange = None\n"
    "        if config.exchange is not None:\n"
    "            kind = _exchange_kind(config)\n"
    "            exchange = await _bounded(channel.declare_exchange(\n"
    "                config.exchange, type=kind, durable=True, auto_delete=False))\n"
    "        arguments = _queue_arguments(config)\n"
    "        if config.queue is not None:\n"
    "            _queue_check(config)\n"
    "            queue = await _bounded(channel.declare_queue(\n"
    "                config.queue, durable=True, arguments=arguments, auto_delete=False))\n"
    "            if config.exchange is not None:\n"
    "                await _bounded(queue.bind(exchange, **_binding(config)))\n"
    "        _user_check(config)\n"
    "    finally:\n"
    "        await _bounded(connection.close())\n";

}  // namespace

void add_courierkit(kvr::Module &m, Shims &s) {
    kvr::ClassBuilder c(m, "Courierkit");
    nb::dict annotations;
    annotations["_consumer_tasks"] = "list[asyncio.Task]";
    c.attr("__annotations__", annotations);
    c.attr("logger", kvr::g("mq_logger"));
    c.attr("_consumer_tasks", nb::list());
    nb::list folders;
    folders.append("pages");
    folders.append("db");
    c.attr("IGNORED_FOLDERS", folders);
    nb::list files;
    files.append("Home.py");
    c.attr("IGNORED_FILES", files);
    c.def_static("serialize_msg", "(msg: BaseModel) -> bytes", serialize_msg, "Serializes a pydantic model to JSON bytes.");
    c.def_static("prepare_consumer_args", "(func, message)", prepare_consumer_args,
                 "Prepares a consumer's arguments from its signature: with one parameter it receives the decoded\n"
                 "message (text, or the pydantic model its first parameter is annotated with), with two the\n"
                 "second receives the raw incoming broker message.");
    c.def_static("consumer", "(mq_config: MQConfig)", consumer,
                 "Decorator factory that marks an async function as a consumer (subscriber) of the given\n"
                 "configuration.");
    c.attr("connect", s.static_member("Courierkit", "connect", CONNECT));
    c.attr("publish", s.static_member("Courierkit", "publish", PUBLISH));
    c.def_static("_process_py_file", "(py_file_path: str, analyze_only: bool = False) -> list[FunctionType]",
                 process_py_file,
                 "Loads one Python file and returns its consumer functions; a decorated function that is not\n"
                 "async is an error.");
    c.attr("_consume_messages", s.static_member("Courierkit", "_consume_messages", CONSUME_MESSAGES));
    c.attr("_consume_loop", s.static_member("Courierkit", "_consume_loop", CONSUME_LOOP));
    c.attr("run_consumer", s.static_member("Courierkit", "run_consumer", RUN_CONSUMER));
    c.attr("test_consumer", s.static_member("Courierkit", "test_consumer", TEST_CONSUMER));
    c.def_static("register_consumers", "(root_folder: str) -> str | None", register_consumers,
                 "Finds the consumers under a folder and starts a background task for each; returns a status\n"
                 "text, or None when nothing was registered.");
    c.attr("shutdown_consumers", s.static_member("Courierkit", "shutdown_consumers", SHUTDOWN_CONSUMERS));
    c.def_static("load_consumers", "(folder: str, analyze_only: bool = False) -> list[FunctionType]", load_consumers,
                 "Loads the Python files under a folder and returns the functions marked by `consumer`, skipping\n"
                 "folders whose name starts with \".\" or is listed in IGNORED_FOLDERS.");
    c.def_static("validate_rfc1123_subdomain", "(name: str, resource_type: str) -> bool", validate_rfc1123_subdomain,
                 "Tells whether a name is a valid RFC 1123 subdomain; the resource type only words the warning.");
    c.attr("apply_topology", s.static_member("Courierkit", "apply_topology", APPLY_TOPOLOGY));
    c.def_static("_render_topology_template", "(template_file_name: str, config: MQConfig, namespace: str, **kwargs) -> str",
                 render_topology_template, "Renders one topology template.");
    c.def_static("export_topology",
                 "(config: MQConfig, files_path: str | None = None, namespace: str | None = None, "
                 "create_user: bool = True, save_user_credentials: bool = True, create_virtual_host: bool = True, "
                 "create_scripts: bool = True, comment_out_delete_commands: bool = True) -> None",
                 export_topology,
                 "Writes Kubernetes resource files for the topology (exchange, queue, binding, user, permissions,\n"
                 "virtual host) and, on request, create and delete scripts.");
    c.finish();
}

void add_facade(kvr::Module &m) {
    nb::object kit = kvr::g("Courierkit");
    kvr::ClassBuilder c(m, "mq");
    c.doc("The library's interface to RabbitMQ message queues.\n"
          "\n"
          "- mq.consumer(config): decorator that marks an async function as a consumer (subscriber)\n"
          "- await mq.connect(config): connects for publishing and returns an MQConnection\n"
          "- await mq.publish(conn, msg): publishes a text or a pydantic model, with retries\n"
          "- await mq.test_consumer(func): runs one consumer in the foreground to try it\n"
          "- await mq.apply_topology(config): declares the exchange, queue and binding on the broker\n"
          "- mq.export_topology(config, ...): writes the topology as Kubernetes resource files\n"
          "\n"
          "Example:\n"
          "\n"
          "    config = MQConfig(conn_str=\"amqp://user:password@rabbitmq:5672/\", queue=\"orders\",\n"
          "                      exchange=\"orders-x\", exchange_type=\"direct\", verify_delivery=True)\n"
          "\n"
          "    @mq.consumer(config)\n"
          "    async def on_order(body: str, message):\n"
          "        print(body)\n"
          "\n"
          "    await mq.apply_topology(config)   # optional: needs configure rights\n"
          "    conn = await mq.connect(config)\n"
          "    await mq.publish(conn, \"hello\")\n"
          "    await conn.close()\n");
    for (const char *name : {"consumer", "connect", "publish", "test_consumer", "apply_topology", "export_topology"})
        c.attr(name, kit.attr(name));
    kvr::refuse_construction(c, kvr::FacadeWording::UseMethods);
    c.finish();
}

}  // namespace courierkit
