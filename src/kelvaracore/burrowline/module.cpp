// kelvaracore.burrowline: SSH port-forward tunnels to the services of workers,
// their keep-alive, the connection tests and URLs of worker services, and the
// manager that starts a worker's known services.
#include "common.hpp"

KVR_MODULE(burrowline, m) {
    kvr::Module mod(m);
    mod.imports({
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.baseglyphs import Baseglyphs",
        "from kelvaracore.basetuning import basetuning_glbl",
        "import socket",
        "import time",
        // The fixed waits (HTTP detection, service readiness) sleep through
        // this hook, and the deadlines of waits read the monotonic clock, so
        // tests can shorten them.
        "hook _sleep",
        "hook _now",
        "hook _monotonic",
        "lazy import requests",
        "lazy import subprocess",
        "lazy import webbrowser",
        "lazy import shlex",
        "lazy import tempfile",
    });
    nb::object tunnel = burrowline::add_tunnel(mod);
    burrowline::add_manager(mod, tunnel);
}
