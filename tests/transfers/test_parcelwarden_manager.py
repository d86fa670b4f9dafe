"""The file transfer manager with recording handlers and a scripted request
manager: handler choice and its checks, client creation, readying and
transfer states, the error result of a failed transfer."""
import logging

import pytest

from kelvaracore import parcelwarden as pw
from kelvaracore.api_base import HomeshelfConnConf, S3ConnConf, WorkerFileConnConf
from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.baseglyphs import OPResult
from kelvaracore.parcelwarden import FileTransferDef, FileTransferManager, FileTransferStatus, FileTransferType
from kelvaracore.skyframe import LocalSkyberth

S = FileTransferStatus
LOCAL, WORKER, CLOUD = HomeshelfConnConf, WorkerFileConnConf, S3ConnConf
KINDS = ["LocalToWorkerParcelrelay", "NodeToLocalParcelrelay", "LocalToLocalParcelrelay", "LocalToCloudParcelrelay",
         "CloudToCloudParcelrelay", "CloudToLocalParcelrelay", "WorkerToSameWorkerParcelrelay",
         "NodeToCloudParcelrelay"]
SOURCE_NODE = LocalSkyberth(instance_id="i-src", dns_address="10.0.0.1")
TARGET_NODE = LocalSkyberth(instance_id="i-tgt", dns_address="10.0.0.2")


class Script:
    """What the recording handlers answer and raise, and what they saw."""

    def __init__(self):
        self.built, self.listed = [], []
        self.source = self.target = OPResult(success=True)
        self.raise_on_list = self.raise_on_transfer = None
        self.transfers = 0


@pytest.fixture
def script(monkeypatch):
    s = Script()

    def kind(name):
        class Handler:
            def __init__(self, **kw):
                self.kind, self.kw, self.target_file_status_list = name, kw, None
                s.built.append(self)

            def load_source_file_status(self):
                s.listed.append("source")
                if s.raise_on_list:
                    raise s.raise_on_list
                return s.source

            def load_target_file_status(self):
                s.listed.append("target")
                return s.target

            def transfer(self):
                s.transfers += 1
                if s.raise_on_transfer:
                    raise s.raise_on_transfer
                return "ignored"

        Handler.__name__ = name
        return Handler

    for name in KINDS:
        monkeypatch.setattr(pw, name, kind(name))
    return s


@pytest.fixture
def processes(monkeypatch):
    """The request manager's create_process, scripted: `answer` is what it
    returns; `calls` the nodes it was asked for."""
    class Processes:
        calls = []
        answer = ("client", 4, OPResult(success=True))

    def create_process(*args, **kwargs):
        Processes.calls.append((args, kwargs))
        return Processes.answer

    monkeypatch.setattr(api_manager_glbl, "create_process", create_process)
    return Processes


def definition(source, target, source_node=SOURCE_NODE, target_node=TARGET_NODE, **kw):
    return FileTransferDef(source(), source_node, target(), target_node, ["/s/a.txt"], "/t", "/s", False, 7, **kw)


def callback(path, n):
    pass


@pytest.mark.parametrize("source, target, kind, node, extra", [
    (LOCAL, WORKER, "LocalToWorkerParcelrelay", TARGET_NODE, []),
    (WORKER, LOCAL, "NodeToLocalParcelrelay", SOURCE_NODE, []),
    (LOCAL, LOCAL, "LocalToLocalParcelrelay", None, []),
    (LOCAL, CLOUD, "LocalToCloudParcelrelay", TARGET_NODE, ["target_conn_conf"]),
    (CLOUD, CLOUD, "CloudToCloudParcelrelay", SOURCE_NODE, ["source_conn_conf", "target_conn_conf"]),
    (CLOUD, LOCAL, "CloudToLocalParcelrelay", SOURCE_NODE, ["source_conn_conf", "target_conn_conf"]),
    (WORKER, CLOUD, "NodeToCloudParcelrelay", SOURCE_NODE, ["target_conn_conf"]),
])
def test_handler_of_each_kind_with_its_client_and_arguments(script, processes, source, target, kind, node, extra):
    d = definition(source, target)
    m = FileTransferManager(d, callback)
    h = m._get_handler()
    assert h.kind == kind
    expected = ([] if node is None else ["wirecaller"]) + extra + [
        "source_path_list", "target_dir_path", "on_file_package_transferred", "source_path_to_cut",
        "skip_unmodified_files", "max_files_count"]
    assert list(h.kw) == expected
    assert h.kw["on_file_package_transferred"] is callback and h.kw["source_path_list"] is d.source_path_list
    assert (h.kw["source_path_to_cut"], h.kw["skip_unmodified_files"], h.kw["max_files_count"]) == ("/s", False, 7)
    for name in extra:
        assert h.kw[name] is getattr(d, name)
    if node is None:
        assert processes.calls == []  # a local copy asks for no worker process
    else:
        assert processes.calls == [((node,), {})] and h.kw["wirecaller"] == "client"


