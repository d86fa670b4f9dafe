"""Loading the core definitions module: its classes, the package constants and
the documentation links."""
import json

import pytest

from kelvaracore import baseglyphs
from kelvaracore.baseglyphs import Baseglyphs, KVRDocsPageUrl

CLASSES = ["Baseglyphs", "Err", "KVRCoreType", "KVREng", "KVRFunction", "KVRConn", "KVRConnNames", "KVRConnIcons",
           "OPResultErrorCode", "OPResult", "ResourceAddress", "AWSResourceAddress", "KVRDocsPageUrl",
           "KVRFileType", "KvrDeserializer", "ModelType", "ModelAlgorithm"]


def test_classes_in_order_with_their_bases():
    names = [k for k, v in vars(baseglyphs).items() if isinstance(v, type) and v.__module__ == baseglyphs.__name__]
    assert names == CLASSES
    from enum import Enum
    for name in ["KVREng", "KVRConn", "OPResultErrorCode", "KVRFileType"]:
        assert getattr(baseglyphs, name).__bases__ == (str, Enum)
    assert baseglyphs.ModelType.__bases__ == (Enum,)
    assert baseglyphs.AWSResourceAddress.__bases__ == (baseglyphs.ResourceAddress,)
    assert baseglyphs.OPResult.__bases__ == (object,)


def test_import_touches_nothing_and_imports_no_other_module(run_py, tmp_path):
    home = tmp_path / "fresh"
    home.mkdir()
    out = run_py("""
        import sys, json
        import kelvaracore.baseglyphs as b
        print(json.dumps(sorted(m for m in sys.modules if m.startswith("kelvaracore"))))
    """, env={"HOME": str(home)})
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == ["kelvaracore", "kelvaracore.baseglyphs"]
    assert list(home.iterdir()) == []


def test_home_folder_paths(run_py, tmp_path):
    h = str(tmp_path / "h")
    out = run_py("""
        import json, os
        from kelvaracore.baseglyphs import Baseglyphs as B
        os.environ["HOME"] = "/elsewhere"
        names = ["CONFIG_PATH", "WORKING_DIR", "TEMP_FOLDER", "TASKS_PATH", "AUTOSAVE_PATH",
                 "SYNC_DOWNLOAD_FOLDER_IN_LOCAL", "SYNC_UPLOAD_FOLDER_IN_LOCAL", "MLFLOW_DEFAULT_DB",
                 "MLFLOW_DEFAULT_CONN_STR", "MLFLOW_DEFAULT_ARTIFACTS_DIR"]
        print(json.dumps({n: getattr(B, n) for n in names}))
    """, env={"HOME": h})
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {
        "CONFIG_PATH": f"{h}/.kelvara",
        "WORKING_DIR": f"{h}/kelvara",
        "TEMP_FOLDER": f"{h}/.kelvara/temp",
        "TASKS_PATH": f"{h}/.kelvara/tasks",
        "AUTOSAVE_PATH": f"{h}/kelvara/autosave",
        "SYNC_DOWNLOAD_FOLDER_IN_LOCAL": f"{h}/kelvara/sync/download",
        "SYNC_UPLOAD_FOLDER_IN_LOCAL": f"{h}/kelvara/sync/upload",
        "MLFLOW_DEFAULT_DB": f"{h}/kelvara/mlflow/mlflow.db",
        "MLFLOW_DEFAULT_CONN_STR": f"sqlite:///{h}/kelvara/mlflow/mlflow.db",
        "MLFLOW_DEFAULT_ARTIFACTS_DIR": f"{h}/kelvara/mlflow/mlruns",
    }


