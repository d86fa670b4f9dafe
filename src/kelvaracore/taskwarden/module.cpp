// kelvaracore.taskwarden: `Process`, the user's handle on one process on a
// worker: loading, steps, code, joins, models, predictions, saving, its
// heartbeat and kill.
#include "common.hpp"

namespace taskwarden {
kvr::Globals g;
}

KVR_MODULE(taskwarden, m) {
    kvr::Module mod(m);
    taskwarden::g.set(mod.globals());
    auto bind = [&](const char *module, std::initializer_list<const char *> names) {
        nb::object mo = kvr::import(module);
        for (const char *n : names) mod.add(n, mo.attr(n));
    };
    mod.add("base64", kvr::import("base64"));
    mod.add("os", kvr::import("os"));
    mod.add("sys", kvr::import("sys"));
    bind("datetime", {"datetime"});
    bind("time", {"sleep"});
    bind("typing", {"cast", "TYPE_CHECKING", "Any"});
    mod.add("pd", kvr::import("pandas"));
    bind("kelvaracore.api_base", {"ConnConf", "EngConf", "ConnConfFactory", "EngConfFactory", "HomeshelfConnConf"});
    bind("kelvaracore.api_def", {"ExportDataRequest", "CreateModelRequest", "CreateModelResponse",
                                 "RegisterModelRequest", "SearchModelsRequest", "SearchModelsResponse",
                                 "ModelSearchResults", "ModelConfig", "HeartBeatRequest"});
    bind("kelvaracore.api_manager", {"api_manager_glbl"});
    bind("kelvaracore.skyframe", {"LocalSkyberth", "Skyberth", "K8sSkyberth", "K8sRegion"});
    bind("kelvaracore.baseglyphs", {"KVREng", "Baseglyphs", "OPResult"});
    bind("kelvaracore.chronwarden", {"get_logger", "Log"});
    bind("kelvaracore.steps", {"Step", "StepType", "StepParam"});
    bind("kelvaracore.util", {"JsonLoader"});
    bind("kelvaracore.wirecaller", {"WebSocketClient"});
    bind("kelvaracore.wirepact", {"APIFooter"});
    bind("kelvaracore.leafbook", {"Worksheet", "ActivityState"});
    bind("kelvaracore.leafwarden", {"WorksheetManager"});
    // Every pause and clock reading other than the heartbeat's goes through
    // these two names (model polls, busy pauses, time-outs), so tests can
    // run them on a clock of their own.
    mod.add("_sleep", kvr::import_attr("time", "sleep"));
    mod.add("_now", kvr::import_attr("datetime", "datetime").attr("now"));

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
    c.attr("logger", mod.py().attr("get_logger")(mod.py().attr("Log").attr("PROCESS")));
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