def test_copy_inside_one_worker_gets_the_source_configuration(script, processes):
    twin = LocalSkyberth(instance_id="i-src", dns_address="elsewhere")
    h = FileTransferManager(definition(WORKER, WORKER, SOURCE_NODE, twin))._get_handler()
    assert h.kind == "WorkerToSameWorkerParcelrelay" and list(h.kw)[:2] == ["wirecaller", "source_conn_conf"]
    assert processes.calls == [((SOURCE_NODE,), {})]


@pytest.mark.parametrize("source, target, nodes, change", [
    (LOCAL, WORKER, (None, None), {}),
    (WORKER, LOCAL, (None, None), {}),
    (LOCAL, CLOUD, (None, None), {}),
    (CLOUD, LOCAL, (None, None), {}),
    (WORKER, WORKER, (None, None), {}),  # equal (both absent), then the presence check fails
    (WORKER, CLOUD, (None, None), {}),
    # configurations changed after the kind was derived: refused before a process is asked for
    (CLOUD, LOCAL, (SOURCE_NODE, None), {"target_conn_conf": S3ConnConf()}),
    (CLOUD, CLOUD, (SOURCE_NODE, None), {"source_conn_conf": HomeshelfConnConf()}),
    (WORKER, WORKER, (SOURCE_NODE, SOURCE_NODE), {"target_node": TARGET_NODE}),
    (WORKER, CLOUD, (SOURCE_NODE, None), {"target_conn_conf": WorkerFileConnConf()}),
])
def test_failed_checks_ask_for_no_worker_process(script, processes, source, target, nodes, change):
    d = definition(source, target, *nodes)
    for k, v in change.items():
        setattr(d, k, v)
    m = FileTransferManager(d)
    with pytest.raises(AssertionError) as e:
        m.get_ready()
    assert str(e.value) == "" and processes.calls == [] and script.built == []
    assert m.status is S.INITIAL and m.handler is None


@pytest.mark.parametrize("kind, text", [(9, "9"), (None, "None"), (S.READY, "FileTransferStatus.READY")])
def test_unknown_kind(script, processes, kind, text):
    d = definition(LOCAL, LOCAL)
    d.file_transfer_type = kind
    with pytest.raises(NotImplementedError) as e:
        FileTransferManager(d)._get_handler()
    assert str(e.value) == f"File transfer type: {text} not supported."


@pytest.mark.parametrize("answer, error", [
    (("client", 4, OPResult(error=True, msg="Worker is out of processes")), "Worker is out of processes"),
    (("client", None, OPResult(error=True, msg="")), ""),
    ((None, None, OPResult(success=True)), "Could not create connection. (wirecaller)"),
])
def test_client_creation_failures(script, processes, answer, error):
    processes.answer = answer
    m = FileTransferManager(definition(LOCAL, WORKER))
    with pytest.raises(ConnectionError) as e:
        m._create_wirecaller(TARGET_NODE)
    assert str(e.value) == error
    with pytest.raises(ConnectionError):
        m.transfer()  # readying inside transfer() raises it too
    assert m.status is S.INITIAL and m.handler is None


def test_a_result_that_is_not_an_error_lets_the_client_through(processes):
    processes.answer = ("client", 4, OPResult())
    assert FileTransferManager(definition(LOCAL, WORKER))._create_wirecaller(TARGET_NODE) == "client"


def test_new_manager(processes):
    d = definition(LOCAL, WORKER)
    m = FileTransferManager(d)
    assert list(vars(m)) == ["logger", "file_transfer_def", "on_file_package_transferred", "status", "handler"]
    assert (m.file_transfer_def, m.on_file_package_transferred, m.status, m.handler) == (d, None, S.INITIAL, None)
    assert m.logger.name == "kelvara.core" and processes.calls == []


def test_get_ready_lists_source_then_target(script, processes):
    m = FileTransferManager(definition(LOCAL, WORKER))
    script.source = OPResult(error=True, msg="no such file")
    assert m.get_ready() is script.source and script.listed == ["source"] and m.status is S.INITIAL
    assert m.handler is script.built[-1]
    script.source, script.target = OPResult(success=True), OPResult(error=True, msg="worker says no")
    assert m.get_ready() is script.target and m.status is S.INITIAL
    script.target = OPResult(success=True, msg="listed")
    assert m.get_ready() is script.target and m.status is S.READY
    assert len(processes.calls) == 3 and len(script.built) == 3


