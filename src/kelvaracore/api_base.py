"""Configuration records: connections, engines, workers and jobs; request and
reply bases of the worker protocol."""

import json as _json
from typing import Any as _Any, ClassVar as _ClassVar, Optional as _Optional

from pydantic import ConfigDict as _ConfigDict, Field as _Field

from kelvaracore._records import Record as _Record


# --- Connection configurations ----------------------------------------------

class ConnConf(_Record):
    """A connection configuration; `conn_type` names its kind (a `KVRConn` member)."""
    # Configurations carry passwords and keys: validation errors leave the input out.
    model_config = _ConfigDict(defer_build=True, extra="ignore", arbitrary_types_allowed=True,
                               hide_input_in_errors=True)

    conn_type: _Optional[str] = None
    uuid: _Optional[str] = None
    # Set by a process load: rows of the sample the client receives, and the
    # name of the worksheet the load makes.
    sample_size_app: _Optional[int] = None
    leafbook_name: _Optional[str] = None

    def model_post_init(self, __context: _Any) -> None:
        # A kind that `KVRConn` knows is held as its member (a str, so the
        # JSON form stays the bare name); other kinds keep their text.
        if isinstance(self.conn_type, str):
            from kelvaracore.baseglyphs import KVRConn
            try:
                self.conn_type = KVRConn(self.conn_type.upper())
            except ValueError:
                pass

    @property
    def friendly_long_desc(self) -> str:
        """One line naming the connection, shown in step descriptions; kinds
        with more to say override it."""
        return f"{self.conn_type} connection"

    @property
    def friendly_desc(self) -> str:
        """A short text naming the connection for people (errors, lists);
        never a secret. Kinds with a better name override it."""
        return self.friendly_long_desc

    def copy_secure(self) -> "ConnConf":
        """A copy without its secrets, fit to be written to a file. The
        secrets of a kind are its fields kept out of the repr
        (`Field(repr=False)`); the copy holds None in their place."""
        hidden = {name: None for name, field in type(self).model_fields.items() if not field.repr}
        return self.model_copy(update=hidden)


class ConnConfFactory:
    """Turns a connection configuration, its attribute dictionary or its JSON
    text into the configuration of its kind. Kinds register themselves with
    `register` (keyed by the default of their `conn_type`)."""
    _kinds: _ClassVar[dict] = {}

    @classmethod
    def register(cls, conn_class):
        cls._kinds[str(conn_class.model_fields["conn_type"].default).upper()] = conn_class
        return conn_class

    @classmethod
    def create_or_get(cls, conn_conf: _Any) -> ConnConf:
        if isinstance(conn_conf, ConnConf):
            return conn_conf
        if isinstance(conn_conf, (str, bytes, bytearray)):
            conn_conf = _json.loads(conn_conf)
        if not isinstance(conn_conf, dict):
            raise ValueError(f"Unsupported connection configuration: {type(conn_conf).__name__}")
        conn_type = conn_conf.get("conn_type")
        kind = cls._kinds.get(str(getattr(conn_type, "value", conn_type)).upper())
        if kind is None:
            raise ValueError(f"Unknown connection type: {conn_type!r}")
        return kind.model_validate(conn_conf)


class ConnConfClassFactory:
    """The configuration class of a connection kind (a `KVRConn` member)."""

    @staticmethod
    def get_conn_conf_class(conn_type: _Any) -> type:
        kind = ConnConfFactory._kinds.get(str(getattr(conn_type, "value", conn_type)).upper())
        if kind is None:
            raise ValueError(f"No connection configuration for {conn_type!r}")
        return kind


@ConnConfFactory.register
class S3ConnConf(ConnConf):
    """Object storage (S3 or compatible). The secret key and session token are
    kept out of the record's repr."""
    conn_type: _Optional[str] = "S3"
    aws_access_key_id: _Optional[str] = None
    aws_secret_access_key: _Optional[str] = _Field(default=None, repr=False)
    aws_session_token: _Optional[str] = _Field(default=None, repr=False)
    endpoint_url: _Optional[str] = None
    aws_region: _Optional[str] = None  # region the object storage client is made for
    s3_bucket: _Optional[str] = None   # bucket the transfers read or write


