"""The worksheet a worker process holds: loads, step runs, the frame, the
worksheet state, exports, workbook import, profiles and models.

A process keeps its worksheet in `worker.proc(frame).state`: "df" (the
loaded frame, steps applied), "steps" (the step dictionaries it ran) and
"uuid" (its identity, sent back with every load as DF_META "PROCESS_UUID").
What a Load gives is scripted on the stand-in (`load_script`):
  worker.load_script = {"df": frame}             any configuration loads this frame
  worker.load_script = {"fail": "msg"}           an error result (with "df": and a frame too)
otherwise an S3 configuration loads the CSV object `file_path` (or the first
object) of its `s3_bucket` from the object storage stand-in. A workbook
import answers `xl_import` = {"status", "msg", "dp_content", "dp_err_warning"}
for a workbook uploaded before into ~/excel_cache.

Scripts a test sets on the stand-in (each list taken one reply at a time):
`leafbook_busy` (busy flags of the next GetLEAFBOOKState replies, False
once empty), `leafbook_issues` (lists of OPResult JSON texts, one list per
reply), `leafbook_steps` (the step list the state reply carries, None
included; OWN_STEPS, the default, sends the process's own steps);
`model_replies` (dicts for the next CreateModel replies: {"status": "error",
"msg": ...} or model fields such as {"state": "Building"}; "Completed" with a
model folder once empty); `register_fault` and `search_fault` (error
messages). What the requests carried is recorded in `state_waits`
(wait_for_free_sec of each state request), `exports`, `registered` and
`searches` (the decoded queries with their limits)."""
from __future__ import annotations

import base64
import io
import uuid
from pathlib import Path

from .frames import Reply, response
from .object_storage import s3_client
from .server import Concern

OWN_STEPS = object()  # `leafbook_steps` unscripted: the state reply carries the process's own steps


def _setup(worker):
    worker.load_script = None
    worker.xl_import = None
    worker.leafbook_busy = []
    worker.leafbook_issues = []
    worker.leafbook_steps = OWN_STEPS
    worker.model_replies = []
    worker.register_fault = None
    worker.search_fault = None
    worker.state_waits = []
    worker.exports = []
    worker.registered = []
    worker.searches = []


def _process_df(worker, frame):
    """The frame the process holds (None before a load)."""
    return worker.proc(frame).state.get("df")


def _process_steps(worker, frame) -> list:
    return worker.proc(frame).state.get("steps") or []


def get_leafbook_state(worker, request, frame):
    worker.record("state_waits", request.get("wait_for_free_sec"))
    busy = bool(worker.take("leafbook_busy", False))
    issues = worker.take("leafbook_issues")
    steps = worker.leafbook_steps  # scripted, None included
    if steps is OWN_STEPS:
        steps = _process_steps(worker, frame)
    return Reply(body=response("GetLEAFBOOKState", busy=busy, step_dict_list=steps,
                               async_op_issues_json_list=issues))


def export_data(worker, request, frame):
    """Writes the process's frame as CSV to the local file of a HOMESHELF
    destination."""
    conf = request.get("conn_conf") or {}
    worker.record("exports", request)
    df = _process_df(worker, frame)
    if df is None:
        return Reply(status="error", msg="No data loaded in this process")
    if str(conf.get("conn_type", "")).upper() != "HOMESHELF" or not conf.get("file_path"):
        return Reply(status="error", msg=f"Cannot export to {conf.get('conn_type')}", details="unsupported destination")
    Path(conf["file_path"]).parent.mkdir(parents=True, exist_ok=True)
    df.to_csv(conf["file_path"], index=False)
    return Reply()


def create_model(worker, request, frame):
    step = dict(worker.take("model_replies",
                            {"state": "Completed", "model_dir": "/home/ubuntu/models/model/1", "score": 0.9}))
    conf = dict(request.get("model_conf") or {})
    if step.get("status") == "error":  # a failed build still answers with its record
        return Reply(body=response("CreateModel", model_conf=conf), status="error", msg=step.get("msg"),
                     details=step.get("details"))
    conf.update(step)
    return Reply(body=response("CreateModel", model_conf=conf))


def register_model(worker, request, frame):
    worker.record("registered", request.get("model_dir"))
    fault = worker.register_fault
    if fault:
        return Reply(status="error", msg=fault)
    return Reply()


