// kelvaracore.seerserve: the runner of one model inference server per
// interpreter process (Seerserve) and its bounded output buffers
// (OutputBuffer).
#include "common.hpp"

namespace {

// The inference engine's logging configuration on a model host (JSON records
// on standard output), exactly as it goes into the file.
constexpr const char *ENGINE_LOG_CONFIG = R"CONF(
{
  "version": 1,
  "formatters": {
    "json": {
      "()": "pythonjsonlogger.jsonlogger.JsonFormatter",
      "fmt": "%(asctime)s %(levelname)s %(name)s %(message)s",
      "datefmt": "%Y-%m-%dT%H:%M:%S",
      "rename_fields": {
        "asctime": "time",
        "levelname": "level"
      }
    }
  },
  "handlers": {
    "console": {
      "class":  "logging.StreamHandler",
      "formatter": "json",
      "level": "INFO",
      "stream": "ext://sys.stdout"
    }
  },
  "loggers": {
    "vllm": {
      "handlers": ["console"],
      "level": "INFO",
      "propagate": false
    }
  }
}
)CONF";

}  // namespace

KVR_MODULE(seerserve, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "lazy import subprocess",
        "import threading",
        "import time",
        "import base64",
        "import json",
        "import sys",
        "from collections import deque",
        "from datetime import datetime",
        "from kelvaracore.baseglyphs import Baseglyphs",
        "from kelvaracore.util import VirtualEnvHelper",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.basescene import basescene_glbl",
        // Bound where they are first used: the level lookup of the engine's
        // logging configuration, the HTTP clients of the health checks and
        // of forwarded requests, and what forwarding and the temporary file
        // of the configuration need.
        "lazy from kelvaracore.chronwarden import Chronwarden",
        "lazy import requests",
        "lazy import httpx",
        "lazy from urllib.parse import urlsplit",
        "lazy from uuid import uuid4",
        "hook _sleep",
        "hook _now",
        "hook _monotonic",
    });
    mod.add("VLLM_ON_MODEL_HOST_LOG_CONFIG", nb::str(ENGINE_LOG_CONFIG));
    seerserve::add_output_buffer(mod);
    seerserve::add_runner(mod);
}
