"""kelvaracore: client and worker library of the Kelvara data-science platform.

The public surface lives in the native extension modules
(`kelvaracore.<module>`). The names users reach from the package root
(`import kelvaracore as kvr; kvr.engines.get_spark_session()`) are loaded on
first use, so importing the package stays cheap.
"""
import importlib

__version__ = "0.1.0"

# Package-root name -> the module that defines it; "module:a.b" names the
# member b of the module's a.
_EXPORTS = {
    "Log": "chronwarden",
    "get_logger": "chronwarden",
    "set_logging_level": "chronwarden",
    "engines": "motorkit",
    "connections": "linkkit",
    "db": "ledgerkit",
    "notebooks": "pagekit",
    "containers": "boxkit",
    "GitConfig": "api_base",
    "git": "repokit",
    "regions": "zonewarden",
    "auth": "zonewarden",
    "distributed": "fanrunner",
    "notify": "heraldkit",
    "vault": "safekit",
    "addons": "extrakit",
    "workflows": "chainkit",
    "WorkerConfig": "api_base",
    "run_task": "zonewarden:regions.run_task",
    "apps": "stagekit",
    "models": "seerkit",
    "experiments": "trialkit",
}


def current_region():
    """The current region: the one last set as current, else the default
    region (`regions.current_region()`). Raises ConnectionError when no
    region can be had, as it does while this build has no region module."""
    module = _EXPORTS.get("regions")
    if module is None:
        raise ConnectionError("No region available: this build has no region login.")
    return getattr(importlib.import_module(f"{__name__}.{module}"), "regions").current_region()


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    module, _, path = module.partition(":")
    value = importlib.import_module(f"{__name__}.{module}")
    for part in (path or name).split("."):
        value = getattr(value, part)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
