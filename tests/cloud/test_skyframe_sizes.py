"""Worker sizes: the size record, its families and the built-in catalogue."""
import pytest

from kelvaracore.skyframe import CloudInstanceFamily, CloudInstances, CloudInstanceTypeDef, static_init

POPULAR = ["t3.micro", "m5.large", "m6i.large", "m5dn.large", "m5dn.xlarge", "m5dn.2xlarge", "m5dn.4xlarge",
           "m5dn.8xlarge", "g4dn.xlarge", "g4dn.2xlarge", "g4dn.4xlarge", "g4dn.8xlarge", "g5.xlarge",
           "g5.2xlarge", "g5.4xlarge", "g5.8xlarge", "g5.12xlarge"]
DEV = ["local.container", "t3.small", "t3.medium", "t3.large"]


def names(sizes):
    return [s.instance_type for s in sizes]


@pytest.fixture
def catalogue(monkeypatch):
    """Rebuilds of the catalogue stay within the test."""
    monkeypatch.setattr(CloudInstances, "instance_type_list", CloudInstances.instance_type_list)
    return CloudInstances


def test_catalogue_is_built_at_load():
    rows, sizes = CloudInstances.instance_type_def_list, CloudInstances.instance_type_list
    assert len(rows) == len(sizes) == 69
    assert [r[0] for r in rows].count("AWS") == 68 and [r[0] for r in rows].count("local") == 1
    assert len(set(names(sizes))) == 69
    assert [s.instance_type for s in sizes if s.development_instance] == DEV
    assert not any(s.default or s.distributed for s in sizes)


def test_rows_keep_their_numbers_records_hold_floats():
    row = CloudInstances.instance_type_def_list[1]
    assert row[:8] == ["AWS", "m5.large", 1, 2, 8, 0, None, "~10"] and type(row[2]) is int
    assert row[8] == [CloudInstanceFamily.POPULAR, CloudInstanceFamily.GENERAL_PURPOSE] and row[9] == []
    size = CloudInstances.find("AWS", "m5.large")
    assert (size.power, size.cpu_cores, size.memory_gb, size.gpu_cores, size.discount) == (1.0, 2.0, 8.0, 0.0, 0.0)
    assert all(type(v) is float for v in (size.power, size.cpu_cores, size.discount))
    g5 = CloudInstances.find("AWS", "g5.xlarge")
    assert g5.available_regions is CloudInstances.instance_type_def_list[52][9]
    assert len(g5.available_regions) == 9 and g5.available_regions.count("us-west-2") == 2
    p4 = CloudInstances.find("aws", "P4D.24XLARGE")
    assert (p4.power, p4.memory_gb, p4.gpu_cores, p4.local_ssd, p4.network, p4.discount) == (
        341.3, 1152.0, 8.0, "8x1000", "400", 87.92)


def test_find_ignores_case_and_returns_the_record_itself():
    micro = CloudInstances.find("aws", "T3.MICRO")
    assert micro is CloudInstances.instance_type_list[0] and micro.is_free_tier
    assert CloudInstances.find("AWS", "m5.large") is not CloudInstanceTypeDef.get_empty_aws()
    with pytest.raises(SystemError) as e:
        CloudInstances.find("local", "t3.micro")
    assert str(e.value) == "Could not find local t3.micro"


def test_defaults():
    assert CloudInstances.get_default_instance_type_def("AWS", True).instance_type == "g4dn.xlarge"
    assert CloudInstances.get_default_instance_type_def("AWS", False).instance_type == "t3.micro"
    local = CloudInstances.get_default_local_instance_type()
    assert (local.cloud, local.instance_type) == ("local", "local.container")
    with pytest.raises(SystemError, match="^Could not find k8s t3.micro$"):
        CloudInstances.get_default_instance_type_def("k8s", False)


@pytest.mark.parametrize("args, kw, expected", [
    ((CloudInstanceFamily.POPULAR,), {}, POPULAR),
    (("Popular",), {}, POPULAR),
    ((CloudInstanceFamily.POPULAR,), {"include_development_instances": True}, POPULAR + DEV),
    ((CloudInstanceFamily.POPULAR, "af-south-1"), {}, ["t3.micro", "m5.large"]),
    ((CloudInstanceFamily.MEMORY_OPTIMIZED, ""), {}, []),
    ((CloudInstanceFamily.ACCELERATED_COMPUTING, "af-south-1"), {}, []),
    ((CloudInstanceFamily.ACCELERATED_COMPUTING, "us-west-2"), {}, None),  # R8 holds it (twice)
])
def test_filter(args, kw, expected):
    got = names(CloudInstances.filter(*args, **kw))
    if expected is None:
        assert "g5.xlarge" in got and got.count("g5.xlarge") == 1
    else:
        assert got == expected


