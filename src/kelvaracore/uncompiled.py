"""SQL helpers."""


class SQLHelper:
    """Helpers for SQL steps over in-memory dataframes."""
