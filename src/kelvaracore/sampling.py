"""Sampling settings of a data load."""

from typing import Optional as _Optional

from pydantic import ConfigDict as _ConfigDict

from kelvaracore._records import Record as _Record


class SamplingSettings(_Record):
    """How the rows of a load are sampled: the method ("ALL", "TOP",
    "BOTTOM" or "RANDOM"; None while not decided yet) and the sample sizes
    on a worker and in the local app (None: the package default)."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    sampling_method: _Optional[str] = "TOP"
    sample_size_worker: _Optional[int] = None
    sample_size_app: _Optional[int] = None
    run_steps_only_on_cloud: bool = False
    # Row count of the whole data set as the worker reported it (an estimate
    # when `total_rows_is_estimated`), and its size in bytes when known.
    total_rows: _Optional[int] = None
    total_size_in_bytes: _Optional[int] = None
    total_rows_is_estimated: bool = False

    @classmethod
    def create_from_dict(cls, settings_dict: dict) -> "SamplingSettings":
        """Settings from their saved attribute dictionary; unknown keys are ignored."""
        return cls.model_validate(settings_dict)

    @classmethod
    def create_from_conn_conf(cls, conn_conf) -> "SamplingSettings":
        """Settings of a load from what its connection configuration says:
        its `sampling_method` (upper-cased) and its `sample_size` (rows in the
        local app); what the configuration leaves out keeps the default."""
        settings = cls()
        method = getattr(conn_conf, "sampling_method", None)
        if method is not None:
            settings.sampling_method = str(getattr(method, "value", method)).upper()
        size = getattr(conn_conf, "sample_size", None)
        if size is not None:
            settings.sample_size_app = size
        return settings
