"""Workbooks: the export of the current frame (prep mode's hidden sheets,
sampling) and the import of a workbook through the worker."""
import openpyxl
import pandas as pd
import pytest

from kelvaracore.baseglyphs import OPResult
from kelvaracore.leafwarden import WorksheetManager
from shared_testkit import refused_in_fresh_interpreter
from worksheet_manager.conftest import activity_texts


def manager_with(df):
    m = WorksheetManager()
    m.load_df(df)
    return m


def ten_rows():
    return pd.DataFrame({"n": range(10), "x": [i / 2 for i in range(10)], "t": list("abcdefghij")})


# -- export --------------------------------------------------------------------------------

def test_export_in_prep_mode(tmp_path):
    path = tmp_path / "out.xlsx"
    m = manager_with(ten_rows())
    result = m.export_to_xl(str(path))
    assert result.success
    assert result.msg.startswith("Excel export completed in ") and result.msg.endswith(f" seconds. File: {path}")
    assert activity_texts(m) == [("SUCCESSFUL", result.msg)] and not (tmp_path / "out.xlsx.tmp").exists()

    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames == ["Data", "__Original_Data", "__Data_Types"]
    data, orig, types = wb["Data"], wb["__Original_Data"], wb["__Data_Types"]
    assert (data.sheet_state, orig.sheet_state, types.sheet_state) == ("visible", "veryHidden", "veryHidden")
    assert data.freeze_panes == "A2" and data.auto_filter.ref == "A1:D12"
    assert data.column_dimensions["A"].hidden
    rows = [list(r) for r in data.iter_rows(values_only=True)]
    assert rows[0] == ["index", "n", "x", "t"] and len(rows) == 11
    assert rows[1] == [0, 0, 0, "a"] and rows[10] == [9, 9, 4.5, "j"]
    assert data["B1"].style == "Pandas" and data["B2"].style == "Normal"
    assert [list(r) for r in orig.iter_rows(values_only=True)] == rows
    assert orig["A1"].style == "Normal"
    assert [list(r) for r in types.iter_rows(values_only=True)] == [
        ["index", "Integer"], ["n", "Integer"], ["x", "Float"], ["t", "String"]]


def test_export_without_prep_mode_skips_empty_rows(tmp_path):
    df = pd.DataFrame({"a": [1.0, None, 3.0], "b": [None, None, "z"]})
    path = tmp_path / "plain.xlsx"
    assert manager_with(df).export_to_xl(str(path), for_xl_prep=False).success
    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames == ["Data"]
    data = wb["Data"]
    assert data.auto_filter.ref is None and not data.column_dimensions["A"].hidden
    assert [list(r) for r in data.iter_rows(values_only=True)] == [["a", "b"], [1, None], [3, "z"]]


@pytest.mark.parametrize("method, size, expected", [
    ("top", 3, [0, 1, 2]), ("BOTTOM", 2, [8, 9]), ("TOP", 50, list(range(10))), ("RANDOM", None, list(range(10))),
    ("ALL", 3, list(range(10))), ("whatever", 3, list(range(10)))])
def test_export_sampling(tmp_path, method, size, expected):
    path = tmp_path / "s.xlsx"
    assert manager_with(ten_rows()).export_to_xl(str(path), method, size).success
    rows = list(openpyxl.load_workbook(path)["Data"].iter_rows(values_only=True))[1:]
    assert [r[1] for r in rows] == expected
    assert [r[0] for r in rows] == list(range(len(expected)))  # renumbered


def test_random_sample(tmp_path):
    path = tmp_path / "r.xlsx"
    assert manager_with(ten_rows()).export_to_xl(str(path), "RANDOM", 4).success
    rows = list(openpyxl.load_workbook(path)["Data"].iter_rows(values_only=True))[1:]
    assert len(rows) == 4 and len({r[1] for r in rows}) == 4


def test_type_names_and_empty_frame(tmp_path):
    df = pd.DataFrame({"i": pd.Series([], dtype="Int64"), "u": pd.Series([], dtype="uint16"),
                       "b": pd.Series([], dtype="bool"), "d": pd.Series([], dtype="datetime64[ns]")})
    path = tmp_path / "e.xlsx"
    assert manager_with(df).export_to_xl(str(path)).success
    wb = openpyxl.load_workbook(path)
    assert [list(r) for r in wb["__Data_Types"].iter_rows(values_only=True)] == [
        ["index", "Integer"], ["i", "String"], ["u", "Integer"], ["b", "Bool"], ["d", "String"]]
    assert wb["Data"].auto_filter.ref == "A1:E2"
    assert [list(r) for r in wb["Data"].iter_rows(values_only=True)] == [["index", "i", "u", "b", "d"]]


