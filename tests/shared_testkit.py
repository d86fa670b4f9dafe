"""Helpers the test folders share (imported as `shared_testkit`: the tests
folder is on the import path of every pytest run): the texts of captured log
records (with their tracebacks in log_text), the environment variables of a login, a worker or an app, which
tests that start without any remove, and an app page's session state."""
import asyncio
import logging
import traceback

# What the run-time context reads for a login, a worker or an app.
CONTEXT_VARIABLES = ("KVR_URL", "KVR_TOKEN", "KVR_API_TOKEN", "K8S_WORKER_NODE_INSTANCE_ID",
                     "KUBERNETES_SERVICE_HOST", "KVR_K8S_HOSTS", "KVR_USER_EMAIL", "KVR_USERNAME",
                     "KVR_PRIMARY_PROTOCOL", "KVR_APP_ID", "KVR_APP_PREFIX", "KVR_APP_NAME", "KVR_APP_VERSION",
                     "KVR_WORKER_NAME", "KVR_CONTAINER_IMAGE", "KVR_CUSTOM_NOTIFY_APP_SUFFIX")


def _level_number(level):
    if isinstance(level, str):
        number = logging.getLevelName(level)  # "WARNING" -> 30 (and "WARN", "FATAL")
        if not isinstance(number, int):
            raise ValueError(f"unknown log level {level!r}")
        return number
    return level


def messages(records, level=None):
    """The texts of the records, of one level when `level` is given (a
    number, logging.INFO, or a name, "INFO")."""
    number = None if level is None else _level_number(level)
    return [r.getMessage() for r in records if number is None or r.levelno == number]


def leveled_messages(records, level=None):
    """(level name, text) of the records, of one level when given."""
    number = None if level is None else _level_number(level)
    return [(r.levelname, r.getMessage()) for r in records if number is None or r.levelno == number]


def log_text(records):
    """All the records' texts, one a line, each followed by the traceback it
    carries."""
    return "\n".join(r.getMessage() + ("".join(traceback.format_exception(*r.exc_info)) if r.exc_info else "")
                      for r in records)


class State(dict):
    """An app page's session state: a mapping that also allows attribute access."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    __setattr__ = dict.__setitem__


# -- entry points of the hostile-peer tables ---------------------------------------------
# Each is called as client(url, ctx): `ctx` has the call's `timeout` and, where
# the call needs them, `monkeypatch` (put back after the test). The package is
# imported at the call, so that importing this file costs the others nothing.

MESSAGES = [{"role": "user", "content": "hi"}]


def outcome(call):
    """The text of what a call gave: its result's repr, or its error's type and message."""
    try:
        return repr(call())
    except Exception as e:  # the table compares texts of any error
        return f"{type(e).__name__}: {e}"


def chat(url, ctx):
    from kelvaracore.museforge import OpenAIHelper
    return OpenAIHelper.chat(MESSAGES, "m", "key", None, timeout_sec=ctx.timeout, api_url=url)


def chat_stream(url, ctx):
    from kelvaracore.museforge import OpenAIHelper
    return list(OpenAIHelper.chat(MESSAGES, "m", "key", None, timeout_sec=ctx.timeout, stream=True, api_url=url))


def chat_async(url, ctx):
    from kelvaracore.museforge import OpenAIHelper
    ctx.monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", url)
    return asyncio.run(OpenAIHelper.chat_async(MESSAGES, "m", "key", "org", timeout_sec=ctx.timeout))


def chat_async_stream(url, ctx):
    from kelvaracore.museforge import OpenAIHelper
    ctx.monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", url)

    async def collect():
        stream = await OpenAIHelper.chat_async(MESSAGES, "m", "key", "org", timeout_sec=ctx.timeout, stream=True)
        return [f async for f in stream]
    return asyncio.run(collect())


def forward(url, ctx):
    from kelvaracore.seerserve import Seerserve
    from starlette.requests import Request
    for name in ("initialized", "_stdout_buffer", "_stderr_buffer", "_logger"):  # put back after the test
        ctx.monkeypatch.setattr(Seerserve, name, getattr(Seerserve, name))
    Seerserve._ensure_initialized()
    ctx.monkeypatch.setattr(Seerserve, "_port", int(url.rstrip("/").rsplit(":", 1)[1]))
    ctx.monkeypatch.setattr(Seerserve, "_status", "running")
    incoming = Request({"type": "http", "method": "POST", "path": "/p/m/v1/generate", "query_string": b"",
                        "headers": []})
    meta = {"model_prefix": "p", "model_name": "m", "model_version": "1"}
    return asyncio.run(Seerserve.serve(incoming, meta, {}, timeout=ctx.timeout))
