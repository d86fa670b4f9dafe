"""The module's classes as users and later code see them: the member tables
of Region, regions and auth (kind, annotations, defaults, order), the
facades' refusal, auth holding the very functions of regions, the import
order and the package root's names."""
import inspect
import logging

import pytest

from kelvaracore import zonewarden
from kelvaracore.zonewarden import Region, auth, regions

WORKER_CONFIG = "worker_config: WorkerConfig | str | dict | None = None"
TASK_PARAMS = ("file_name: str | None = None, files_path: str | None = None, upload_files: bool = True, "
               "file_path_on_worker: str | None = None, worker_config: WorkerConfig | str | dict | None = None, "
               "terminate_on_completion: bool = True, capture_task_output: bool = True, "
               "python_venv_name: str | None = None, max_files_to_upload: int = 250, *args, **kwargs "
               "-> tuple[Worker | None, bool]")

# (name, kind, signature without self): in the order of the class body. A run
# of members added later goes in its place in the body and in this table.
REGION_MEMBERS = [
    ("logger", "attribute", None),
    ("__init__", "method", "url: str, email: str | None = None, username: str | None = None, "
                           "refresh_token: str | None = None, access_token: str | None = None"),
    ("get_csv_header", "method", "-> str"),
    ("__str__", "method", ""),
    ("__repr__", "method", ""),
    ("__eq__", "method", "other: 'Region'"),
    ("host_dns", "property", "-> str"),
    ("key", "property", "-> str"),
    ("is_default", "property", "-> bool"),
    ("_create_console_client", "method", "-> Deckcaller"),
    ("_get_k8s_region", "method", "-> K8sRegion"),
    ("console_client", "property", "-> Deckcaller"),
    ("worker_list", "property", "-> KvrList[Worker]"),
    ("reload_worker_list", "method", "service_type: str | None = None"),
    ("get_default_worker_size", "method", "-> str"),
    ("get_default_worker_image", "method", "service_type: str = 'cloud_worker' -> str"),
    ("_Region__shall_worker_wait_until_ready", "method", "worker_config: WorkerConfig -> bool"),
    ("create_worker", "method", WORKER_CONFIG + ", wait_until_ready: bool | None = None, **kwargs -> Worker"),
    ("create_workspace", "method", WORKER_CONFIG + ", **kwargs -> Worker"),
    ("get_local_worker", "method", "*args, **kwargs -> Worker"),
    ("get_or_create_worker", "method", WORKER_CONFIG + ", service_type: str = 'cloud_worker', *args, **kwargs "
                                       "-> Worker"),
    ("_launch_new_k8s_node", "method", "cloud_worker_config: dict -> K8sSkyberth"),
    ("_create_worker", "method", "config: dict, wait_until_ready = True -> Worker"),
    ("model_prefix_list", "property", "-> KvrList[ModelPrefix]"),
    ("model_list", "property", "-> KvrList[ModelMeta]"),
    ("app_list", "property", "-> KvrList[AppMeta]"),
    ("app_prefix_list", "property", "-> KvrList[AppPrefix]"),
    ("reload_model_prefix_list", "method", ""),
    ("reload_model_list", "method", ""),
    ("reload_app_list", "method", ""),
    ("reload_app_prefix_list", "method", ""),
    ("model_deployment_list", "property", "-> KvrList[ModelDeployment]"),
    ("app_deployment_setting_list", "property", "-> KvrList[AppDeploymentSetting]"),
    ("reload_model_deployment_list", "method", ""),
    ("reload_app_deployment_setting_list", "method", ""),
    ("deploy_model", "method", "deployment_key: str, prefix: str, model_name: str, model_dir: str | None = None "
                               "-> tuple[str, str, str]"),
    ("deploy_app", "method", "deployment_setting_key: str, prefix: str, app_name: str, app_dir: str | None = None, "
                             "visible_name: str | None = None, description: str | None = None, "
                             "startup_script: str | None = None, env_variables: dict | None = None, "
                             "personal_secrets: list[str] | None = None, shared_secrets: list[str] | None = None, "
                             "icon: str | None = None -> tuple[str, str]"),
    ("delete_app", "method", "app_id: int | None = None, prefix: str | None = None, app_name: str | None = None"),
    ("delete_app_version", "method", "version: int | str, app_id: int | None = None, prefix: str | None = None, "
                                     "app_name: str | None = None"),
    ("prepare_app_db", "method", "prefix: str, app_name: str, deployment_setting_key: str | None = None "
                                 "-> tuple[str, str]"),
    ("remove_app_db", "method", "prefix: str, app_name: str, deployment_setting_key: str"),
    ("deploy_workflow", "method", "service_key: str, dag_key: str, files_path: str | None = None, "
                                  "max_files_to_upload: int = 250, *args, **kwargs"),
    ("logout", "method", ""),
    ("set_default", "method", ""),
    ("run_task", "method", TASK_PARAMS),
    ("get_model_api_session_token", "method", "api_url: str, for_upload = False, token: str | None = None, "
                                              "retry = 3 -> str | None"),
    ("get_app_api_session_token", "method", "api_url: str | None = None, app_id: int | None = None, "
                                            "for_upload = False, token: str | None = None, retry = 3 -> str | None"),
    ("addon_list", "property", "-> KvrList[AddOn]"),
    ("reload_addon_list", "method", ""),
    ("get_addon", "method", "key: str -> AddOn | None"),
    ("open_addon", "method", "key: str"),
    ("get_addon_session_token", "method", "url: str | None = None, key: str | None = None, "
                                          "addon: AddOn | None = None, token: str | None = None -> str"),
    ("get_worker", "method", "worker_name_or_num: str | int -> Worker | None"),
    ("get_connection", "method", "uuid_or_name: str -> Connection | None"),
    ("remove_worker_from_cache", "method", "worker_name: str"),
    ("terminate_worker", "method", "worker_name_or_num: str | int | None = None, all_workers: bool = False, "
                                   "instance_id: str | None = None, stop_reason: str = 'sdk requested' -> bool"),
    ("get_groups", "method", "-> list[str]"),
    ("terminate_all_workers", "method", "-> bool"),
    ("_Region__conn_list_sort_key", "static", "conn: Connection"),
    ("connection_list", "property", "-> KvrList[Connection]"),
    ("reload_connection_list", "method", ""),
    ("create_connection", "method", "name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write = True "
                                    "-> str"),
    ("update_connection", "method", "conn_uuid: str, name: str, conn_conf: ConnConf, tree_path: str | None = None, "
                                    "can_write = True"),
    ("create_or_update_secret", "method", "name: str, key: str -> str"),
    ("get_secret", "method", "name: str, shared: bool | None = None -> tuple[str, int]"),
    ("delete_secret", "method", "name: str"),
    ("worker_size_list", "property", "-> KvrList[WorkerSize]"),
    ("reload_worker_size_list", "method", ""),
    ("_Region__worker_image_list_sort_key", "static", "worker_image: WorkerImage"),
    ("worker_image_list", "property", "-> KvrList[WorkerImage]"),
    ("reload_worker_image_list", "method", ""),
    ("get_access_token", "method", "token: str | None = None -> str"),
    ("get_refresh_token", "method", "-> str"),
    ("get_refresh_and_access_token", "method", "-> tuple[str, str]"),
    ("get_workspace_credentials", "method", "instance_id: str -> tuple[str, str]"),
    ("recreate_model_deployment", "method", "model_deployment_key: str"),
    ("change_password", "method", "old_password: str, new_password: str"),
    ("get_ai_assistants", "method", "-> list[dict]"),
]

