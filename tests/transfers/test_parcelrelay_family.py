"""The class family: tree, abstract members, declared types as annotation
texts, the constructor contract, what the module binds at load (and that
boto3 is not among it), and the base helpers: progress reports, the local
path of a worker path, the object storage client."""
import inspect

import pytest

from kelvaracore import parcelrelay as pr
from kelvaracore.api_base import S3ConnConf

CLASSES = ["FileStatusLoader", "HomeshelfStatusLoader", "WorkerFileStatusLoader", "CloudFileStatusLoader",
           "Parcelrelay", "UploadParcelrelay", "NodeToLocalParcelrelay", "LocalToLocalParcelrelay",
           "LocalToWorkerParcelrelay", "LocalToCloudParcelrelay", "CloudToCloudParcelrelay",
           "CloudToLocalParcelrelay", "WorkerToSameWorkerParcelrelay", "NodeToCloudParcelrelay"]

LOAD_TABLE = ["os", "ABC", "abstractmethod", "Path", "Optional", "cast", "Callable", "basetuning_glbl",
              "get_logger", "Log", "Homeshelf", "OSHelper", "WebSocketClient", "APIFooter", "OPResult"]
# Bound on first read: the request records and their models, and the
# standard library and object storage pieces only calls use.
LAZY = ["shutil", "ConnConf", "KVRRequest", "S3ConnConf", "HomeshelfConnConf",
        "WorkerFileConnConf", "FileStatus", "UploadFilesRequest", "UploadFilesToCloudRequest",
        "GetObjectStorageMetaRequest", "GetObjectStorageMetaResponse", "ObjectStorageMeta",
        "GetFileStatusRequest", "GetFileStatusResponse", "DownloadFilesRequest", "CopyFilesRequest",
        "UploadWorkerFilesRequest", "Session", "Config"]

CALLBACK = "Optional[Callable[[str, int], None]]"
SIX = {"source_path_list": "list[str]", "target_dir_path": "str", "on_file_package_transferred": CALLBACK,
       "source_path_to_cut": "str | None", "max_files_count": "int"}
LOAD = {"path_list": "list[str]", "return": "tuple[OPResult, list[FileStatus]]"}
CUT = "str | None"

