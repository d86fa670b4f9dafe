"""Worker images, pay types, marketplace subscription kinds and the inbound
rules of the retired path."""
import datetime as dt

import pytest

from kelvaracore.skyframe import (CpuByolMpSubscription, CpuPaygMpSubscription, GpuByolMpSubscription,
                                  GpuPaygMpSubscription, InstanceTemplate, InstanceTemplatePayType, LocalRegion,
                                  MpSubscription, MPSubscriptionType, SecurityGroupRule, SecurityGroupRules)

REGION = LocalRegion()
GIVEN = dt.datetime(2020, 1, 2, 3, 4, 5)
NAME = "KELVARA_AI_GPU_v_1.2.3_min_app_v_1.0_rec_app_v_1.1 2023-05-17_10_20_30"
KINDS = [CpuPaygMpSubscription, GpuPaygMpSubscription, CpuByolMpSubscription, GpuByolMpSubscription]


def test_template_defaults():
    before = dt.datetime.now()
    t = InstanceTemplate("registry/worker:1", REGION)
    assert list(vars(t)) == ["instance_template_id", "name", "product_pay_type", "created_date", "region", "is_gpu",
                             "version", "min_app_version", "rec_app_version", "startup_script", "order",
                             "description", "service_type"]
    assert (t.name, t.friendly_name, t.product_pay_type, t.region, t.is_gpu) == (
        "registry/worker:1", "registry/worker:1", InstanceTemplatePayType.DEV, REGION, False)
    assert (t.version, t.min_app_version, t.rec_app_version) == (None, None, None)
    assert (t.startup_script, t.order, t.description, t.service_type) == ("", -1000000, "", "cloud_worker")
    assert before <= t.created_date <= dt.datetime.now() and t.created_date.tzinfo is None
    assert str(InstanceTemplate("img:1", REGION)) == "InstanceTemplate: id:img:1 , pay_type : DEV,  version : None ,  name: img:1"


def test_template_date_is_the_module_clock(monkeypatch):
    from kelvaracore import skyframe
    monkeypatch.setattr(skyframe, "_now", lambda: GIVEN)
    assert InstanceTemplate("img", REGION).created_date == GIVEN


def test_empty_name_and_pay_type_fall_back():
    t = InstanceTemplate("img", REGION, name="", product_pay_type="", created_date=GIVEN)
    assert (t.name, t.product_pay_type, t.created_date) == ("img", InstanceTemplatePayType.DEV, GIVEN)
    t.product_pay_type = None
    assert str(t) == "InstanceTemplate: id:img , pay_type : ,  version : None ,  name: img"
    assert InstanceTemplate.__eq__ is object.__eq__


def test_create_from_reads_the_image_name():
    t = InstanceTemplate.create_from("ami-1", NAME, GIVEN, REGION)
    assert (t.instance_template_id, t.name, t.region, t.is_gpu) == ("ami-1", NAME, REGION, True)
    assert (t.version, t.min_app_version, t.rec_app_version) == ("1.2.3", "1.0", "1.1")
    assert t.created_date == dt.datetime(2023, 5, 17, 10, 20, 30)
    assert t.product_pay_type is InstanceTemplatePayType.DEV


@pytest.mark.parametrize("name, code, expected", [
    # no date part: the fallback template, although the pattern is there
    ("KELVARA_AI_CPU_v_1.0_min_app_v_1.0_rec_app_v_1.0", None, ("fallback", GIVEN)),
    # a version of one part: no match at all
    ("KELVARA_AI_CPU_v_2_min_app_v_1.0_rec_app_v_1.0 2023-05-17_10_20_30", None, None),
    # no such day: the given date stays, the versions are read
    ("KELVARA_AI_CPU_v_2.0_min_app_v_1.0_rec_app_v_1.5 2023-02-30_10_20_30", None, ("2.0", "1.0", "1.5", GIVEN)),
    # a search after leading text, first match wins
    ("xKELVARA_AI_CPU_v_3.1_min_app_v_1.0_rec_app_v_1.2KELVARA_AI_GPU_v_9.9_min_app_v_9.9_rec_app_v_9.9 d",
     "code", ("3.1", "1.0", "1.2", GIVEN)),
    ("  2023-05-17_10_20_30", None, None),
])
def test_create_from_edge_cases(name, code, expected):
    t = InstanceTemplate.create_from("ami-1", name, GIVEN, REGION, code)
    if expected is None:
        assert t is None
    elif expected[0] == "fallback":
        assert (t.name, t.is_gpu, t.version, t.min_app_version, t.rec_app_version, t.created_date) == (
            name, False, None, None, None, expected[1])
    else:
        assert (t.version, t.min_app_version, t.rec_app_version, t.created_date) == expected
        assert t.is_gpu is False


