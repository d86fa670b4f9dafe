"""The message queue module's frame: what importing it binds (and what it
does not import), the two classes' declared members, and the `mq` facade."""
import inspect

import pytest


def test_import_binds_its_names_in_order_and_no_broker_client(run_py):
    r = run_py("""
        import sys
        import kelvaracore.courierkit as m
        names = list(vars(m))
        order = ["sys", "FunctionType", "os", "re", "TYPE_CHECKING", "Optional",
                 "basescene_glbl", "get_logger", "Log", "TemplateHelper",
                 "mq_logger", "MQConnection", "Courierkit", "mq"]
        print([n for n in names if n in order] == order)
        # asyncio, inspect and the settings models are bound by their first
        # read, not by the import.
        later = ["asyncio", "inspect", "BaseModel", "MQConfig"]
        print("aio_pika" in sys.modules, "jinja2" in sys.modules, "asyncio" in sys.modules,
              any(n in names for n in later))
        assert set(later) <= set(dir(m)) and "pydantic" not in sys.modules
        assert m.asyncio is sys.modules["asyncio"] and m.MQConfig.__module__ == "kelvaracore.api_base"
        print([n for n in ("AbstractConnection", "AbstractExchange", "AbstractChannel") if hasattr(m, n)])
        print(m.Courierkit._consumer_tasks == [], m.Courierkit.logger is m.mq_logger, m.mq_logger.name)
    """)
    assert r.stdout.split("\n")[:4] == ["True", "False False False False", "[]", "True True kelvara.core.mq"], r.stderr


def test_class_attributes(ck):
    kit = ck.Courierkit
    assert kit.__annotations__ == {"_consumer_tasks": "list[asyncio.Task]"}
    assert kit.IGNORED_FOLDERS == ["pages", "db"] and kit.IGNORED_FILES == ["Home.py"]
    assert isinstance(kit._consumer_tasks, list)
    assert kit.__bases__ == (object,) and ck.MQConnection.__bases__ == (object,) and ck.mq.__bases__ == (object,)


# name -> (parameters as inspect shows them, recorded annotations, coroutine)
COURIERKIT = {
    "serialize_msg": ("(msg: 'BaseModel') -> 'bytes'", {"msg": "BaseModel", "return": "bytes"}, False),
    "prepare_consumer_args": ("(func, message)", {}, False),
    "consumer": ("(mq_config: 'MQConfig')", {"mq_config": "MQConfig"}, False),
    "connect": ("(config: 'MQConfig') -> 'MQConnection'", {"config": "MQConfig", "return": "MQConnection"}, True),
    "publish": ("(conn: 'MQConnection', msg: 'str | BaseModel')",
                {"conn": "MQConnection", "msg": "str | BaseModel"}, True),
    "_process_py_file": ("(py_file_path: 'str', analyze_only: 'bool' = False) -> 'list[FunctionType]'",
                         {"py_file_path": "str", "analyze_only": "bool", "return": "list[FunctionType]"}, False),
    "_consume_messages": ("(func: 'FunctionType', config: 'MQConfig') -> 'tuple'",
                          {"func": "FunctionType", "config": "MQConfig", "return": "tuple"}, True),
    "_consume_loop": ("(func: 'FunctionType', config: 'MQConfig', queue)",
                      {"func": "FunctionType", "config": "MQConfig"}, True),
    "run_consumer": ("(func: 'FunctionType', config: 'MQConfig')", {"func": "FunctionType", "config": "MQConfig"}, True),
    "test_consumer": ("(consumer: 'FunctionType')", {"consumer": "FunctionType"}, True),
    "register_consumers": ("(root_folder: 'str') -> 'str | None'", {"root_folder": "str", "return": "str | None"}, False),
    "shutdown_consumers": ("()", {}, True),
    "load_consumers": ("(folder: 'str', analyze_only: 'bool' = False) -> 'list[FunctionType]'",
                       {"folder": "str", "analyze_only": "bool", "return": "list[FunctionType]"}, False),
    "validate_rfc1123_subdomain": ("(name: 'str', resource_type: 'str') -> 'bool'",
                                   {"name": "str", "resource_type": "str", "return": "bool"}, False),
    "apply_topology": ("(config: 'MQConfig')", {"config": "MQConfig"}, True),
    "_render_topology_template": ("(template_file_name: 'str', config: 'MQConfig', namespace: 'str', **kwargs) -> 'str'",
                                  {"template_file_name": "str", "config": "MQConfig", "namespace": "str",
                                   "return": "str"}, False),
    "export_topology": ("(config: 'MQConfig', files_path: 'str | None' = None, namespace: 'str | None' = None, "
                        "create_user: 'bool' = True, save_user_credentials: 'bool' = True, "
                        "create_virtual_host: 'bool' = True, create_scripts: 'bool' = True, "
                        "comment_out_delete_commands: 'bool' = True) -> 'None'",
                        {"config": "MQConfig", "files_path": "str | None", "namespace": "str | None",
                         "create_user": "bool", "save_user_credentials": "bool", "create_virtual_host": "bool",
                         "create_scripts": "bool", "comment_out_delete_commands": "bool", "return": "None"}, False),
}