# (class, member) -> annotations, as the declared types give them.
ANNOTATIONS = {
    ("FileStatusLoader", "__init__"): {"return": "None"},
    ("FileStatusLoader", "load"): LOAD,
    ("HomeshelfStatusLoader", "load"): LOAD,
    ("WorkerFileStatusLoader", "__init__"): {"wirecaller": "WebSocketClient"},
    ("WorkerFileStatusLoader", "load"): LOAD,
    ("CloudFileStatusLoader", "__init__"): {"wirecaller": "WebSocketClient", "conn_conf": "ConnConf"},
    ("CloudFileStatusLoader", "load"): LOAD,
    ("CloudFileStatusLoader", "_convert_recursive"): {"meta_list": "list[ObjectStorageMeta]",
                                                      "return": "list[FileStatus]"},
    ("CloudFileStatusLoader", "_convert_to_file_status"): {"meta": "ObjectStorageMeta", "return": "FileStatus"},
    ("Parcelrelay", "__init__"): SIX,
    ("Parcelrelay", "convert_source_paths_to_target_paths"): {"return": "list[str]"},
    ("Parcelrelay", "load_source_file_status"): {"return": "OPResult"},
    ("Parcelrelay", "load_target_file_status"): {"return": "OPResult"},
    ("Parcelrelay", "transfer"): {},
    ("Parcelrelay", "_send_file_transfer_info"): {"file_path": "str", "transferred_length": "int"},
    ("Parcelrelay", "_generate_path_for_local"): {"node_path": "str", "client_path": "str", "node_path_to_cut": CUT},
    ("Parcelrelay", "_create_s3_client"): {"conn_conf": "S3ConnConf"},
    ("UploadParcelrelay", "__init__"): {"wirecaller": "WebSocketClient", **SIX},
    ("UploadParcelrelay", "create_api_request"): {"return": "KVRRequest"},
    ("UploadParcelrelay", "_get_footer_key_for_target_path"): {"return": "str"},
    ("UploadParcelrelay", "convert_source_paths_to_target_paths"): {"return": "list[str]"},
    ("UploadParcelrelay", "_generate_path_for_target"): {"target_dir_path": "str", "source_path": "str",
                                                         "source_path_to_cut": CUT},
    ("UploadParcelrelay", "load_source_file_status"): {"return": "OPResult"},
    ("UploadParcelrelay", "transfer"): {},
    ("UploadParcelrelay", "_send_file_in_chunks"): {"modified_epoch": "Optional[float]"},
    ("NodeToLocalParcelrelay", "__init__"): {"wirecaller": "WebSocketClient", **SIX},
    ("NodeToLocalParcelrelay", "convert_source_paths_to_target_paths"): {"return": "list[str]"},
    ("NodeToLocalParcelrelay", "load_source_file_status"): {"return": "OPResult"},
    ("NodeToLocalParcelrelay", "load_target_file_status"): {"return": "OPResult"},
    ("NodeToLocalParcelrelay", "transfer"): {},
    ("NodeToLocalParcelrelay", "_api_download_files_request_handler"): {"_": "OPResult | None",
                                                                        "footer_dict": "dict | None"},
    ("LocalToLocalParcelrelay", "convert_source_paths_to_target_paths"): {"return": "list[str]"},
    ("LocalToLocalParcelrelay", "load_source_file_status"): {"return": "OPResult"},
    ("LocalToLocalParcelrelay", "load_target_file_status"): {"return": "OPResult"},
    ("LocalToLocalParcelrelay", "_generate_path_for_target"): {"source_path": "str", "target_dir_path": "str",
                                                               "source_path_to_cut": CUT, "return": "str"},
    ("LocalToLocalParcelrelay", "transfer"): {},
    ("LocalToWorkerParcelrelay", "load_target_file_status"): {"return": "OPResult"},
    ("LocalToWorkerParcelrelay", "create_api_request"): {"return": "KVRRequest"},
    ("LocalToWorkerParcelrelay", "_get_footer_key_for_target_path"): {"return": "str"},
    ("LocalToCloudParcelrelay", "__init__"): {"wirecaller": "WebSocketClient", "target_conn_conf": "ConnConf", **SIX},
    ("LocalToCloudParcelrelay", "load_target_file_status"): {"return": "OPResult"},
    ("LocalToCloudParcelrelay", "create_api_request"): {"return": "KVRRequest"},
    ("LocalToCloudParcelrelay", "_get_footer_key_for_target_path"): {"return": "str"},
    ("CloudToCloudParcelrelay", "__init__"): {"wirecaller": "WebSocketClient", "source_conn_conf": "S3ConnConf",
                                              "target_conn_conf": "S3ConnConf", **SIX},
    ("CloudToCloudParcelrelay", "convert_source_paths_to_target_paths"): {"return": "list[str]"},
    ("CloudToCloudParcelrelay", "load_source_file_status"): {"return": "OPResult"},
    ("CloudToCloudParcelrelay", "load_target_file_status"): {"return": "OPResult"},
    ("CloudToCloudParcelrelay", "_generate_path_for_target"): {"target_dir_path": "str", "source_path": "str",
                                                               "source_path_to_cut": CUT},
    ("CloudToCloudParcelrelay", "_on_cloud_transfer"): {"transferred_length": "int"},
    ("CloudToCloudParcelrelay", "transfer"): {},
    ("CloudToLocalParcelrelay", "__init__"): {"wirecaller": "WebSocketClient", "source_conn_conf": "S3ConnConf",
                                              "target_conn_conf": "HomeshelfConnConf", **SIX},
    ("CloudToLocalParcelrelay", "convert_source_paths_to_target_paths"): {"return": "list[str]"},
    ("CloudToLocalParcelrelay", "load_source_file_status"): {},
    ("CloudToLocalParcelrelay", "load_target_file_status"): {},
    ("CloudToLocalParcelrelay", "transfer"): {},
    ("CloudToLocalParcelrelay", "_on_cloud_transfer"): {"transferred_length": "int"},
    ("WorkerToSameWorkerParcelrelay", "__init__"): {"wirecaller": "WebSocketClient",
                                                    "source_conn_conf": "WorkerFileConnConf", **SIX},
    ("WorkerToSameWorkerParcelrelay", "convert_source_paths_to_target_paths"): {"return": "list[str]"},
    ("WorkerToSameWorkerParcelrelay", "load_source_file_status"): {},
    ("WorkerToSameWorkerParcelrelay", "load_target_file_status"): {},
    ("WorkerToSameWorkerParcelrelay", "transfer"): {},
    ("NodeToCloudParcelrelay", "__init__"): {"wirecaller": "WebSocketClient", "target_conn_conf": "ConnConf", **SIX},
    ("NodeToCloudParcelrelay", "convert_source_paths_to_target_paths"): {"return": "list[str]"},
    ("NodeToCloudParcelrelay", "load_source_file_status"): {},
    ("NodeToCloudParcelrelay", "load_target_file_status"): {},
    ("NodeToCloudParcelrelay", "transfer"): {},
}

