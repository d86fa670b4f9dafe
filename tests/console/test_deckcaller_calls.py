"""The console client against the console stand-in: the call frame, worker
nodes, cluster definition, accounts, sizes, images and the worker counter."""
import base64
import json
import logging

import pytest
import requests

from kelvaracore.baseglyphs import OPResultErrorCode
from kelvaracore.deckcaller import Deckcaller
from kelvaracore.skyframe import (AdditionalParams, CloudInstanceConfig, CloudInstanceTypeDef, InstanceTemplate,
                                  K8sSkyberth, NodeState)
from shared_testkit import log_text
from standins.console_api import API, USER_PASSWORD, ConsoleAPI


def pod(**kw):
    p = {"name": "wn-1", "wn_type": {"name": "Small", "cpu_cores": 2, "memory_gb": 8}, "service_type": "cloud_worker",
         "container_image": "reg/worker:1.0", "instance_id": "i-1", "state": "RUNNING"}
    p.update(kw)
    return {k: v for k, v in p.items() if v is not None}


# --- frame ------------------------------------------------------------------------

def test_construction_and_addresses(client, region, console):
    assert list(vars(client)) == ["region", "k8s_token_manager", "response_converter"]
    assert client.region is region
    assert client._get_console_api_url("a/b/") == f"{console.url}/console/api/a/b/"
    assert client.get_full_url("/x/y") == f"{console.url}/x/y/"
    assert client.get_full_url("x/") == f"{console.url}/x/"
    assert client._get_auth_header()["Authorization"].startswith("Bearer ")


def test_needs_a_console_region():
    from kelvaracore.skyframe import CloudRegions
    with pytest.raises(AssertionError):
        Deckcaller(CloudRegions.get_local_region())


def test_no_token_is_logged_and_cross_origin_redirects_are_refused(client, console, core_log):
    with ConsoleAPI() as other:
        path = API + "workernode/workernodetype/"
        console.fail(path, 302, "", headers={"Location": other.url + path})
        with pytest.raises(requests.ConnectionError, match="another origin, " + other.url):
            client.list_instance_types()
        assert other.requests == []
    console.fail(path, 302, "", headers={"Location": path})
    sizes, res = client.list_instance_types()
    assert res.status == "success" and len(sizes) == 1
    assert console.requests[-1].headers["authorization"].startswith("Bearer ")
    tokens = [r.headers["authorization"][7:] for r in console.requests if "authorization" in r.headers]
    text = log_text(core_log)
    assert tokens and not any(t in text for t in tokens)


# --- worker nodes -------------------------------------------------------------------

def test_listing_converts_pods(client, console, core_log):
    wn_type = {"name": "Small", "cpu_cores": 2, "memory_gb": 8}
    console.pods = [
        pod(display_name="My worker", service_type=None, wn_type=wn_type, ready="TRUE",
            creation_time="2024-05-01T10:00:00Z", job_id="j1", additional_params_dict={"a": 1}),
        pod(name="wn-2", instance_id=7, state="TERMINATING", ready="yes", creation_time="not a date"),
        pod(name="app", service_type="app", instance_id="i-3"),
    ]
    nodes, res = client.get_skyberths()
    assert res.status == "success" and [type(n) for n in nodes] == [K8sSkyberth] * 3
    n = nodes[0]
    assert (n.name, n.uuid, n.instance_id, n.service_type, n.port, n.ready, n.job_id) == \
        ("My worker", "i-1", "i-1", "cloud_worker", 80, True, "j1")
    assert n.state is NodeState.RUNNING and n.badgewarden is client.k8s_token_manager
    assert n.dns_address == client.region.k8s_config.host_dns
    assert n.creation_time.isoformat() == "2024-05-01T10:00:00+00:00"
    assert n.instance_config.instance_template.instance_template_id == "reg/worker:1.0"
    assert n.instance_type_def.instance_type == "Small" and n.instance_type_def.default is False
    assert nodes[1].uuid == "7" and nodes[1].state is NodeState.SHUTTING_DOWN and nodes[1].ready is False
    assert nodes[1].creation_time is None
    msgs = [r.getMessage() for r in core_log]
    assert "Unknown service_type for pod My worker. Defaulting to cloud_worker" in msgs
    assert "Could not parse creation_time: not a date" in msgs
    assert [x.name for x in client.get_skyberths("app")[0]] == ["app"]
    assert len(client.get_skyberths("")[0]) == 3


