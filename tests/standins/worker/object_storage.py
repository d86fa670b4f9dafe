"""Object storage as the worker reaches it: listings (GetObjectStorageMeta),
uploads from the app through the worker (UploadFilesToCloud and its chunk
stream) and uploads of worker files (UploadWorkerFiles). Object storage is
reached with boto3 at AWS_ENDPOINT_URL_S3 (the moto server of
standins.object_storage) with the keys and bucket of the request's
`conn_conf`. Failure modes through the stand-in's `files_fault`:
"failed-cloud-listing" (GetObjectStorageMeta), "failed-cloud-upload" (the
opening reply of UploadFilesToCloud), "failed-worker-upload"
(UploadWorkerFiles). `cloud_upload` is the cloud upload under way."""
from __future__ import annotations

from .files import _files_under, _under_target
from .frames import Reply, response
from .server import Concern


def _setup(worker):
    worker.cloud_upload = None


def s3_client(conf: dict):
    import boto3
    conf = conf or {}
    return boto3.client("s3", region_name=conf.get("aws_region") or "us-east-1",
                        aws_access_key_id=conf.get("aws_access_key_id"),
                        aws_secret_access_key=conf.get("aws_secret_access_key"))


def object_storage_tree(client, bucket: str, prefix: str) -> list:
    """The objects under `prefix` as ObjectStorageMeta trees: a folder node
    (key ending in "/") for each "/"-separated level below the prefix, its
    objects and sub-folders as children, in key order."""
    roots, folders = [], {}
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        for o in page.get("Contents", []):
            key = o["Key"]
            level, path = roots, prefix
            for part in key[len(prefix):].split("/")[:-1]:
                path += part + "/"
                node = folders.get(path)
                if node is None:
                    node = folders[path] = {"key": path, "is_folder": True, "children": []}
                    level.append(node)
                level = node["children"]
            if not key.endswith("/"):  # a folder marker is its folder node
                level.append({"key": key, "size": o["Size"], "last_modified": o["LastModified"].isoformat(),
                              "is_folder": False})
    return roots


def get_object_storage_meta(worker, request, frame):
    if worker.files_fault == "failed-cloud-listing":
        return Reply(status="error", msg="Listing failed: bucket unreachable")
    conf = request.get("conn_conf") or {}
    tree = object_storage_tree(s3_client(conf), conf.get("s3_bucket"), request.get("prefix") or "")
    return Reply(body=response("GetObjectStorageMeta", meta_list=tree))


def upload_files_to_cloud(worker, request, frame):
    if worker.files_fault == "failed-cloud-upload":
        return Reply(status="error", msg="Upload failed: bucket not writable")
    worker.cloud_upload = {"conf": request.get("conn_conf") or {}, "key": None, "data": bytearray()}
    return Reply()


def upload_chunk_to_cloud(worker, frame):
    """One chunk of a cloud upload: a first chunk starts the object of its
    CLOUD_PATH, a FILE_CHUNK true one extends it; the object is written
    whole after every chunk, so it holds every chunk received so far."""
    footer = frame.footer or {}
    stream = worker.cloud_upload
    key = footer["CLOUD_PATH"]
    if footer.get("FILE_CHUNK") is not True or stream["key"] != key:
        stream["key"], stream["data"] = key, bytearray()
    stream["data"] += frame.body if isinstance(frame.body, bytes) else frame.body.encode()
    s3_client(stream["conf"]).put_object(Bucket=stream["conf"].get("s3_bucket"), Key=key, Body=bytes(stream["data"]))


def upload_worker_files(worker, request, frame):
    """Uploads every file under the source paths to the bucket of
    `conn_conf`, under the target folder with the cut left out."""
    if worker.files_fault == "failed-worker-upload":
        return Reply(status="error", msg="Upload failed: access denied")
    conf = request.get("conn_conf") or {}
    client = s3_client(conf)
    for source in request.get("source_path_list") or []:
        for node_path, f in _files_under(worker, source, True):
            key = _under_target(request.get("target_dir_path") or "", node_path, request.get("source_path_to_cut"))
            client.upload_file(str(f), conf.get("s3_bucket"), key)
    return Reply()


OBJECT_STORAGE = Concern("object storage", handlers={
    "GetObjectStorageMeta": get_object_storage_meta,
    "UploadFilesToCloud": upload_files_to_cloud,
    "UploadWorkerFiles": upload_worker_files,
}, sinks={"UploadFilesToCloud": upload_chunk_to_cloud}, setup=_setup)
