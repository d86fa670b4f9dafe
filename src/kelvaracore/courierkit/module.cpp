// kelvaracore.courierkit: message queues on a RabbitMQ broker: the
// publishing connection (MQConnection), consumers, discovery, topology
// declaration and export (Courierkit), and the `mq` facade.
#include "common.hpp"

KVR_MODULE(courierkit, m) {
    kvr::Module mod(m);
    mod.imports({
        "import sys",
        "from types import FunctionType",
        "lazy import inspect",
        "lazy import asyncio",  // bound by the first consumer, wait or publish
        "import os",
        "import re",
        "from typing import TYPE_CHECKING, Optional",
        "lazy from pydantic import BaseModel",
        "lazy from kelvaracore.api_base import MQConfig",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.util import TemplateHelper",
    });
    // The broker client's abstract types are named only inside annotations
    // (their type-checking import never runs), so the module loads without it.
    mod.add("mq_logger", kvr::g("get_logger")(kvr::g("Log").attr("MQ")));
    courierkit::Shims shims(mod);
    courierkit::add_wait_helpers(shims);
    courierkit::add_publish_helpers(shims);
    courierkit::add_consume_helpers(shims);
    courierkit::add_topology_helpers(shims);
    courierkit::add_connection(mod, shims);
    courierkit::add_courierkit(mod, shims);
    courierkit::add_facade(mod);
    courierkit::forget_consumers_after_fork();
}
