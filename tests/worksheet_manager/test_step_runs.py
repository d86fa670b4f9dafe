"""Running steps: on the worker in one request, locally with the data
preparation engine, model API tokens and model files."""
import pandas as pd
import pytest

from kelvaracore.api_base import InMemoryConnConf
from kelvaracore.baseglyphs import OPResult
from kelvaracore.leafwarden import WorksheetManager
from kelvaracore.steps import Step, StepParam, StepType
from worksheet_manager.conftest import activity_texts


def formula(name="s", expr="col[a]+col[b]"):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: name, StepParam.FORMULA_EXPRESSION: expr})


# -- on the worker -----------------------------------------------------------------------

def test_formula_step_runs_on_the_worker(loaded, worker0, api_calls):
    steps_before, log_before = list(loaded.leafbook.step_list), activity_texts(loaded)
    step = formula()
    result = loaded.run_step_list_on_node([step])
    assert result.success and result.msg == "Steps completed"
    state = worker0.processes[1].state
    assert state["df"]["s"].tolist() == [11.5, 22.5, 33.5]
    ((name, kwargs),) = api_calls
    assert name == "get_op_result" and kwargs["wirecaller"] is loaded.wirecaller
    assert kwargs["request"].step_dict_list[0] is step.__dict__ and kwargs["request"].reset_steps is False
    # Nothing is recorded locally.
    assert loaded.leafbook.step_list == steps_before and activity_texts(loaded) == log_before


def test_worker_step_failure_and_reset(loaded, worker0):
    assert loaded.run_step_list_on_node([formula("t", "col[a]*2")]).success
    failed = loaded.run_step_list_on_node([formula("u", "col[nope]+1")])
    assert failed.error and failed.msg.startswith("Step failed")
    assert loaded.run_step_list_on_node([], reset_steps=True).success
    assert list(worker0.processes[1].state["df"].columns) == ["a", "b", "c"]
    frames = [f.request for f in worker0.processes[1].frames if (f.request or {}).get("meta", {}).get(
        "meta_name") == "RunSteps"]
    assert frames[-1]["step_dict_list"] == [] and frames[-1]["reset_steps"] is True


def test_on_node_without_a_process_lets_the_error_through():
    with pytest.raises(ValueError):
        WorksheetManager().run_step_list_on_node([formula()])


# -- locally --------------------------------------------------------------------------------

@pytest.fixture
def local(frame):
    m = WorksheetManager()
    m.load(InMemoryConnConf(df=frame))
    return m


def test_run_step_records_and_logs(local):
    step = formula()
    result = local.run_step(step)
    assert result.success and result.msg.startswith(step.get_friendly_name() + " completed in ")
    assert result.msg.endswith(" seconds")
    assert local.leafbook.df["s"].tolist() == [11.5, 22.5, 33.5]
    assert local.leafbook.step_list[-1] is step and activity_texts(local)[-1] == ("SUCCESSFUL", result.msg)


def test_run_step_without_recording(local):
    n = len(local.leafbook.step_list)
    assert local.run_step(formula(), record_step=False).success
    assert "s" in local.leafbook.df and len(local.leafbook.step_list) == n and len(activity_texts(local)) == 2


def test_worker_only_step_fails_locally(local):
    step = Step(StepType.NODE_RUN_SQL, {})
    before, steps = local.leafbook.df, list(local.leafbook.step_list)
    result = local.run_step(step)
    assert result.error
    assert result.msg == step.get_friendly_name() + " failed (Worker steps need to be run in the child class at the Worker)"
    assert local.leafbook.df is before and local.leafbook.step_list == steps
    assert activity_texts(local)[-1] == ("ERROR", result.msg + "\nDetails: " + result.details)


def test_run_step_without_worksheet_raises():
    m = WorksheetManager()
    m.leafbook = None
    with pytest.raises(AssertionError):
        m.run_step(formula())
    (result,) = m.run_step_list([formula()])
    assert result.error and result.msg == "Could not run steps" and "AssertionError" in result.details


def test_missing_frame_field_waits_once(local, monkeypatch):
    from kelvaracore import leafwarden
    pauses = []
    monkeypatch.setattr(leafwarden, "_sleep", pauses.append)
    del local.leafbook.df
    result = local.run_step(formula())
    assert pauses == [1] and result.error  # the frame did not come back


def test_step_list_goes_on_after_a_failure(local):
    results = local.run_step_list([formula("p", "col[a]*2"), formula("q", "col[nope]+1"), formula("r", "col[p]+1")])
    assert [r.success for r in results] == [True, False, True]
    assert local.leafbook.df["r"].tolist() == [3, 5, 7]
    assert [(e.col_name, e.view_index) for e in local.leafbook.col_view_stat_list] == [
        ("a", 0), ("b", 1), ("c", 2), ("p", 3), ("r", 4)]


