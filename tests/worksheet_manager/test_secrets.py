"""No password or model API token of a configuration or step reaches the
activity log, a log record or a result."""
import logging
from typing import Optional

import pytest
from pydantic import Field

from kelvaracore.api_base import ConnConf, S3ConnConf
from kelvaracore.leafwarden import WorksheetManager
from standins.worker import Reply

PASSWORD = "pw-Zebra-4242"


class PasswordConnConf(ConnConf):
    """A database login the way the relational kinds hold it."""
    conn_type: Optional[str] = "POSTGRESQL"
    host: Optional[str] = "db.internal"
    username: Optional[str] = "etl"
    password: Optional[str] = Field(default=None, repr=False)


def leaked(manager, results, records, secret):
    """Where the secret shows: activity texts, results, log records."""
    places = [e.activity_text for e in manager.leafbook.activity_log_list]
    places += [str(r.msg) + str(r.details) + str(r) for r in results]
    fmt = logging.Formatter()
    for rec in records:
        places.append(rec.getMessage())
        if rec.exc_info:
            places.append(fmt.formatException(rec.exc_info))
    return [p for p in places if secret in p]


@pytest.mark.parametrize("make_conf, secret", [
    (lambda: PasswordConnConf(password=PASSWORD), PASSWORD),
    (lambda: S3ConnConf(aws_access_key_id="AKIA", aws_secret_access_key=PASSWORD), PASSWORD)])
def test_loads_keep_the_secret_to_the_worker(worker0, frame, all_logs, make_conf, secret):
    m = WorksheetManager(node=worker0.local_node())
    results = []
    worker0.refuse_create("No process for you")
    results.append(m.load(make_conf()))                      # process refused
    worker0.load_script = {"df": frame, "fail": "Login failed"}
    results.append(m.load(make_conf()))                      # worker reports a failure
    worker0.load_script = {"df": frame}
    results.append(m.load(make_conf()))                      # success
    worker0.queue(Reply(wire=b"", close_after=True))
    results.append(m.load(make_conf()))                      # the connection drops
    assert [r.success for r in results] == [False, False, True, False]
    assert leaked(m, results, all_logs, secret) == []
    # The worker did get it.
    assert worker0.processes[1].state["load_request"]["conn_conf"]
