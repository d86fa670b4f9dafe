"""Configuration records: connections, engines, workers and jobs; request and
reply bases of the worker protocol."""

import json as _json
from typing import Any as _Any, ClassVar as _ClassVar, Optional as _Optional

from pydantic import BaseModel as _BaseModel, ConfigDict as _ConfigDict, Field as _Field


# --- Connection configurations ----------------------------------------------

class ConnConf(_BaseModel):
    """A connection configuration; `conn_type` names its kind (a `KVRConn` value)."""
    model_config = _ConfigDict(defer_build=True, extra="ignore", arbitrary_types_allowed=True)

    conn_type: _Optional[str] = None
    uuid: _Optional[str] = None

    @property
    def friendly_long_desc(self) -> str:
        """One line naming the connection, shown in step descriptions; kinds
        with more to say override it."""
        return f"{self.conn_type} connection"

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


@ConnConfFactory.register
class WorkerFileConnConf(ConnConf):
    """The files of one worker node; the node is named by the defined
    connection that holds this configuration."""
    conn_type: _Optional[str] = "WORKER_FILE"


@ConnConfFactory.register
class InMemoryConnConf(ConnConf):
    """A dataframe held by this process. The frame never leaves it: it is
    kept out of the JSON form and of the repr."""
    conn_type: _Optional[str] = "IN_MEMORY"
    df: _Any = _Field(default=None, exclude=True, repr=False)


@ConnConfFactory.register
class HomeshelfConnConf(ConnConf):
    """A file on the local disk."""
    conn_type: _Optional[str] = "HOMESHELF"
    file_path: _Optional[str] = None


# --- Engine configurations ---------------------------------------------------

class EngConf(_BaseModel):
    """The dataframe engine a worker process runs on; `eng_type` is a `KVREng` value."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    eng_type: _Optional[str] = "PANDAS"


class SparkEngConf(EngConf):
    eng_type: _Optional[str] = "SPARK"


# --- Worker protocol: request and reply bases --------------------------------

class KVRRequest(_BaseModel):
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


class KVRResponse(_BaseModel):
    """Base of the replies of a worker process; `meta` names the reply kind.
    The client sets `op_result` (kept out of the JSON form) on every reply."""
    model_config = _ConfigDict(defer_build=True, extra="ignore", arbitrary_types_allowed=True)

    meta: _Optional[dict] = None
    op_result: _Any = _Field(default=None, exclude=True)


class EmptyResponse(KVRResponse):
    """The reply of a worker that answered without a body."""