def test_step_list_with_reset(local, frame):
    local.run_step_list([formula()])
    assert local.run_step_list([], reset_steps=True) == []
    assert list(local.leafbook.df.columns) == ["a", "b", "c"]
    assert [s.step_type for s in local.leafbook.step_list] == [StepType.LOAD]


def test_step_list_error_outside_the_steps(local, monkeypatch):
    monkeypatch.setattr(WorksheetManager, "refresh_col_view_stat", lambda self: 1 / 0)
    results = local.run_step_list([formula(), formula("t")])
    assert [r.success for r in results] == [True, False]
    assert results[1].msg == "Could not run steps" and results[1].details.startswith("ZeroDivisionError: ")


def test_node_only_step_question():
    assert WorksheetManager.has_node_only_step([formula(), Step(StepType.NODE_RUN_SQL, {})]) is True
    assert WorksheetManager.has_node_only_step([formula()]) is False


# -- model API tokens -------------------------------------------------------------------

def predict(url="http://models.example:8080/api/predict", **params):
    step = Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: url, StepParam.PREDICT_API_TOKEN: None})
    step.step_params.update(params)
    return step


class Engine:
    """Stands in for the data preparation engine: the frame goes through."""

    def run_step(self, df, step):
        return df


@pytest.fixture
def logins(console, home, monkeypatch):
    """Saved logins (as the user configuration lists them) for the console
    stand-in, one per host name given."""
    from kelvaracore.api_k8s import K8sConfig
    from kelvaracore.basetuning import basetuning_glbl
    from standins.console_api import USER_EMAIL, USERNAME

    def save(*hosts, tokens=None):
        tokens = tokens or [console.make_token("refresh")] * len(hosts)
        saved = [K8sConfig(host_url="http://" + h, email=USER_EMAIL, username=USERNAME,
                           refresh_token=t) for h, t in zip(hosts, tokens)]
        monkeypatch.setattr(basetuning_glbl, "get_k8s_config_list", lambda: list(saved))
    return save


@pytest.mark.parametrize("token", ["given-token", ""])
def test_given_token_needs_no_console(token):
    step = predict(**{StepParam.PREDICT_API_TOKEN: token, StepParam.PREDICT_API_MODEL_ID: 7})
    same, result = WorksheetManager._handle_auth(step)
    assert same is step and result.success and step.step_params[StepParam.PREDICT_API_TOKEN] == token
    assert WorksheetManager._handle_auth(formula())[1].success


def test_token_fetched_for_the_saved_login(console, logins, all_logs):
    host = console.url.split("//")[1]
    logins(host)
    step = predict(url=f"http://{host}/model/api", **{StepParam.PREDICT_API_MODEL_ID: "7",
                                                      StepParam.PREDICT_API_TOKEN: None})
    same, result = WorksheetManager._handle_auth(step)
    assert same is step and result.success and result.msg is None
    token = step.step_params[StepParam.PREDICT_API_TOKEN]
    claims = console.session_claims(token)
    assert (claims["kind"], claims["model_id"], claims["upload"]) == ("model", "7", "False")
    # Run locally, the token stays out of the activity log, log records and results.
    m = WorksheetManager()
    m.load_df(pd.DataFrame({"a": [1]}))
    del step.step_params[StepParam.PREDICT_API_TOKEN]
    run = m.run_step(step, dpc=Engine())
    again = step.step_params[StepParam.PREDICT_API_TOKEN]
    assert run.success and console.session_claims(again)["model_id"] == "7"
    where = [e.activity_text for e in m.leafbook.activity_log_list] + [run.msg, str(run.details)]
    where += [r.getMessage() for r in all_logs]
    assert not [w for w in where if token in w or again in w]


def test_port_must_match_and_first_login_wins(console, logins):
    host = console.url.split("//")[1]          # 127.0.0.1:PORT
    bare = host.split(":")[0]
    good = console.make_token("refresh")
    logins(bare, host, host, tokens=[good, good, "not-a-token"])
    step = predict(url=f"http://{bare}:1/x", **{StepParam.PREDICT_API_MODEL_ID: 3})
    _, result = WorksheetManager._handle_auth(step)
    assert result.error and result.msg.startswith("Unable to predict from url : ")
    # The first of the two logins of the host (the one with a valid token) is used.
    step = predict(url=f"http://{host}/x", **{StepParam.PREDICT_API_MODEL_ID: 3})
    assert WorksheetManager._handle_auth(step)[1].success


# Passwords the URL parser reads only in part ("/", "?" or "#" end its
# network location) or not at all.
PASSWORDS = ["s3cr3t", "s3/cr3t", "s3?cr3t", "s3#cr3t", "p/w"]


