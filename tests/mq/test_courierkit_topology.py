"""Topology: the resource name test, declaring a configuration's exchange,
queue and binding on the broker, rendering a template, and exporting the
topology as resource files with create and delete scripts that are safe to
run whatever the names hold."""
import logging
import os
import stat
import subprocess
import textwrap

import pytest
import yaml

from mq_testkit import run
from shared_testkit import messages


def _cfg(**kw):
    from kelvaracore.api_base import MQConfig
    return MQConfig(**kw)


WARNING = ("{t} name '{n}' is not RFC 1123-compliant.\nIf you plan to use the RabbitMQ topology operator to deploy "
           "resources, prefer RFC 1123 names:\n - Lowercase alphanumerics, '-' or '.' only\n - Must start and end "
           "with an alphanumeric character.\n")


@pytest.mark.parametrize("name, valid", [
    ("orders", True), ("orders-eu", True), ("a.b-c.d", True), ("1a", True), ("a" * 300, True),
    ("Orders", False), ("orders_v1", False), ("-orders", False), ("orders-", False), ("a..b", False),
    (".a", False), ("a.", False), ("", False), ("a\n", False),
])
def test_rfc1123_name_test(ck, mq_log, name, valid):
    assert ck.Courierkit.validate_rfc1123_subdomain(name=name, resource_type="Queue") is valid
    assert messages(mq_log) == ([] if valid else [WARNING.format(t="Queue", n=name)])


# -- declaring on the broker -------------------------------------------------------

def _bindings(rabbitmq, queue):
    out = rabbitmq.ctl("list_bindings", "source_name", "destination_name", "routing_key", "arguments",
                       "--quiet", "--no-table-headers")
    return [line.split("\t") for line in out.splitlines() if f"\t{queue}\t" in line and not line.startswith("\t")]


def _queue_arguments(rabbitmq, queue):
    out = rabbitmq.ctl("list_queues", "name", "arguments", "--quiet", "--no-table-headers")
    return [line.split("\t")[1] for line in out.splitlines() if line.split("\t")[0] == queue][0]


def test_apply_topology_declares_exchange_queue_and_binding(ck, rabbitmq, amqp, mq_log):
    ex, q = rabbitmq.name("Hx"), rabbitmq.name("q")
    headers = {"region": "eu"}
    cfg = _cfg(conn_str=rabbitmq.url, exchange=ex, exchange_type="Headers", headers=headers, queue=q,
               queue_ttl=0, dead_letter_exchange="dlx", dead_letter_routing_key="dead", user_name="Bob")
    assert run(ck.mq.apply_topology(cfg)) is None
    try:
        assert headers == {"region": "eu"}                 # the configuration's headers untouched
        [(src, dst, _, args)] = _bindings(rabbitmq, q)
        assert (src, dst) == (ex, q) and "region" in args and "x-match" in args and "all" in args
        qargs = _queue_arguments(rabbitmq, q)
        assert "x-message-ttl" in qargs and "x-dead-letter-exchange" in qargs and "x-dead-letter-routing-key" in qargs
        out = rabbitmq.ctl("list_exchanges", "name", "type", "durable", "--quiet", "--no-table-headers")
        assert f"{ex}\theaders\ttrue" in out.splitlines()
    finally:
        amqp.delete(q, exchanges=[ex])
    info = messages(mq_log, logging.INFO)
    assert info == [f"Applying Exchange '{ex}'", f"Applying Queue '{q}'"]
    warned = [r.getMessage().split(" name ")[0] for r in mq_log if r.levelno == logging.WARNING]
    assert warned == ["Exchange", "User"]


@pytest.mark.parametrize("exchange_type, routing_key, declared", [
    ("Topic", "a.*", "topic"), ("x-delayed-message", None, "direct"), (None, None, "direct"), ("fanout", "k", "fanout"),
])
def test_apply_topology_exchange_kinds_and_routing_keys(ck, rabbitmq, amqp, exchange_type, routing_key, declared):
    ex, q = rabbitmq.name("x"), rabbitmq.name("q")
    run(ck.Courierkit.apply_topology(_cfg(conn_str=rabbitmq.url, exchange=ex, exchange_type=exchange_type,
                                           routing_key=routing_key, queue=q)))
    try:
        out = rabbitmq.ctl("list_exchanges", "name", "type", "--quiet", "--no-table-headers")
        assert f"{ex}\t{declared}" in out.splitlines()
        [(_, _, key, _)] = _bindings(rabbitmq, q)
        assert key == (routing_key or "")
    finally:
        amqp.delete(q, exchanges=[ex])