@pytest.mark.parametrize("setup, args, msg_start", [
    (lambda m: setattr(m.leafbook, "df", None), (), "Excel Export Failed failed ()"),
    (lambda m: None, (None, 5), "Excel Export Failed failed ()"),
    (lambda m: None, ("RANDOM", 50), "Excel Export Failed failed (Cannot take a larger sample"),
])
def test_export_errors(tmp_path, setup, args, msg_start):
    m = manager_with(ten_rows())
    setup(m)
    result = m.export_to_xl(str(tmp_path / "x.xlsx"), *args)
    assert result.error and result.msg.startswith(msg_start) and "Error" in result.details
    assert activity_texts(m) == [("ERROR", result.msg + "\nDetails: " + result.details)]


def test_export_without_workbook_writer(tmp_path, monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "openpyxl", None)
    result = manager_with(ten_rows()).export_to_xl(str(tmp_path / "x.xlsx"))
    assert result.error
    assert result.msg.startswith("Excel Export Failed failed (Could not import openpyxl. Please try to manually "
                                 "install it. ")


def test_export_without_worksheet_raises(tmp_path):
    m = WorksheetManager()
    m.leafbook = None
    with pytest.raises(AssertionError):
        m.export_to_xl(str(tmp_path / "x.xlsx"))


@pytest.mark.parametrize("leafbook, error", [
    ("None", ("AssertionError", "")),
    ("7", ("AttributeError", "'int' object has no attribute 'activity_log_list'")),
], ids=["no worksheet", "not a worksheet"])
def test_export_of_no_worksheet_fails_before_the_workbook_writer_loads(run_py, tmp_path, leafbook, error):
    assert refused_in_fresh_interpreter(
        run_py,
        f"from kelvaracore.leafwarden import WorksheetManager\nm = WorksheetManager()\nm.leafbook = {leafbook}\n",
        f"m.export_to_xl({str(tmp_path / 'x.xlsx')!r})", ["openpyxl"]) == (error, [])


def test_export_replaces_an_existing_file(tmp_path):
    path = tmp_path / "x.xlsx"
    path.write_text("old")
    (tmp_path / "x.xlsx.tmp").write_text("stale")
    assert manager_with(ten_rows()).export_to_xl(str(path)).success
    assert openpyxl.load_workbook(path).sheetnames[0] == "Data" and not (tmp_path / "x.xlsx.tmp").exists()


# -- import through the worker -----------------------------------------------------------------

@pytest.fixture
def workbook(tmp_path):
    path = tmp_path / "in" / "book.xlsx"
    path.parent.mkdir()
    assert manager_with(ten_rows()).export_to_xl(str(path)).success
    return path


def test_import_uploads_and_returns_the_command_text(loaded, worker0, workbook, api_calls):
    worker0.xl_import = {"dp_content": "Drop_Column(col[t])\n", "dp_err_warning": "1 formula skipped"}
    content, warning, result = loaded.import_from_xl(str(workbook))
    assert (content, warning) == ("Drop_Column(col[t])\n", "1 formula skipped") and result.success
    uploaded = worker0.home / "excel_cache" / "book.xlsx"
    assert uploaded.read_bytes() == workbook.read_bytes()
    (up_name, up), (ask_name, ask) = [c for c in api_calls if c[0] in ("upload_files", "get_response")]
    assert up_name == "upload_files" and up["client_path_list"] == [str(workbook)]
    assert up["client_path_to_cut"] == str(workbook.parent) and up["node_path"] == "~/excel_cache"
    assert ask["request"].file_name == "book.xlsx" and ask["wirecaller"] is loaded.wirecaller
    steps, msg = WorksheetManager.process_dp_commands(content)
    assert len(steps) == 1 and msg == ""


@pytest.mark.parametrize("status", ["warning", "error"])
def test_import_not_successful_on_the_worker(loaded, worker0, workbook, status):
    worker0.xl_import = {"status": status, "msg": "Workbook has no data sheet", "dp_content": "x"}
    content, warning, result = loaded.import_from_xl(str(workbook))
    assert (content, warning, result.status, result.msg) == (None, None, status, "Workbook has no data sheet")


def test_failed_upload_stops_the_import(loaded, workbook, monkeypatch, api_calls):
    from kelvaracore.api_manager import api_manager_glbl
    failed = OPResult(error=True, msg="Could not upload files to worker. OSError: disk full")
    monkeypatch.setattr(api_manager_glbl, "upload_files", lambda **kw: failed)
    assert loaded.import_from_xl(str(workbook)) == (None, None, failed)
    assert not [c for c in api_calls if c[0] == "get_response"]


def test_import_preconditions(tmp_path, workbook):
    m = WorksheetManager()
    with pytest.raises(FileNotFoundError) as e:
        m.import_from_xl(str(tmp_path / "none.xlsx"))
    assert str(e.value) == f"Excel file {tmp_path / 'none.xlsx'} not found"
    with pytest.raises(AssertionError):
        m.import_from_xl(str(workbook))