def test_listing_fails_whole_on_a_bad_state(client, console):
    console.pods = [pod(), pod(state="Running")]
    with pytest.raises(ValueError, match="K8s state Running is not a valid Worker state"):
        client.get_skyberths()


def test_failed_listing_is_an_empty_list(client, console):
    console.fail(API + "workernode/workernode/", 500, {"msg": "down", "details": "d"})
    nodes, res = client.get_skyberths()
    assert nodes == [] and res.msg == "Could not list Workers\ndown" and res.details == "d"


def image(name=None):
    from kelvaracore.skyframe import CloudRegions
    return InstanceTemplate("reg/worker:2.0", CloudRegions.get_local_region())


def size(name="Small"):
    return CloudInstanceTypeDef("k8s", name, 0.0, 2.0, 8.0, 0.0, None, None, [], [], 0.0)


def test_launch_sends_the_form(client, console, core_log):
    params = AdditionalParams({"job": "x", "secret_env": "s3cr3t"})
    config = CloudInstanceConfig(instance_template=image())
    node, res = client.launch_node(size(), config, auto_shut_down_minutes=30, network_protocol="https",
                                   additional_params=params)
    assert res.status == "success" and config.name == "Worker-1"
    form = console.pods[-1]["form"]
    assert list(form) == ["container_image", "display_name", "worker_node_type", "service_type",
                          "network_protocol", "auto_shut_down_minutes", "additional_params"]
    assert (form["display_name"], form["auto_shut_down_minutes"]) == ("Worker-1", "30")
    assert json.loads(base64.b64decode(form["additional_params"])) == params.to_dict()
    assert node.instance_config is config and node.additional_params is params
    assert "s3cr3t" not in log_text(core_log) and form["additional_params"] not in log_text(core_log)


def test_launch_leaves_out_empty_options(client, console):
    config = CloudInstanceConfig(instance_template=image(), name="")
    client.launch_node(size(), config, auto_shut_down_minutes=0, network_protocol="")
    assert console.pods[-1]["form"] == {"container_image": "reg/worker:2.0", "display_name": "",
                                            "worker_node_type": "Small", "service_type": "cloud_worker"}


def test_launch_without_image_fails_before_any_request(client, console):
    with pytest.raises(AssertionError):
        client.launch_node(size(), CloudInstanceConfig(name="w"))
    assert console.count(API + "workernode/workernode/") == 0


def test_terminate_quotes_the_id_and_cuts_the_reason(client, console):
    console.pods = [pod(instance_id="i-9")]
    assert client.terminate_node("i-9", None, "extra", also=1).status == "success"
    assert console.pods[0]["stop_reason"] == "api_requested"
    res = client.terminate_node("a/b", "x" * 40)
    req = console.requests[-1]
    assert req.method == "DELETE" and req.path == API + "workernode/workernode/a%2Fb/"
    assert req.query["stop_reason"] == "x" * 30 and res.msg.startswith("Could not terminate Worker.")


@pytest.mark.parametrize("bad", ["", ".", ".."])
def test_terminate_refuses_dot_and_empty_ids(client, console, bad):
    with pytest.raises(ValueError):
        client.terminate_node(bad)
    assert console.requests == []


# --- cluster, account ------------------------------------------------------------------

def test_cluster_definition(client, console):
    d, res = client.get_cluster_definition()
    assert (d.name, d.region_name, res.status) == ("standin-cluster", "europe", "success")
    console.fail(API + "central/clusterdefinition/", 401, {"msg": "expired"})
    d, res = client.get_cluster_definition()
    assert d is None and res.error_code == OPResultErrorCode.UNAUTHORIZED_OPERATION
    assert res.msg == "Could not get kubernetes cluster metadata.\nexpired"


def test_late_cluster_definition(client, console, monkeypatch):
    monkeypatch.setattr(Deckcaller, "QUICK_APIS_TIMEOUT", 0.3)
    console.fail(API + "central/clusterdefinition/", 200, {}, delay=1.0)
    d, res = client.get_cluster_definition()
    host = client.region.k8s_config.host_dns
    assert d is None and res.msg == f"Could not load Kelvara AI service information for {host}"
    assert "Timeout" in res.details


