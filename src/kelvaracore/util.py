"""Helpers shared by the package's modules: typed lists, OS, JSON, date,
text and code-metadata helpers, and the package's own error types."""


class UnauthorizedError(Exception):
    """No access token could be obtained for the console API."""


# --- Code metadata -----------------------------------------------------------

class CodeMetaUtil:
    """Reads what a piece of Python code declares about its primary function
    without running it. A snippet declares its needs with attribute
    assignments at module level after the function, for example

        def clean(df, ...): ...
        clean.worker_required = True
        clean.supported_engines = [KVREng.PANDAS, "DASK"]
    """

    @staticmethod
    def _declared(tree, function_name: str, attr: str):
        """The value node last assigned to `<function_name>.<attr>` at module level."""
        found = None
        for stmt in getattr(tree, "body", []):
            targets = getattr(stmt, "targets", None)
            if targets is None and stmt.__class__.__name__ == "AnnAssign":
                targets = [stmt.target]
            for t in targets or []:
                if (t.__class__.__name__ == "Attribute" and t.attr == attr
                        and getattr(t.value, "id", None) == function_name):
                    found = stmt.value
        return found

    @staticmethod
    def get_last_function_name(code: str):
        """The name of the last function that the code defines at module level, or None."""
        import ast
        name = None
        for stmt in ast.parse(code).body:
            if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef)):
                name = stmt.name
        return name

    @staticmethod
    def is_worker_required_parsed(tree, function_name: str) -> bool:
        import ast
        node = CodeMetaUtil._declared(tree, function_name, "worker_required")
        return isinstance(node, ast.Constant) and bool(node.value)

    @staticmethod
    def get_supported_engines_parsed(tree, function_name: str):
        """The declared engines as `KVREng` members (unknown names are left
        out), or None when the code declares none."""
        import ast
        node = CodeMetaUtil._declared(tree, function_name, "supported_engines")
        if not isinstance(node, (ast.List, ast.Tuple)):
            return None
        from kelvaracore.baseglyphs import KVREng
        known = {m.value.upper(): m for m in KVREng}
        engines = []
        for item in node.elts:
            if isinstance(item, ast.Constant) and isinstance(item.value, str):
                text = item.value
            elif isinstance(item, ast.Attribute):
                text = item.attr
            else:
                continue
            member = known.get(text.upper())
            if member is not None and member not in engines:
                engines.append(member)
        return engines


# --- Dates -------------------------------------------------------------------

class KVRDateUtil:
    """Reads dates saved in worksheet and record files."""

    @staticmethod
    def parse(value):
        """The saved date as a datetime, or None when it cannot be read. A
        number (or its text) is a POSIX timestamp in seconds and gives local
        time without a zone; other text is read as an ISO or common date text."""
        from datetime import datetime
        try:
            if isinstance(value, datetime):
                return value
            if isinstance(value, bool):
                return None
            if isinstance(value, (int, float)):
                return datetime.fromtimestamp(value)
            if isinstance(value, str):
                text = value.strip()
                try:
                    return datetime.fromtimestamp(float(text))
                except ValueError:
                    pass
                from dateutil import parser
                return parser.parse(text)
        except (ValueError, OverflowError, OSError, TypeError):
            return None
        return None


# --- Object store keys ---------------------------------------------------------

class ObjectMetaTextUtil:
    """Text helpers for object store keys."""

    @staticmethod
    def split_to_prefix_and_name(key: str):
        """Split an object key at its last "/" into (prefix, name). The prefix
        keeps its trailing "/" (the form object stores list prefixes in) and
        is empty for a key without one: "a/b/c.csv" -> ("a/b/", "c.csv")."""
        cut = key.rfind("/") + 1
        return key[:cut], key[cut:]

    @staticmethod
    def get_extension(file_path: str):
        """The extension of the path's last component with its leading dot,
        in the name's own case ("data.CSV" -> ".CSV"), or None when the name
        has none (a leading dot alone, as in ".bashrc", is not one)."""
        import os
        ext = os.path.splitext(os.path.basename(file_path))[1]
        return ext or None


class SQLUtil:
    """Text helpers for SQL statements."""


class FilePathUtil:
    """Questions about local file paths."""

    @staticmethod
    def has_extension(path: str) -> bool:
        """True when the path's last component has a file extension."""
        return ObjectMetaTextUtil.get_extension(path) is not None


# --- Operating system ------------------------------------------------------------

class OSHelper:
    """Platform questions and file-system chores."""

    @staticmethod
    def is_windows() -> bool:
        """True when the process runs on Windows."""
        import os
        return os.name == "nt"

    @staticmethod
    def make_windows_file_hidden(path: str) -> bool:
        """Give a file or folder the Windows hidden attribute; True on success.
        Does nothing (False) on other platforms."""
        if not OSHelper.is_windows():
            return False
        import ctypes
        FILE_ATTRIBUTE_HIDDEN = 0x02
        try:
            return bool(ctypes.windll.kernel32.SetFileAttributesW(str(path), FILE_ATTRIBUTE_HIDDEN))
        except (AttributeError, OSError):
            return False


# --- Typed lists and timers ------------------------------------------------------

class KvrList(list):
    """A list of one kind of record that can be sorted in place and then be
    marked read-only: once `set_read_only()` was called, every change raises
    TypeError, so a cached listing handed to callers stays as it was."""

    def __init__(self, iterable=(), read_only: bool = False):
        super().__init__(iterable)
        self._read_only = False
        if read_only:
            self.set_read_only()

    @property
    def read_only(self) -> bool:
        return getattr(self, "_read_only", False)

    def set_read_only(self, read_only: bool = True) -> "KvrList":
        self._read_only = bool(read_only)
        return self

    def _check(self):
        if self.read_only:
            raise TypeError("this list is read-only")


def _guarded(name):
    base = getattr(list, name)

    def method(self, *args, **kwargs):
        self._check()
        return base(self, *args, **kwargs)

    method.__name__ = name
    method.__doc__ = base.__doc__
    return method


for _name in ("append", "extend", "insert", "remove", "pop", "clear", "sort", "reverse",
              "__setitem__", "__delitem__", "__iadd__", "__imul__"):
    setattr(KvrList, _name, _guarded(_name))
del _name


class KVRTimer:
    """Measures elapsed time on the monotonic clock: `start()` restarts the
    measurement, `seconds_passed()` gives the seconds since then."""

    def __init__(self):
        import time
        self._clock = time.monotonic
        self._start = self._clock()

    def start(self) -> None:
        self._start = self._clock()

    def seconds_passed(self) -> float:
        return self._clock() - self._start
