"""The model facade: MLflow types and signatures of a dataframe, model
configurations, the facade itself, and its region calls against the console
and model host stand-ins."""
import json

import pandas as pd
import pytest

import kelvaracore
from kelvaracore import zonewarden
from kelvaracore.api_def import ModelConfig
from kelvaracore.basetuning import Basetuning
from kelvaracore.seerkit import models
from kelvaracore.seerserve import Seerserve
from standins.console_api import API

DataType = pytest.importorskip("mlflow.types.schema").DataType
MODELS_GET = ("GET", API + "modelhost/models/")


@pytest.mark.parametrize("series, expected", [
    (pd.Series([1.5], dtype="float16"), "double"), (pd.Series([1.5], dtype="float64"), "double"),
    (pd.Series([1], dtype="int8"), "long"), (pd.Series([1], dtype="int64"), "long"),
    (pd.Series([1], dtype="uint8"), "string"), (pd.Series([1], dtype="Int64"), "string"),
    (pd.Series([True], dtype="bool"), "boolean"), (pd.Series([True], dtype="boolean"), "boolean"),
    (pd.Series(pd.to_datetime(["2024-01-01"])), "datetime"),
    (pd.Series(pd.to_datetime(["2024-01-01"], utc=True)), "datetime"),
    (pd.Series(pd.to_timedelta(["1s"])), "string"), (pd.Series(["a"], dtype="category"), "string"),
    (pd.Series(["a"], dtype="string"), "string"), (pd.Series(["a"], dtype=object), "string"),
])
def test_mlflow_type_follows_the_dtype_text(series, expected):
    assert models.get_mlflow_data_type(pd.DataFrame({"c": series}), "c") == getattr(DataType, expected)


@pytest.fixture
def frame():
    return pd.DataFrame({"age": [30, 41], "income": [1.5, 2.5], "name": ["a", "b"], "label": [True, False]})


def columns(schema):
    return None if schema is None else [(c.name, c.type.name) for c in schema.inputs]


def test_signature_and_configuration_of_a_frame(frame):
    sig = models.get_model_signature(frame, "label")
    assert columns(sig.inputs) == [("age", "long"), ("income", "double"), ("name", "string")]
    assert columns(sig.outputs) == [("label", "boolean")]
    text = models.get_model_signature_json(frame, "label")
    assert text == json.dumps(sig.to_dict()) and json.loads(text)["outputs"]
    conf = models.create_model_config(frame, "label", "churn", "classification", score=0.75)
    assert isinstance(conf, ModelConfig)
    assert (conf.model_name, conf.problem_type, conf.version_name, conf.final_model, conf.score, conf.target,
            conf.model_signature_json) == ("churn", "classification", None, None, 0.75, "label", text)


def test_members_look_each_other_up_on_the_facade(frame, monkeypatch):
    """Signatures ask models.get_mlflow_data_type at call time, so a replaced
    member takes effect."""
    monkeypatch.setattr(models, "get_mlflow_data_type", staticmethod(lambda df, col: DataType.binary))
    assert columns(models.get_model_signature(frame).inputs) == [(c, "binary") for c in frame.columns]


@pytest.mark.parametrize("data, target, inputs, outputs", [
    ({"a": [1], "b": [1.0]}, None, [("a", "long"), ("b", "double")], None),
    ({"a": [1], "b": [1.0]}, "", [("a", "long"), ("b", "double")], None),
    ({"y": [True]}, "y", None, [("y", "boolean")]),
])
def test_signature_target_cases(data, target, inputs, outputs):
    sig = models.get_model_signature(pd.DataFrame(data), target)
    assert (columns(sig.inputs), columns(sig.outputs)) == (inputs, outputs)


def test_signature_failures():
    with pytest.raises(AttributeError, match="^No input or output schema was generated for model signature. "
                                             "Please make sure you provided a valid Pandas dataframe$"):
        models.create_model_config(pd.DataFrame())
    with pytest.raises(KeyError):  # every column an input, then the target's own lookup
        models.get_model_signature(pd.DataFrame({"a": [1]}), "missing")


@pytest.mark.parametrize("call, error", [
    ("models.create_model_config(None)", "AttributeError"),
    ("models.get_model_signature_json(None)", "AttributeError"),
    ("models.get_model_signature(pd.DataFrame())", "AttributeError"),  # no column and no target
    ("models.get_mlflow_data_type(None, 'c')", "TypeError"),
    ("models.get_mlflow_data_type(pd.DataFrame(), 'c')", "KeyError"),
])
def test_a_call_that_cannot_succeed_fails_before_mlflow_is_imported(call, error, run_py):
    out = run_py(f"""
        import sys
        import pandas as pd
        from kelvaracore.seerkit import models
        try:
            {call}
        except Exception as e:
            print(type(e).__name__, "mlflow" in sys.modules)
    """)
    assert out.stdout.splitlines()[-1:] == [f"{error} False"], out.stderr


