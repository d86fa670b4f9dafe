"""Fixtures of the generative AI tests: the chat stand-in with the public
endpoint constant pointed at it, and the module's log records."""
import pytest

from kelvaracore import museforge
from standins.chat_api import COMPLETIONS, ChatAPI


@pytest.fixture
def chat_api(monkeypatch):
    """A running chat stand-in; OpenAIHelper's default endpoint is its completions path."""
    with ChatAPI() as api:
        monkeypatch.setattr(museforge.OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", api.url + COMPLETIONS)
        yield api


@pytest.fixture
def records(log_records):
    """Records of the module's logger."""
    return log_records("kelvara.core.museforge")

