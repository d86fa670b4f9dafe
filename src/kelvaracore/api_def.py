"""Request and reply records of the worker protocol, file status and model
configuration records."""

import json as _json
from datetime import datetime as _datetime
from enum import Enum as _Enum
from typing import Any as _Any, Optional as _Optional

from pydantic import ConfigDict as _ConfigDict

from kelvaracore._records import Record as _Record


# --- Model configuration -----------------------------------------------------

class ModelConfig(_Record):
    """A model build configuration. Fields beyond the build state are kept as
    given, so a configuration round-trips unchanged."""
    model_config = _ConfigDict(defer_build=True, extra="allow", protected_namespaces=())

    state: _Optional[str] = None
    errors: _Any = None
    score: _Any = None
    model_dir: _Optional[str] = None
    # What a configuration built from a dataframe carries, each value as given.
    model_name: _Any = None
    problem_type: _Any = None
    version_name: _Any = None
    final_model: _Any = None
    target: _Any = None
    model_signature_json: _Any = None

    @staticmethod
    def load(model_conf: _Any) -> "_Optional[ModelConfig]":
        """A configuration from itself, its dictionary or its JSON text; None
        for an empty value."""
        if isinstance(model_conf, ModelConfig):
            return model_conf
        if isinstance(model_conf, (str, bytes, bytearray)):
            model_conf = _json.loads(model_conf)
        if not model_conf:
            return None
        return ModelConfig.model_validate(model_conf)


class ModelAPIHeaderMeta(_Record):
    """The identity headers a model host puts on its answers."""
    model_config = _ConfigDict(defer_build=True, protected_namespaces=())

    model_id: _Optional[int] = None
    model_version: _Optional[str] = None
    model_deployment_key: _Optional[str] = None
    pod_name: _Optional[str] = None
    model_prefix: _Optional[str] = None
    model_name: _Any = None
    traffic_weight: _Optional[int] = None
    auth_detail: _Optional[str] = None
    extra_config: _Optional[str] = None


# --- File status -------------------------------------------------------------

class FileStatus(_Record):
    """The status of one file as a listing saw it: its path, its size in bytes
    and its modification time in seconds since the epoch (-1 and -1.0 for a
    path that does not exist)."""
    model_config = _ConfigDict(defer_build=True)
    file_path: str
    file_size: int
    file_epoch: float


# --- Code snippets -----------------------------------------------------------

class SnippetParamJS(_Record):
    """Serialisable form of one snippet parameter."""
    model_config = _ConfigDict(defer_build=True)
    name: str
    optional: _Optional[bool] = None
    param_type: _Optional[str] = None
    is_list: _Optional[bool] = None
    default_value: _Any = None
    enum_values: _Optional[list[dict]] = None
    docs: _Optional[str] = None
    name_for_users: _Optional[str] = None
    is_column: _Optional[bool] = None
    actual_column_type: _Optional[str] = None
    user_friendly_column_name: _Optional[str] = None


class SnippetMetaJS(_Record):
    """Serialisable form of a snippet's metadata."""
    model_config = _ConfigDict(defer_build=True)
    snippet_path: str
    primary_function_name: str
    system_snippet: _Optional[bool] = None
    category: _Optional[str] = None
    short_desc: _Optional[str] = None
    long_desc: _Optional[str] = None
    params: list[SnippetParamJS] = []
    worker_required: _Optional[bool] = None
    supported_engines: _Optional[list[str]] = None
    has_errors: _Optional[bool] = None
    code_block: _Optional[str] = None
    file_name: _Optional[str] = None
    name_for_users: _Optional[str] = None


# --- Worker protocol: requests and replies -----------------------------------

from kelvaracore.api_base import KVRRequest as _KVRRequest, KVRResponse as _KVRResponse, S3ConnConf as _S3ConnConf  # noqa: E402


class PingRequest(_KVRRequest):
    """Is the worker process there? Answered without a body."""


class HeartBeatRequest(_KVRRequest):
    """Keeps a worker process alive. Answered without a body."""


class GetSystemStatRequest(_KVRRequest):
    """The worker's system statistics and software version."""


