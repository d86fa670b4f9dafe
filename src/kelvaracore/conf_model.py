"""Defined connection configurations."""

import base64
from typing import Any

from pydantic import ConfigDict, Field, field_validator

from kelvaracore._records import Record as _Record


class DefinedConnectionConfiguration(_Record):
    """The saved form of one defined connection. `conn_conf` holds the
    connection's configuration (its mapping form once read back)."""

    # Saved connections carry their secrets: validation errors leave the input out.
    model_config = ConfigDict(defer_build=True, hide_input_in_errors=True)

    uuid: str | None = None
    key: str | None = None
    cloud: str | None = None
    region_name: str | None = None
    conn_conf: Any = Field(default=None, repr=False)
    can_write: bool = False
    owner_email: str | None = None

    @field_validator("uuid", mode="before")
    @classmethod
    def _uuid_text(cls, v):
        return None if v is None else str(v)


class DefinedConnectionConfigurations(_Record):
    """The saved defined connections, kept in core.conf as base64 text."""

    model_config = ConfigDict(defer_build=True, hide_input_in_errors=True)

    linkledger_conf_list: list[DefinedConnectionConfiguration] = Field(default_factory=list)

    def to_base64_str(self) -> str:
        return base64.b64encode(self.model_dump_json().encode("utf-8")).decode("ascii")

    @staticmethod
    def from_base64_str(text: str) -> "DefinedConnectionConfigurations":
        """Rebuild the holder; raises on text that is not valid base64 or JSON."""
        raw = base64.b64decode(text.encode("ascii"), validate=True)
        return DefinedConnectionConfigurations.model_validate_json(raw)
