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
        if relation is None:
            raise ValueError("The SQL gives no table: the last statement of a SQL step must be a query")
        return relation.df()
