"""SQL helpers."""


class SQLHelper:
    """Helpers for SQL steps over in-memory dataframes."""

    @staticmethod
    def run_sql(query, table__4__sql, sql: str):
        """The result of `sql` as a pandas dataframe, run by `query` (a SQL
        engine's query function) while the frame is visible under the name
        table__4__sql: registered on the connection that `query` belongs to,
        or, for a query function that looks names up in its caller, as the
        local variable of that name here."""
        relation = query(sql)
        if relation is None:  # a statement without a result
            return None
        return relation.df()
