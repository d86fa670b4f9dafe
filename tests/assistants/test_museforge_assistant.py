"""The AI assistant: endpoint and token resolution against the console
stand-in's hosted assistants, the generated code run with exec on pandas and
in sqlite3, and the cleaning of model answers."""
import sqlite3
from types import SimpleNamespace

import pandas as pd
import pytest

from kelvaracore.deckcaller import Deckcaller
from kelvaracore.museforge import AIAssistantHelper as AI
from standins.chat_api import COMPLETIONS, completion
from standins.console_api import API, hosted_assistant_answers

MODEL_AUTH = API + "modelhost/model-auth/"


@pytest.fixture
def client(region):
    return Deckcaller(region)


@pytest.fixture
def frame():
    return pd.DataFrame({"name": ["a", "b", "c"], "age": [10, 40, 70]})


def run_python(code, df):
    ns = {}
    exec(code, ns)
    return ns["ai_assistant_code"](df), ns


@pytest.mark.parametrize("interface, config", [
    (None, {"model_api": "3"}), ("OpenAI", {"model_api": 3, "custom_config": {"OpenAI-Organization": "org"}}),
    ("langchain", {"app_api": 8}),
])
def test_generate_code_with_a_hosted_assistant_reuses_and_renews_its_token(console, client, frame, records,
                                                                           interface, config):
    hosted_assistant_answers(console)["pandas"] = "```python\ndf = df[df[\"age\"] > 30]\n```"
    config = dict(config, api_suffix="/ai/pandas", api_interface=interface)
    code, token = AI.generate_code(config, "keep the old ones", client, df=frame)
    out, _ = run_python(code, frame)
    assert list(out["name"]) == ["b", "c"]
    auth = MODEL_AUTH if "model_api" in config else API + "apphost/app-auth/"
    assert console.count(auth) == 1
    again, same = AI.generate_code(config, "keep the old ones", client, sample_data="name,age", api_token=token)
    assert (again, same) == (code, token) and console.count(auth) == 1
    soon = console.make_token("access", exp_in=10)
    _, renewed = AI.generate_code(config, "q", client, sample_data="x", api_token=soon)
    assert renewed != soon and console.count(auth) == 2
    sent = [r for r in console.requests if r.path.startswith("/ai/")]
    assert all(r.headers["authorization"] in (f"Bearer {token}", f"Bearer {renewed}") for r in sent)
    assert sent[0].path == ("/ai/pandas/chat/completions" if interface == "OpenAI" else "/ai/pandas/")
    assert not any(token in r.getMessage() or soon in r.getMessage() for r in records)


def test_sql_for_an_awkward_table_name_runs_in_sqlite(console, client):
    hosted_assistant_answers(console)["sql"] = "sql\nSELECT name FROM my_table WHERE age > 30"
    db = sqlite3.connect(":memory:")
    db.execute('CREATE TABLE "we""ird" (name TEXT, age INT)')
    db.executemany('INSERT INTO "we""ird" VALUES (?, ?)', [("a", 10), ("b", 40)])
    db.execute("CREATE TABLE other (x INT)")
    config = {"model_api": 1, "api_suffix": "ai/sql"}
    sql, _ = AI.generate_code(config, "older than 30\r\nno kids", client, "sql", 'we"ird', sample_data="name,age")
    assert sql.startswith('SELECT name FROM "we""ird" WHERE age > 30')
    assert db.execute(sql).fetchall() == [("b",)]
    assert sql.endswith("-- Prompt:\n-- older than 30\n-- no kids\n")
    evil = AI._prepare_ai_assistant_sql("q", "SELECT * FROM my_table", 'x" ; DROP TABLE other; --')
    with pytest.raises(sqlite3.OperationalError, match="no such table"):
        db.executescript(evil)
    assert db.execute("SELECT count(*) FROM other").fetchone() == (0,)


@pytest.mark.parametrize("prompt", ["a\r    import os", "a\r\nimport os", "a\nimport os", "a\u000dimport os"])
def test_every_request_line_stays_a_comment(frame, prompt):
    code = AI._prepare_ai_assistant_python(prompt, "df = df.head(1)")
    out, ns = run_python(code, frame)
    assert len(out) == 1 and "os" not in ns
    sql = AI._prepare_ai_assistant_sql(prompt, "SELECT 1 FROM my_table", "t")
    assert all(line.startswith("--") for line in sql.replace("\r", "\n").split("\n")[3:] if line)


def test_endpoints_and_tokens_without_a_console(client, console):
    custom = {"custom_api": "https://llm.example/v1", "custom_token": "tok", "api_interface": "OPENAI"}
    assert AI.get_api_endpoint(custom) == "https://llm.example/v1/chat/completions"
    assert AI.get_api_endpoint(dict(custom, custom_api="https://x/v1/")) == "https://x/v1/chat/completions"
    assert AI.get_api_endpoint({"custom_api": "https://x/chat/completions/y", "api_interface": "openai"}) \
        == "https://x/chat/completions/y"
    assert AI.get_api_token(custom) == "tok"
    region = SimpleNamespace(console_client=client)
    hosted = {"api_suffix": "/models/chat", "api_interface": "langchain"}
    assert AI.get_api_endpoint(hosted, region, object()) == console.url + "/models/chat/"
    with pytest.raises(AssertionError, match="region or console_client must be provided"):
        AI.get_api_endpoint(hosted)
    with pytest.raises(AssertionError, match="Not a Kelvara AI Model, App or Custom API"):
        AI.get_api_token({}, console_client=client)


