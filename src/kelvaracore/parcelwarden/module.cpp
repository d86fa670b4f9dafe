// kelvaracore.parcelwarden: one file transfer between the local disk, a
// worker and object storage, described (FileTransferDef), classified into
// its kind and run through the transfer handler of that kind
// (FileTransferManager, FileTransferManagerFactory).
#include "common.hpp"

KVR_MODULE(parcelwarden, m) {
    kvr::Module mod(m);
    mod.imports({
        "from enum import Enum",
        "from typing import Optional, Callable, List",
        "lazy from kelvaracore.api_base import ConnConf, HomeshelfConnConf, WorkerFileConnConf, S3ConnConf",
        "lazy from kelvaracore.api_manager import api_manager_glbl",
        "from kelvaracore.skyframe import Skyberth",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.baseglyphs import OPResult",
        "from kelvaracore.parcelrelay import Parcelrelay, LocalToWorkerParcelrelay, NodeToLocalParcelrelay, "
        "LocalToLocalParcelrelay, LocalToCloudParcelrelay, CloudToCloudParcelrelay, CloudToLocalParcelrelay, "
        "WorkerToSameWorkerParcelrelay, NodeToCloudParcelrelay",
        "from kelvaracore.wirecaller import WebSocketClient",
    });
    parcelwarden::add_definition(mod);
    parcelwarden::add_manager(mod);
}