REGIONS_MEMBERS = [
    ("_regions__last_region", "attribute", None),
    ("__init__", "method", ""),
    ("running_on_a_worker", "static", "-> bool"),
    ("login", "static", "url: str | None = None, email: str | None = None, password: str | None = None, "
                        "one_time_password: str | None = None, refresh_token: str | None = None, "
                        "access_token: str | None = None, token: str | None = None, save_password: bool = False, "
                        "save_config: bool = True, *args, **kwargs -> Region"),
    ("logout", "static", "region_key: str | None = None, all_regions: bool = True, *args, **kwargs"),
    ("get_region_list", "static", "-> KvrList[Region]"),
    ("get_region", "static", "region_key: str | None = None, *args, **kwargs -> Region"),
    ("get_default_region", "static", "*args, **kwargs -> Region"),
    ("current_region", "static", "*args, **kwargs -> Region"),
    ("region_factory", "static", "worker_config: WorkerConfig | str | dict | None = None -> Region"),
    ("set_default_region", "static", "region_key: str, *args, **kwargs -> bool"),
    ("get_local_worker", "static", "*args, **kwargs -> Worker"),
    ("create_worker", "static", WORKER_CONFIG + ", wait_until_ready: bool | None = None, **kwargs -> Worker"),
    ("create_workspace", "static", WORKER_CONFIG + ", **kwargs -> Worker"),
    ("get_or_create_worker", "static", WORKER_CONFIG + ", **kwargs -> Worker"),
    ("run_task", "static", TASK_PARAMS),
    ("auto_login", "static", "-> Region"),
    ("change_password", "static", "old_password: str, new_password: str"),
    ("get_access_token", "static", "token: str | None = None -> str"),
    ("get_refresh_token", "static", "-> str"),
    ("get_refresh_and_access_token", "static", "-> tuple[str, str]"),
    ("get_workspace_credentials", "static", "instance_id: str -> tuple[str, str]"),
]

