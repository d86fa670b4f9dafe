"""Sampling settings of a data load."""

from typing import Optional as _Optional

from pydantic import BaseModel as _BaseModel, ConfigDict as _ConfigDict


class SamplingSettings(_BaseModel):
    """How the rows of a load are sampled: the method ("ALL", "TOP",
    "BOTTOM" or "RANDOM"; None while not decided yet) and the sample sizes
    on a worker and in the local app (None: the package default)."""
    model_config = _ConfigDict(defer_build=True, extra="ignore")

    sampling_method: _Optional[str] = "TOP"
    sample_size_worker: _Optional[int] = None
    sample_size_app: _Optional[int] = None
    run_steps_only_on_cloud: bool = False

    @classmethod
    def create_from_dict(cls, settings_dict: dict) -> "SamplingSettings":
        """Settings from their saved attribute dictionary; unknown keys are ignored."""
        return cls.model_validate(settings_dict)
