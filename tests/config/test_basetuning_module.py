"""Loading the configuration module and the life of the settings objects."""
import shutil
import sys

import pytest

from basetuning_testkit import DEFAULT_FILE, make, write_user  # noqa: F401
from kelvaracore.basetuning import Basetuning, ConfBase


def test_import_reads_defaults_writes_nothing_and_defers_conf_model(run_py, home):
    r = run_py("""
        import sys, os
        import kelvaracore.basetuning as a
        from kelvaracore.basetuning import basetuning_glbl
        import importlib
        b = importlib.import_module("kelvaracore.basetuning")
        g = basetuning_glbl
        assert a is b and a.basetuning_glbl is g and b.basetuning_glbl is g
        assert g.config.sections() == g.default_config.sections()
        assert g.logger.name == "kelvara.core" and a.BASETUNING == "core.conf"
        assert not os.path.exists(os.path.join(os.path.expanduser("~"), ".kelvara", "core.conf"))
        assert "kelvaracore.conf_model" not in sys.modules
        g.linkledger_confs
        assert "kelvaracore.conf_model" in sys.modules
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("ok")


def test_import_fails_without_default_file_and_succeeds_once_it_is_back(run_py, tmp_path):
    pkg = tmp_path / "pkg" / "kelvaracore"
    pkg.mkdir(parents=True)
    src = DEFAULT_FILE.parent
    for f in src.iterdir():
        if f.is_file() and f.name != "core.conf" and (f.suffix == ".py" or f.name.startswith(
                ("basetuning.", "chronwarden.", "baseglyphs."))):
            shutil.copy2(f, pkg / f.name)
    shutil.copytree(src / ".libs", pkg / ".libs")  # the shared runtime
    missing = pkg / "core.conf"
    r = run_py(f"""
        import shutil, sys
        sys.path.insert(0, {str(pkg.parent)!r})
        try:
            import kelvaracore.basetuning
        except FileNotFoundError as e:
            print(e)
        else:
            raise SystemExit("imported without a default file")
        assert "kelvaracore.basetuning" not in sys.modules
        shutil.copyfile({str(DEFAULT_FILE)!r}, {str(missing)!r})
        import kelvaracore.basetuning as bt
        assert bt.__file__.startswith({str(pkg)!r})
        print(bt.basetuning_glbl.cloud__upload_chunk_mb)
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert f"Configuration file {missing} cannot be found." in lines
    assert lines[-1] == "10"


def test_conf_base_is_abstract(tmp_path):
    with pytest.raises(TypeError, match="abstract"):
        ConfBase()
    (tmp_path / "app.conf").write_text("[app]\nname = demo\n")

    class AppConf(ConfBase):
        def get_default_config_dir(self):
            return str(tmp_path)

        def get_conf_file_name(self):
            return "app.conf"

    conf = AppConf()
    assert list(vars(conf)) == ["default_config", "config", "write_lock", "raise_validation_error",
                                "validation_error"]
    assert list(vars(Basetuning())) == list(vars(conf)) + ["_proxy_enabled"]
    assert conf._get("app", "name") == "demo"
    assert conf.get_config_file_path().endswith("/.kelvara/app.conf")


def test_objects_see_saves_made_before_them_only(make):
    first = make()
    first.container__engine = "podman"
    second = make()
    first.container__engine = "nerdctl"
    assert second.container__engine == "podman"
    assert second.write_lock is not first.write_lock


def test_class_layout():
    assert [ConfBase.CONFIG_DIR, ConfBase.LOG_DIR, ConfBase.INSTANCES_DIR, ConfBase.KEY_PAIRS_DIR] == [
        ".kelvara", "logs", "instances", "key_pairs"]
    assert ConfBase.__abstractmethods__ == {"get_default_config_dir", "get_conf_file_name"}
    assert isinstance(ConfBase.__dict__["_convert_key_value"], staticmethod)
    assert isinstance(ConfBase.__dict__["_get_list"], staticmethod)
    assert Basetuning.cloud__upload_chunk_mb.fset is None
    assert Basetuning.network__proxy_host.fset is not None
    import inspect
    assert str(inspect.signature(Basetuning.apply_proxy_settings)) == "(self, force_overwrite=False)"
    assert inspect.signature(ConfBase._get).parameters["key_type"].default is str


CONF_BASE_MEMBERS = [
    "CONFIG_DIR", "LOG_DIR", "INSTANCES_DIR", "KEY_PAIRS_DIR", "logger", "__init__", "get_default_config_dir",
    "get_conf_file_name", "get_default_config_file_path", "get_config_dir", "create_basetuning",
    "create_config_dir", "get_instances_dir", "get_key_pairs_dir", "get_config_file_path", "_save",
    "_convert_key_value", "_get", "_get_list", "_get_section_list", "_save_section_list", "_save_value"]
BASETUNING_MEMBERS = [
    "__init__", "get_default_config_dir", "get_conf_file_name", "log_path",
    "cloud__upload_chunk_mb", "cloud__download_chunk_mb", "cloud__default_cpu_node_disk_size",
    "cloud__default_gpu_node_disk_size",
    "cloud__default_config_index", "cloud_config_list", "k8s__default_region_key", "get_k8s_config_list",
    "_get_unique_k8s_config_list", "save_k8s_config_list", "linkledger_confs", "cloud_default_config",
    "add_cloud_config", "add_cloud_config_as_default",
    "cloud__latest_node_number", "increment_cloud_latest_node_number", "org_config__refresh_interval_in_minutes",
    "org_config__hash_value", "org_config__last_check_date", "cloud__always_wait_until_cloud_vendor_ready",
    "cloud__never_wait_until_cloud_vendor_ready",
    "proxy_enabled", "network__proxy_host", "network__proxy_port", "network__proxy_user", "network__proxy_pwd",
    "network__proxy_custom_ssh", "network__bypass_ssl_verification", "network__trust_local_certificates",
    "get_requests_proxy_settings", "network__aws_custom_vpc", "network__aws_custom_subnet",
    "apply_proxy_settings", "_get_proxy_setup", "get_proxy_conf_tuple", "get_proxy_conf_for_ssh",
    "development_settings__use_development_ami", "development_settings__profiler_node_second",
    "current_username", "container__engine", "cnt_eng", "cloud__local_container_enabled", "cloud__preview_saas",
    "cloud__google_maps_api_key"]


@pytest.mark.parametrize("cls, members", [(ConfBase, CONF_BASE_MEMBERS), (Basetuning, BASETUNING_MEMBERS)])
def test_members_in_class_order(cls, members):
    assert [k for k in vars(cls) if not k.startswith("__") or k == "__init__"
            if k not in ("_abc_impl",)] == members
