"""Helpers of the worksheet file tests: the raw worksheet file, steps the
rules of their kind would refuse, and folder listings."""
import base64
import json
import os
import time
import zipfile

import pandas as pd

from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.steps import Step
from shared_testkit import WAIT

FRAME = pd.DataFrame({"region": ["north", "south", "east"], "sales": [10, 20, 30]})


def raw_members(path) -> dict:
    """Every member of the worksheet file, as stored (bytes)."""
    with zipfile.ZipFile(path) as z:
        return {name: z.read(name) for name in z.namelist()}


def document(path) -> dict:
    """The worksheet JSON document inside the file."""
    meta = raw_members(path)["meta_data"]
    return json.loads(base64.b64decode(base64.b64decode(meta)).decode("utf-8"))


def unchecked_step(kind, params):
    """A step with parameters its kind's rules would refuse."""
    step = Step()
    step.step_type, step.step_params = kind, params
    return step


def files_under(folder) -> list:
    """The files under a folder, as paths relative to it."""
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs)


def worker_file(worker, path, like, timeout=WAIT):
    """The stand-in's file of a worker path once its upload has been written
    whole (as large as the local file `like`): the worker writes the chunks as
    they arrive, after the client is done sending."""
    f, size = worker.node_path(path), os.path.getsize(like)
    end = time.monotonic() + timeout
    while not (f.is_file() and f.stat().st_size == size) and time.monotonic() < end:
        time.sleep(0.01)
    return f


def upload_copy(path):
    """The local copy an upload of a worker path on w1 is sent from."""
    rel = os.path.dirname(path.replace("/home/ubuntu/", "").lstrip("/"))
    return os.path.join(Baseglyphs.SYNC_UPLOAD_FOLDER_IN_LOCAL, "w1", rel, os.path.basename(path))
