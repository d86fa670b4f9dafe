"""SQL step over the frame with real duckdb: the table name rewrite, the
frame under table__4__sql, and a connection that reaches nothing else."""
import base64
import types

import pandas as pd
import pytest

from kelvaracore.shapewright import ShapewrightC
from kelvaracore.steps import Step, StepParam, StepType
from kelvaracore.util import SQLUtil

pytest.importorskip("duckdb")


def sql_step(sql, table="sales"):
    return Step(StepType.RUN_SQL, {StepParam.CODE_BLOCK: base64.b64encode(sql.encode("utf-8")).decode(),
                                   StepParam.TABLE_NAME: table})


@pytest.fixture
def sales():
    return pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})


def test_query_over_the_named_table(sales):
    out = ShapewrightC().run_step(sales, sql_step("SELECT b FROM sales WHERE a > 1"))
    assert isinstance(out, pd.DataFrame) and out.to_dict("list") == {"b": ["y", "z"]}
    assert sales.shape == (3, 2)


def test_nested_comments_and_numbers_keep_what_follows_them(sales):
    # A block comment nests, so the quote inside it opens no text; 1sales is
    # 1 AS sales, a column name.
    sql = "/* a /* b */ 'x */ SELECT ' sales ' AS v, 1sales, count(*) AS n FROM sales"
    out = ShapewrightC().run_step(sales, sql_step(sql))
    assert out.to_dict("list") == {"v": [" sales "], "sales": [1], "n": [3]}


@pytest.mark.parametrize("sql, expected", [
    ("SELECT b, SUM(sales) AS sales FROM sales GROUP BY b ORDER BY b", {"b": ["x", "y"], "sales": [4, 2]}),
    ("SELECT (SELECT max(sales) FROM sales) AS m", {"m": [3]}),
    ("WITH sales AS (SELECT sales * 10 AS sales FROM sales) SELECT sales FROM sales ORDER BY 1",
     {"sales": [10, 20, 30]}),
])
def test_column_named_like_the_table(sql, expected):
    df = pd.DataFrame({"b": ["x", "y", "x"], "sales": [1, 2, 3]})
    out = ShapewrightC().run_step(df, sql_step(sql))
    assert out.to_dict("list") == expected


def test_non_ascii_text_survives(sales):
    out = ShapewrightC().run_step(sales, sql_step("SELECT 'Zürich — ☃' AS city, a FROM Sales WHERE a = 1"))
    assert out.to_dict("list") == {"city": ["Zürich — ☃"], "a": [1]}


def test_table_name_that_is_not_text(sales):
    out = ShapewrightC().run_step(sales, sql_step('SELECT count(*) AS n FROM "2024"', table=2024))
    assert out["n"].tolist() == [3]


def test_handler_is_an_instance_member_with_keywords(sales):
    out = ShapewrightC()._step_run_sql(table__4__sql=sales, step=sql_step("SELECT max(a) AS m FROM sales"))
    assert out["m"].tolist() == [3]


@pytest.mark.parametrize("sql", [
    "SELECT * FROM read_csv('secret.csv')",
    "SELECT * FROM 'secret.csv'",
    "COPY sales TO 'out.csv'",
    "ATTACH 'other.db'",
    "INSTALL httpfs",
    "LOAD httpfs",
])
def test_sql_reaches_no_files_databases_or_extensions(sales, sql, tmp_path, monkeypatch):
    import duckdb
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    (folder / "secret.csv").write_text("password\nhunter2\n")
    with pytest.raises(duckdb.PermissionException):
        ShapewrightC().run_step(sales, sql_step(sql))
    assert sorted(p.name for p in folder.iterdir()) == ["secret.csv"]


def test_sql_cannot_turn_access_back_on_or_see_other_frames(sales):
    import duckdb
    secret = pd.DataFrame({"p": [1]})  # noqa: F841 - a frame the query must not find
    with pytest.raises(duckdb.Error):
        ShapewrightC().run_step(sales, sql_step("SET enable_external_access = true"))
    with pytest.raises(duckdb.CatalogException):
        ShapewrightC().run_step(sales, sql_step("SELECT * FROM secret"))


def test_errors_propagate(sales):
    import duckdb
    with pytest.raises(duckdb.ParserException):
        ShapewrightC().run_step(sales, sql_step("SELEC b FROM sales"))
    with pytest.raises(duckdb.CatalogException):
        ShapewrightC().run_step(sales, sql_step("SELECT * FROM other"))
    with pytest.raises(KeyError):
        ShapewrightC()._step_run_sql(table__4__sql=sales, step=types.SimpleNamespace(
            step_type=StepType.RUN_SQL, step_params={StepParam.TABLE_NAME: "t"}))


