"""The worker's files: statuses (GetFileStatus), uploads into the
stand-in's /home/ubuntu (UploadFiles and its chunk stream), downloads
(DownloadFiles, with scripted hostile streams) and copies between worker
folders (CopyFiles). Worker paths starting with "~" name /home/ubuntu.

State on the stand-in: `download_chunk` (chunk size of the download
stream), `files_fault` (a hostile download stream of DOWNLOAD_FAULTS,
"failed-listing", "failed-copy"; the object storage requests read it too)
and `fault_path` (the NODE_PATH the "path" and "orphan" faults send)."""
from __future__ import annotations

import os
import shutil
from pathlib import Path

from .frames import Reply, hand_made_frame, response
from .server import Concern


def _setup(worker):
    worker.download_chunk = 64 * 1024
    worker.files_fault = None
    worker.fault_path = "/home/ubuntu/../../escape.txt"


def _home_path(path):
    """A worker path with a leading "~" as the path under /home/ubuntu."""
    if isinstance(path, str) and (path == "~" or path.startswith("~/")):
        return "/home/ubuntu" + path[1:]
    return path


def _as_asked(file_path: str, node_path: str, asked: str) -> str:
    """A status path under `node_path` given back under the path asked for."""
    if node_path != asked and (file_path == node_path or file_path.startswith(node_path.rstrip("/") + "/")):
        return asked + file_path[len(node_path):]
    return file_path


def _stat_record(worker, f: Path) -> dict:
    st = f.stat()
    return {"file_path": "/home/ubuntu/" + str(f.relative_to(worker.home.resolve())), "file_size": st.st_size,
            "file_epoch": st.st_mtime}


def _statuses(worker, node_path: str, recursive: bool) -> list:
    """The status records of a worker path: the file, or the files of the
    folder (all levels when recursive), or a size and time of -1 when missing."""
    p = worker.node_path(node_path)
    if not p.exists():
        return [{"file_path": node_path, "file_size": -1, "file_epoch": -1.0}]
    if p.is_file():
        st = p.stat()
        return [{"file_path": node_path, "file_size": st.st_size, "file_epoch": st.st_mtime}]
    walk = sorted(p.rglob("*") if recursive else p.glob("*"))
    return [_stat_record(worker, f) for f in walk if f.is_file()]


def get_file_status(worker, request, frame):
    if worker.files_fault == "failed-listing":
        return Reply(status="error", msg="Listing failed: disk unreadable")
    statuses = []
    for asked in request.get("node_path_list") or []:
        node_path = _home_path(asked)
        for st in _statuses(worker, node_path, bool(request.get("recursive"))):
            statuses.append({**st, "file_path": _as_asked(st["file_path"], node_path, asked)})
    return Reply(body=response("GetFileStatus", file_status_list=statuses))


def upload_chunk(worker, frame):
    """One chunk of an upload: written to its NODE_PATH under the stand-in's
    /home/ubuntu, started afresh unless FILE_CHUNK is true, given the time of
    FILE_MODIFIED_EPOCH when that is positive."""
    footer = frame.footer or {}
    target = worker.node_path(_home_path(footer["NODE_PATH"]))
    target.parent.mkdir(parents=True, exist_ok=True)
    with open(target, "ab" if footer.get("FILE_CHUNK") is True else "wb") as f:
        f.write(frame.body)
    epoch = footer.get("FILE_MODIFIED_EPOCH")
    if epoch is not None and epoch > 0:
        os.utime(target, (epoch, epoch))


def upload_files(worker, request, frame):
    return Reply()


def _files_under(worker, node_path: str, recursive: bool) -> list:
    """(worker path, file) of every file a download of node_path sends."""
    p = worker.node_path(node_path)
    if p.is_file():
        return [(node_path, p)]
    walk = sorted(p.rglob("*") if recursive else p.glob("*"))
    return [(_stat_record(worker, f)["file_path"], f) for f in walk if f.is_file()]


def file_chunk_replies(worker, files: list) -> list:
    """The chunk replies of (worker path, file) pairs: `download_chunk` bytes
    each, footers NODE_PATH, FILE_CHUNK from the second chunk on and
    FILE_MODIFIED_EPOCH; lz4 above 10240 bytes. An empty file sends nothing
    (an empty body would end the stream)."""
    replies = []
    for node_path, f in files:
        data, epoch = f.read_bytes(), f.stat().st_mtime
        for i in range(0, len(data), worker.download_chunk):
            footer = {"NODE_PATH": node_path}
            if i:
                footer["FILE_CHUNK"] = True
            footer["FILE_MODIFIED_EPOCH"] = epoch
            replies.append(Reply(body=data[i:i + worker.download_chunk], status=None, footer=footer))
    return replies


def _bad_chunk(worker) -> list:
    return [Reply(body=b"evil", status=None, footer={"NODE_PATH": worker.fault_path})]


def _orphan_chunk(worker) -> list:
    return [Reply(body=b"tail", status=None, footer={"NODE_PATH": worker.fault_path, "FILE_CHUNK": True})]


def _stop() -> list:
    return [Reply(footer={"STOP_MULTI_PART_NODE_TO_APP": True})]


# Hostile download streams: where the normal chunk replies are broken.
# "path": a first chunk for `fault_path` ahead of the files (a ".." climb, a
# path that maps to an absolute one, one through a planted link);
# "orphan": a continuation chunk for `fault_path`, never started, ahead of
# the files; both then end as a normal stream does, with the stop reply (a
# client that takes the odd chunk is not left waiting for the end). The
# others break off after the first chunk of the last file.
DOWNLOAD_FAULTS = {
    "path": lambda w, chunks: _bad_chunk(w) + chunks + _stop(),
    "orphan": lambda w, chunks: _orphan_chunk(w) + chunks + _stop(),
    "oversized": lambda w, chunks: chunks[:-1] + [Reply(wire=hand_made_frame(0x2, b"", announced=1 << 40),
                                                        hang_after=0.3)],
    "close-mid-file": lambda w, chunks: chunks[:-1] + [Reply(body=b"half", status=None,
                                                             footer=chunks[-1].footer, close_after=True)],
    "empty-end": lambda w, chunks: chunks[:-1] + [Reply()],
}


def download_files(worker, request, frame):
    files = []
    for node_path in request.get("node_path_list") or []:
        files += _files_under(worker, node_path, bool(request.get("recursive")))
    chunks = file_chunk_replies(worker, files)
    fault = DOWNLOAD_FAULTS.get(worker.files_fault)
    if fault:
        return fault(worker, chunks)
    return chunks + _stop()


def _under_target(target_dir: str, node_path: str, cut) -> str:
    rest = node_path.replace(cut, "", 1) if cut else node_path
    return target_dir.rstrip("/") + "/" + rest.lstrip("/") if target_dir else rest.lstrip("/")


def copy_files(worker, request, frame):
    """Copies each source file or folder (recursively, with its times) to
    the target folder, the cut left out of its path."""
    if worker.files_fault == "failed-copy":
        return Reply(status="error", msg="Copy failed: no space left on device")
    for source in request.get("source_path_list") or []:
        src = worker.node_path(source)
        dest = worker.node_path(_under_target(request.get("target_dir_path") or "", source,
                                              request.get("source_path_to_cut")))
        if src.is_dir():
            shutil.copytree(src, dest, dirs_exist_ok=True)
        else:
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, dest)
    return Reply()


FILES = Concern("files", handlers={
    "GetFileStatus": get_file_status,
    "UploadFiles": upload_files,
    "DownloadFiles": download_files,
    "CopyFiles": copy_files,
}, sinks={"UploadFiles": upload_chunk}, setup=_setup)
