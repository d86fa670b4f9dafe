"""Snippet parameters and snippet metadata: display texts, the column naming
convention, path stems and the serialisable records."""
import pytest

from kelvaracore.api_def import SnippetMetaJS, SnippetParamJS
from kelvaracore.baseglyphs import KVREng
from kelvaracore.clipkit import SnippetMeta, SnippetParam, SnippetParamTypes


def param(name, param_type="str", is_list=False, optional=False, **kw):
    return SnippetParam(name, optional, param_type, is_list, kw.get("default_value"), kw.get("enum_values"),
                        kw.get("docs"))


def test_param_types():
    assert SnippetParamTypes.values() == ["int", "str", "float", "bool", "date", "datetime", "object"]
    assert SnippetParamTypes.DATE_TIME == "datetime" and f"{SnippetParamTypes.INT}" == "int"


@pytest.mark.parametrize("p, is_column, friendly, col_type, for_users", [
    (param("price_float_col"), True, "price number", "number", "Price number column"),
    (param("date_col_list", is_list=True), True, "datetime", "datetime", "Datetime columns"),
    (param("customer_col"), True, "customer", None, "Customer column"),
    (param("order_datetime_col"), True, "order_datetime", None, "Order datetime column"),
    (param("n_int_col", param_type=SnippetParamTypes.STR), True, "n integer", "integer", "N integer column"),
    (param("x_col_list"), True, "x", None, "X column"),  # plural follows is_list
    (param("amount_col", param_type="int"), False, None, None, "Amount col"),
    (param("fill_value", param_type=None), False, None, None, "Fill value"),
    (param("Text_ID", param_type=None), False, None, None, "Text id"),
])
def test_column_convention_and_names(p, is_column, friendly, col_type, for_users):
    assert (p.is_column, p.user_friendly_column_name, p.actual_column_type, p.name_for_users) == (
        is_column, friendly, col_type, for_users)
    assert p.label_text == "* " + for_users + ":"
    p.optional = True
    assert p.label_text == for_users + ":"


def test_param_derived_values_follow_attribute_changes():
    p = param("total_col", param_type=None)
    assert p.is_column is False
    p.param_type = "str"
    assert p.name_for_users == "Total column"
    assert list(vars(p)) == ["name", "optional", "param_type", "is_list", "default_value", "enum_values", "docs"]


def test_param_name_faults():
    with pytest.raises(AssertionError):
        param("_col").name_for_users
    # Only reachable when something claims to be a column without a column ending.
    with pytest.raises(NotImplementedError, match="^Unknown column name format x$"):
        SnippetParam._get_user_friendly_column_name_and_type(_ForcedColumn("x"))
    with pytest.raises(TypeError):
        SnippetParam("a", False, "str", False, None, None)


class _ForcedColumn:
    """Claims to be a column whatever its name."""

    def __init__(self, name):
        self.name, self.is_column = name, True

    _SnippetParam__get_col_name_and_type = SnippetParam._SnippetParam__get_col_name_and_type


def test_param_under_optimize_allows_empty_column_name(run_py_optimized):
    r = run_py_optimized("""
        from kelvaracore.clipkit import SnippetParam
        print(repr(SnippetParam("_col_list", False, "str", True, None, None, None).name_for_users))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "' columns'"


def test_param_to_pydantic_obj():
    js = param("fill", param_type="int", default_value=0, enum_values=[], docs="").to_pydantic_obj()
    assert isinstance(js, SnippetParamJS)
    assert js.model_dump() == dict(
        name="fill", optional=None, param_type="int", is_list=None, default_value=0, enum_values=[], docs=None,
        name_for_users="Fill", is_column=None, actual_column_type=None, user_friendly_column_name=None)
    col = param("price_float_col", is_list=True, optional=True, docs="Prices").to_pydantic_obj()
    assert (col.optional, col.is_list, col.is_column, col.actual_column_type, col.docs) == (
        True, True, True, "number", "Prices")


def meta(path, **kw):
    return SnippetMeta(path, None, None, "", "", [], **kw)


@pytest.mark.parametrize("path, function_name, file_name", [
    (r"C:\snippets\02_data\clean_data.py", "clean_data", r"C:\snippets\02_data\clean_data"),
    ("C:/snippets/clean_data.py", "clean_data", "clean_data"),
    ("/home/user/snippets/clean_data.py", "clean_data", "clean_data"),
    ("/s/x.tar.py", "x.tar", "x.tar"),
    ("/s/run.", "run.", "run"),
    ("/s/.hidden", ".hidden", ".hidden"),
    ("~/snippets/remove_outliers.py", "remove_outliers", "remove_outliers"),
    ("a", "a", "a"),
    ("", "", ""),
])
def test_meta_names_from_paths(path, function_name, file_name):
    m = meta(path)
    assert (m.primary_function_name, m.file_name) == (function_name, file_name)
    m.snippet_path = "/other/new_name.py"
    assert m.primary_function_name == function_name and m.file_name == "new_name"


@pytest.mark.parametrize("path, expected", [("\\x", True), ("C:", True), ("C", False), ("/c:", False), ("ab", False)])
def test_is_windows_path(path, expected):
    assert SnippetMeta._is_windows_path(path) is expected


def test_meta_display_names_and_defaults():
    assert SnippetMeta.get_file_name(None) == "?"
    assert SnippetMeta.get_name_for_users("") == SnippetMeta.get_name_for_users(None) == "?"
    assert SnippetMeta.get_name_for_users("ABC_def") == "Abc def"
    assert meta("~/snippets/remove_outliers.py").name_for_users == "Remove outliers"
    a, b = meta("/a.py"), meta("/b.py", supported_engines=None)
    assert a.supported_engines == [] and a.supported_engines is not b.supported_engines
    assert list(vars(a)) == ["snippet_path", "primary_function_name", "system_snippet", "category", "short_desc",
                             "long_desc", "params", "worker_required", "supported_engines", "has_errors",
                             "code_block"]
    with pytest.raises(TypeError):
        meta(5)
    with pytest.raises(TypeError):
        SnippetMeta("/a.py", None, None, "", "")


def test_meta_to_pydantic_obj():
    params = [param("b_col"), param("a", param_type="int")]
    js = SnippetMeta("/s/clean_data.py", True, "Cleaning", "", "Long", params,
                     supported_engines=[KVREng.PANDAS]).to_pydantic_obj()
    assert isinstance(js, SnippetMetaJS)
    assert [p.name for p in js.params] == ["b_col", "a"]
    assert (js.short_desc, js.long_desc, js.worker_required, js.has_errors) == (None, "Long", None, None)
    assert (js.file_name, js.name_for_users, js.category, js.supported_engines) == (
        "clean_data", "Clean data", "Cleaning", ["PANDAS"])
    assert js.system_snippet is True
    assert SnippetMetaJS.model_validate_json(js.model_dump_json()) == js


def test_members_called_on_a_wrong_receiver_raise():
    with pytest.raises(AttributeError):
        SnippetParamTypes.values.__func__("abc")
    with pytest.raises(AttributeError):
        SnippetParam.__dict__["label_text"].fget(object())