def search_models(worker, request, frame):
    query = base64.b64decode(request.get("filter_string_b64") or "").decode("utf-8")
    worker.record("searches", (query, request.get("max_results")))
    fault = worker.search_fault
    if fault:
        return Reply(status="error", msg=fault)
    return Reply(body=response("SearchModels", model_search_results={"models": [{"name": "m1", "query": query}]}))


def _process_uuid(worker, frame) -> str:
    return worker.proc(frame).state.setdefault("uuid", str(uuid.uuid4()))


def _frame_reply(worker, frame, df, status="success", msg=None, extra_meta=None) -> Reply:
    """The first rows of `df` as CSV with their DF_META."""
    import pandas as pd
    meta = {"DF_DTYPE": {str(c): str(t) for c, t in df.dtypes.items()}, "DF_WORKER_ROWS": int(len(df)),
            "DF_TOTAL_ROWS": int(len(df)), "DF_TOTAL_ROWS_IS_ESTIMATED": False,
            "PROCESS_UUID": _process_uuid(worker, frame), **(extra_meta or {})}
    assert isinstance(df, pd.DataFrame)
    return Reply(body=df.to_csv(index=False), status=status, msg=msg, custom={"DF_META": meta})


def _load_source(conf: dict):
    import pandas as pd
    bucket = conf.get("s3_bucket")
    if not bucket:
        raise ValueError(f"Cannot load a {conf.get('conn_type')} connection")
    client = s3_client(conf)
    key = conf.get("file_path")
    if not key:
        listed = client.list_objects_v2(Bucket=bucket).get("Contents") or []
        if not listed:
            raise FileNotFoundError(f"Bucket {bucket} is empty")
        key = listed[0]["Key"]
    body = client.get_object(Bucket=bucket, Key=key)["Body"].read()
    return pd.read_csv(io.BytesIO(body))


def load(worker, request, frame):
    state = worker.proc(frame).state
    script = worker.load_script or {}
    if "df" in script:
        df = script["df"].copy()
    else:
        df = _load_source(request.get("conn_conf") or {})
    state["df"], state["original_df"], state["steps"] = df, df.copy(), []
    state["load_request"] = request
    if script.get("fail"):
        return _frame_reply(worker, frame, df, status="error", msg=script["fail"])
    return _frame_reply(worker, frame, df)


def run_steps(worker, request, frame):
    """Runs the steps on the process's frame with the package's own engine."""
    from kelvaracore.shapewright import ShapewrightC
    from kelvaracore.steps import Step
    state = worker.proc(frame).state
    if "df" not in state:
        return Reply(status="error", msg="Nothing loaded in this process")
    if request.get("reset_steps"):
        state["df"], state["steps"] = state["original_df"].copy(), []
    engine = ShapewrightC()
    for step_dict in request.get("step_dict_list") or []:
        try:
            state["df"] = engine.run_step(state["df"], Step.create_from_dict(step_dict))
        except Exception as e:  # noqa: BLE001  (reported in the reply)
            return Reply(status="error", msg=f"Step failed: {type(e).__name__}: {e}")
        state["steps"].append(step_dict)
    return Reply(msg="Steps completed")


def get_df(worker, request, frame):
    state = worker.proc(frame).state
    if "df" not in state:
        return Reply(status="error", msg="Nothing loaded in this process")
    return _frame_reply(worker, frame, state["df"])


def xl_import(worker, request, frame):
    """Answers the scripted command text for a workbook found in ~/excel_cache."""
    name = request.get("file_name") or ""
    if not worker.node_path("/home/ubuntu/excel_cache/" + name).is_file():
        return Reply(status="error", msg=f"Workbook {name} not found in ~/excel_cache")
    script = dict(worker.xl_import or {})
    status = script.pop("status", "success")
    msg = script.pop("msg", None)
    return Reply(body=response("XLImport", dp_content=script.get("dp_content", ""),
                               dp_err_warning=script.get("dp_err_warning", "")), status=status, msg=msg)


def profile_leafbook(worker, request, frame):
    worker.proc(frame).state.setdefault("profiles", []).append(request)
    return Reply(msg="Profile " + str(request.get("title")) + " created")


WORKSHEET = Concern("worksheet", handlers={
    "Load": load,
    "RunSteps": run_steps,
    "GetDF": get_df,
    "GetLEAFBOOKState": get_leafbook_state,
    "ExportData": export_data,
    "XLImport": xl_import,
    "ProfileLEAFBOOK": profile_leafbook,
    "CreateModel": create_model,
    "RegisterModel": register_model,
    "SearchModels": search_models,
}, setup=_setup)
