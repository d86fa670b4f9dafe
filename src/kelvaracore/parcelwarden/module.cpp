// kelvaracore.parcelwarden: one file transfer between the local disk, a
// worker and object storage, described (FileTransferDef), classified into
// its kind and run through the transfer handler of that kind
// (FileTransferManager, FileTransferManagerFactory).
#include "common.hpp"

KVR_MODULE(parcelwarden, m) {
    kvr::Module mod(m);
    parcelwarden::set_module(m);
    mod.add("Enum", kvr::import_attr("enum", "Enum"));
    nb::object typing = kvr::import("typing");
    for (const char *n : {"Optional", "Callable", "List"}) mod.add(n, typing.attr(n));
    nb::object base = kvr::import("kelvaracore.api_base");
    for (const char *n : {"ConnConf", "HomeshelfConnConf", "WorkerFileConnConf", "S3ConnConf"})
        mod.add(n, base.attr(n));
    mod.add("api_manager_glbl", kvr::import_attr("kelvaracore.api_manager", "api_manager_glbl"));
    mod.add("Skyberth", kvr::import_attr("kelvaracore.skyframe", "Skyberth"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("OPResult", kvr::import_attr("kelvaracore.baseglyphs", "OPResult"));
    nb::object relay = kvr::import("kelvaracore.parcelrelay");
    for (const char *n : {"Parcelrelay", "LocalToWorkerParcelrelay", "NodeToLocalParcelrelay",
                          "LocalToLocalParcelrelay", "LocalToCloudParcelrelay", "CloudToCloudParcelrelay",
                          "CloudToLocalParcelrelay", "WorkerToSameWorkerParcelrelay", "NodeToCloudParcelrelay"})
        mod.add(n, relay.attr(n));
    mod.add("WebSocketClient", kvr::import_attr("kelvaracore.wirecaller", "WebSocketClient"));
    parcelwarden::add_definition(mod);
    parcelwarden::add_manager(mod);
}