@pytest.mark.parametrize("name", [None, 5, b"KELVARA"])
def test_create_from_never_raises_for_a_bad_name(name):
    t = InstanceTemplate.create_from("ami-1", name, GIVEN, REGION)
    assert t.instance_template_id == "ami-1" and t.is_gpu is False and t.created_date == GIVEN


@pytest.mark.parametrize("code, pay", [
    (None, "DEV"), ("", "DEV"), (CpuByolMpSubscription.get_product_code(), "MP_BYOL"),
    (GpuByolMpSubscription.get_product_code(), "MP_BYOL"), (CpuPaygMpSubscription.get_product_code(), "MP_PAYG"),
    (GpuPaygMpSubscription.get_product_code(), "MP_PAYG"), ("unknown-code", "MP_PAYG")])
def test_pay_type_of_a_product_code(code, pay):
    assert InstanceTemplate._get_pay_type(code) is InstanceTemplatePayType[pay]
    assert InstanceTemplate.create_from("a", NAME, GIVEN, REGION, code).product_pay_type is InstanceTemplatePayType[pay]


@pytest.mark.parametrize("gpu, pay, kind", [
    (True, "MP_PAYG", GpuPaygMpSubscription), (True, "MP_BYOL", GpuByolMpSubscription),
    (True, "DEV", GpuByolMpSubscription), (False, "MP_PAYG", CpuPaygMpSubscription),
    (False, "MP_BYOL", CpuByolMpSubscription), (False, "DEV", CpuByolMpSubscription)])
def test_product_url(gpu, pay, kind):
    t = InstanceTemplate("img", REGION, product_pay_type=InstanceTemplatePayType[pay], is_gpu=gpu)
    assert t.product_url == kind().get_url()


def test_subscription_kinds():
    with pytest.raises(TypeError, match="abstract"):
        MpSubscription()
    assert MpSubscription.get_product_code() is None
    codes = [k.get_product_code() for k in KINDS]
    assert len(set(codes)) == 4 and all(c.isalnum() and c == c.lower() for c in codes)
    urls = [k().get_url() for k in KINDS]
    assert len(set(urls)) == 4
    for kind, code, url in zip(KINDS, codes, urls):
        assert url.startswith("https://") and url.endswith("/marketplace/pp?sku=" + code)
        assert kind().get_product_code() == code
    assert [(k().get_instance_template_pay_type(), k().is_gpu, k().get_processor_type_name()) for k in KINDS] == [
        ("MP_PAYG", False, "CPU"), ("MP_PAYG", True, "GPU"), ("MP_BYOL", False, "CPU"), ("MP_BYOL", True, "GPU")]
    with pytest.raises(NotImplementedError):
        MpSubscription.is_gpu.fget(CpuPaygMpSubscription())


def test_pay_and_subscription_enums():
    assert [m.value for m in InstanceTemplatePayType] == ["MP_PAYG", "MP_BYOL", "DEV"]
    assert [m.value for m in MPSubscriptionType] == ["CPU_PAYG", "GPU_PAYG", "CPU_BYOL", "GPU_BYOL"]
    assert InstanceTemplatePayType.MP_PAYG == "MP_PAYG" and f"{MPSubscriptionType.GPU_BYOL}" == "GPU_BYOL"


def test_security_group_rules():
    https, ssh = SecurityGroupRules.inbound_list
    assert len(SecurityGroupRules.inbound_list) == 2
    assert str(https) == "SecurityGroupRule : from_port : 443 , to_port: 443 , ip_protocol : tcp , description: Secure Http 443"
    assert (ssh.from_port, ssh.to_port, ssh.ip_protocol, ssh.description) == (22, 22, "tcp", "SSH Access")
    bare = SecurityGroupRule(1, 2, "udp")
    assert str(bare).endswith("description: None")
    assert SecurityGroupRule(443, 443, "tcp", "other") == https
    assert SecurityGroupRule(443, 443, "udp") != https and (https == "443") is False and https != None  # noqa: E711
    assert SecurityGroupRule.__hash__ is None
