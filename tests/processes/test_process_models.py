"""Model building, registration and search on the worker process, and the
prediction steps with the model API session token."""
import base64
import logging

import pytest

from kelvaracore import taskwarden
from kelvaracore.api_def import ModelConfig, ModelSearchResults
from processes.conftest import params, requests_of

CONF = {"name": "churn", "target": "label"}


def creates(worker):
    return [r.get("status_check", False) for r in requests_of(worker, "CreateModel")]


def test_build_completing_on_the_third_poll(proc, worker0, clock, proc_log):
    worker0.model_replies = [{"state": "Building"}, {"state": "Building"}, {"state": "Training"},
                             {"state": "Completed", "score": 0.87, "model_dir": "/home/ubuntu/models/churn/1"}]
    conf = proc.build_model(CONF)
    assert isinstance(conf, ModelConfig) and conf.model_dir == "/home/ubuntu/models/churn/1"
    assert creates(worker0) == [False, True, True, True] and clock.sleeps == [20, 20, 20]
    assert requests_of(worker0, "CreateModel")[1]["model_conf"]["name"] == "churn"
    msgs = [r.getMessage() for r in proc_log]
    assert msgs[0] == "Starting to build AI model" and msgs[-2:] == ["AI model build completed", "Model score: 0.87"]

    proc.register_model()
    assert worker0.registered == ["/home/ubuntu/models/churn/1"]
    assert proc_log[-1].getMessage() == "AI model registered successfully"


def test_build_completed_at_once_and_with_errors(proc, worker0, clock, proc_log):
    worker0.model_replies = [{"state": "Completed", "errors": ["algorithm x failed"], "score": None}]
    conf = proc.build_model(CONF)
    assert conf.errors == ["algorithm x failed"] and creates(worker0) == [False] and clock.sleeps == []
    msgs = [r.getMessage() for r in proc_log]
    assert "Error occurred while building full-fledged model:\n['algorithm x failed']" in msgs
    assert not any(m.startswith("Model score") for m in msgs)
    with pytest.raises(SystemError, match="^Cannot register model. The latest AI model build had errors$"):
        proc.register_model()


def test_failed_polls_are_tolerated_three_times(proc, worker0, clock):
    fail = {"status": "error", "msg": "poll failed"}
    worker0.model_replies = [{"state": "Building"}, fail, fail, fail, {"state": "Building"}, fail, fail, fail,
                             {"state": "Completed"}]
    assert proc.build_model(CONF).state == "Completed"
    worker0.model_replies = [{"state": "Building"}, fail, fail, fail, dict(fail, msg="fourth", details="d")]
    with pytest.raises(SystemError) as e:
        proc.build_model(CONF)
    assert str(e.value) == "Could not build model.\nfourth\nDetails: d"


def test_first_reply_failure_and_registration_refusals(proc, worker0, clock):
    with pytest.raises(SystemError, match="^Cannot register model. There is no previously built AI model$"):
        proc.register_model()
    worker0.model_replies = [{"status": "error", "msg": "bad config"}]
    with pytest.raises(SystemError, match="^Could not build model.\nbad config$"):
        proc.build_model(CONF)
    with pytest.raises(SystemError, match="^Cannot register model. The latest AI model build was not successful$"):
        proc.register_model()


def test_build_time_out_shows_the_elapsed_minutes(proc, worker0, clock):
    worker0.model_replies = [{"state": "Building"}] * 10
    with pytest.raises(TimeoutError) as e:
        proc.build_model(CONF, 0)
    assert str(e.value).startswith("AI Model building did not finish in 1 minutes. Please do one or more of the "
                                   "following:\n- Increase time-out minutes by passing timeout_min=xxx parameter\n")
    assert str(e.value).endswith("- Check training data to make sure it contains relevant and sufficient data\n")
    assert clock.sleeps == [20, 20, 20]  # polls at 20 and 40 seconds do not raise
    worker0.model_replies = []  # a timed-out build can still be registered
    proc.register_model()
    assert worker0.registered == [None]


@pytest.mark.parametrize("config,text", [
    (None, "Please provide a model configuration"),
    ("[1, 2]", "Wrong model config. Please provide a dict, json string or path to a json file"),
    (ModelConfig.load(CONF), "Wrong model config. Please provide a dict, json string or path to a json file"),
    ({}, "Could not load model configuration"),
])
def test_build_refusals_send_nothing(proc, worker0, config, text):
    with pytest.raises(ValueError) as e:
        proc.build_model(config)
    assert str(e.value) == text and requests_of(worker0, "CreateModel") == []


def test_failed_registration_is_only_logged(proc, worker0, clock, proc_log):
    proc.build_model('{"name": "churn"}')
    worker0.register_fault = "registry down"
    assert proc.register_model() is None
    assert proc_log[-1].getMessage() == "Could not register AI model.\nregistry down"


