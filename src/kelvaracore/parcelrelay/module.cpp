// kelvaracore.parcelrelay: file status loaders and the transfer handlers
// that move files between the local disk, workers and object storage. The
// fourteen classes are defined in this order: FileStatusLoader and its three
// kinds, Parcelrelay, UploadParcelrelay, NodeToLocalParcelrelay,
// LocalToLocalParcelrelay, LocalToWorkerParcelrelay, LocalToCloudParcelrelay,
// CloudToCloudParcelrelay, CloudToLocalParcelrelay,
// WorkerToSameWorkerParcelrelay, NodeToCloudParcelrelay.
#include "common.hpp"

KVR_MODULE(parcelrelay, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "lazy import shutil",
        "from abc import ABC, abstractmethod",
        "from pathlib import Path",
        "from typing import Optional, cast, Callable",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "lazy from kelvaracore.api_base import ConnConf, KVRRequest, S3ConnConf, HomeshelfConnConf, WorkerFileConnConf",
        "lazy from kelvaracore.api_def import FileStatus, UploadFilesRequest, UploadFilesToCloudRequest, "
        "GetObjectStorageMetaRequest, GetObjectStorageMetaResponse, ObjectStorageMeta, GetFileStatusRequest, "
        "GetFileStatusResponse, DownloadFilesRequest, CopyFilesRequest, UploadWorkerFilesRequest",
        "from kelvaracore.homeshelf import Homeshelf",
        "from kelvaracore.util import OSHelper",
        "from kelvaracore.wirecaller import WebSocketClient",
        "from kelvaracore.wirepact import APIFooter",
        "from kelvaracore.baseglyphs import OPResult",
        // The object storage packages are needed only once a handler builds
        // its client: bound on first use, never by loading this module.
        "lazy from boto3.session import Session",
        "lazy from botocore.config import Config",
    });
    parcelrelay::add_loaders(mod);
    parcelrelay::add_base(mod);
    parcelrelay::add_upload(mod);
    parcelrelay::add_handler_kinds(mod);
}
