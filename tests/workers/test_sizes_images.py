"""Worker size and image views: properties read through to the record, the
CSV row, the listing and the image id."""
import pytest

from kelvaracore.crewwarden import WorkerImage, WorkerSize
from kelvaracore.skyframe import CloudInstanceTypeDef, InstanceTemplate
from workers_testkit import lines


def size(name="Medium", cpu=4.0, mem=16.0, gpu=0.0, **kw):
    return CloudInstanceTypeDef("k8s", name, 1, cpu, mem, gpu, None, None, [], [], 0, **kw)


def image(url="team/base-image:1.2", name="base,cpu", **kw):
    kw.setdefault("order", 10)
    kw.setdefault("version", "1.2")
    kw.setdefault("min_app_version", "1.0")
    kw.setdefault("rec_app_version", "1.1")
    return InstanceTemplate(url, "r", name=name, **kw)


def test_the_size_of_the_example():
    v = WorkerSize(size(default=True))
    assert str(v) == "Medium,4.0,16.0,0.0,True,False"
    assert repr(v).split("\n") == ["name: Medium", "cpu_cores: 4.0", "memory_gb: 16.0", "gpu_cores: 0.0",
                                   "default: True", "auto_distributed: False"]
    assert v.get_csv_header() == "name,cpu_cores,memory_gb,gpu_cores,default,auto_distributed"
    assert (v.name, v.cpu_cores, v.memory_gb, v.gpu_cores, v.default, v.auto_distributed) == (
        "Medium", 4.0, 16.0, 0.0, True, False)


def test_the_image_of_the_example():
    v = WorkerImage(image())
    assert str(v) == "team/base-image:1.2,base cpu,base-image,cloud_worker,10,1.2,1.0,1.1,"
    listing = repr(v).split("\n")
    assert len(listing) == 9 and listing[1] == "name: base cpu" and listing[-1] == "description: "
    assert (v.url, v.image_id, v.name, v.order, v.version, v.min_client_v, v.recommended_client_v,
            v.service_type, v.description) == ("team/base-image:1.2", "base-image", "base,cpu", 10, "1.2", "1.0",
                                               "1.1", "cloud_worker", "")


def test_size_edge_cases(wlog):
    plain = WorkerSize(size(cpu=1e-05, mem=1e16))
    assert str(plain) == "Medium,1e-05,1e+16,0.0,False,False"
    comma = WorkerSize(size(name="big,fast"))
    assert str(comma).count(",") == 6 and repr(comma) == str(comma)
    assert lines(wlog, "kelvara.core.sdk", "WARNING") == [
        "Header items do not match string items for WorkerSize. Will return a simpler representation."]
    assert str(WorkerSize(size(name="a\nb\rc"))).startswith("a b c,")


def test_image_edge_cases(wlog):
    bare = WorkerImage(InstanceTemplate("img", "r"))
    assert str(bare) == "img,img,img,cloud_worker,-1000000,None,None,None,"
    described = WorkerImage(image(name="a, b", description="fast,\nsmall"))
    assert str(described).endswith(",fast  small") and str(described).split(",")[1] == "a  b"
    assert len(repr(described).split("\n")) == 9
    comma_url = WorkerImage(image(url="team/x,y:1"))
    assert repr(comma_url) == str(comma_url)
    assert lines(wlog, "kelvara.core.sdk", "WARNING") == [
        "Header items do not match string items for WorkerImage. Will return a simpler representation."]


def test_an_image_without_name_or_url_prints_none():
    record = image()
    record.name = None
    record.instance_template_id = None
    v = WorkerImage(record)
    assert v.image_id is None
    assert str(v) == "None,None,None,cloud_worker,10,1.2,1.0,1.1,"
    assert repr(v).split("\n")[:3] == ["url: None", "name: None", "image_id: None"]


def test_views_read_the_record_at_each_access():
    s, t = size(), image()
    vs, vt = WorkerSize(s), WorkerImage(t)
    s.instance_type, t.instance_template_id = "Large", "reg.example:5000/team/img:1.0"
    assert vs.name == "Large" and vt.image_id == "img" and str(vt).startswith("reg.example:5000/team/img:1.0,")


def test_views_are_read_only():
    with pytest.raises(AttributeError):
        WorkerSize(size()).name = "x"
    with pytest.raises(AttributeError):
        WorkerImage(image()).url = "x"


def test_an_unreadable_url_gives_none_and_an_error_record(wlog):
    t = image()
    t.instance_template_id = 7
    assert WorkerImage(t).image_id is None
    [record] = [r for r in wlog if r.levelname == "ERROR"]
    assert record.name == "kelvara.core.sdk" and record.getMessage() == "Could not parse image id from 7"
    assert record.exc_info
