// kelvaracore.crewwarden: the handles on a region's workers (identity, state,
// processes, tasks, files, logs, services and termination) and the views of
// the region's worker sizes and images.
#include "common.hpp"

KVR_MODULE(crewwarden, m) {
    kvr::Module mod(m);
    mod.imports({
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.baseglyphs import Baseglyphs",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.skyframe import NodeState, Skyberth, LocalSkyberth",
        "from kelvaracore.wirecaller import WebSocketClient",
        "from kelvaracore.taskwarden import Process",
        "from kelvaracore.parcelwarden import FileTransferDef, FileTransferManager",
        // The package's helper module is not loaded with this one: its typed
        // list is bound when the first handle is made, its browser helper
        // inside the methods that open a browser.
        "lazy from kelvaracore.util import KvrList",
        "lazy from kelvaracore.api_manager import api_manager_glbl",
        "lazy from kelvaracore.api_def import RunTaskRequest, CheckTaskStateRequest, CheckTaskStateResponse, TaskState",
        "lazy from kelvaracore.api_base import HomeshelfConnConf, WorkerFileConnConf",
        "from typing import Optional, Tuple",
        "import os",
        "lazy import uuid",
        "import base64",
        // The fixed pauses (1 s while waiting for a worker or workspace, 3 s
        // between task checks) and the wait's clock, which tests replace.
        "hook _sleep",
        "hook _now",
        "hook _monotonic",
    });
    crewwarden::add_worker(mod);
    crewwarden::add_views(mod);
}
