"""The engines facade: worker check, connection argument handling and hand-off
to the dispatch (the Spark session itself is covered by the Spark tests)."""
import json
import logging

import pytest

from kelvaracore import motorkit
from kelvaracore.api_base import S3ConnConf
from kelvaracore.motorkit import Motorkit, engines

S3 = {"conn_type": "S3", "aws_access_key_id": "AK", "aws_secret_access_key": "SK"}


@pytest.fixture
def dispatch(monkeypatch):
    """Record what the facade hands to Motorkit.get_or_create_session."""
    calls = []

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return "session"

    monkeypatch.setattr(Motorkit, "get_or_create_session", staticmethod(record))
    return calls


@pytest.fixture
def on_worker(monkeypatch):
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn7")


def test_facade_refuses_construction():
    with pytest.raises(SystemError, match=r"^engines class cannot be instantiated\. Please call methods "
                                          r"directly, e\.g\. engines\.some_method\(\)$"):
        engines()

    class mine(engines):
        pass

    with pytest.raises(SystemError, match=r"^mine class .* e\.g\. mine\.some_method\(\)$"):
        mine()


def test_off_worker_refuses_before_reading_conn_conf(monkeypatch, dispatch):
    monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID", raising=False)
    with pytest.raises(SystemError, match="^Kelvara AI Spark sessions require a Kelvara AI Worker. "
                                          "Please run this code on a Worker.$"):
        engines.get_spark_session("{not json")
    assert dispatch == []


def _passed_conn(dispatch):
    (args, kwargs), = dispatch
    return kwargs["conn_conf"]


@pytest.mark.parametrize("value", [None, "", {}])
def test_empty_conn_conf_passes_none(on_worker, dispatch, value):
    assert engines.get_spark_session(value, {"spark.x": "1"}, "ignored", other=1) == "session"
    (args, kwargs), = dispatch
    (eng_conf,) = args
    assert eng_conf.eng_type == "SPARK"
    assert kwargs == {"conn_conf": None, "user_conf_dict": {"spark.x": "1"}, "executing_in_user_session": True}


@pytest.mark.parametrize("form", ["dict", "json", "file"])
def test_conn_conf_forms_reach_the_factory(on_worker, dispatch, tmp_path, form):
    value = {"dict": S3, "json": json.dumps(S3)}.get(form)
    if form == "file":
        path = tmp_path / "conn.json"
        path.write_text(json.dumps(S3))
        value = str(path)
    engines.get_spark_session(conn_conf=value)
    conn = _passed_conn(dispatch)
    assert isinstance(conn, S3ConnConf)
    assert (conn.aws_access_key_id, conn.aws_secret_access_key) == ("AK", "SK")


def test_conn_conf_object_passes_unchanged(on_worker, dispatch):
    conf = S3ConnConf(aws_access_key_id="AK")
    engines.get_spark_session(conf)
    assert _passed_conn(dispatch) is conf


def test_factory_error_is_chained(on_worker, dispatch):
    with pytest.raises(ValueError) as info:
        engines.get_spark_session("definitely not json nor a file")
    cause = info.value.__cause__
    assert isinstance(cause, json.JSONDecodeError)
    assert str(info.value) == "Could not parse the connection param conn_conf. " + str(cause)
    assert dispatch == []


def test_unreadable_conn_file_error_passes_through(on_worker, dispatch, tmp_path):
    with pytest.raises(IsADirectoryError):
        engines.get_spark_session(str(tmp_path))


def test_delete_without_session_only_logs(monkeypatch):
    seen = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = seen.append
    logger = motorkit.SparkHelper.logger
    logger.addHandler(handler)
    monkeypatch.setattr(motorkit.SparkHelper, "_singleton_session", None)
    try:
        assert engines.delete_spark_session(1, 2, x=3) is None
    finally:
        logger.removeHandler(handler)
    assert [r.getMessage() for r in seen] == [
        "There is no existing Spark session created by Kelvara AI. If you manually created a Spark session, "
        "you can call stop() method of the session object."]