@pytest.mark.parametrize("failure", ["result", "raise"])
def test_a_second_get_ready_that_fails_leaves_the_manager_unready(script, processes, failure):
    m = FileTransferManager(definition(WORKER, LOCAL))
    assert m.get_ready().success and m.status is S.READY
    if failure == "result":
        script.source = OPResult(error=True, msg="gone")
        assert not m.get_ready().success
    else:
        script.raise_on_list = OSError("listing broke")
        with pytest.raises(OSError):
            m.get_ready()
    assert m.status is S.INITIAL and m.handler is script.built[1]
    # transfer() then readies again instead of running the unready handler
    script.source, script.raise_on_list = OPResult(success=True), None
    assert m.transfer().success and script.built[1].kind and len(script.built) == 3
    assert script.transfers == 1 and m.status is S.FINISHED


def test_a_second_get_ready_whose_handler_cannot_be_built_keeps_the_ready_one(script, processes):
    m = FileTransferManager(definition(WORKER, LOCAL))
    m.get_ready()
    first = m.handler
    processes.answer = (None, None, OPResult(error=True, msg="refused"))
    with pytest.raises(ConnectionError):
        m.get_ready()
    assert m.handler is first and m.status is S.READY


def test_transfer_readies_a_new_manager_and_runs_again_without_a_new_client(script, processes):
    m = FileTransferManager(definition(LOCAL, WORKER))
    r = m.transfer()
    assert (r.success, r.msg, m.status, script.transfers) == (True, "Transfer finished successfully", S.FINISHED, 1)
    r = m.transfer()
    assert r.msg == "Transfer finished successfully" and script.transfers == 2
    assert len(processes.calls) == 1 and len(script.built) == 1


def test_transfer_of_a_manager_that_does_not_get_ready(script, processes):
    script.source = OPResult(error=True, msg="no such file")
    m = FileTransferManager(definition(LOCAL, WORKER))
    r = m.transfer()
    assert (r.error, r.msg, m.status, script.transfers) == (True, "Couldn't start transfer. FileTransfer is not ready.",
                                                            S.INITIAL, 0)


def test_a_failed_transfer_is_logged_once_and_returned(script, processes, core_log):
    script.raise_on_transfer = ValueError("Total number of files to transfer 3 exceeds the current maximum 2. "
                                          "Please decrease file count or increase maximum.")
    m = FileTransferManager(definition(LOCAL, WORKER))
    m.get_ready()
    core_log.clear()
    r = m.transfer()
    assert m.status is S.STOPPED_WITH_ERROR and r.error
    assert r.msg == ("Transfer stopped with error\n\nValueError occurred: Total number of files to transfer 3 exceeds "
                     "the current maximum 2. Please decrease file count or increase maximum.")
    assert "Traceback" in r.details and r.details.startswith("ValueError occurred: Total number")
    errors = [rec for rec in core_log if rec.levelno >= logging.ERROR]
    assert len(errors) == 1 and errors[0].getMessage() == "Transfer stopped with error"
    assert errors[0].exc_info[0] is ValueError
    # not final: the same handler runs again
    script.raise_on_transfer = None
    assert m.transfer().success and m.status is S.FINISHED and len(script.built) == 1


def test_checks_are_skipped_under_optimisation(run_py_optimized):
    r = run_py_optimized("""
        from kelvaracore.api_base import HomeshelfConnConf, S3ConnConf, WorkerFileConnConf
        from kelvaracore.api_manager import api_manager_glbl
        from kelvaracore.baseglyphs import OPResult
        from kelvaracore.parcelwarden import FileTransferDef, FileTransferManager
        api_manager_glbl.create_process = lambda *a: (None, None, OPResult(error=True, msg=f"asked for {a[0]}"))
        d = FileTransferDef(HomeshelfConnConf(), None, WorkerFileConnConf(), None, ["/a"], "/t")
        try:
            FileTransferManager(d).get_ready()
        except ConnectionError as e:
            print("get_ready:", e)
        try:
            FileTransferDef(S3ConnConf(), None, HomeshelfConnConf(), None, ["k"], "/t").source_text
        except AttributeError as e:
            print("source_text:", type(e).__name__)
    """)
    assert r.stdout.splitlines() == ["get_ready: asked for None", "source_text: AttributeError"], r.stderr