STATIC = {("CloudFileStatusLoader", "_convert_to_file_status"), ("Parcelrelay", "_generate_path_for_local"),
          ("UploadParcelrelay", "_generate_path_for_target"), ("LocalToLocalParcelrelay", "_generate_path_for_target"),
          ("CloudToCloudParcelrelay", "_generate_path_for_target")}

# Leading parameters of each concrete handler constructor before the six.
LEADING = {"LocalToLocalParcelrelay": [], "LocalToWorkerParcelrelay": ["wirecaller"],
           "NodeToLocalParcelrelay": ["wirecaller"], "LocalToCloudParcelrelay": ["wirecaller", "target_conn_conf"],
           "NodeToCloudParcelrelay": ["wirecaller", "target_conn_conf"],
           "CloudToCloudParcelrelay": ["wirecaller", "source_conn_conf", "target_conn_conf"],
           "CloudToLocalParcelrelay": ["wirecaller", "source_conn_conf", "target_conn_conf"],
           "WorkerToSameWorkerParcelrelay": ["wirecaller", "source_conn_conf"]}


def test_module_binds_the_load_table_then_the_fourteen_classes_and_never_loads_boto3(run_py):
    r = run_py("""
        import sys
        import kelvaracore.parcelrelay as m
        print([n for n in vars(m) if not n.startswith("__")])
        print(sorted(set(dir(m)) - set(vars(m)) - {"__all__"}))
        print("boto3" in sys.modules, "botocore" in sys.modules, "pydantic" in sys.modules)
        m.Parcelrelay._create_s3_client  # reading members loads nothing either
        print("boto3" in sys.modules)
    """)
    assert r.returncode == 0, r.stderr
    names, lazy, loaded, still = r.stdout.splitlines()
    assert eval(names) == LOAD_TABLE + CLASSES and eval(lazy) == sorted(LAZY)
    assert loaded == "False False False" and still == "False"


def test_class_tree_abstract_members_and_no_class_attributes():
    bases = {name: [b.__name__ for b in getattr(pr, name).__bases__] for name in CLASSES}
    assert bases["UploadParcelrelay"] == ["Parcelrelay", "ABC"]
    assert [c.__name__ for c in pr.UploadParcelrelay.__mro__] == ["UploadParcelrelay", "Parcelrelay", "ABC", "object"]
    assert bases["LocalToCloudParcelrelay"] == ["UploadParcelrelay"] and bases["FileStatusLoader"] == ["ABC"]
    abstract = {name: sorted(getattr(pr, name).__abstractmethods__) for name in CLASSES}
    assert abstract["FileStatusLoader"] == ["load"]
    assert abstract["UploadParcelrelay"] == ["_get_footer_key_for_target_path", "create_api_request",
                                             "load_target_file_status"]
    assert sum(1 for v in abstract.values() if not v) == 11
    for name in CLASSES:
        cls = getattr(pr, name)
        assert cls.__doc__ is None
        own = {k for k, v in vars(cls).items() if not k.startswith("__") and not callable(v)
               and not isinstance(v, staticmethod)}
        assert own == {"_abc_impl"}, name
    for name in ("FileStatusLoader", "Parcelrelay", "UploadParcelrelay"):
        with pytest.raises(TypeError, match="abstract"):
            getattr(pr, name)(*([None] * 3))


@pytest.mark.parametrize("key", sorted(ANNOTATIONS), ids=lambda k: ".".join(k))
def test_member_annotations_read_back_as_declared(key):
    cls, member = key
    raw = vars(getattr(pr, cls))[member]
    assert isinstance(raw, staticmethod) == (key in STATIC)
    fn = raw.__func__ if isinstance(raw, staticmethod) else raw
    assert fn.__annotations__ == ANNOTATIONS[key]


