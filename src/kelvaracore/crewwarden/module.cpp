// kelvaracore.crewwarden: the handles on a region's workers (identity, state,
// processes, tasks, files, logs, services and termination) and the views of
// the region's worker sizes and images.
#include "common.hpp"

KVR_MODULE(crewwarden, m) {
    kvr::Module mod(m);
    crewwarden::g.set(m);
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("Baseglyphs", kvr::import_attr("kelvaracore.baseglyphs", "Baseglyphs"));
    mod.add("basescene_glbl", kvr::import_attr("kelvaracore.basescene", "basescene_glbl"));
    nb::object skyframe = kvr::import("kelvaracore.skyframe");
    for (const char *n : {"NodeState", "Skyberth", "LocalSkyberth"}) mod.add(n, skyframe.attr(n));
    mod.add("WebSocketClient", kvr::import_attr("kelvaracore.wirecaller", "WebSocketClient"));
    mod.add("Process", kvr::import_attr("kelvaracore.taskwarden", "Process"));
    nb::object transfers = kvr::import("kelvaracore.parcelwarden");
    for (const char *n : {"FileTransferDef", "FileTransferManager"}) mod.add(n, transfers.attr(n));
    // The package's helper module is not loaded with this one: its typed
    // list is bound when the first handle is made, its browser helper inside
    // the methods that open a browser.
    kvr::lazy_names(mod, {{"KvrList", "kelvaracore.util", "KvrList"}});
    mod.add("api_manager_glbl", kvr::import_attr("kelvaracore.api_manager", "api_manager_glbl"));
    nb::object api_def = kvr::import("kelvaracore.api_def");
    for (const char *n : {"RunTaskRequest", "CheckTaskStateRequest", "CheckTaskStateResponse", "TaskState"})
        mod.add(n, api_def.attr(n));
    nb::object api_base = kvr::import("kelvaracore.api_base");
    for (const char *n : {"HomeshelfConnConf", "WorkerFileConnConf"}) mod.add(n, api_base.attr(n));
    nb::object typing = kvr::import("typing");
    for (const char *n : {"Optional", "Tuple"}) mod.add(n, typing.attr(n));
    for (const char *n : {"os", "uuid", "base64"}) mod.add(n, kvr::import(n));
    // The fixed pauses (1 s while waiting for a worker or workspace, 3 s
    // between task checks) and the wait's clock go through these names, so
    // tests can replace them.
    mod.add("_sleep", kvr::import_attr("time", "sleep"));
    mod.add("_now", kvr::import_attr("datetime", "datetime").attr("now"));
    crewwarden::add_worker(mod);
    crewwarden::add_views(mod);
}