class _FileConnConf(ConnConf):
    """Fields of the kinds that name one file (or frame) read with sampling:
    the path, the sampling method ("ALL", "TOP", "BOTTOM", "RANDOM") and the
    number of rows (None: every row)."""
    file_path: _Optional[str] = None
    sampling_method: _Optional[str] = None
    sample_size: _Optional[int] = None

    @property
    def is_kvr_file(self) -> bool:
        """True when the path names a worksheet file (extension ".kvr", any case)."""
        return isinstance(self.file_path, str) and self.file_path.lower().endswith(".kvr")


@ConnConfFactory.register
class WorkerFileConnConf(_FileConnConf):
    """The files of one worker node; the node is named by the defined
    connection that holds this configuration. `file_path` is a path on the worker."""
    conn_type: _Optional[str] = "WORKER_FILE"

    @property
    def friendly_desc(self) -> str:
        return f"Worker file {self.file_path}"


@ConnConfFactory.register
class InMemoryConnConf(_FileConnConf):
    """A dataframe held by this process. The frame never leaves it: it is
    kept out of the JSON form and of the repr."""
    conn_type: _Optional[str] = "IN_MEMORY"
    df: _Any = _Field(default=None, exclude=True, repr=False)

    @property
    def friendly_desc(self) -> str:
        return "In-memory dataframe"


@ConnConfFactory.register
class HomeshelfConnConf(_FileConnConf):
    """A file on the local disk."""
    conn_type: _Optional[str] = "HOMESHELF"

    @property
    def friendly_desc(self) -> str:
        return f"Local file {self.file_path}"



class _DBConnConf(ConnConf):
    """Fields shared by the relational kinds; the password stays out of the repr."""
    host: _Optional[str] = None
    port: _Optional[int] = None
    database: _Optional[str] = None
    schema_name: _Optional[str] = None
    username: _Optional[str] = None
    password: _Optional[str] = _Field(default=None, repr=False)


@ConnConfFactory.register
class SqLiteConnConf(ConnConf):
    """A SQLite database file."""
    conn_type: _Optional[str] = "SQLITE"
    file_path: _Optional[str] = None


@ConnConfFactory.register
class MYSQLConnConf(_DBConnConf):
    conn_type: _Optional[str] = "MYSQL"


@ConnConfFactory.register
class PostgreSQLConnConf(_DBConnConf):
    conn_type: _Optional[str] = "POSTGRESQL"


@ConnConfFactory.register
class RedshiftConnConf(_DBConnConf):
    conn_type: _Optional[str] = "REDSHIFT"


@ConnConfFactory.register
class SnowflakeConnConf(_DBConnConf):
    conn_type: _Optional[str] = "SNOWFLAKE"
    account: _Optional[str] = None
    warehouse: _Optional[str] = None
    role: _Optional[str] = None


@ConnConfFactory.register
class MSSQLConnConf(_DBConnConf):
    conn_type: _Optional[str] = "MSSQL"


@ConnConfFactory.register
class OracleConnConf(_DBConnConf):
    conn_type: _Optional[str] = "ORACLE"
    service_name: _Optional[str] = None


@ConnConfFactory.register
class HiveConnConf(_DBConnConf):
    conn_type: _Optional[str] = "HIVE"


@ConnConfFactory.register
class ClouderaConnConf(_DBConnConf):
    conn_type: _Optional[str] = "CLOUDERA"


@ConnConfFactory.register
class AthenaConnConf(ConnConf):
    """Queries over object storage; the secret key and session token stay out of the repr."""
    conn_type: _Optional[str] = "ATHENA"
    aws_access_key_id: _Optional[str] = None
    aws_secret_access_key: _Optional[str] = _Field(default=None, repr=False)
    aws_session_token: _Optional[str] = _Field(default=None, repr=False)
    region_name: _Optional[str] = None
    s3_staging_dir: _Optional[str] = None
    database: _Optional[str] = None
    work_group: _Optional[str] = None


