// MQConnection: one publishing connection to the broker, with its channel
// and the exchange messages go to; a failed publish reconnects and retries.
#include "common.hpp"

namespace courierkit {

std::string exchange_type(nb::handle config) {
    nb::object t = config.attr(KVR_S("exchange_type"));
    if (!truthy(t)) return "direct";
    return text(t.attr("lower")());
}

namespace {

// -- outgoing messages ---------------------------------------------------------

bool is_headers_exchange(nb::handle config) { return exchange_type(config) == "headers"; }

nb::object message_body(nb::handle msg) {
    if (is_instance(msg, kvr::g(KVR_S("BaseModel"))))
        return kvr::g(KVR_S("Courierkit")).attr(KVR_S("serialize_msg"))(msg);
    if (PyUnicode_Check(msg.ptr())) return kvr::take(PyUnicode_AsUTF8String(msg.ptr()));
    kvr::raise(PyExc_TypeError, "Message must be a str or a Pydantic model instance.");
}

// The message of one publish with its routing key ("" when none) and
// mandatory flag: (message, routing_key, mandatory). Refusals come before
// any traffic.
nb::object outgoing(nb::handle config, nb::handle msg) {
    nb::object body = message_body(msg);
    nb::handle client = aio_pika();
    nb::object persistent = client.attr(KVR_S("DeliveryMode")).attr(KVR_S("PERSISTENT"));
    nb::object message = client.attr(KVR_S("Message"))(body, nb::arg("delivery_mode") = persistent);
    nb::object exchange = config.attr(KVR_S("exchange"));
    if (truthy(exchange) && is_headers_exchange(config)) {
        nb::object headers = config.attr(KVR_S("headers"));
        if (truthy(headers)) message.attr(KVR_S("headers")) = headers;
    }
    nb::object key = config.attr(KVR_S("routing_key"));
    if (exchange.is_none() && !truthy(key)) {
        nb::object queue = config.attr(KVR_S("queue"));
        if (queue.is_none())
            kvr::raise(PyExc_ValueError, "For direct queue publishing, MQConfig.queue must be provided.");
        key = queue;
    }
    if (!truthy(key)) key = S("");
    return nb::make_tuple(message, key, config.attr(KVR_S("verify_delivery")));
}

// One publish attempt: the library's publish coroutine, or the failure of
// an object without an exchange.
nb::object send(nb::handle exchange, nb::handle message, nb::handle routing_key, nb::handle mandatory,
                nb::handle again) {
    if (exchange.is_none())
        kvr::raise(PyExc_Exception, truthy(again) ? "No exchange instance available after reconnect."
                                                  : "No exchange instance available. Cannot publish message.");
    return exchange.attr(KVR_S("publish"))(message, nb::arg("routing_key") = routing_key,
                                           nb::arg("mandatory") = mandatory);
}

void publish_failed(nb::handle e) {
    kvr::log(mq_logger(), "error", fcat({S("Publish failed: "), e, S(". Attempting to reconnect and retry.")}));
}

void retry_failed(nb::handle n, nb::handle e) {
    kvr::log(mq_logger(), "error", fcat({S("Retry "), n, S(" failed: "), e}));
}

// After the last retry: raise, caused by the first failure, when delivery
// is verified; else log.
void give_up(nb::handle config, nb::handle first) {
    if (truthy(config.attr(KVR_S("verify_delivery")))) {
        nb::object err = nb::handle(PyExc_Exception)(S("Message delivery verification failed after retries"));
        err.attr("__cause__") = first;
        kvr::raise_obj(PyExc_Exception, err);
    }
    kvr::log(mq_logger(), "error", "Message delivery failed but verify_delivery=False; not raising exception.");
}

// -- connecting ------------------------------------------------------------------------

// A channel that reports a message the broker returns as unroutable as a
// failed publish when delivery is verified (the mandatory flag alone only
// makes the broker return it).
nb::object channel_options(nb::handle config) {
    nb::dict options;
    if (truthy(config.attr(KVR_S("verify_delivery")))) options["on_return_raises"] = nb::bool_(true);
    return options;
}

// Stores the new connection; returns the one it replaces (to be closed), if any.
nb::object replace_connection(nb::handle self, nb::handle connection) {
    nb::object previous = self.attr(KVR_S("connection"));
    self.attr(KVR_S("connection")) = connection;
    if (previous.is_none() || previous.is(connection)) return nb::none();
    return previous;
}

// A headers exchange keeps the configured headers as its default headers.
nb::object attach_headers(nb::handle exchange, nb::handle config) {
    nb::object headers = config.attr(KVR_S("headers"));
    if (is_headers_exchange(config) && truthy(headers) && !exchange.is_none())
        exchange.attr("_default_headers") = headers;
    return nb::borrow(exchange);
}

void connection_init(nb::handle self, nb::handle config) {
    self.attr(KVR_S("config")) = config;
    self.attr(KVR_S("connection")) = nb::none();
    self.attr(KVR_S("channel")) = nb::none();
    self.attr(KVR_S("exchange")) = nb::none();
}

const char *SETUP_EXCHANGE =
    "async def _setup_exchange(channel: 'AbstractChannel', config: MQConfig) -> 'AbstractExchange':\n"
    "    \"\"\"The exchange to publish to, from the existing topology: the channel's default\n"
    "    exchange when the configuration names none, else the named exchange, looked up\n"
    "    without declaring it; a headers exchange gets the configured headers attached as\n"
    "    its default headers.\"\"\"\n"
    "    if config.exchange is None:\n"
    "        return channel.default_exchange\n"
    "    return _attach_headers(await channel.get_exchange(config.exchange, ensure=False), config)\n";

const char *CONNECTION_CONNECT =
    "async def connect(self) -> 'MQConnection':\n"
    "    \"\"\"Establishes the broker connection and its channel and retrieves the exchange\n"
    "    (or uses the default exchange); returns the object. A connection this replaces\n"
    "    is closed.\"\"\"\n"
    "    connection = await _open(self.config, 'RabbitMQ connection failed during MQConnection.connect')\n"
    "    previous = _replace_connection(self, connection)\n"
    "    if previous is not None:\n"
    "        await _close_quietly(previous)\n"
    "    self.channel = await _bounded(connection.channel(**_channel_options(self.config)))\n"
    "    self.exchange = await self._setup_exchange(channel=self.channel, config=self.config)\n"
    "    return self\n";

const char *CONNECTION_PUBLISH =
    "async def publish(self, msg: str | BaseModel):\n"
    "    \"\"\"Publishes a persistent message (text, or a pydantic model as its JSON),\n"
    "    reconnecting and retrying three times when publishing fails, for instance on a\n"
    "    lost connection; with verify_delivery the broker must route it (mandatory\n"
    "    publishing) and a message that cannot be delivered raises.\"\"\"\n"
    "    message, routing_key, mandatory = _outgoing(self.config, msg)\n"
    "    try:\n"
    "        await _bounded(_send(self.exchange, message, routing_key, mandatory, False))\n"
    "        return\n"
    "    except Exception as e:\n"
    "        first = e\n"
    "    _publish_failed(first)\n"
    "    for n in (1, 2, 3):\n"
    "        try:\n"
    "            await self.close()\n"
    "        except Exception:\n"
    "            pass\n"
    "        try:\n"
    "            await _m.asyncio.sleep(1)\n"
    "            await self.connect()\n"
    "            await _bounded(_send(self.exchange, message, routing_key, mandatory, True))\n"
    "            return\n"
    "        except Exception as e:\n"
    "            _retry_failed(n, e)\n"
    "    _give_up(self.config, first)\n";

const char *CLOSE =
    "async def close(self):\n"
    "    \"\"\"Closes the connection.\"\"\"\n"
    "    if self.connection is not None:\n"
    "        await _bounded(self.connection.close())\n";

const char *AENTER =
    "async def __aenter__(self):\n"
    "    return self\n";

const char *AEXIT =
    "async def __aexit__(self, exc_type, exc, tb):\n"
    "    await self.close()\n";

}  // namespace

void add_publish_helpers(Shims &s) {
    s.def("_outgoing", "(config, msg)", outgoing);
    s.def("_send", "(exchange, message, routing_key, mandatory, again)", send);
    s.def("_publish_failed", "(e)", publish_failed);
    s.def("_retry_failed", "(n, e)", retry_failed);
    s.def("_give_up", "(config, first)", give_up);
    s.def("_channel_options", "(config)", channel_options);
    s.def("_replace_connection", "(self, connection)", replace_connection);
    s.def("_attach_headers", "(exchange, config)", attach_headers);
}

void add_connection(kvr::Module &m, Shims &s) {
    kvr::ClassBuilder c(m, "MQConnection");
    c.doc("Manages an asynchronous RabbitMQ connection for publishing: establishes the connection and\n"
          "a channel, retrieves the exchange from the existing topology, publishes messages with retry\n"
          "logic and closes the connection.");
    c.def("__init__", "(self, config: MQConfig)", connection_init);
    c.attr("_setup_exchange", s.static_member("MQConnection", "_setup_exchange", SETUP_EXCHANGE));
    c.attr("connect", s.function_of("connect", "MQConnection.connect", CONNECTION_CONNECT));
    c.attr("publish", s.function_of("publish", "MQConnection.publish", CONNECTION_PUBLISH));
    c.attr("close", s.function_of("close", "MQConnection.close", CLOSE));
    c.attr("__aenter__", s.function_of("__aenter__", "MQConnection.__aenter__", AENTER));
    c.attr("__aexit__", s.function_of("__aexit__", "MQConnection.__aexit__", AEXIT));
    c.finish();
}

}  // namespace courierkit