class GetSystemStatResponse(_KVRResponse):
    system_stat: _Optional[dict] = None  # keyed by the SysCmd statistics names
    node_version: _Any = None


class GetFileStatusRequest(_KVRRequest):
    """The status of every file under the worker paths."""
    node_path_list: list[str] = []
    recursive: bool = False


class GetFileStatusResponse(_KVRResponse):
    file_status_list: _Optional[list[FileStatus]] = None


class StorageMetaChildrenLoadStatus(_Enum):
    """Whether the `children` of a storage listing node have been listed."""
    NOT_LOADED = 1
    LOADED = 2


class ObjectStorageMeta(_Record):
    """One node of a storage listing (object storage or a local folder tree):
    its key (the full path), its own name, the folder it was listed in, its
    depth below the listed folder, and for folders the entries listed below it."""
    model_config = _ConfigDict(defer_build=True)
    key: _Optional[str] = None
    size: _Optional[int] = None
    last_modified: _Optional[_datetime] = None
    is_folder: bool = False
    children: _Optional[list["ObjectStorageMeta"]] = None
    name: _Optional[str] = None
    prefix: _Optional[str] = None
    level: int = 0
    children_loaded: StorageMetaChildrenLoadStatus = StorageMetaChildrenLoadStatus.NOT_LOADED


class GetObjectStorageMetaRequest(_KVRRequest):
    conn_conf: _Optional[_S3ConnConf] = None
    prefix: str = ""


class GetObjectStorageMetaResponse(_KVRResponse):
    meta_list: _Optional[list[ObjectStorageMeta]] = None


class UploadFilesRequest(_KVRRequest):
    """Opens a stream of file chunks, each written to its NODE_PATH."""


class UploadFilesToCloudRequest(_KVRRequest):
    """Opens a stream of file chunks, each written to object storage under its CLOUD_PATH."""
    conn_conf: _Optional[_S3ConnConf] = None


class DownloadFilesRequest(_KVRRequest):
    """Asks for a stream of the files' chunks."""
    node_path_list: list[str] = []
    recursive: bool = False


class CopyFilesRequest(_KVRRequest):
    source_path_list: list[str] = []
    target_dir_path: str = ""
    source_path_to_cut: _Optional[str] = None


class UploadWorkerFilesRequest(_KVRRequest):
    conn_conf: _Optional[_S3ConnConf] = None
    source_path_list: list[str] = []
    target_dir_path: str = ""
    source_path_to_cut: _Optional[str] = None


class StartExtSvcRequest(_KVRRequest):
    """Start one of the worker's known services (notebook server, code
    editor, ...) on `port`."""
    svc_name: str = ""
    port: int = -1
    dark_mode: bool = True
    auto_start_after_failure: bool = False
    singleton_service_per_node: bool = True


class StartExtSvcResponse(_KVRResponse):
    port: int = -1
    options: _Optional[dict] = None  # the service's login token under "token"


# --- Worker processes ------------------------------------------------------------

class CreateProcessRequest(_KVRRequest):
    """Asks process 0 of a worker for a new worker process (a pooled one may
    be handed out when `pool` is true)."""
    pool: bool = True


class CreateProcessResponse(_KVRResponse):
    new_process_id: _Optional[int] = None
    new_process_os_pid: _Optional[int] = None


class KillProcessRequest(_KVRRequest):
    """Asks process 0 of a worker to end one of its processes."""
    process_id_to_kill: _Optional[int] = None


# --- Worker protocol: worksheet loads, step runs, workbook import, profile ----

class LoadRequest(_KVRRequest):
    """Load data from a connection into the worker process. Answered with the
    first rows as CSV text and their metadata (DF_META: dtypes and row counts)
    in the footer. The configurations keep their own kind's fields on the wire."""
    conn_conf: _Any = None
    eng_conf: _Any = None


class RunStepsRequest(_KVRRequest):
    """Run steps (their dictionary forms, in order) on the worker process's
    worksheet, after returning it to its loaded state when `reset_steps`."""
    step_dict_list: list = []
    reset_steps: bool = False


