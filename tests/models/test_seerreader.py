"""Model .conf files: fields, missing-key report and the files to upload."""
import os

import pytest

from kelvaracore.seerreader import Seerreader

FULL = """[model]
name = "churn"
desc = Predicts churn
features = "a", 'b' ,c
features_help = one,two,three
predicted_label_name = label
contact = ada@example.com
model_file = model.pkl
"""

MISSING_ALL = (
    "'name' key (model name) is missing.\n"
    "'desc' key (model description) is missing.\n"
    "'features' key with a list of features separated by comma (,) is missing.\n"
    "'predicted_label_name' key is missing.\n"
    "'model_file' key needs to be defined.\n"
)


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "model.pkl").write_bytes(b"m")
    (tmp_path / "a.pkl").write_bytes(b"a")
    return tmp_path


def reader(folder, text):
    path = folder / "model.conf"
    path.write_text(text)
    return Seerreader(str(path))


def test_fields_in_order(folder):
    r = reader(folder, FULL)
    assert list(vars(r)) == ["config", "model_conf_content", "model_conf_path", "model_root_dir", "name", "desc",
                             "features_list", "predicted_label_name", "contact", "features_help_list",
                             "model_artifacts", "model_artifacts_include_sub_dirs", "model_file"]
    assert (r.name, r.desc, r.predicted_label_name, r.contact, r.model_file) == \
        ("churn", "Predicts churn", "label", "ada@example.com", "model.pkl")
    assert r.features_list == ["a", "b", "c"] and r.features_help_list == ["one", "two", "three"]
    assert r.model_artifacts is None and r.model_root_dir == str(folder)
    assert r.model_conf_content == FULL and r.verify_model_conf() == ""


@pytest.mark.parametrize("features, help_, features_list, help_list", [
    ("a,,b", None, ["a", "", "b"], []),
    ("a, '\"x\"', b", "h1, '\"x\"' ,h3", ["a", '"x"', "b"], ["h1", "x", "h3"]),
    ("a,b", "\tq\t,'r'", ["a", "b"], ["q", "r"]),
])
def test_feature_splitting(folder, features, help_, features_list, help_list):
    text = f"[model]\nfeatures = {features}\n" + (f"features_help = {help_}\n" if help_ else "")
    r = reader(folder, text)
    assert r.features_list == features_list and r.features_help_list == help_list


@pytest.mark.parametrize("text, counts", [
    ("[model]\nfeatures = a,b,c\nfeatures_help = x,y\n", (2, 3)),
    ("[model]\nfeatures_help = x,y\n", (2, 0)),
])
def test_feature_help_mismatch_goes_to_stderr(folder, capsys, text, counts):
    r = reader(folder, text)
    assert r.features_help_list == []
    assert capsys.readouterr().err == (
        f"Error reading 'features_help' key in model .conf file. Number of help info ({counts[0]}) does not match "
        f"number of items in 'features' ({counts[1]}). Feature help will be ignored\n")


@pytest.mark.parametrize("text, report", [
    ("[other]\nname = x\n", MISSING_ALL),
    ("[model]\nname =\ndesc = d\nfeatures = f\npredicted_label_name = l\nmodel_file = m\n",
     "'name' key (model name) is missing.\n"),
    ("[DEFAULT]\nname = n\n[model]\ndesc = d\nfeatures = f\npredicted_label_name = l\nmodel_file = m\n", ""),
    ("[model]\nname = %(desc)s!\ndesc = d\nfeatures = f\npredicted_label_name = l\nmodel_file = m\n", ""),
])
def test_verify_report(folder, text, report):
    assert reader(folder, text).verify_model_conf() == report


def test_empty_key_is_empty_text_and_absent_is_none(folder):
    r = reader(folder, "[model]\nname =\n")
    assert r.name == "" and r.desc is None


@pytest.mark.parametrize("text, error", [
    ("name = x\n", "MissingSectionHeaderError"),
    ("[model]\nname = a\nname = b\n", "DuplicateOptionError"),
    ("[model]\nname = %(nope)s\n", "InterpolationMissingOptionError"),
    ("[model]\nname = 100%\n", "InterpolationSyntaxError"),
])
def test_parser_errors_pass_through(folder, text, error):
    with pytest.raises(Exception) as info:
        reader(folder, text)
    assert type(info.value).__name__ == error


@pytest.mark.parametrize("artifacts, expected", [
    ("*", ["{d}", "{conf}", "{d}/model.pkl"]),
    ('"*"', ["{d}", "{conf}", "{d}/model.pkl"]),
    ("a.pkl, model.pkl", ["{d}/a.pkl", "{d}/model.pkl", "{conf}"]),
    ("a*.pkl", ["{d}/a.pkl", "{conf}", "{d}/model.pkl"]),
])
def test_artifact_list(folder, artifacts, expected):
    r = reader(folder, f"[model]\nmodel_artifacts = {artifacts}\nmodel_file = model.pkl\n")
    d, conf = str(folder), str(folder / "model.conf")
    assert r.get_model_artifact_list() == [e.format(d=d, conf=conf) for e in expected]


def test_artifact_errors(folder):
    with pytest.raises(FileNotFoundError):
        reader(folder, "[model]\nmodel_artifacts = nothere.pkl\nmodel_file = model.pkl\n").get_model_artifact_list()
    with pytest.raises(AssertionError):
        reader(folder, "[model]\nname = x\n").get_model_artifact_list()


def test_content_given_is_parsed_instead_of_the_file(folder):
    path = folder / "model.conf"
    path.write_text("[model]\nname = from file\n")
    r = Seerreader(str(path), model_conf_content="[model]\nname = given\nmodel_file = model.pkl\n")
    assert r.name == "given"
    assert r.get_model_artifact_list() == [str(path), str(folder / "model.pkl")]


def test_bare_file_name_uses_the_current_folder(folder, monkeypatch):
    (folder / "model.conf").write_text("[model]\nmodel_file = model.pkl\n")
    monkeypatch.chdir(folder)
    r = Seerreader("model.conf")
    assert r.model_root_dir == os.getcwd()
    assert r.get_model_artifact_list() == ["model.conf", os.path.join(os.getcwd(), "model.pkl")]


@pytest.mark.parametrize("path", ["/no/such/model.conf", "s3://bucket/model.conf"])
def test_missing_paths_fail_the_assertions(path):
    with pytest.raises(AssertionError):
        Seerreader(path)


def test_empty_text_is_refused(folder):
    with pytest.raises(AssertionError, match="A local path with model conf or model conf content needs to passed"):
        reader(folder, "")