# DuckDB 2 returns a statement's status as a table of its own ("Success" with
# no rows, the rows changed as "Count"): still no table of the SQL's.
@pytest.mark.parametrize("sql", [
    "SET threads = 2", "CREATE TABLE t AS SELECT * FROM sales", "CREATE TABLE t (x INT)",
    "CREATE TABLE t AS SELECT * FROM sales; INSERT INTO t SELECT * FROM sales", "SELECT * FROM sales; DROP TABLE IF EXISTS t",
])
def test_statement_without_a_table_fails(sales, sql):
    with pytest.raises(ValueError, match="^The SQL gives no table"):
        ShapewrightC().run_step(sales, sql_step(sql))


@pytest.mark.parametrize("sql, columns", [
    ("CREATE TABLE t (x BIGINT); INSERT INTO t VALUES (7) RETURNING x * 2 AS doubled", ["doubled"]),
    ("EXPLAIN SELECT * FROM sales", ["explain_key", "explain_value"]),
    ("SELECT count(*) AS Count FROM sales", ["Count"]),
])
def test_statements_whose_own_result_is_a_table(sales, sql, columns):
    out = ShapewrightC().run_step(sales, sql_step(sql))
    assert list(out.columns) == columns and len(out) == 1


def test_statements_ending_in_a_query(sales):
    out = ShapewrightC().run_step(sales, sql_step("CREATE TABLE t AS SELECT a * 2 AS d FROM sales; SELECT * FROM t"))
    assert out["d"].tolist() == [2, 4, 6]


def test_without_duckdb_the_step_fails_on_import(run_py):
    out = run_py("""
        import sys, base64, pandas as pd
        sys.modules["duckdb"] = None
        from kelvaracore.shapewright import ShapewrightC
        from kelvaracore.steps import Step, StepParam, StepType
        step = Step(StepType.RUN_SQL, {StepParam.CODE_BLOCK: base64.b64encode(b"SELECT 1").decode(),
                                       StepParam.TABLE_NAME: "t"})
        try:
            ShapewrightC().run_step(pd.DataFrame({"a": [1]}), step)
        except ImportError as e:
            print("ImportError", "duckdb" in str(e))
    """)
    assert "ImportError True" in out.stdout


@pytest.mark.parametrize("sql, expected", [
    ("SELECT b FROM sales WHERE a > 1", "SELECT b FROM table__4__sql WHERE a > 1"),
    ("select * from SALES s join Sales t on s.a = t.a", "select * from table__4__sql s join table__4__sql t on s.a = t.a"),
    ('SELECT sales.a FROM "sales"', "SELECT table__4__sql.a FROM table__4__sql"),
    ("SELECT 'from sales' AS t FROM sales", "SELECT 'from sales' AS t FROM table__4__sql"),
    ("SELECT 'it''s sales' FROM sales", "SELECT 'it''s sales' FROM table__4__sql"),
    ("SELECT E'a\\' sales' FROM sales", "SELECT E'a\\' sales' FROM table__4__sql"),
    ("SELECT $$ sales $$ FROM sales", "SELECT $$ sales $$ FROM table__4__sql"),
    ("SELECT 1 -- from sales\nFROM sales", "SELECT 1 -- from sales\nFROM table__4__sql"),
    ("SELECT 1 /* sales */ FROM sales", "SELECT 1 /* sales */ FROM table__4__sql"),
    ("SELECT * FROM sales_2024, big_sales, x.sales", "SELECT * FROM sales_2024, big_sales, x.sales"),
    ('SELECT * FROM "Sales"', 'SELECT * FROM "Sales"'),
    ("/* a /* sales */ sales */ SELECT 1 FROM sales", "/* a /* sales */ sales */ SELECT 1 FROM table__4__sql"),
    ("SELECT 1sales, 1e5, 0x1F FROM sales", "SELECT 1sales, 1e5, 0x1F FROM table__4__sql"),
    # a column or alias of the table's name is no table reference
    ("SELECT SUM(sales) AS sales FROM sales WHERE sales > 1",
     "SELECT SUM(sales) AS sales FROM table__4__sql WHERE sales > 1"),
    ("SELECT s.sales FROM other, sales s JOIN x ON f(sales, 1), sales",
     "SELECT s.sales FROM other, table__4__sql s JOIN x ON f(sales, 1), table__4__sql"),
    ("WITH a AS (SELECT 1), sales AS MATERIALIZED (SELECT sales FROM sales) FROM sales SELECT sales",
     "WITH a AS (SELECT 1), table__4__sql AS MATERIALIZED (SELECT sales FROM table__4__sql) FROM table__4__sql SELECT sales"),
    ("SELECT a, sales FROM (SELECT * FROM sales) t, sales; PIVOT sales ON a",
     "SELECT a, sales FROM (SELECT * FROM table__4__sql) t, table__4__sql; PIVOT table__4__sql ON a"),
])
def test_table_name_rewrite(sql, expected):
    assert SQLUtil.prepare_sql_table_name(sql=sql, table_name="sales") == expected
