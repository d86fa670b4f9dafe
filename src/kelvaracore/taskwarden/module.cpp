// kelvaracore.taskwarden: `Process`, the user's handle on one process on a
// worker: loading, steps, code, joins, models, predictions, saving, its
// heartbeat and kill.
#include "common.hpp"

KVR_MODULE(taskwarden, m) {
    kvr::Module mod(m);
    mod.imports({
        "import base64",
        "import os",
        "import sys",
        "from datetime import datetime",
        "from time import sleep",
        "from typing import cast, TYPE_CHECKING, Any",
        "lazy import pandas as pd",
        "lazy from kelvaracore.api_base import ConnConf, EngConf, ConnConfFactory, EngConfFactory, HomeshelfConnConf",
        "lazy from kelvaracore.api_def import ExportDataRequest, CreateModelRequest, CreateModelResponse, "
        "RegisterModelRequest, SearchModelsRequest, SearchModelsResponse, ModelSearchResults, ModelConfig, "
        "HeartBeatRequest",
        "lazy from kelvaracore.api_manager import api_manager_glbl",
        "from kelvaracore.skyframe import LocalSkyberth, Skyberth, K8sSkyberth, K8sRegion",
        "from kelvaracore.baseglyphs import KVREng, Baseglyphs, OPResult",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.steps import Step, StepType, StepParam",
        "from kelvaracore.util import JsonLoader",
        "from kelvaracore.wirecaller import WebSocketClient",
        "from kelvaracore.wirepact import APIFooter",
        // The data preparation side (worksheet, its manager and the engine
        // behind it) is needed once a process runs steps on a local frame,
        // never by a login or a worker's remote process.
        "lazy from kelvaracore.leafbook import Worksheet, ActivityState",
        "lazy from kelvaracore.leafwarden import WorksheetManager",
        // Every pause and clock reading other than the heartbeat's pause goes
        // through these (model polls, busy pauses, time-outs on the monotonic
        // clock; the wall clock for the age of the client's last request), so
        // tests can run them on a clock of their own.
        "hook _sleep",
        "hook _now",
        "hook _monotonic",
    });

    kvr::ClassBuilder c(mod, "Process");
    c.doc("Represents a process running on a Kelvara AI Worker.\n\n"
          "A Process is a real operating-system process in the worker's environment, holding the data\n"
          "loaded into it and running every step sent to it.\n\n"
          "Key capabilities:\n"
          "    - Loading and processing data (filters, sorting, column operations, formulas, joins).\n"
          "    - Running custom code, SQL queries and snippets on the worker.\n"
          "    - Building, registering and searching AI models, and predicting with them.\n"
          "    - Running and saving recorded steps.\n"
          "    - Life-cycle management: the process is killed when a `with` block holding it ends.\n\n"
          "Example:\n"
          "    with worker.load(conn_conf) as proc:\n"
          "        proc.filter(\"amount > 100\")\n"
          "        proc.sort_column([\"amount\"], [False])\n"
          "        df = proc.get_df_copy()\n"
          "        print(df.head())\n");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("PROCESS")));
    taskwarden::add_frame(c);
    taskwarden::add_step_members(c);
    taskwarden::add_save_leafbook(c);
    taskwarden::add_logs(c);
    taskwarden::add_local_svc(c);
    taskwarden::add_session_token(c);
    taskwarden::add_load_from_node(c);
    taskwarden::add_save_on_node(c);
    taskwarden::add_load(c);
    taskwarden::add_save(c);
    taskwarden::add_prep(c);
    taskwarden::add_code(c);
    taskwarden::add_models(c);
    taskwarden::add_predict(c);
    taskwarden::add_join(c);
    taskwarden::add_df_members(c);
    taskwarden::add_heartbeat(c);
    c.finish();
}
