// kelvaracore.parcelrelay: file status loaders and the transfer handlers
// that move files between the local disk, workers and object storage. The
// fourteen classes are defined in this order: FileStatusLoader and its three
// kinds, Parcelrelay, UploadParcelrelay, NodeToLocalParcelrelay,
// LocalToLocalParcelrelay, LocalToWorkerParcelrelay, LocalToCloudParcelrelay,
// CloudToCloudParcelrelay, CloudToLocalParcelrelay,
// WorkerToSameWorkerParcelrelay, NodeToCloudParcelrelay.
#include "common.hpp"

#include <kvr/lazy_names.hpp>

KVR_MODULE(parcelrelay, m) {
    kvr::Module mod(m);
    parcelrelay::set_module(m);
    // Bound in this order while the module loads; a failure ends the load.
    mod.add("os", kvr::import("os"));
    mod.add("shutil", kvr::import("shutil"));
    mod.add("ABC", kvr::import_attr("abc", "ABC"));
    mod.add("abstractmethod", kvr::import_attr("abc", "abstractmethod"));
    mod.add("Path", kvr::import_attr("pathlib", "Path"));
    for (const char *n : {"Optional", "cast", "Callable"}) mod.add(n, kvr::import_attr("typing", n));
    mod.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    for (const char *n : {"get_logger", "Log"}) mod.add(n, chron.attr(n));
    nb::object base = kvr::import("kelvaracore.api_base");
    for (const char *n : {"ConnConf", "KVRRequest", "S3ConnConf", "HomeshelfConnConf", "WorkerFileConnConf"})
        mod.add(n, base.attr(n));
    nb::object def = kvr::import("kelvaracore.api_def");
    for (const char *n : {"FileStatus", "UploadFilesRequest", "UploadFilesToCloudRequest", "GetObjectStorageMetaRequest",
                          "GetObjectStorageMetaResponse", "ObjectStorageMeta", "GetFileStatusRequest",
                          "GetFileStatusResponse", "DownloadFilesRequest", "CopyFilesRequest",
                          "UploadWorkerFilesRequest"})
        mod.add(n, def.attr(n));
    mod.add("Homeshelf", kvr::import_attr("kelvaracore.homeshelf", "Homeshelf"));
    mod.add("OSHelper", kvr::import_attr("kelvaracore.util", "OSHelper"));
    mod.add("WebSocketClient", kvr::import_attr("kelvaracore.wirecaller", "WebSocketClient"));
    mod.add("APIFooter", kvr::import_attr("kelvaracore.wirepact", "APIFooter"));
    mod.add("OPResult", kvr::import_attr("kelvaracore.baseglyphs", "OPResult"));
    // The object storage packages are needed only once a handler builds its
    // client: bound on first use, never by loading this module.
    kvr::lazy_names(mod, {{"Session", "boto3.session", "Session"}, {"Config", "botocore.config", "Config"}});

    parcelrelay::add_loaders(mod);
    parcelrelay::add_base(mod);
    parcelrelay::add_upload(mod);
    parcelrelay::add_node_to_local(mod);
    parcelrelay::add_local_to_local(mod);
    parcelrelay::add_upload_kinds(mod);
    parcelrelay::add_cloud(mod);
    parcelrelay::add_worker_side(mod);
}