@pytest.mark.parametrize("text", ["name = 'churn'", "naïve ✓", ""])
def test_find_model(proc, worker0, text):
    found = proc.find_model(text)
    assert isinstance(found, ModelSearchResults) and found.models[0]["query"] == text
    [req] = requests_of(worker0, "SearchModels")
    assert req.get("filter_string_b64", "") == base64.b64encode(text.encode("utf-8")).decode()
    assert req["max_results"] == 100


def test_unsuccessful_search_gives_none(proc, worker0, proc_log):
    worker0.search_fault = "no registry"
    proc_log.clear()
    assert proc.find_model("x") is None and proc_log == []


# -- predictions ------------------------------------------------------------------------

def test_predict_with_a_given_token(rec):
    p, r = rec
    assert p.predict("http://m/api", "tok") is None
    assert params(r.steps[0]) == ("PREDICT_API", [("PREDICT_API_URL", "http://m/api"), ("PREDICT_API_TOKEN", "tok")])
    assert p.worker.region.calls == []
    p.predict("http://m/api", "tok", ["a"], "p", "y", 3, 100, "lz4")
    assert [k for k, _ in params(r.steps[1])[1]] == [
        "PREDICT_API_URL", "PREDICT_API_TOKEN", "COLUMN_LIST", "NEW_COLUMN_NAME", "PREDICT_API_GROUND_TRUTH_COL",
        "PREDICT_API_MODEL_ID", "PREDICT_API_BATCH_SIZE", "COMPRESSION_ALGO"]
    p.predict("http://m/api", "tok", [], "", None, 0, 0, "")
    assert params(r.steps[2])[1][2:] == [("COMPRESSION_ALGO", "")]


def test_predict_fetches_a_session_token(rec, proc_log):
    p, r = rec
    p.predict("http://m/api", "")
    assert p.worker.region.calls == [{"api_url": "http://m/api", "for_upload": False, "token": None, "retry": 3}]
    assert params(r.steps[0])[1][1] == ("PREDICT_API_TOKEN", "session-token")
    p.worker.region.token = None
    assert p.predict("http://m/api") is None and len(r.steps) == 1
    assert proc_log[-1].getMessage() == ("No model API session token obtained, please try again or request a "
                                         "regular model API token")
    p.worker.region.error = ConnectionError("Could not get model api session token.\nrefused")
    with pytest.raises(ConnectionError):
        p.predict("http://m/api")
    assert len(r.steps) == 1


@pytest.mark.parametrize("url", [None, ""])
def test_predict_without_url(rec, proc_log, url):
    p, r = rec
    assert p.predict(url, "tok") is None
    assert r.steps == [] and p.worker.region.calls == [] and proc_log[-1].getMessage() == "Please enter api_url."
    assert proc_log[-1].levelno == logging.ERROR


def test_session_token_is_the_regions(rec):
    p, r = rec
    assert p.get_model_api_session_token("http://m/api", True, "old", 1) == "session-token"
    assert p.worker.region.calls == [{"api_url": "http://m/api", "for_upload": True, "token": "old", "retry": 1}]


def test_token_never_logged(proc, worker0, proc_log, caplog):
    caplog.set_level(logging.DEBUG)
    from standins.worker import Reply
    worker0.queue(Reply())  # the stand-in's engine would call the model API
    proc.predict("http://m/api", "SECRET-TOKEN-123", ["a"], "pred")
    assert requests_of(worker0, "RunSteps")[-1]["step_dict_list"][0]["step_params"]["PREDICT_API_TOKEN"] == \
        "SECRET-TOKEN-123"
    assert not any("SECRET-TOKEN-123" in r.getMessage() for r in caplog.records + proc_log)
    assert "SECRET-TOKEN-123" not in proc.get_leafbook_activity_log()


def test_offline_prediction_steps(rec):
    p, r = rec
    p.predict_with_offline_model(["a"], "p")
    assert params(r.steps[0]) == ("NODE_PREDICT", [("COLUMN_LIST", ["a"]), ("NEW_COLUMN_NAME", "p")])
    p.predict_with_offline_model(["a"], "p", 0, "runs:/1/m", "m.conf", "{}", "")
    assert [k for k, _ in params(r.steps[1])[1]] == [
        "COLUMN_LIST", "NEW_COLUMN_NAME", "MODEL_FORECAST_HORIZON", "NODE_MODEL_MLFLOW_MODEL_URI", "MODEL_CONF_FILE",
        "MODEL_CONF", "MODEL_PROBLEM_TYPE"]
    with pytest.raises(AssertionError, match="NEW_COLUMN_NAME"):
        p.predict_with_offline_model()
    with pytest.raises(AssertionError, match="COLUMN_LIST"):
        p.predict_with_offline_model(new_column_name="p")
    assert len(r.steps) == 2