MQCONNECTION = {
    "__init__": ("(self, config: 'MQConfig')", {"config": "MQConfig"}, False),
    "_setup_exchange": ("(channel: \"'AbstractChannel'\", config: 'MQConfig') -> \"'AbstractExchange'\"",
                        {"channel": "'AbstractChannel'", "config": "MQConfig", "return": "'AbstractExchange'"}, True),
    "connect": ("(self) -> \"'MQConnection'\"", {"return": "'MQConnection'"}, True),
    "publish": ("(self, msg: 'str | BaseModel')", {"msg": "str | BaseModel"}, True),
    "close": ("(self)", {}, True),
    "__aenter__": ("(self)", {}, True),
    "__aexit__": ("(self, exc_type, exc, tb)", {}, True),
}


@pytest.mark.parametrize("owner, members", [("Courierkit", COURIERKIT), ("MQConnection", MQCONNECTION)])
def test_members_in_order_with_their_signatures(ck, owner, members):
    cls = getattr(ck, owner)
    declared = [n for n in vars(cls) if n in members]
    assert declared == list(members)
    for name, (sig, annotations, coro) in members.items():
        raw = inspect.getattr_static(cls, name)
        static = isinstance(raw, staticmethod)
        assert static == (owner == "Courierkit" or name == "_setup_exchange"), name
        f = raw.__func__ if static else raw
        assert str(inspect.signature(f)) == sig, name
        assert f.__annotations__ == annotations, name
        assert inspect.iscoroutinefunction(f) == coro, name


def test_connection_state_of_a_new_object(ck):
    from kelvaracore.api_base import MQConfig
    cfg = MQConfig(queue="q")
    c = ck.MQConnection(cfg)
    assert list(vars(c).items()) == [("config", cfg), ("connection", None), ("channel", None), ("exchange", None)]


def test_facade_members_are_the_courierkit_functions(ck):
    names = ["consumer", "connect", "publish", "test_consumer", "apply_topology", "export_topology"]
    assert [n for n in vars(ck.mq) if n in names] == names
    for n in names:
        assert getattr(ck.mq, n) is getattr(ck.Courierkit, n)
    for n in ("load_consumers", "register_consumers", "shutdown_consumers", "validate_rfc1123_subdomain"):
        assert not hasattr(ck.mq, n) and hasattr(ck.Courierkit, n)
    assert "mq.consumer" in ck.mq.__doc__ and "MQConfig(" in ck.mq.__doc__


def test_facade_refuses_construction(ck):
    with pytest.raises(SystemError, match=r"^mq cannot be instantiated\. Use its methods directly\.$"):
        ck.mq()

    class mine(ck.mq):
        pass

    with pytest.raises(SystemError, match=r"^mine cannot be instantiated\. Use its methods directly\.$"):
        mine()
    with pytest.raises(TypeError):
        ck.mq(1)
