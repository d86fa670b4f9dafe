"""Reading a snippet's source into its metadata without running it."""
import ast
import textwrap

import pytest

from kelvaracore.baseglyphs import KVREng
from kelvaracore.clipkit import SnippetHelper

COLOR = """
from enum import Enum

class Color(str, Enum):
    \"\"\"Colours.\"\"\"
    RED = "red"
    BLUE = "blue"
    GREEN = auto()
    label: str = "x"
"""


def meta_of(name, body, header=COLOR, **kw):
    code = header + textwrap.dedent(body)
    return SnippetHelper.get_snippet_meta(snippet_path=f"/snips/{name}.py", code_block=code, **kw)


def test_full_snippet(core_log):
    m = meta_of("fill_missing", '''
        def helper(x):
            return x

        def fill_missing(df, value: int | None = 5, mode: Color = Color.RED, limit=-1, cols: list[str] = None):
            """Fills missing values.

            Replaces empty cells.
            :param value: Value to use
                for empty cells
            :param mode: How to fill
            :returns: the frame
            """
            return df

        fill_missing.worker_required = True
        fill_missing.supported_engines = ["pandas", KVREng.DASK, "nope"]
    ''', system_snippet=True, category="Cleaning")
    assert core_log == []
    assert not m.has_errors
    assert (m.short_desc, m.long_desc, m.category, m.system_snippet) == (
        "Fills missing values.", "Replaces empty cells.", "Cleaning", True)
    assert m.worker_required is True and m.supported_engines == [KVREng.PANDAS, KVREng.DASK]
    assert "def fill_missing" in m.code_block
    value, mode, limit, cols = m.params
    assert vars(value) == dict(name="value", optional=True, param_type="int", is_list=False, default_value=5,
                               enum_values=None, docs="Value to use\nfor empty cells")
    assert (mode.param_type, mode.default_value, mode.docs) == ("Color", "red", "How to fill")
    assert mode.enum_values == [{"key": "RED", "value": "red"}, {"key": "BLUE", "value": "blue"}]
    assert (limit.param_type, limit.default_value, limit.docs) == (None, None, None)
    assert (cols.param_type, cols.is_list, cols.is_column) == ("str", True, False)


def test_plain_snippet_needs_no_worker():
    m = meta_of("f", "def f(df):\n    return df\n", header="")
    assert (m.params, m.worker_required, m.supported_engines, m.short_desc, m.long_desc) == ([], False, [], "", "")


@pytest.mark.parametrize("annotation, param_type, is_list, optional, has_enum", [
    ("", None, False, False, False),
    (": int", "int", False, False, False),
    (": datetime", "datetime", False, False, False),
    (": list", None, True, False, False),
    (": List", "List", False, False, False),
    (": list[int]", "int", True, False, False),
    (": LIST[int]", "int", True, False, False),
    (": Optional[int]", "int", False, False, False),
    (': list["Color"]', "Color", True, False, True),
    (': "int"', "int", False, False, False),
    (": int | None", "int", False, True, False),
    (": list[int] | None", "int", True, True, False),
    (": Color", "Color", False, False, True),
    (": list[Color]", "Color", True, False, True),
    (": Color | None", "Color", False, True, True),
    (": int | str", "int", False, False, False),
    (": None | int", None, False, False, False),
    (": int | str | None", None, False, True, False),
    (": pd.DataFrame", None, False, False, False),
    (": dict[str, int]", None, False, False, False),
    (": Union[int, None]", None, False, False, False),
    (": Optional[list[int]]", None, False, False, False),
    (": Any", "Any", False, False, False),
])
def test_annotations(annotation, param_type, is_list, optional, has_enum):
    p, = meta_of("f", f"def f(df, x{annotation}):\n    pass\n").params
    assert (p.param_type, p.is_list, p.optional, p.enum_values is not None) == (param_type, is_list, optional, has_enum)


@pytest.mark.parametrize("header", [
    "from enum import Enum\nclass Color(Enum):\n    RED = 'red'\n",
    "from enum import Enum\nclass Color(Enum, str):\n    RED = 'red'\n",
    "import enum\nclass Color(str, enum.Enum):\n    RED = 'red'\n",
])
def test_only_str_enum_classes_give_choices(header):
    p, = meta_of("f", "def f(df, c: Color = Color.RED):\n    pass\n", header=header).params
    assert (p.param_type, p.enum_values, p.default_value) == ("Color", None, None)


def test_defaults_align_to_the_end_and_unknown_defaults_are_none():
    header = COLOR + "class Color(str, Enum):\n    PINK = 'pink'\n"
    a, b, c, d = meta_of("f", "def f(df, a, b=2, c=Color.GREEN, d=pd.NA):\n    pass\n", header=header).params
    assert [a.default_value, b.default_value, c.default_value, d.default_value] == [None, 2, None, None]
    assert [r["key"] for r in c.enum_values or []] == []
    e, = meta_of("f", "def f(df, e: Color = Color.PINK):\n    pass\n", header=header).params
    assert [r["key"] for r in e.enum_values] == ["RED", "BLUE", "PINK"] and e.default_value == "pink"