@pytest.mark.parametrize("password", PASSWORDS)
def test_no_login_for_the_host(home, local, password):
    url = f"https://ann:{password}@nowhere.example/predict"
    step = predict(url=url, **{StepParam.PREDICT_API_MODEL_ID: 5})
    steps, log = list(local.leafbook.step_list), activity_texts(local)
    result = local.run_step(step, dpc=Engine())
    assert result.error and result.details is None
    # The URL's user information is not repeated in the message.
    assert result.msg == ("Unable to predict from url : https://***@nowhere.example/predict \n"
                          "You need to login for https://***@nowhere.example \n"
                          "Enter your credentials from settings.")
    assert local.leafbook.step_list == steps and activity_texts(local) == log


class Failing:
    """An engine whose prediction fails with an error that names the URL."""

    def run_step(self, df, step):
        raise ConnectionError("Could not reach " + step.step_params[StepParam.PREDICT_API_URL])


@pytest.mark.parametrize("password", PASSWORDS)
@pytest.mark.parametrize("engine, ok", [(Engine(), True), (Failing(), False)])
def test_url_password_stays_out_of_step_run_entries(local, all_logs, engine, ok, password):
    """The step's description names its URL; the URL's user information is
    shown as "***" in the entry and the result."""
    url = f"https://ann:{password}@models.example/predict"
    step = predict(url=url, **{StepParam.PREDICT_API_TOKEN: "tok", StepParam.PREDICT_API_MODEL_ID: 5})
    result = local.run_step(step, dpc=engine)
    assert result.success is ok
    assert "https://***@models.example/predict" in result.msg
    where = [e.activity_text for e in local.leafbook.activity_log_list] + [result.msg, str(result.details)]
    where += [r.getMessage() for r in all_logs]
    assert not [w for w in where if password in w or "ann:" in w]
    assert step.step_params[StepParam.PREDICT_API_URL] == url  # the step keeps its URL


def test_refused_token_request(console, logins):
    host = console.url.split("//")[1]
    logins(host)
    console.fail("/console/api/modelhost/model-auth/", 403)
    step = predict(url=f"http://{host}/x", **{StepParam.PREDICT_API_MODEL_ID: 3})
    _, result = WorksheetManager._handle_auth(step)
    assert result.error and result.msg.startswith("Could not get model auth token")
    assert step.step_params.get(StepParam.PREDICT_API_TOKEN) is None


@pytest.mark.parametrize("params, text", [
    ({}, "Either a api token or model id must be provided"),
    ({StepParam.PREDICT_API_MODEL_ID: 1, "drop_url": True}, "Predict api url must be provided"),
    ({StepParam.PREDICT_API_MODEL_ID: 1, "url": "no-scheme/x"}, "Could not locate predict api dns")])
def test_token_preconditions(local, params, text):
    params = dict(params)
    url = params.pop("url", "http://h/x")
    drop = params.pop("drop_url", False)
    step = predict(url=url, **params)
    if drop:
        del step.step_params[StepParam.PREDICT_API_URL]
    with pytest.raises(AssertionError, match=text):
        WorksheetManager._handle_auth(step)
    if drop:
        result = local.run_step(step)
        assert result.msg == step.get_friendly_name() + " failed (Predict api url must be provided)"
        assert activity_texts(local)[-1][0] == "ERROR"


def test_model_id_must_be_a_number(home):
    with pytest.raises(ValueError):
        WorksheetManager._handle_auth(predict(**{StepParam.PREDICT_API_MODEL_ID: "seven"}))


# -- model files ------------------------------------------------------------------------

@pytest.fixture
def model_conf(tmp_path):
    folder = tmp_path / "m"
    folder.mkdir()
    (folder / "model.pkl").write_bytes(b"weights")
    (folder / "vocab.txt").write_text("a b")
    conf = folder / "model.conf"
    conf.write_text('[model]\nname = "churn"\ndesc = d\nfeatures = a\npredicted_label_name = y\n'
                    "model_file = model.pkl\nmodel_artifacts = vocab.txt\n")
    return conf


def test_model_files_reach_the_model_cache(loaded, worker0, model_conf, api_calls):
    result = loaded._upload_model_files(str(model_conf))
    assert result.success
    (call,) = [kw for name, kw in api_calls if name == "upload_files"]
    assert call["node_path"] == "~/model_cache" and call["client_path_to_cut"] is None
    assert (call["recursive"], call["skip_unmodified_files"]) == (False, True)
    cached = worker0.home / "model_cache" / str(model_conf.parent).lstrip("/")
    assert (cached / "model.pkl").read_bytes() == b"weights" and (cached / "vocab.txt").read_text() == "a b"


def test_failed_model_upload_is_reported(loaded, model_conf, monkeypatch):
    from kelvaracore.api_manager import api_manager_glbl
    failed = OPResult(error=True, msg="Could not upload files to worker. OSError: disk full")
    monkeypatch.setattr(api_manager_glbl, "upload_files", lambda **kw: failed)
    assert loaded._upload_model_files(str(model_conf)) is failed