@ConnConfFactory.register
class ElasticSearchConnConf(_DBConnConf):
    conn_type: _Optional[str] = "ELASTICSEARCH"


@ConnConfFactory.register
class OpenSearchConnConf(_DBConnConf):
    conn_type: _Optional[str] = "OPENSEARCH"


@ConnConfFactory.register
class TrinoConnConf(_DBConnConf):
    conn_type: _Optional[str] = "TRINO"
    catalog: _Optional[str] = None


@ConnConfFactory.register
class DremioConnConf(_DBConnConf):
    conn_type: _Optional[str] = "DREMIO"


@ConnConfFactory.register
class HanaConnConf(_DBConnConf):
    conn_type: _Optional[str] = "HANA"


@ConnConfFactory.register
class TeradataConnConf(_DBConnConf):
    conn_type: _Optional[str] = "TERADATA"


@ConnConfFactory.register
class Db2ConnConf(_DBConnConf):
    conn_type: _Optional[str] = "DB2"


@ConnConfFactory.register
class DynamoDBConnConf(ConnConf):
    """Key-value tables; the secret key and session token stay out of the repr."""
    conn_type: _Optional[str] = "DYNAMODB"
    aws_access_key_id: _Optional[str] = None
    aws_secret_access_key: _Optional[str] = _Field(default=None, repr=False)
    aws_session_token: _Optional[str] = _Field(default=None, repr=False)
    region_name: _Optional[str] = None
    endpoint_url: _Optional[str] = None


@ConnConfFactory.register
class CockroachDBConnConf(_DBConnConf):
    conn_type: _Optional[str] = "COCKROACHDB"


@ConnConfFactory.register
class CustomDBConnConf(ConnConf):
    """Any database reached by a connection URL; the URL may hold a password,
    so it stays out of the repr."""
    conn_type: _Optional[str] = "CUSTOM_DB"
    connection_string: _Optional[str] = _Field(default=None, repr=False)


class UploadS3Conf(_Record):
    """What a folder upload to object storage reads: the local folder, the
    part of each path left out of the key, the key prefix, the bucket and the
    credentials (the secret key and session token stay out of the repr and of
    validation errors). An empty value counts as absent."""
    model_config = _ConfigDict(defer_build=True, extra="ignore", hide_input_in_errors=True)

    folder_path: _Optional[str] = None
    source_path_to_cut: _Optional[str] = None
    prefix: _Optional[str] = None
    bucket: _Optional[str] = None
    aws_access_key_id: _Optional[str] = None
    aws_secret_access_key: _Optional[str] = _Field(default=None, repr=False)
    aws_session_token: _Optional[str] = _Field(default=None, repr=False)
    endpoint_url: _Optional[str] = None
    aws_region: _Optional[str] = None

# --- Engine configurations ---------------------------------------------------