def test_apply_topology_failure_keeps_what_was_declared_and_closes(ck, rabbitmq, amqp, monkeypatch):
    import aio_pika
    real, opened = aio_pika.connect, []

    async def connect(*a, **kw):
        opened.append(await real(*a, **kw))
        return opened[-1]

    ex, q = rabbitmq.name("x"), rabbitmq.name("q")
    amqp.declare(q, arguments={"x-message-ttl": 5})      # redeclared with other arguments: refused
    monkeypatch.setattr(aio_pika, "connect", connect)
    try:
        with pytest.raises(Exception, match="PRECONDITION_FAILED"):
            run(ck.Courierkit.apply_topology(_cfg(conn_str=rabbitmq.url, exchange=ex, queue=q)))
        out = rabbitmq.ctl("list_exchanges", "name", "--quiet", "--no-table-headers")
        assert ex in out.splitlines()
        assert len(opened) == 1 and opened[0].is_closed
    finally:
        amqp.delete(q, exchanges=[ex])


# -- rendering -------------------------------------------------------------------------

def test_render_topology_template(ck, monkeypatch):
    class Templates:
        @staticmethod
        def get_template(name):
            return "  {% if true %}\n  {{ name }}:{{ config.queue }}@{{ namespace }}/{{ extra }}\n  {% endif %}\n"

    monkeypatch.setattr(ck, "TemplateHelper", Templates)
    out = ck.Courierkit._render_topology_template(template_file_name="x", config=_cfg(queue="q"),
                                                  namespace="ns", extra=3, name="t")
    assert out == "  t:q@ns/3\n"          # block lines leave neither their indent nor their line break


# -- export -------------------------------------------------------------------------------

FULL = dict(vhost="vh", exchange="orders-x", queue="orders", user_name="bob", password="pw", exchange_type="direct")
TEN = ["mq_vh_vh.yaml", "mq_exch_orders-x.yaml", "mq_queue_orders.yaml", "mq_bind_orders-x_to_orders.yaml",
       "mq_usr_sec_imp_bob.yaml", "mq_usr_bob.yaml", "mq_usr_perm_bob.yaml",
       "mq__create.sh", "mq__delete.sh", "mq__read_me.txt"]


@pytest.fixture
def out(tmp_path):
    """The export's output folder."""
    folder = tmp_path / "out"
    folder.mkdir()
    return folder


def _exported(mq_log):
    return [r.getMessage().split(" -> ")[1] for r in mq_log if " -> " in r.getMessage()]


def test_export_writes_the_ten_files(ck, mq_log, out):
    assert ck.mq.export_topology(_cfg(**FULL), str(out), "team-ns") is None
    assert _exported(mq_log) == TEN and sorted(os.listdir(out)) == sorted(TEN)
    for name in TEN[:7]:
        doc = yaml.safe_load((out / name).read_text())
        assert doc["metadata"]["namespace"] == "team-ns"
    secret = yaml.safe_load((out / "mq_usr_sec_imp_bob.yaml").read_text())
    assert secret["stringData"]["password"] == "pw"
    assert stat.S_IMODE((out / "mq_usr_sec_imp_bob.yaml").stat().st_mode) == 0o600
    create = (out / "mq__create.sh").read_text()
    delete = (out / "mq__delete.sh").read_text()
    for script in ("mq__create.sh", "mq__delete.sh"):
        assert subprocess.run(["bash", "-n", str(out / script)]).returncode == 0
    assert create.startswith("#!/bin/bash\n\necho \"Creating RabbitMQ resources in Kubernetes for namespace "
                             "'team-ns'.\"\n\necho \"Creating virtual host: vh\"\nkubectl create -f mq_vh_vh.yaml\n\n")
    assert ('echo "Creating secret importer for user: bob"\nkubectl create -f mq_usr_sec_imp_bob.yaml\n'
            'echo "* You can delete the secret importer after RabbitMQ user is created."\n'
            'echo "* See mq_usr_sec_imp_bob.yaml for details."\n\n') in create
    assert delete.startswith("#!/bin/bash\n\n# " + "*" * 18 + " USE WITH CAUTION " + "*" * 18 + "\n"
                             "# Running this script in production can cause data loss!\n")
    assert 'echo "* Un-comment the delete statements before executing this script."\n\n' in delete
    commands = [ln for ln in delete.splitlines() if "kubectl" in ln or "Deleting" in ln][1:]
    assert len(commands) == 14 and all(ln.startswith("# ") for ln in commands)
    assert "# kubectl delete -f mq_vh_vh.yaml" in delete.splitlines()[11]
    readme = (out / "mq__read_me.txt").read_text().splitlines()
    assert len(readme) == 11 and readme[0].startswith("The mq_* files") and "\u2014" in readme[6]
    assert messages(mq_log, logging.INFO)[-1] == "Topology export completed. YAML and script files have been generated."