class XLImportRequest(_KVRRequest):
    """Describe a workbook uploaded before into the worker's excel cache as
    data preparation command text."""
    file_name: str = ""


class XLImportResponse(_KVRResponse):
    dp_content: _Optional[str] = None
    dp_err_warning: _Optional[str] = None


class ProfileLEAFBOOKRequest(_KVRRequest):
    """Build a data profile of the worker process's worksheet."""
    profile_uuid: _Optional[str] = None
    title: _Optional[str] = None
    compare_to_original: bool = False


# --- Process handles: worksheet state, data, export and models ------------------

class GetLEAFBOOKStateRequest(_KVRRequest):
    """The worksheet state of a worker process; the worker may wait up to
    `wait_for_free_sec` seconds for the process to become free first."""
    wait_for_free_sec: float = 600.0


class GetLEAFBOOKStateResponse(_KVRResponse):
    busy: bool = False
    step_dict_list: _Optional[list] = None  # the worker's steps in their dictionary form
    async_op_issues_json_list: _Optional[list[str]] = None  # JSON texts of OPResult records


class GetDFRequest(_KVRRequest):
    """The worker process's current dataframe (CSV body, dtypes in the footer)."""


class ExportDataRequest(_KVRRequest):
    """Has the worker process write its data to `conn_conf`."""
    source_conn_conf: _Any = None
    conn_conf: _Any = None
    eng_conf: _Any = None
    step_dict_list: _Optional[list] = None


# The configuration of a record with a field named model_...: pydantic before
# 2.10 warns of such names when the class is made (they could shadow its own
# methods), which would be printed in the user's process at import.
_MODEL_FIELDS = _ConfigDict(protected_namespaces=())


class CreateModelRequest(_KVRRequest):
    """Starts a model build (`status_check` false) or asks for its state."""
    model_config = _MODEL_FIELDS
    model_conf: _Optional[ModelConfig] = None
    status_check: bool = False


class CreateModelResponse(_KVRResponse):
    model_config = _MODEL_FIELDS
    model_conf: _Optional[ModelConfig] = None


class RegisterModelRequest(_KVRRequest):
    """Registers the model built in `model_dir` on the worker."""
    model_config = _MODEL_FIELDS
    model_dir: _Optional[str] = None


class ModelSearchResults(_Record):
    """The registered models a search found, as the worker lists them."""
    model_config = _ConfigDict(defer_build=True, extra="allow", protected_namespaces=())

    models: list[dict] = []


class SearchModelsRequest(_KVRRequest):
    """Searches the registered models; the query travels as Base64 text."""
    filter_string_b64: str = ""
    max_results: int = 100


class SearchModelsResponse(_KVRResponse):
    model_config = _MODEL_FIELDS
    model_search_results: _Optional[ModelSearchResults] = None


# --- Worker protocol: tasks and the worker's log ------------------------------

class TaskState(_Enum):
    """Where a task started with RunTask stands; UNKNOWN for a task the
    worker does not know."""
    UNKNOWN = "UNKNOWN"
    RUNNING = "RUNNING"
    SUCCESS = "SUCCESS"
    ERROR = "ERROR"


class RunTaskRequest(_KVRRequest):
    """Start the script at `task_file_path` on the worker (".py" or ".sh"),
    known from then on by the client's `task_uuid`. Answered by a bare result."""
    task_uuid: str = ""
    task_file_path: str = ""
    capture_task_output: bool = True
    python_venv_name: _Optional[str] = None


class CheckTaskStateRequest(_KVRRequest):
    """The state of a task and, with `view_kelvara_log`, its log output from
    byte `last_reported_log_byte` on."""
    task_uuid: str = ""
    view_kelvara_log: bool = False
    last_reported_log_byte: int = 0


class CheckTaskStateResponse(_KVRResponse):
    task_state: _Optional[TaskState] = None
    kelvara_log: _Optional[str] = None  # Base64 of the log bytes after the asked position
    last_reported_log_byte: int = 0      # the position after those bytes


class ViewLogsRequest(_KVRRequest):
    """The last `log_size_mb` megabytes of the worker's log, answered as the
    reply's text body (no body when the worker has no log)."""
    log_size_mb: int = 1