def test_load_config_from_dict_text_and_file(tmp_path, monkeypatch):
    d = {"model_name": "m", "score": 0.5, "extra": 1}
    (tmp_path / "conf.json").write_text(json.dumps(d))
    for value in (d, json.dumps(d), str(tmp_path / "conf.json")):
        conf = models.load_config(value, "surplus", other=1)
        assert (conf.model_name, conf.score, conf.extra) == ("m", 0.5, 1)
    monkeypatch.setattr(kelvaracore.seerkit.JsonLoader, "load_json", staticmethod(lambda v: pytest.fail("read")))
    assert models.load_config(d).model_name == "m"  # a dictionary is not read again


@pytest.mark.parametrize("value", ["[1, 2]", [1, 2], None, 3])
def test_load_config_refuses_what_is_no_dictionary(value):
    with pytest.raises(ValueError, match="^Wrong model config. Please provide a dict, json string or path to a "
                                         "json file$"):
        models.load_config(value)


def test_facade_refuses_construction_and_carries_its_classes():
    class Mine(models):
        pass
    for cls, name in ((models, "models"), (Mine, "Mine")):
        with pytest.raises(SystemError) as e:
            cls()
        assert str(e.value) == (name + " class cannot be instantiated. Please call methods directly, e.g. "
                                + name + ".some_method()")
    assert models.server is Seerserve and models.ModelConfig is ModelConfig
    assert kelvaracore.models is models and kelvaracore.experiments is kelvaracore.trialkit.experiments
    with pytest.raises(TypeError):
        models.zip([], None, "surplus")


# -- region calls ----------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: models.deploy("dk", "p", "m"), lambda: models.get_session_token("http://x/p/m/"),
    models.get_list, models.get_deployment_list, models.get_prefix_list,
])
def test_region_calls_need_a_region(call, monkeypatch):
    monkeypatch.setattr(zonewarden.regions, "current_region", staticmethod(lambda: None))
    with pytest.raises(ConnectionError, match="^Could not connect to current region$"):
        call()


@pytest.fixture
def stack(console, home, monkeypatch):
    """The console's login as the current region, with the model host (prefix
    "p1") behind the same origin."""
    from standins.loopback import Front
    from standins.model_host import ModelHost
    for name in ("KVR_URL", "KVR_TOKEN", "KVR_API_TOKEN", "KUBERNETES_SERVICE_HOST", "KVR_K8S_HOSTS"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(zonewarden, "basetuning_glbl", Basetuning())
    monkeypatch.setattr(zonewarden.regions, "_regions__last_region", None)
    with ModelHost() as model_host, Front(console) as front:
        front.mount("/p1/", model_host)
        zonewarden.regions.login(url=front.url, token=console.make_token("refresh"))
        yield front, model_host


def test_deploy_lists_and_tokens_through_the_current_region(stack, console, tmp_path):
    front, model_host = stack
    d = tmp_path / "model"
    d.mkdir()
    (d / "model.py").write_text("def predict(df): return df\n")
    since = len(console.requests)
    assert list(models.get_list()) == list(models.get_list()) == []
    assert [(r.method, r.target.split("?")[0]) for r in console.requests[since:]].count(MODELS_GET) == 1
    dynamic, version_url, meta_url = models.deploy("dk", "p1", "m1", str(d), "surplus", unknown=1)
    assert dynamic == front.url + "/p1/m1/" and meta_url == version_url + "?get_meta=true"
    assert "model.py" in model_host.uploads[-1].part_names
    assert [m.name for m in models.get_list()] == ["m1"]  # the deployment reloaded the list
    assert models.get_prefix_list() == zonewarden.regions.current_region().model_prefix_list
    assert [dep.key for dep in models.get_deployment_list()] == [
        dep.key for dep in zonewarden.regions.current_region().model_deployment_list]
    model_host.model_ids[version_url[len(front.url):]] = 7
    token = models.get_session_token(api_url=version_url, for_upload=True)
    assert console.session_claims(token)["upload"] == "True"
    assert models.get_session_token(version_url, token=token) == token  # still valid: handed back