@pytest.mark.parametrize("fields, flags, files", [
    (dict(queue="q"), {}, ["mq_queue_q.yaml", "mq__create.sh", "mq__delete.sh", "mq__read_me.txt"]),
    (dict(exchange="e"), dict(create_scripts=False), ["mq_exch_e.yaml"]),
    (FULL, dict(create_virtual_host=False, create_user=False, create_scripts=False),
     ["mq_exch_orders-x.yaml", "mq_queue_orders.yaml", "mq_bind_orders-x_to_orders.yaml"]),
    (dict(vhost="v", user_name=""), dict(create_scripts=False), ["mq_vh_v.yaml"]),
    ({}, {}, ["mq__create.sh", "mq__delete.sh", "mq__read_me.txt"]),
])
def test_export_follows_its_flags(ck, mq_log, out, fields, flags, files):
    ck.Courierkit.export_topology(_cfg(**fields), files_path=str(out), namespace="n", **flags)
    assert _exported(mq_log) == files and sorted(os.listdir(out)) == sorted(files)
    assert messages(mq_log, logging.INFO)[-1] == "Topology export completed. YAML and script files have been generated."


def test_export_without_saved_credentials_never_reads_the_password(ck, out):
    class Config:
        vhost = exchange = queue = None
        user_name = "bob"

        @property
        def password(self):
            raise AssertionError("password read")

    ck.Courierkit.export_topology(Config(), str(out), "n", save_user_credentials=False,
                                  comment_out_delete_commands=False)
    secret = (out / "mq_usr_sec_imp_bob.yaml").read_text()
    assert '\n  # password: "<add password here>"' in secret and yaml.safe_load(secret)["stringData"] == {"username": "bob"}
    delete = (out / "mq__delete.sh").read_text()
    assert "Un-comment" not in delete and "\nkubectl delete -f mq_usr_bob.yaml\n" in delete


def test_export_defaults_folder_and_namespace(ck, mq_log, out, monkeypatch):
    monkeypatch.chdir(out)
    monkeypatch.setenv("KVR_NAMESPACE", "from-env")
    ck.Courierkit.export_topology(_cfg(queue="q"))
    info = messages(mq_log, logging.INFO)
    assert info[:2] == [f"Output directory not specified. Using current working directory: {os.getcwd()}",
                        "Namespace not specified. Using default namespace: from-env"]
    assert yaml.safe_load((out / "mq_queue_q.yaml").read_text())["metadata"]["namespace"] == "from-env"


def test_export_with_names_the_topology_operator_refuses(ck, mq_log, out):
    ck.Courierkit.export_topology(_cfg(queue="Orders_Q", exchange="Ex"), str(out), "n")
    assert "mq_queue_Orders_Q.yaml" in os.listdir(out)
    warnings = messages(mq_log, logging.WARNING)
    assert len(warnings) == 3
    assert warnings[-1] == ("Some generated resource names are not valid RFC 1123 subdomains. "
                            "You must rename them before deployment.")