def test_accelerated_family():
    got = CloudInstances.filter(CloudInstanceFamily.ACCELERATED_COMPUTING)
    assert len(got) == 20 and got[0].instance_type == "g4dn.xlarge" and got[-1].instance_type == "p4d.24xlarge"
    assert all(s.gpu_cores > 0 for s in got)


@pytest.mark.parametrize("cloud, itype, free", [
    ("AWS", "t3.micro", True), ("aws", "t3.micro", False), ("AWS", "T3.micro", False), ("k8s", "t3.micro", False)])
def test_free_tier(cloud, itype, free):
    assert CloudInstanceTypeDef(cloud, itype, 0, 0, 0, 0, None, None, [], [], 0).is_free_tier is free


def test_size_record_stores_its_arguments():
    fams = [CloudInstanceFamily.POPULAR]
    s = CloudInstanceTypeDef("k8s", "Large", 2, 4, 16, 1, "100", "~10", fams, ["r"], 5, default=True)
    assert list(vars(s)) == ["cloud", "instance_type", "power", "cpu_cores", "memory_gb", "gpu_cores", "local_ssd",
                             "network", "instance_family_list", "available_regions", "discount",
                             "development_instance", "default", "distributed"]
    assert s.instance_family_list is fams and s.power == 2 and type(s.power) is int
    assert (s.development_instance, s.default, s.distributed) == (False, True, False)
    assert str(s) == "Large"


def test_placeholders_are_new_each_time():
    a, b = CloudInstanceTypeDef.get_empty_k8s(), CloudInstanceTypeDef.get_empty_k8s()
    assert a is not b and a.instance_family_list is not b.instance_family_list
    assert str(a) == "Medium" and a.cloud == "k8s"
    aws = CloudInstanceTypeDef.get_empty_aws()
    assert (aws.cloud, aws.instance_type, aws.memory_gb, aws.local_ssd, aws.available_regions) == (
        "AWS", "m5.large", 0.0, None, [])
    assert aws.instance_family_list == [CloudInstanceFamily.GENERAL_PURPOSE]
    assert not (aws.development_instance or aws.default or aws.distributed)


def test_rebuild_installs_a_complete_new_list(catalogue):
    old = CloudInstances.instance_type_list
    kept = old[5]
    CloudInstances.add_dev_instances()
    new = CloudInstances.instance_type_list
    assert new is not old and len(new) == 69 and all(s is not kept for s in new)
    assert [vars(a) for a in old] == [vars(b) for b in new]
    assert kept.instance_type == "m5.8xlarge"


def test_failed_rebuild_leaves_the_catalogue_whole(catalogue):
    class Broken(CloudInstances):
        instance_type_def_list = CloudInstances.instance_type_def_list[:3] + [
            ["AWS", "bad", "x", 1, 1, 0, None, "1", [], [], 0]]
        instance_type_list = CloudInstances.instance_type_list

    before = Broken.instance_type_list
    with pytest.raises(ValueError):
        Broken.static_init()
    assert Broken.instance_type_list is before and len(before) == 69


def test_development_marking_ignores_case(catalogue):
    before = CloudInstances.instance_type_list

    class Rows(CloudInstances):
        instance_type_def_list = [["Local", "x", 1, 1, 1, 0, None, "1", [], [], 0],
                                  ["AWS", "T3.Small", 1, 1, 1, 0, None, "1", [], [], 0],
                                  ["AWS", "T3.MICRO", 1, 1, 1, 0, None, "1", [], [], 0],
                                  ["AWS", "t3micro", 1, 1, 1, 0, None, "1", [], [], 0]]

    Rows.static_init()
    assert [s.development_instance for s in Rows.instance_type_list] == [True, True, False, True]
    assert CloudInstances.instance_type_list is before


def test_static_init_decorator():
    calls = []

    class With:
        @classmethod
        def static_init(cls):
            calls.append(cls)

    class Without:
        pass

    class Off:
        static_init = 0

    assert static_init(With) is With and calls == [With]
    assert static_init(Without) is Without and static_init(Off) is Off and calls == [With]


def test_families():
    assert CloudInstanceFamily.to_list() == [CloudInstanceFamily.POPULAR, CloudInstanceFamily.GENERAL_PURPOSE,
                                            CloudInstanceFamily.MEMORY_OPTIMIZED,
                                            CloudInstanceFamily.ACCELERATED_COMPUTING]
    assert CloudInstanceFamily.POPULAR == "Popular" and f"{CloudInstanceFamily.MEMORY_OPTIMIZED}" == "Memory Optimized"