@pytest.mark.parametrize("present", [True, False])
def test_worker_marker_is_tested_once_at_import(run_py, present):
    out = run_py(f"""
        import os.path
        asked = []
        real = os.path.exists
        def exists(p):
            asked.append(p)
            return {present} if p == "/home/ubuntu/.kelvara/kelvaranode" else real(p)
        os.path.exists = exists
        from kelvaracore.baseglyphs import Baseglyphs
        first = Baseglyphs.IS_SKYBERTH
        os.path.exists = lambda p: not {present}
        print(first, Baseglyphs.IS_SKYBERTH, asked)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"{present} {present} ['/home/ubuntu/.kelvara/kelvaranode']"


def test_import_fails_without_a_home_folder(run_py):
    out = run_py("""
        import pathlib
        def no_home():
            raise RuntimeError("Could not determine home directory.")
        pathlib.Path.home = staticmethod(no_home)
        import kelvaracore.baseglyphs
    """)
    assert out.returncode != 0
    assert "RuntimeError: Could not determine home directory." in out.stderr


def test_paths_follow_the_machine_separator(run_py):
    # Joined paths take the separator of the importing machine; the worker
    # paths built by concatenation keep theirs.
    out = run_py("""
        import os, ntpath
        os.path = ntpath
        from kelvaracore.baseglyphs import Baseglyphs as B
        print(B.UPLOAD_FOLDER_IN_NODE, B.CONTAINER_BUILDER_DOCKER_FILE_PATH, B.TEMP_FOLDER.endswith(".kelvara\\\\temp"))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["/home/ubuntu/kelvara/upload", "/home/ubuntu/build\\Dockerfile", "True"]


def test_first_constants_in_order():
    names = [k for k in vars(Baseglyphs) if k.isupper()]
    assert names[:21] == [
        "CORE_VERSION", "BUILD_DATE", "CONFIG_DIR", "CONFIG_PATH", "WORKING_DIR", "NODE_HOME_PATH", "IS_SKYBERTH",
        "SYNC_IGNORED_FILE_TYPES", "SYNC_IGNORE_UNIX_HIDDEN_FILES", "NODE_MODEL_CACHE_PATH",
        "API_AUTO_COMPRESS_SIZE", "API_MAX_MESSAGE_FOOTER_LEN", "API_DEFAULT_TIMEOUT_SEC", "DATA_PROFILE_DIR",
        "APP_FILE_TYPE", "TEMP_FOLDER", "TASKS_PATH", "AUTOSAVE_PATH", "UPLOAD_FOLDER_IN_NODE",
        "SYNC_DOWNLOAD_FOLDER_IN_LOCAL", "SYNC_UPLOAD_FOLDER_IN_LOCAL"]
    assert names[-2:] == ["PERSONAL_STARTUP_SCRIPT_FOLDER", "PERSONAL_STARTUP_SCRIPT_PATH"]


@pytest.mark.parametrize("name, value", [
    ("CORE_VERSION", "25.5.0"),
    ("EXT_SVC_DEFAULT_PORTS", {"jupyter_lab": 9000, "mlflow": 5500, "sparkui": 4040, "daskui": 8787,
                               "streamlit": 8501, "vscode": 8080, "vllm": 8585}),
    ("MODEL_FILES", ["model.json", "model.zip", "model.pkl", "model.ubj", "model.py"]),
    ("LOW_DISK_WARNING_LEVEL_PERCENTAGE", 1.0),
    ("MAX_EXCEL_ROWS", 1048576),
    ("UPLOAD_FOLDER_IN_NODE", "/home/ubuntu/kelvara/upload"),
    ("CONTAINER_BUILDER_DOCKER_CONF_FILE_PATH", "/home/ubuntu/build/.docker/config.json"),
    ("CONTAINER_BUILDER_LOG_FILE_PATH", "/home/ubuntu/build/build.log"),
    ("PERSONAL_STARTUP_SCRIPT_PATH", "/home/ubuntu/my/scripts/startup.sh"),
])
def test_constant_values(name, value):
    assert getattr(Baseglyphs, name) == value
    assert type(getattr(Baseglyphs, name)) is type(value)


def test_value_types_and_shapes():
    assert list(Baseglyphs.EXT_SVC_DEFAULT_PORTS) == ["jupyter_lab", "mlflow", "sparkui", "daskui", "streamlit",
                                                      "vscode", "vllm"]
    assert type(Baseglyphs.RETRY_SEC_AFTER_CONNECTION_REFUSED) is float
    assert type(Baseglyphs.RETRY_AFTER_CONNECTION_REFUSED) is int
    addr = Baseglyphs.CONTAINER_BUILDER_INTERNAL_ADDR
    assert addr.startswith("http://") and addr.endswith(":51001")
    assert Baseglyphs.CONFIG_PATH != Baseglyphs.WORKING_DIR


def test_docs_links():
    assert KVRDocsPageUrl.BASE_URL.startswith("https://") and not KVRDocsPageUrl.BASE_URL.endswith("/")
    assert KVRDocsPageUrl.TUTORIAL == KVRDocsPageUrl.BASE_URL + "/tutorial/start/"
    assert KVRDocsPageUrl.TUTORIAL_DEV == "http://127.0.0.1:8000/tutorial/start/"
    assert KVRDocsPageUrl.DISPLAY_TUTORIAL_IN_BROWSER is True
