"""The toolkit module: what importing it creates, and the `apps` facade."""
import inspect

import pytest

import kelvaracore
from kelvaracore import stagekit


FACADE = {
    "api": "ApiModuleHelper", "deploy": "AppDeploymentHelper",
    "get_session_token": "AppDeploymentHelper", "test_app": "AppDeploymentHelper",
    "delete": "AppDeploymentHelper", "delete_version": "AppDeploymentHelper",
    "get_list": "AppDeploymentHelper", "get_prefix_list": "AppDeploymentHelper",
    "get_deployment_setting_list": "AppDeploymentHelper", "test_api": "ApiModuleHelper",
    "analyze": "ApiModuleHelper", "prepare_db": "AppDeploymentHelper",
    "remove_db": "AppDeploymentHelper", "secure_page": "StHelper", "get_user_id": "StHelper",
    "get_username": "StHelper", "get_user_email": "StHelper", "get_user_groups": "StHelper",
    "user_is_admin": "StHelper", "get_app_id": "StHelper", "get_app_prefix": "StHelper",
    "get_app_name": "StHelper", "get_app_version": "StHelper", "development_mode": "StHelper",
    "set_cookie": "StHelper", "get_cookie": "StHelper", "delete_cookie": "StHelper",
}


def test_facade_members_are_the_class_functions_and_nothing_else():
    members = [n for n in vars(stagekit.apps) if not n.startswith("__")]
    assert members == list(FACADE)
    for name, owner in FACADE.items():
        assert getattr(stagekit.apps, name) is getattr(getattr(stagekit, owner), name)
    for hidden in ("get_access_token", "error_and_stop", "load_api_modules", "has_apis"):
        assert not hasattr(stagekit.apps, hidden)
    assert kelvaracore.apps is stagekit.apps


def test_facade_refuses_construction():
    # apps is a toolkit facade: the refusal of subclasses and of arguments is
    # the facade builder's (tests/toolkit/test_toolkit.py)
    with pytest.raises(SystemError) as e:
        stagekit.apps()
    assert str(e.value) == ("apps class cannot be instantiated. Please call methods directly, "
                            "e.g. apps.some_method()")


def test_class_level_values_at_import():
    helper = stagekit.ApiModuleHelper
    assert helper.IGNORED_FOLDERS == ["pages", "db"] and helper.IGNORED_FILES == ["Home.py"]
    assert isinstance(helper.registry, dict)
    assert helper.__annotations__ == {"registry": "dict[str, ApiFuncMeta]"}
    assert stagekit.StHelper.logger is helper.logger is stagekit.apps_logger
    assert stagekit.apps_logger.name == "kelvara.core.apps"


@pytest.mark.parametrize("func, defaults", [
    (stagekit.AppDeploymentHelper.deploy, (None,) * 8),
    (stagekit.AppDeploymentHelper.get_session_token, (None, None, False, None, 3)),
    (stagekit.AppDeploymentHelper.test_app, (None, True)),
    (stagekit.AppDeploymentHelper.delete_version, (None, None, None)),
    (stagekit.ApiModuleHelper.load_api_modules, (False, True, False)),
    (stagekit.ApiModuleHelper.test_api, (None, None)),
    (stagekit.ApiModuleHelper.analyze_function, (False,)),
])
def test_signatures_keep_defaults_and_text_annotations(func, defaults):
    assert func.__defaults__ == defaults
    assert all(isinstance(a, str) for a in func.__annotations__.values())
    assert not inspect.iscoroutinefunction(func)


def test_loading_the_module_imports_no_page_jwt_or_queue_package(run_py):
    r = run_py("""
        import sys
        import kelvaracore.stagekit as s
        heavy = [m for m in ("streamlit", "jwt", "kelvaracore.courierkit") if m in sys.modules]
        names = [n for n in vars(s) if not n.startswith("__")]
        print(heavy, names[-7:])
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[0] == ("[] ['KvrStSession', 'StHelper', 'ApiFuncMeta', 'apps_logger', "
                                       "'ApiModuleHelper', 'AppDeploymentHelper', 'apps']")
