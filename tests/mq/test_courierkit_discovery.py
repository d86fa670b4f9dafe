"""Consumer discovery in an app's source folder: which folders and files are
read, which functions count, what a broken file costs, and that an
interrupt from a file's own code is not swallowed."""
import logging
import sys
import textwrap

import pytest

from shared_testkit import messages


CONSUMER = """
from kelvaracore.api_base import MQConfig
from kelvaracore.courierkit import mq

@mq.consumer(MQConfig(queue="q"))
async def {name}(body):
    pass
"""


def _write(root, rel, text):
    p = root.joinpath(*rel.split("/"))
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text(textwrap.dedent(text))
    return p


@pytest.fixture
def app(tmp_path):
    """An app folder with consumers where discovery looks and where it must not."""
    root = tmp_path / "pages"                 # a start folder named pages is still walked
    for rel, name in [("main.py", "top"), ("sub/home.py", "lower_home"), ("sub/.tasks.py", "dotted_file"),
                      ("pages/p.py", "in_pages"), ("sub/db/d.py", "in_db"), (".hidden/h.py", "in_hidden"),
                      ("sub/Home.py", "entry_page"), ("tasks.PY", "upper_ext")]:
        _write(root, rel, CONSUMER.format(name=name))
    _write(root, "broken.py", "def (:\n")
    _write(root, "notes.txt", "not python")
    _write(root, "plain.py", """
        async def unmarked(body):
            pass
        unmarked.__mq_config__ = None
    """)
    return root


@pytest.mark.parametrize("analyze_only", [False, True])
def test_load_consumers_walks_the_eligible_files(ck, mq_log, app, analyze_only):
    found = ck.Courierkit.load_consumers(str(app), analyze_only=analyze_only)
    assert sorted(f.__name__ for f in found) == ["dotted_file", "lower_home", "top"]
    info = messages(mq_log, logging.INFO)
    verb = "Located MQ consumer 'top' at '" if analyze_only else "Registering MQ consumer 'top' from '"
    assert f"{verb}{app / 'main.py'}'" in info and len(info) == 3
    assert messages(mq_log, logging.DEBUG) == ["Skipping to analyze Home.py"]
    assert messages(mq_log, logging.ERROR) == [f"MQ consumer search: could not load module from '{app / 'broken.py'}'."]


def test_module_table_entry_removed_when_analysing_or_nothing_found(ck, tmp_path):
    _write(tmp_path, "a.py", CONSUMER.format(name="a") + "\nimport sys\nsys.modules[__name__] = sys.modules.get(__name__, 1)\n")
    for analyze_only, kept in [(True, False), (False, True)]:
        sys.modules.pop("consumer_module", None)
        ck.Courierkit._process_py_file(py_file_path=str(tmp_path / "a.py"), analyze_only=analyze_only)
        assert ("consumer_module" in sys.modules) == kept
    sys.modules.pop("consumer_module", None)


@pytest.mark.parametrize("analyze_only, error", [
    (False, "is not an async function."),
    (True, "must be async. \nDefine using 'async def b_handler():' instead of 'def b_handler:'"),
])
def test_plain_function_ends_its_files_scan(ck, mq_log, tmp_path, analyze_only, error):
    path = _write(tmp_path, "mixed.py", """
        from kelvaracore.api_base import MQConfig
        from kelvaracore.courierkit import mq
        cfg = MQConfig(queue="q")

        @mq.consumer(cfg)
        async def a_handler(body):
            pass

        @mq.consumer(cfg)
        def b_handler(body):
            pass

        @mq.consumer(cfg)
        async def c_handler(body):
            pass
    """)
    found = ck.Courierkit._process_py_file(str(path), analyze_only)
    assert [f.__name__ for f in found] == ["a_handler"]
    err = [r for r in mq_log if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in err] == [f"MQ consumer search: could not load module from '{path}'."]
    assert f"MQ Consumer 'b_handler' at '{path}' {error}" in str(err[0].exc_info[1])


def test_a_files_exit_is_caught_but_an_interrupt_goes_through(ck, mq_log, tmp_path):
    _write(tmp_path, "a_exits.py", "import sys\nsys.exit(3)\n")
    _write(tmp_path, "b_ok.py", CONSUMER.format(name="ok"))
    assert [f.__name__ for f in ck.Courierkit.load_consumers(str(tmp_path))] == ["ok"]
    assert len(messages(mq_log, logging.ERROR)) == 1
    _write(tmp_path, "c_interrupted.py", "raise KeyboardInterrupt\n")
    with pytest.raises(KeyboardInterrupt):
        ck.Courierkit._process_py_file(str(tmp_path / "c_interrupted.py"))


def test_missing_folder_or_no_python_files_gives_an_empty_list(ck, mq_log, tmp_path):
    _write(tmp_path, "readme.md", "x")
    assert ck.Courierkit.load_consumers(str(tmp_path / "missing")) == []
    assert ck.Courierkit.load_consumers(str(tmp_path)) == []
    assert messages(mq_log) == []