AUTH_NAMES = ["set_default_region", "login", "logout", "auto_login", "change_password", "get_workspace_credentials",
              "get_access_token", "get_refresh_token", "get_refresh_and_access_token"]


def kind_of(raw):
    if isinstance(raw, staticmethod):
        return "static"
    if isinstance(raw, property):
        return "property"
    return "method" if callable(raw) else "attribute"


def rendered(fn, drop_self):
    """The signature as the tables write it: annotations as their text, no self."""
    sig = inspect.signature(fn)
    parts = []
    for i, p in enumerate(sig.parameters.values()):
        if drop_self and i == 0:
            continue
        prefix = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "")
        text = prefix + p.name
        if p.annotation is not p.empty:
            text += ": " + p.annotation
        if p.default is not p.empty:
            text += " = " + repr(p.default)
        parts.append(text)
    ret = "" if sig.return_annotation is sig.empty else "-> " + sig.return_annotation
    return " ".join(x for x in (", ".join(parts), ret) if x)


@pytest.mark.parametrize("cls, table", [(Region, REGION_MEMBERS), (regions, REGIONS_MEMBERS)],
                         ids=["Region", "regions"])
def test_member_table_kinds_annotations_defaults_and_order(cls, table):
    names = [name for name, _, _ in table]
    assert [n for n in vars(cls) if n in names] == names
    for name, kind, signature in table:
        raw = vars(cls)[name]
        assert kind_of(raw) == kind, name
        if kind == "property":
            assert rendered(raw.fget, True) == signature, name
            assert raw.fset is None and raw.__doc__, name
        elif kind != "attribute":
            fn = raw.__func__ if kind == "static" else raw
            assert rendered(fn, kind == "method") == signature, name
            assert name.startswith("__") or fn.__doc__, name


def test_class_level_state_and_annotations():
    assert Region.logger is logging.getLogger("kelvara.core.region")
    assert Region.__hash__ is None and Region.__bases__ == (object,)
    assert regions.__annotations__ == {"_regions__last_region": "Region | None"}
    assert regions._regions__last_region is None or isinstance(regions._regions__last_region, Region)
    assert not hasattr(regions, "logger") and not hasattr(auth, "logger")
    module_names = [n for n in vars(zonewarden) if not n.startswith("__")]
    # The standard library's names in import order, then the three classes and
    # nothing else; the package's own names are bound on first read, and
    # dir() lists them before that.
    # (bound after the classes, once a call or another test has read them).
    package_names = {"K8sConfig", "Stagecaller", "K8sRegion", "FanrunnerHelper", "WorkerConfig", "ConnConf"}
    assert package_names <= set(dir(zonewarden))
    assert module_names[:3] == ["base64", "time", "datetime"]
    classes = module_names.index("Region")
    assert module_names[classes:classes + 3] == ["Region", "regions", "auth"]
    assert all(getattr(zonewarden, n).__module__.startswith("kelvaracore.") for n in module_names[classes + 3:])
    assert "K8sTokenManager" not in module_names and "cloud_manager_glbl" not in module_names


def test_auth_holds_the_very_functions_of_regions_and_nothing_else():
    own = [n for n in vars(auth) if not n.startswith("__")]
    assert own == AUTH_NAMES and list(vars(auth)).index("__init__") > list(vars(auth)).index(AUTH_NAMES[-1])
    assert all(getattr(auth, n) is getattr(regions, n) for n in AUTH_NAMES)
    assert not hasattr(auth, "get_region")


@pytest.mark.parametrize("make", [lambda: regions, lambda: auth,
                                  lambda: type("my_auth", (auth,), {}), lambda: type("my_regions", (regions,), {})])
def test_facades_refuse_construction_naming_the_class(make):
    cls = make()
    with pytest.raises(SystemError) as e:
        cls()
    name = cls.__name__
    assert str(e.value) == (f"{name} class cannot be instantiated. Please call methods directly, e.g. "
                            f"{name}.some_method()")


def test_package_root_reaches_the_facades(run_py):
    r = run_py("""
        import sys, kelvaracore as kvr
        assert "kelvaracore.zonewarden" not in sys.modules
        from kelvaracore import zonewarden
        assert kvr.regions is zonewarden.regions and kvr.auth is zonewarden.auth
        try:
            kvr.current_region()
        except ConnectionError as e:
            print(str(e).splitlines()[-1])
    """)
    assert r.stdout.strip().startswith("Error details: Please provide Kelvara AI service URL"), r.stderr