@pytest.mark.parametrize("name", sorted(LEADING))
def test_constructor_parameters_and_defaults(name):
    params = inspect.signature(getattr(pr, name)).parameters
    assert list(params) == LEADING[name] + ["source_path_list", "target_dir_path", "on_file_package_transferred",
                                            "source_path_to_cut", "skip_unmodified_files", "max_files_count"]
    defaults = {k: p.default for k, p in params.items() if p.default is not inspect.Parameter.empty}
    assert defaults == {"on_file_package_transferred": None, "source_path_to_cut": None,
                        "skip_unmodified_files": True, "max_files_count": 10000}
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())


def test_the_six_defaults_and_construction_order():
    h = pr.LocalToLocalParcelrelay([], "/t")
    assert list(vars(h)) == ["logger", "basetuning", "source_path_list", "target_dir_path",
                             "on_file_package_transferred", "source_path_to_cut", "skip_unmodified_files",
                             "source_file_status_list", "target_file_status_list", "target_path_list",
                             "max_files_count"]
    assert (h.on_file_package_transferred, h.source_path_to_cut, h.skip_unmodified_files, h.max_files_count,
            h.source_file_status_list, h.target_file_status_list, h.target_path_list) == \
        (None, None, True, 10000, None, None, [])
    assert h.logger.name == "kelvara.core" and h.basetuning is pr.basetuning_glbl
    w = pr.LocalToWorkerParcelrelay("client", ["/a"], "/t/")
    assert list(vars(w))[-1] == "wirecaller" and w.target_path_list == ["/t/a"]
    c = pr.LocalToCloudParcelrelay("client", "conf", ["/a"], "p/", None, None, False, 3)
    assert (c.wirecaller, c.target_conn_conf, c.skip_unmodified_files, c.max_files_count) == ("client", "conf",
                                                                                             False, 3)
    assert list(vars(c))[-2:] == ["wirecaller", "target_conn_conf"]
    with pytest.raises(TypeError):
        pr.LocalToLocalParcelrelay(wirecaller="client", source_path_list=[], target_dir_path="/t")
    with pytest.raises(TypeError):
        pr.NodeToLocalParcelrelay(source_path_list=[], target_dir_path="/t")


def test_conversion_runs_inside_the_base_constructor_before_the_subclass_fields():
    seen = {}

    class Probe(pr.LocalToLocalParcelrelay):
        def convert_source_paths_to_target_paths(self):
            seen["fields"] = list(vars(self))
            return ["x"]

    assert Probe(["/a"], "/t").target_path_list == ["x"]
    assert seen["fields"][-1] == "target_file_status_list" and "max_files_count" not in seen["fields"]

    class Reads(pr.LocalToLocalParcelrelay):
        def convert_source_paths_to_target_paths(self):
            return [self.max_files_count]

    with pytest.raises(AttributeError):
        Reads([], "/t")


def test_a_conversion_that_fails_builds_no_object_storage_client(monkeypatch):
    made = []
    monkeypatch.setattr(pr.Parcelrelay, "_create_s3_client", lambda self, conf: made.append(conf))
    with pytest.raises(AssertionError):  # no cut given for a non-empty list
        pr.CloudToCloudParcelrelay("client", S3ConnConf(), S3ConnConf(), ["data/a"], "backup/")
    assert made == []
    h = pr.CloudToLocalParcelrelay("client", S3ConnConf(), None, ["data/a"], "/in")
    assert len(made) == 1 and list(vars(h))[-5:] == ["wirecaller", "source_conn_conf", "target_conn_conf",
                                                       "s3_client", "current_source_key"]


def test_send_file_transfer_info_passes_each_report_through_unchanged():
    h = pr.LocalToLocalParcelrelay([], "/t")
    assert h._send_file_transfer_info("a", 5) is None  # no callback: nothing called
    calls = []
    h.on_file_package_transferred = lambda *a: calls.append(a)
    h._send_file_transfer_info("a", 5)
    h._send_file_transfer_info("a", 7)
    assert calls == [("a", 5), ("a", 7)]