@pytest.mark.parametrize("name, code, short_desc", [
    ("empty", "", "ERROR: No functions found in snippet file"),
    ("fill_missing", "def fill(df):\n    pass\n", "ERROR: fill_missing() could not be located in snippet file."),
    ("f", "async def f(df):\n    pass\n", "ERROR: No functions found in snippet file"),
    ("f", "async def f(df):\n    pass\ndef g(df):\n    pass\n", "ERROR: f() could not be located in snippet file."),
])
def test_missing_primary_function(name, code, short_desc, core_log):
    m = meta_of(name, code, header="")
    assert (m.has_errors, m.short_desc, m.long_desc, m.params) == (True, short_desc, "", [])
    assert core_log == []


def test_syntax_error_is_reported_in_the_record(core_log):
    m = meta_of("broken", "def broken(df:\n", header="", category="C")
    assert m.has_errors and m.params == [] and m.category == "C"
    assert m.short_desc.startswith("ERROR: SyntaxError: ") and "was never closed" in m.short_desc
    text = m.short_desc[len("ERROR: SyntaxError: "):]
    assert m.long_desc.startswith(text + "\nTraceback (most recent call last):")
    assert m.code_block is None and m.worker_required is False and m.supported_engines == []
    assert [r.getMessage() for r in core_log] == ["Could not parse snippet code for /snips/broken.py"]
    assert core_log[0].exc_info[0] is SyntaxError


@pytest.mark.parametrize("code, message", [
    ("def fill_missing(data, value: int = 0):\n    pass\n",
     "The first parameter of the primary function fill_missing() must be df. E.g. def fill_missing(df, ..):"),
    ("def fill_missing():\n    pass\n",
     "Primary function fill_missing() must take at lease one parameter, df. E.g. def fill_missing(df, ..):"),
])
def test_bad_primary_signature_raises(code, message):
    with pytest.raises(AttributeError) as err:
        meta_of("fill_missing", code, header="")
    assert str(err.value) == message


def test_enum_class_body_deletion_gives_no_record():
    header = "from enum import Enum\nclass Color(str, Enum):\n    RED = 'red'\n    TMP = 'tmp'\n    del TMP\n"
    p, = meta_of("f", "def f(df, c: Color = Color.RED):\n    pass\n", header=header).params
    assert p.enum_values == [{"key": "RED", "value": "red"}, {"key": "TMP", "value": "tmp"}]
    assert p.default_value == "red"


def test_undecodable_file_names_are_reported_in_the_record(core_log):
    # os.listdir gives lone surrogates for bytes that are not valid in the
    # file system encoding; the record and the log still name the file.
    missing = SnippetHelper.get_snippet_meta("/snips/\udcff.py", "def g(df):\n    pass\n")
    assert missing.has_errors and missing.short_desc == "ERROR: \udcff() could not be located in snippet file."
    broken = SnippetHelper.get_snippet_meta("/snips/\udcff.py", "def (")
    assert broken.has_errors and broken.short_desc.startswith("ERROR: SyntaxError: ")
    assert [r.getMessage() for r in core_log] == ["Could not parse snippet code for /snips/\udcff.py"]
    fn, = ast.parse("def g():\n    pass\n").body
    fn.name = "\udcff"
    with pytest.raises(AttributeError, match="^Primary function \udcff\\(\\) must take"):
        SnippetHelper._parse_func(primary_function_name="\udcff", functions=[fn], enum_classes=[])


def test_enum_member_with_dotted_target_raises():
    header = "from enum import Enum\nclass Color(str, Enum):\n    a.b = 1\n"
    with pytest.raises(AttributeError):
        meta_of("f", "def f(df, c: Color):\n    pass\n", header=header)


def test_parse_func_asserts_the_function_exists(run_py_optimized):
    with pytest.raises(AssertionError, match=r"^Could not locate g\(\)$"):
        SnippetHelper._parse_func(primary_function_name="g", functions=[], enum_classes=[])
    r = run_py_optimized("""
        from kelvaracore.clipkit import SnippetHelper
        try:
            SnippetHelper._parse_func("g", [], [])
        except AssertionError:
            print("assert")
        except Exception as e:
            print(type(e).__name__)
    """)
    assert r.stdout.split()[-1] != "assert"


def test_param_docs_lookup():
    docs = {"params": [{"name": "a", "doc": " A\n"}, {"name": "a", "doc": "second"}]}
    assert SnippetHelper.get_function_param_docs(docs, "a") == "A"
    assert SnippetHelper.get_function_param_docs(docs, "b") is None
    assert SnippetHelper.get_function_param_docs({}, "a") is None


@pytest.mark.parametrize("path, expected", [
    ("{home}/snippets/clean.py", "~/snippets/clean.py"),
    ("/elsewhere\\sub\\clean.py", "/elsewhere/sub/clean.py"),
    # only the home folder at the start, ended by a separator: elsewhere "~"
    # would lose what the path named, and "~2" would name another user's home
    ("/x{home}/y.py", "/x{home}/y.py"),
    ("{home}2/snips/a.py", "{home}2/snips/a.py"),
    ("{home}", "~"),
])
def test_sharing_friendly_path(home, path, expected):
    assert SnippetHelper.get_snippet_sharing_friendly_path(path.format(home=home)) == expected.format(home=home)


def test_hand_made_nodes_without_their_fields_raise():
    # ast nodes built by hand may lack fields that parsed ones always have
    tree = ast.parse("def f(a=1):\n    pass\n")
    fn = tree.body[0]
    fn.args.defaults[0] = ast.Constant()
    with pytest.raises(AttributeError, match="value"):
        SnippetHelper._parse_func("f", [fn], [])
    with pytest.raises(AttributeError):
        SnippetHelper._parse_func("f", [object()], [])