def test_export_into_a_missing_folder_writes_nothing(ck, out):
    with pytest.raises(FileNotFoundError):
        ck.Courierkit.export_topology(_cfg(queue="q"), str(out / "missing"), "n")
    assert os.listdir(out) == []


@pytest.mark.parametrize("field", ["queue", "exchange", "vhost", "user_name"])
def test_export_refuses_a_name_holding_a_path_separator(ck, out, field):
    with pytest.raises(ValueError, match="path separator"):
        ck.Courierkit.export_topology(_cfg(**{**FULL, field: "../up"}), str(out / "out"), "n")
    assert os.listdir(out) == []


@pytest.fixture
def scripts(tmp_path):
    """(out, calls, run): an empty output folder, the file where a stand-in
    kubectl on PATH writes each call's arguments ("a|b|" a line), and
    run(script) running one exported script in the folder with it."""
    out, bin_dir = tmp_path / "out", tmp_path / "bin"
    out.mkdir()
    bin_dir.mkdir()
    calls = tmp_path / "calls.txt"
    kubectl = bin_dir / "kubectl"
    kubectl.write_text(f'#!/bin/bash\nprintf "%s|" "$@" >> {calls}\necho >> {calls}\n')
    kubectl.chmod(0o755)

    def run(script):
        return subprocess.run(["bash", str(out / script)], cwd=out, capture_output=True, text=True,
                              env={**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}"})
    return out, calls, run


def test_names_run_harmlessly_through_the_scripts(ck, tmp_path, scripts):
    """Names holding shell syntax are quoted: the scripts echo them and hand
    kubectl the file names, and run nothing the names spell."""
    out, calls, run = scripts
    evil = 'a$(touch p)b'
    cfg = _cfg(queue=evil, exchange='x`touch q`"y', user_name="u;touch r", password='p"w\\d', vhost="v")
    ck.Courierkit.export_topology(cfg, str(out), "ns$(touch s)", comment_out_delete_commands=False)
    for script in ("mq__create.sh", "mq__delete.sh"):
        r = run(script)
        assert r.returncode == 0, r.stderr
        assert f"Creating queue: {evil}" in r.stdout or f"Deleting queue: {evil}" in r.stdout
    assert sorted(os.listdir(out)) == sorted(set(os.listdir(out)) - {"p", "q", "r", "s"})
    assert not any((out / n).exists() or (tmp_path / n).exists() for n in "pqrs")
    lines = calls.read_text().splitlines()
    assert f"create|-f|mq_queue_{evil}.yaml|" in lines and f"delete|-f|mq_queue_{evil}.yaml|" in lines
    for name in os.listdir(out):
        if name.endswith(".yaml"):
            yaml.safe_load((out / name).read_text())
    secret = yaml.safe_load((out / "mq_usr_sec_imp_u;touch r.yaml").read_text())
    assert secret["stringData"]["password"] == 'p"w\\d'
    # Plain names keep the exact lines.
    create = (out / "mq__create.sh").read_text()
    assert 'echo "Creating virtual host: v"\nkubectl create -f mq_vh_v.yaml\n' in create


def test_control_characters_stay_escaped_in_scripts_and_yaml(ck, scripts):
    """A line break or tab in a name never splits a script line: the echo shows
    it as an escape, kubectl still gets the exact file name; a password with
    quotes, backslashes and control characters reads back from its YAML."""
    out, calls, run = scripts
    queue, password = "q\n'x\t$y", 'p\n"\\\x7f\''
    cfg = _cfg(queue=queue, exchange="x", user_name="u", password=password, vhost="v")
    ck.Courierkit.export_topology(cfg, str(out), "ns", comment_out_delete_commands=False)
    r = run("mq__create.sh")
    assert r.returncode == 0, r.stderr
    assert "Creating queue: q\\x0a'x\\x09$y\n" in r.stdout
    assert f"create|-f|mq_queue_{queue}.yaml|" in calls.read_text()
    assert (out / f"mq_queue_{queue}.yaml").exists()
    secret = yaml.safe_load((out / "mq_usr_sec_imp_u.yaml").read_text())
    assert secret["stringData"]["password"] == password
