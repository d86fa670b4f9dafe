"""SQL helpers."""


class SQLHelper:
    """Helpers for SQL steps over in-memory dataframes."""

    @staticmethod
    def run_sql(query, table__4__sql, sql: str):
        """The result of `sql` as a pandas dataframe, run by `query` (a SQL
        engine's query function) while the frame is visible under the name
        table__4__sql: registered on the connection that `query` belongs to,
        or, for a query function that looks names up in its caller, as the
        local variable of that name here. A statement that gives no table
        (SET, CREATE ... without a query after it) fails with ValueError: the
        step's result becomes the worksheet's frame, which must not turn into
        nothing."""
        relation = query(sql)
        if not SQLHelper._gives_table(relation, sql):
            raise ValueError("The SQL gives no table: the last statement of a SQL step must be a query")
        return relation.df()

    @staticmethod
    def _gives_table(relation, sql):
        """Whether `relation`, what the query function returned for `sql`,
        is a table the SQL's last statement gives. DuckDB before 2 returns
        None for a statement without one; from 2 on every statement returns
        a relation, one without a table of its own its status as a table
        already computed: "Success" with no rows (SET, DROP, ATTACH, ...) or
        the rows it changed as "Count" (CREATE TABLE ... AS, INSERT, UPDATE,
        DELETE, COPY), which the statement's own kind tells apart from what
        a query or a RETURNING clause gives (but for a RETURNING of one
        column named Count alone, taken for the status)."""
        if relation is None:
            return False
        if getattr(relation, "type", None) != "MATERIALIZED_RELATION":
            return True  # a query's relation, computed when read
        import duckdb
        expected = {t.name for t in duckdb.extract_statements(sql)[-1].expected_result_type}
        if "QUERY_RESULT" not in expected:
            return False
        return not ("CHANGED_ROWS" in expected and list(relation.columns) == ["Count"])