class EngConf(_Record):
    """The dataframe engine a worker process runs on; `eng_type` is a `KVREng` value."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    eng_type: _Optional[str] = "PANDAS"


class SparkEngConf(EngConf):
    eng_type: _Optional[str] = "SPARK"


# --- Worker protocol: request and reply bases --------------------------------

class KVRRequest(_Record):
    """Base of the requests sent to a worker process. `name` is the request
    kind (the class name without "Request"); the JSON form names it under
    "meta" so the worker knows which record to read."""
    model_config = _ConfigDict(defer_build=True, extra="ignore", arbitrary_types_allowed=True)

    @property
    def name(self) -> str:
        n = type(self).__name__
        return n[:-len("Request")] if n.endswith("Request") and n != "Request" else n

    def model_post_init(self, __context: _Any) -> None:
        self.meta = {"meta_type": "Request", "meta_name": self.name}

    meta: _Optional[dict] = None


class KVRResponse(_Record):
    """Base of the replies of a worker process; `meta` names the reply kind.
    The client sets `op_result` (kept out of the JSON form) on every reply."""
    model_config = _ConfigDict(defer_build=True, extra="ignore", arbitrary_types_allowed=True)

    meta: _Optional[dict] = None
    op_result: _Any = _Field(default=None, exclude=True)


class EmptyResponse(KVRResponse):
    """The reply of a worker that answered without a body."""


class EngConfFactory:
    """The engine configuration of an engine name ("AUTO", "PANDAS", "SPARK",
    ...: a `KVREng` value, any case), of its attribute dictionary, or the
    configuration itself."""

    @staticmethod
    def create_or_get(eng_conf: _Any) -> EngConf:
        if isinstance(eng_conf, EngConf):
            return eng_conf
        if isinstance(eng_conf, dict):
            eng_conf = dict(eng_conf)
            name = eng_conf.pop("eng_type", "PANDAS")
        else:
            name, eng_conf = eng_conf, {}
        from kelvaracore.baseglyphs import KVREng
        try:
            eng = KVREng(str(getattr(name, "value", name)).upper())
        except ValueError:
            raise ValueError(f"Unknown engine: {name!r}") from None
        kind = SparkEngConf if eng == KVREng.SPARK else EngConf
        return kind.model_validate({**eng_conf, "eng_type": eng.value})


# --- Message queues ----------------------------------------------------------------

class MQConfig(_Record):
    """One message-queue endpoint on a RabbitMQ broker: the broker URL
    (`conn_str`, which may carry the login), the exchange to publish to (None:
    straight to `queue` through the broker's nameless exchange) with its type
    ("direct", "fanout", "topic" or "headers"; None or empty is "direct"),
    the headers of a headers exchange, the routing key and the queue; whether
    a publish asks the broker to confirm it was routed (`verify_delivery`);
    for consumers the prefetch count (None or 0: no limit) and how often a
    failing message is requeued (`max_retries`; None: always); for the
    declared topology the queue's message time-to-live in milliseconds and
    its dead-letter exchange and routing key; for an exported topology the
    virtual host and the broker user with its password. The URL and the
    password stay out of the repr and of validation errors."""
    model_config = _ConfigDict(defer_build=True, extra="ignore", hide_input_in_errors=True)

    conn_str: _Optional[str] = _Field(default=None, repr=False)
    exchange: _Optional[str] = None
    exchange_type: _Optional[str] = "direct"
    headers: _Optional[dict] = None
    routing_key: _Optional[str] = None
    queue: _Optional[str] = None
    verify_delivery: bool = False
    prefetch_count: _Optional[int] = 10
    max_retries: _Optional[int] = 3
    queue_ttl: _Optional[int] = None
    dead_letter_exchange: _Optional[str] = None
    dead_letter_routing_key: _Optional[str] = None
    vhost: _Optional[str] = None
    user_name: _Optional[str] = None
    password: _Optional[str] = _Field(default=None, repr=False)


# --- Git repositories ----------------------------------------------------------

class GitConfig(_Record):
    """What a git synchronisation fetches and where: the remote URL, the name
    of the environment variable holding the access token, the user name given
    with it, whether the token may be kept with the working copy, the local
    folder (empty: a default one below "projects"), the branch, the folders of
    a sparse checkout and the depth of a shallow clone. Every field defaults
    to None. The token itself is never held here."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    remote_url: _Optional[str] = None
    secret_name: _Optional[str] = None
    username: _Optional[str] = None
    save_secret: _Optional[bool] = None
    local_path: _Optional[str] = None
    branch: _Optional[str] = None
    sparse_checkout_folders: _Optional[list[str]] = None
    fetch_depth: _Optional[int] = None


# --- Distributed jobs ---------------------------------------------------------

from enum import Enum as _Enum  # noqa: E402
from typing import Union as _Union  # noqa: E402


class FanrunnerType(str, _Enum):
    """The framework of a distributed job."""
    python = "python"
    dask = "dask"
    ray = "ray"
    spark = "spark"
    torch = "torch"
    deepspeed = "deepspeed"
    fairscale = "fairscale"
    horovod = "horovod"
    custom = "custom"


class FanrunnerExecutorState(str, _Enum):
    """The state of one rank of a distributed job, as its state file holds it."""
    pending = "pending"
    ready = "ready"
    running = "running"
    completed = "completed"
    failed = "failed"
    killed = "killed"


class FanrunnerExecutor(_Record):
    """One rank of a distributed job: the worker that runs it, its state and
    its memory figures in megabytes. Fields are assigned directly; the JSON
    form that the job's rank files hold leaves out the fields that are None."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    rank: _Optional[int] = None
    instance_id: _Optional[str] = None
    state: _Optional[FanrunnerExecutorState] = None
    gpus: _Optional[int] = None
    used_ram: _Optional[int] = None
    peak_ram: _Optional[int] = None
    total_ram: _Optional[int] = None
    used_vram: _Optional[int] = None
    peak_vram: _Optional[int] = None
    reserved_vram: _Optional[int] = None
    total_vram: _Optional[int] = None


class FanrunnerConfig(_Record):
    """The configuration of a distributed job. Every field may be None (unset);
    the JSON form of the job's configuration file holds only the fields that
    were given or assigned (`exclude_unset`), the executor records' likewise."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    job_type: _Optional[FanrunnerType] = None
    job_dir: _Optional[str] = None
    custom_adaptor: _Optional[str] = None
    py_file: _Optional[str] = None
    py_venv_name: _Optional[str] = None
    executors: _Optional[list[FanrunnerExecutor]] = None
    coordinator_port: _Optional[int] = None
    additional_ports: _Optional[list[int]] = None
    auto_distributed: _Optional[bool] = None
    coordinator_is_worker: _Optional[bool] = None
    capture_script_output: _Optional[bool] = None
    terminate_on_completion: _Optional[bool] = None
    measure_utilization: _Optional[bool] = None
    log_in_run_dir: _Optional[bool] = None
    processes: _Optional[int] = None
    threads: _Optional[int] = None
    memory_gb: _Optional[_Union[int, float]] = None
    retries: _Optional[_Union[int, float]] = None
    job_start_timeout_seconds: _Optional[_Union[int, float]] = None
    sleep_between_retries: _Optional[_Union[int, float]] = None
    measure_utilization_interval: _Optional[_Union[int, float]] = None


# --- Workers ------------------------------------------------------------------------

class WorkerConfig(_Record):
    """The configuration of a worker to launch: its size and container image,
    its service type ("cloud_worker", "workspace", ...), network protocol,
    launch parameters (base64 of a JSON object), an optional distributed job
    and, for a worker launched in another region, that region's URL and the
    user's login. Every field may be None (unset); `model_dump(exclude_none=True)`
    gives the configuration dictionary."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    worker_size: _Optional[str] = None
    worker_image: _Optional[str] = None
    service_type: _Optional[str] = None
    network_protocol: _Optional[str] = None
    additional_params: _Optional[str] = None
    distributed_config: _Optional[FanrunnerConfig] = None
    service_url: _Optional[str] = None
    email: _Optional[str] = None
    username: _Optional[str] = None
    refresh_token: _Optional[str] = _Field(default=None, repr=False)


# --- Language-model chat, embeddings and API traits --------------------------------

class APIExecutionTarget(str, _Enum):
    """Where an API's operation runs."""
    local = "local"
    worker = "worker"
    app = "app"
    model = "model"
    external = "external"


class APIScope(str, _Enum):
    """How far an API's operation reaches."""
    user = "user"
    group = "group"
    region = "region"
    public = "public"


class APIRiskProfile(str, _Enum):
    """How much harm a wrong call of an API's operation can do."""
    low = "low"
    medium = "medium"
    high = "high"
    critical = "critical"


class APISpec(_Record):
    """The operational traits of one API operation, read from its OpenAPI
    document: every field is writable and None until set; `custom_attributes`
    holds the traits this record has no field for."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    execution_target: _Optional[APIExecutionTarget] = None
    read_only: _Optional[bool] = None
    scope: _Optional[APIScope] = None
    risk_profile: _Optional[APIRiskProfile] = None
    human_gated: _Optional[bool] = None
    deterministic: _Optional[bool] = None
    idempotent: _Optional[bool] = None
    stateful: _Optional[bool] = None
    asynchronous: _Optional[bool] = None
    maturity_level: _Optional[int] = None
    disable_authentication: _Optional[bool] = None
    custom_attributes: _Optional[dict] = None


class KvrLangMessage(_Record):
    """One message of a conversation with a language-model service."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    role: str = "user"
    content: _Optional[str] = None


class KvrLangRequest(_Record):
    """A conversation sent to a language-model service, with its settings."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    messages: list[KvrLangMessage] = []
    max_tokens: _Optional[int] = 1000
    temperature: _Optional[float] = 0.5
    lang_model: _Optional[str] = None


class KvrLangResponse(_Record):
    """A language-model service's answer."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    content: _Optional[str] = None


class KvrEmbeddingsRequest(_Record):
    """Texts to turn into embedding vectors."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    input: _Union[str, list[str]] = []
    model: _Optional[str] = None


class KvrEmbeddingObject(_Record):
    """The embedding vector of one input text."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    object: str = "embedding"
    embedding: list[float] = []
    index: int = 0


class KvrEmbeddingUsage(_Record):
    """The tokens an embeddings request used."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    prompt_tokens: int = 0
    total_tokens: int = 0


class KvrEmbeddingsResponse(_Record):
    """The embedding vectors of an embeddings request."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    object: str = "list"
    data: list[KvrEmbeddingObject] = []
    model: _Optional[str] = None
    usage: _Optional[KvrEmbeddingUsage] = None


class ChatMessage(_Record):
    """One message of a chat completion conversation."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    role: str = "user"
    content: _Optional[str] = None


class ChatCompletionRequest(_Record):
    """A chat completion request."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    model: _Optional[str] = None
    messages: list[ChatMessage] = []
    max_tokens: _Optional[int] = 1000
    temperature: _Optional[float] = 0.5
    stream: bool = False


class ChatCompletionResponseUsage(_Record):
    """The tokens a chat completion used."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    prompt_tokens: int = 0
    completion_tokens: int = 0
    total_tokens: int = 0


class ChatCompletionResponseChoiceMessage(_Record):
    """The message of one answer choice."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    role: str = "assistant"
    content: _Optional[str] = None


class ChatCompletionResponseChoice(_Record):
    """One answer choice of a chat completion."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    index: int = 0
    # The default is made without validation (the same message as calling the
    # class with no arguments), so defining this model builds no validator.
    message: ChatCompletionResponseChoiceMessage = ChatCompletionResponseChoiceMessage.model_construct()
    finish_reason: _Optional[str] = None


class ChatCompletionResponse(_Record):
    """A whole chat completion answer."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    id: _Optional[str] = None
    object: str = "chat.completion"
    created: _Optional[int] = None
    model: _Optional[str] = None
    choices: list[ChatCompletionResponseChoice] = []
    usage: _Optional[ChatCompletionResponseUsage] = None


# --- Notifications ------------------------------------------------------------------

class Notification(_Record):
    """A notification for the region's notification app: recipients (one
    address or a list), title, body (HTML unless sent as plain text), the
    e-mail preheader, level, category and urgency (routing hints for the
    recipients), whether to send plain text, whether the body is a whole HTML
    page, and extra parameters. Every field may be None (unset);
    `model_dump_json(exclude_none=True)` gives the JSON the app receives."""
    model_config = _ConfigDict(defer_build=True)

    recipients: _Optional[_Union[list[str], str]] = None
    title: _Optional[str] = None
    body: _Optional[str] = None
    preheader: _Optional[str] = None
    level: _Optional[str] = None
    category: _Optional[str] = None
    urgency: _Optional[str] = None
    send_plain_text: _Optional[bool] = None
    ignore_template: _Optional[bool] = None
    additional_params: _Optional[dict] = None