@pytest.mark.parametrize("node, folder, cut, expected", [
    ("/home/ubuntu/data/a.csv", "/tmp/dl", "/home/ubuntu", "/tmp/dl/data/a.csv"),
    ("/x/home/ubuntu/a.csv", "/tmp/dl", "/home/ubuntu", "/tmp/dl/x/a.csv"),
    ("/a/b.csv", "/tmp/dl", "", "/tmp/dl/a/b.csv"),
    ("/a/b.csv", "/tmp/dl", None, "/tmp/dl/a/b.csv"),
    ("//a.csv", "/tmp/dl", None, "/a.csv"),  # only one "/" goes: the join takes the absolute rest
    ("data/a/b.csv", "/tmp/in", "data/", "/tmp/in/a/b.csv"),
])
def test_local_path_of_a_worker_path(node, folder, cut, expected):
    assert pr.Parcelrelay._generate_path_for_local(node, folder, cut) == expected


def test_local_path_on_windows(monkeypatch):
    import ntpath
    monkeypatch.setattr(pr.OSHelper, "is_windows", staticmethod(lambda: True))
    monkeypatch.setattr(pr.os, "path", ntpath)
    assert pr.Parcelrelay._generate_path_for_local("/home/ubuntu/data/a.csv", "C:\\dl", "/home/ubuntu") == \
        "C:\\dl\\data\\a.csv"


class Tuning:
    def __init__(self, bypass=False, proxy=False):
        self.network__bypass_ssl_verification = bypass
        self.proxy_enabled = proxy
        self.asked = 0

    def get_proxy_conf_tuple(self):
        self.asked += 1
        return "http://proxy:3128", "https://proxy:3129"


@pytest.mark.parametrize("bypass, proxy", [(False, False), (True, False), (False, True)])
def test_object_storage_client_is_made_from_the_configuration(monkeypatch, bypass, proxy):
    made = []

    class Client:
        class meta:
            endpoint_url = "https://s3.eu-west-1.amazonaws.com"
            config = None  # the client's merged configuration, read by the gateway's sender at each request

            class events:
                registered = []
                register = staticmethod(lambda event, handler, **kw: Client.meta.events.registered.append(event))

        class _endpoint:  # the certificates the client settled as it was made, which its pool trusts
            class http_session:
                _verify = True

    class Session:
        def client(self, *args, **kwargs):
            made.append((args, kwargs))
            return Client

    monkeypatch.setattr(pr, "Session", Session, raising=False)
    monkeypatch.setattr(pr, "Config", lambda **kw: ("Config", kw), raising=False)
    h = pr.LocalToLocalParcelrelay([], "/t")
    h.basetuning = Tuning(bypass, proxy)
    conf = S3ConnConf(aws_region="eu-west-1", aws_access_key_id="AK", aws_secret_access_key="SK", s3_bucket="b",
                      endpoint_url="http://elsewhere", aws_session_token="TOKEN")
    assert h._create_s3_client(conf) is Client
    (args, kwargs), = made
    # one retry, its pause a second at most (a transfer's bound is not outlasted by the client's pauses); the
    # certificates checked left to the client, which reads its ca_bundle as a plain client does
    retries = {"retries": {"mode": "standard", "total_max_attempts": 2}}
    proxies = {"proxies": {"http": "http://proxy:3128", "https": "https://proxy:3129"}} if proxy else {}
    assert args == ("s3",) and kwargs == {"region_name": "eu-west-1", "aws_access_key_id": "AK",
                                          "aws_secret_access_key": "SK", "config": ("Config", {**proxies, **retries}),
                                          "verify": False if bypass else None}
    assert h.basetuning.asked == (1 if proxy else 0)
    # interim answers refused; every request sent through the gateway; the size HeadObject gives noted
    assert Client.meta.events.registered == ["before-parse.s3", "before-send.s3", "after-call.s3.HeadObject"]


def test_object_storage_client_reaches_the_loopback_server(s3, s3conf):
    """No endpoint is passed: boto3 takes AWS_ENDPOINT_URL_S3, set by the fixture."""
    s3.client.put_object(Bucket=s3.bucket, Key="k", Body=b"v")
    client = pr.LocalToLocalParcelrelay([], "/t")._create_s3_client(s3conf)
    assert client.get_object(Bucket=s3.bucket, Key="k")["Body"].read() == b"v"