def test_generate_code_errors(client, chat_api):
    with pytest.raises(ValueError, match="^Unknown AI Assistant API interface other$"):
        AI.generate_code({"custom_api": "u", "custom_token": "t", "api_interface": "Other"}, "q", sample_data="s")
    with pytest.raises(AssertionError, match="a Pandas compatible df must be provided"):
        AI.generate_code({"custom_api": "u", "custom_token": "t"}, "q", sample_data="")
    with pytest.raises(AssertionError, match="custom_config is not a dictionary"):
        AI.generate_code({"custom_api": "u", "custom_token": "t", "api_interface": "openai", "custom_config": [1]},
                         "q", sample_data="s")
    with pytest.raises(ValueError):
        AI.generate_code({"custom_api": "u", "custom_token": "t", "max_tokens": 800.0}, "q", sample_data="s")


def test_generate_code_with_a_custom_openai_api(chat_api):
    chat_api.reply(body=completion("x = np.log(df[\"a\"])"))
    config = {"custom_api": chat_api.url + "/v1", "custom_token": "ct", "api_interface": "OpenAI",
              "temperature": "0.2", "max_tokens": "800"}
    code, token = AI.generate_code(config, "log of a", sample_data="a\n1", api_token="given")
    assert token == "given"
    (req,) = chat_api.requests
    assert req.path == COMPLETIONS and req.headers["authorization"] == "Bearer given"
    assert req.headers["openai-organization"] == "?"
    assert (req.json["model"], req.json["temperature"], req.json["max_tokens"]) == ("gpt-4o", 0.2, 800)
    assert code == ("def ai_assistant_code(df):\n    # Prompt:\n    # log of a\n\n    import numpy as np\n"
                    "    x = np.log(df['a'])\n\n    return df\n")


@pytest.mark.parametrize("answer, language, expected", [
    ("```python\ndf = df.dropna()\n```", "python", "df = df.dropna()\n"),
    ("```df = 1```", "python", "df = 1"),
    ("df.dropna()", "python", "df = df.dropna()"),
    ("Python\ndf = df.head()", "python", "\ndf = df.head()"),
    ("python\ndf.head()", "python", "df = python\ndf.head()"),
    ("sql\nSELECT 1", "sql", "\nSELECT 1"),
    ("SQL\nSELECT 1", "sql", "SQL\nSELECT 1"),
    ("```\nSELECT 1", "sql", "```\nSELECT 1"),
    ("``````", "sql", "``````"),
    ('SELECT "a"', "sql", 'SELECT "a"'),
    (None, "python", None),
])
def test_clean_code(answer, language, expected):
    assert AI._clean_code(answer, language) == expected


def test_sample_and_messages(frame):
    assert AI.generate_sample_data(frame.head(1)) == "name,age\na,10\n"
    assert AI.generate_sample_data(frame, add_sample_rows=False) == "name, age"
    assert AI.generate_sample_data(frame, False, True) is None
    msgs = AI._generate_messages("q", "SQL", "")
    assert [m["role"] for m in msgs] == ["system", "user"] and msgs[0]["content"].startswith("Generate one line Pandas")
    assert AI._generate_messages("q", "sql", 5)[1] == {"role": "system", "content": "Sample Dataset:\n\n5"}


def levels_and_texts(records):
    return [(r.levelname, r.getMessage()) for r in records]


@pytest.mark.parametrize("given, reused, logged", [
    ("valid", True, [("DEBUG", "Reusing existing token .. since it is not expired.")]),
    ("expiring", False, []),
    ("garbage", False, [("ERROR", "Error parsing existing JWT token: ... Will get a new one.")]),
])
def test_get_api_token_reuses_only_a_valid_token(console, client, records, given, reused, logged):
    token = {"valid": console.make_token("access"), "expiring": console.make_token("access", exp_in=20),
             "garbage": "not-a-jwt"}[given]
    got = AI.get_api_token({"model_api": "0", "app_api": 5}, console_client=client, token=token)
    assert (got == token) == reused and console.count(MODEL_AUTH) == (0 if reused else 1)
    assert levels_and_texts(records) == logged


def test_a_failed_token_request_names_the_model(console, client):
    console.fail(MODEL_AUTH, 500, {"msg": "down"})
    with pytest.raises(ConnectionError, match=r"^Could not get model API token for model id 12\. "):
        AI.get_api_token({"model_api": 12}, console_client=client)


def test_an_unreadable_token_is_sent_as_given_with_a_warning(console, client, records):
    hosted_assistant_answers(console)["h"] = "df.head()"
    with pytest.raises(ConnectionError, match=r"^Could not call OpenAI API \(401\)\n"):
        AI.generate_code({"model_api": 1, "api_suffix": "ai/h"}, "q", client, sample_data="s", api_token="opaque")
    assert console.count(MODEL_AUTH) == 0
    assert console.requests[-1].headers["authorization"] == "Bearer opaque"
    (warning,) = [r for r in records if r.levelname == "WARNING"]
    assert warning.getMessage() == f"Could not read JWT token info for I Assistant endpoint: {console.url}/ai/h/"
    assert warning.exc_info is not None


def test_a_custom_api_token_is_never_decoded(chat_api, records):
    chat_api.reply("/lc/", body={"content": "df = df"})
    config = {"custom_api": chat_api.url + "/lc/", "custom_token": "ct"}
    _, token = AI.generate_code(config, "q", sample_data="s", api_token="opaque")
    assert token == "opaque" and chat_api.requests[0].headers["authorization"] == "Bearer opaque"
    assert "lang_model" not in chat_api.requests[0].json
    assert [r for r in records if r.levelname in ("WARNING", "ERROR")] == []