def test_groups(client, console):
    console.groups["ada@example.com"] = ["data", "ops"]
    assert client.get_groups() == ["data", "ops"]
    console.fail(API + "auth/groups/", 403, "forbidden")
    with pytest.raises(ConnectionError) as info:
        client.get_groups()
    assert str(info.value) == "Could not get user groups. Status: 403"


def test_change_password(client, console):
    res = client.change_password(old_password=USER_PASSWORD, new_password="n3w")
    assert (res.status, res.msg) == ("success", "Password changed")
    res = client.change_password("wrong", "x")
    assert res.msg == "Could not change password\nOld password is wrong" and res.details == "Try again"


def test_password_change_has_a_fixed_time_out(client, console):
    console.fail(API + "auth/change/", 200, "late", delay=3.5)
    res = client.change_password("a", "b")
    assert res.status == "error" and res.msg == "Could not change password" and "Timeout" in res.details


@pytest.mark.parametrize("args, form", [
    (("a@b.c",), {"email": "a@b.c"}),
    (("a@b.c", "123"), {"email": "a@b.c"}),
    (("a@b.c", "", "pw"), {"email": "a@b.c"}),
    (("a@b.c", "123", "pw"), {"email": "a@b.c", "temp_code": "123", "new_password": "pw"}),
])
def test_reset_password_forms(client, console, args, form):
    assert client.reset_password(*args).status == "success"
    assert console.password_resets[-1] == form


def test_unreachable_console_gives_guarded_results(region, console):
    client = Deckcaller(region)
    client._get_auth_header()  # the token is cached before the console goes away
    console.stop()
    assert client.change_password("a", "b").msg == "Could not change password"
    d, res = client.get_cluster_definition()
    assert d is None and res.msg.startswith("Could not load Kelvara AI service information for")
    assert 10000 <= client.get_new_worker_counter() <= 100000
    with pytest.raises(requests.exceptions.ConnectionError):
        client.get_skyberths()


# --- sizes, images, counter --------------------------------------------------------------

def test_sizes_images_and_counter(client, console):
    console.worker_types = [{"name": "Medium", "cpu_cores": "2", "memory_gb": 4},
                                {"name": "Big", "cpu_cores": 8, "memory_gb": 32, "gpus": "1.5", "default": "TRUE"}]
    console.worker_templates = [{"url": "reg/worker-gpu:1.4", "version": "1.4", "min_app_version": None,
                                     "rec_app_version": "2"}]
    sizes, res = client.list_instance_types()
    assert [(s.instance_type, s.cpu_cores, s.memory_gb, s.gpu_cores, s.default) for s in sizes] == \
        [("Medium", 2.0, 4.0, 0.0, False), ("Big", 8.0, 32.0, 1.5, True)]
    images, res = client.list_instance_templates()
    assert [(i.name, i.is_gpu, i.region) for i in images] == [("reg/worker-gpu", True, client.region)]
    assert [client.get_new_worker_counter() for _ in range(3)] == [1, 2, 3]


@pytest.mark.parametrize("answer, warning", [
    ((500, "broken"), "Issue getting new worker counter: broken"),
    ((200, {}), "new_counter not found in response while getting new worker counter"),
    ((200, {"new_counter": "x"}), "Issue getting new worker counter"),
])
def test_counter_falls_back(client, console, core_log, answer, warning):
    console.fail(API + "workernode/worker-counter/", *answer)
    assert 10000 <= client.get_new_worker_counter() <= 100000
    warnings = [r for r in core_log if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == [warning]


@pytest.mark.parametrize("path, call, msg", [
    ("workernode/workernodetype/", "list_instance_types", "Could not get Worker types."),
    ("workernode/workernodetemplate/", "list_instance_templates", "Could not get current available Worker versions. "),
])
def test_failed_listings(client, console, path, call, msg):
    console.fail(API + path, 502, b"<html>bad gateway</html>")
    items, res = getattr(client, call)()
    assert items == [] and (res.msg, res.details) == ("Connection error 502", "<html>bad gateway</html>")
    console.fail(API + path, 403, {"msg": "no"})
    items, res = getattr(client, call)()
    assert items == [] and res.msg == msg + "\nno"
