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
    def get_last_function(code: str):
        """The syntax-tree record (`ast.FunctionDef`) of the last function
        that the code defines at module level, or None when it defines none."""
        import ast
        last = None
        for stmt in ast.parse(code).body:
            if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef)):
                last = stmt
        return last

    @staticmethod
    def is_worker_required(code: str, function_name: str) -> bool:
        """True when the code declares `<function_name>.worker_required = True`
        at module level."""
        import ast
        return CodeMetaUtil.is_worker_required_parsed(ast.parse(code), function_name)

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

    @staticmethod
    def prepare_sql_table_name(sql: str, table_name: str) -> str:
        """The SQL text with every reference to the table `table_name`
        written as `table__4__sql`, the name under which the SQL step shows
        the frame. A name is a table reference where a table stands: after
        FROM, JOIN, INTO, UPDATE, TABLE, WITH and the like, after a comma in
        a FROM list, as a WITH query's name, and before a "." (sales.a). The
        name inside text literals, comments, longer names, after a "." (a
        member of something else) or used as a column or alias name (SUM(sales)
        AS sales) stays. A plain name matches in any letter case, a
        double-quoted one exactly."""
        sql, table_name = str(sql), str(table_name)
        target = "table__4__sql"
        n = len(sql)
        # Tokens as (kind, text): "blank" (white space and comments), "word"
        # (a plain name or keyword), "quoted" (a double-quoted name), "text"
        # (a literal: text or number) and "mark" (any other character).
        tokens = []

        def is_name_char(c):
            return c.isalnum() or c in "_$"

        i = 0
        while i < n:
            c = sql[i]
            if c == "-" and sql.startswith("--", i):
                end = sql.find("\n", i)
                end = n if end < 0 else end
                tokens.append(("blank", sql[i:end]))
                i = end
                continue
            if c == "/" and sql.startswith("/*", i):
                # Block comments nest: /* a /* b */ still a comment */
                depth, j = 1, i + 2
                while j < n and depth:
                    if sql.startswith("/*", j):
                        depth, j = depth + 1, j + 2
                    elif sql.startswith("*/", j):
                        depth, j = depth - 1, j + 2
                    else:
                        j += 1
                tokens.append(("blank", sql[i:j]))
                i = j
                continue
            if c.isdigit():
                # A number, with whatever name characters follow it (1e5,
                # 0x1F, or 1sales, which reads as 1 AS sales: a column name).
                j = i + 1
                while j < n and is_name_char(sql[j]):
                    j += 1
                tokens.append(("text", sql[i:j]))
                i = j
                continue
            if c == "'":
                # E'...' texts escape with a backslash; all texts double a quote.
                backslash = i > 0 and sql[i - 1] in "eE" and (i < 2 or not is_name_char(sql[i - 2]))
                j = i + 1
                while j < n:
                    if backslash and sql[j] == "\\":
                        j += 2
                        continue
                    if sql[j] == "'":
                        if j + 1 < n and sql[j + 1] == "'":
                            j += 2
                            continue
                        break
                    j += 1
                tokens.append(("text", sql[i:j + 1]))
                i = j + 1
                continue
            if c == "$":
                # $tag$ ... $tag$ texts
                j = i + 1
                while j < n and (sql[j].isalnum() or sql[j] == "_"):
                    j += 1
                if j < n and sql[j] == "$" and not (i > 0 and is_name_char(sql[i - 1])):
                    tag = sql[i:j + 1]
                    end = sql.find(tag, j + 1)
                    end = n if end < 0 else end + len(tag)
                    tokens.append(("text", sql[i:end]))
                    i = end
                    continue
            if c == '"':
                j = i + 1
                while j < n:
                    if sql[j] == '"':
                        if j + 1 < n and sql[j + 1] == '"':
                            j += 2
                            continue
                        break
                    j += 1
                tokens.append(("quoted", sql[i:j + 1]))
                i = j + 1
                continue
            if c.isalpha() or c == "_":
                j = i + 1
                while j < n and is_name_char(sql[j]):
                    j += 1
                tokens.append(("word", sql[i:j]))
                i = j
                continue
            tokens.append(("blank" if c.isspace() else "mark", c))
            i += 1

        # Keywords after which a table's name stands, and the clause keywords
        # that end a FROM list (whose commas separate tables).
        before_table = {"FROM", "JOIN", "INTO", "UPDATE", "TABLE", "WITH", "RECURSIVE", "USING", "DESCRIBE",
                        "SUMMARIZE", "PIVOT", "UNPIVOT", "TRUNCATE", "COPY"}
        end_of_from = {"WHERE", "GROUP", "HAVING", "ORDER", "LIMIT", "OFFSET", "QUALIFY", "WINDOW", "UNION",
                       "EXCEPT", "INTERSECT", "SELECT", "RETURNING", "SET", "VALUES"}
        significant = [k for k, (kind, _) in enumerate(tokens) if kind != "blank"]

        def keyword(pos):
            """The upper-cased word at this position of `significant`, or
            the mark or "" (a literal, a quoted name, or no token)."""
            if pos < 0 or pos >= len(significant):
                return ""
            kind, text = tokens[significant[pos]]
            return text.upper() if kind in ("word", "mark") else ""

        def names_the_table(kind, text):
            if kind == "word":
                return text.lower() == table_name.lower()
            return kind == "quoted" and text[1:-1].replace('""', '"') == table_name

        in_from = [False]  # per depth of parentheses
        for pos, k in enumerate(significant):
            kind, text = tokens[k]
            word = keyword(pos)
            if word == "(":
                in_from.append(False)
            elif word == ")":
                if len(in_from) > 1:
                    in_from.pop()
            elif word == ";":
                in_from = [False]
            elif word == "FROM":
                in_from[-1] = True
            elif word in end_of_from:
                in_from[-1] = False
            if not names_the_table(kind, text):
                continue
            before, after = keyword(pos - 1), keyword(pos + 1)
            if before == ".":
                continue
            with_query = after == "AS" and keyword(pos + 2) in ("(", "MATERIALIZED", "NOT")
            if (after == "." or before in before_table or with_query
                    or (before == "," and in_from[-1])):
                tokens[k] = (kind, target)
        return "".join(text for _, text in tokens)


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

    @staticmethod
    def get_temp_directory() -> str:
        """The folder for temporary files of this platform (it exists)."""
        import tempfile
        return tempfile.gettempdir()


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


# --- Python virtual environments ---------------------------------------------------

class VirtualEnvHelper:
    """Finds the interpreter that runs Python tools (such as database
    migrations) as commands."""

    @staticmethod
    def get_python_path(py_venv_name=None) -> str:
        """The interpreter of the named virtual environment: `py_venv_name` is
        the environment's folder, or the name of one under ~/.virtualenvs.
        None gives the running interpreter. FileNotFoundError when the named
        environment has no interpreter."""
        import os
        import sys
        if not py_venv_name:
            return sys.executable
        folder = os.path.expanduser(str(py_venv_name))
        if not os.path.isdir(folder):
            folder = os.path.join(os.path.expanduser("~"), ".virtualenvs", str(py_venv_name))
        sub = ("Scripts", "python.exe") if os.name == "nt" else ("bin", "python")
        path = os.path.join(folder, *sub)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"No Python interpreter in the virtual environment {py_venv_name!r}")
        return path


# --- Python module names ---------------------------------------------------------

class PythonModuleNameValidator:
    """Turns a free name (a worksheet's name, say) into one that can serve as
    a Python module name."""

    @staticmethod
    def get_clean_module_name(name, default_name: str = "module") -> str:
        """`name` with every run of characters that a Python name cannot hold
        (accents are dropped first) made one "_", without leading or trailing
        "_"; `default_name` when nothing is left or `name` is no text. A name
        that starts with a digit gets a leading "_", a keyword a trailing one:
        "Q1 sales (EU)" -> "Q1_sales_EU", "2024 plan" -> "_2024_plan"."""
        import keyword
        import re
        import unicodedata
        text = name if isinstance(name, str) else ""
        text = unicodedata.normalize("NFKD", text).encode("ascii", "ignore").decode("ascii")
        text = re.sub(r"[^0-9A-Za-z_]+", "_", text)
        text = re.sub(r"_+", "_", text).strip("_")
        if not text:
            text = str(default_name)
        if text[:1].isdigit():
            text = "_" + text
        if keyword.iskeyword(text):
            text += "_"
        return text

    @staticmethod
    def is_valid(name) -> bool:
        """Whether `name` can serve as a Python module name as it is: an
        identifier that is no keyword ("daily_sales" yes; "1bad", "a-b",
        "class" no)."""
        import keyword
        return isinstance(name, str) and name.isidentifier() and not keyword.iskeyword(name)


# --- JSON configurations -------------------------------------------------------------

class JsonLoader:
    """Reads a configuration given as JSON text or as the path of a JSON file."""

    @staticmethod
    def load_json(json_or_path: str | dict):
        """The decoded value: of the file when the text names an existing file
        ("~" is the home folder), else of the text itself; a dictionary is
        returned as it is."""
        import json
        import os
        if isinstance(json_or_path, dict):
            return json_or_path
        path = os.path.expanduser(json_or_path)
        if os.path.isfile(path):
            with open(path, "rt", encoding="utf-8") as f:
                return json.load(f)
        return json.loads(json_or_path)


# --- Web browser -------------------------------------------------------------------

class BrowserHelper:
    """Opens URLs in the user's web browser."""

    @staticmethod
    def smart_open(url: str, print_url: bool = True) -> bool:
        """Open `url` in the web browser; True when a browser took it. The
        browser named by `$BROWSER` (read at each call: a command, or a
        command line holding "%s" for the URL; several separated by the path
        separator, the first one used) comes first, the system's default
        otherwise. With `print_url` the URL is also printed, for a machine
        where no browser opens."""
        import os
        import webbrowser
        if print_url:
            print(url)
        choices = [c for c in os.environ.get("BROWSER", "").split(os.pathsep) if c.strip()]
        if choices:
            command = choices[0]
            browser = webbrowser.get(command) if "%s" in command else webbrowser.GenericBrowser(command)
            return bool(browser.open(url))
        return bool(webbrowser.open(url))


# --- Templates shipped with the package --------------------------------------------

class TemplateHelper:
    """Reads the text templates that ship with the package (the folder
    `templates` beside this module): message-queue topologies, workflow files."""

    @staticmethod
    def get_template(name: str) -> str:
        """The source text of the template `name`, a file name, or a path
        with "/" below the templates folder. FileNotFoundError when there is
        no such template."""
        import os
        folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")
        path = os.path.join(folder, *str(name).split("/"))
        with open(path, "rt", encoding="utf-8") as f:
            return f.read()


# --- Resource figures ----------------------------------------------------------------

class Stats:
    """Memory and GPU memory figures of the machine (or container) the code
    runs on."""

    # Limits at or above this mean "no limit" (cgroup v1 writes a huge page-aligned number).
    _NO_LIMIT = 1 << 60

    @staticmethod
    def _read_int(path: str):
        try:
            with open(path, "rt") as f:
                text = f.read().strip()
        except OSError:
            return None
        return int(text) if text.isdigit() else None

    @staticmethod
    def _meminfo() -> dict:
        figures = {}
        with open("/proc/meminfo", "rt") as f:
            for line in f:
                name, _, rest = line.partition(":")
                parts = rest.split()
                if parts and parts[0].isdigit():
                    figures[name] = int(parts[0]) * (1024 if parts[1:2] == ["kB"] else 1)
        return figures

    @staticmethod
    def get_memory_stats() -> tuple:
        """(total, used) memory in bytes: the container's memory cgroup when it
        sets a limit (v2, then v1), else the machine's figures from
        /proc/meminfo (used = total - available)."""
        for limit_file, usage_file in (("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"),
                                       ("/sys/fs/cgroup/memory/memory.limit_in_bytes",
                                        "/sys/fs/cgroup/memory/memory.usage_in_bytes")):
            limit, usage = Stats._read_int(limit_file), Stats._read_int(usage_file)
            if limit is not None and usage is not None and 0 < limit < Stats._NO_LIMIT:
                return limit, usage
        info = Stats._meminfo()
        total = info["MemTotal"]
        available = info.get("MemAvailable", info.get("MemFree", 0))
        return total, total - available

    @staticmethod
    def get_gpu_stats_for_nvidia() -> list:
        """One [used, reserved, total] row of texts (megabytes) per NVIDIA GPU,
        in the order nvidia-smi lists them; an empty list without nvidia-smi or
        when it fails."""
        import shutil
        import subprocess
        from kelvaracore.basetuning import run_child
        command = shutil.which("nvidia-smi")
        if command is None:
            return []
        try:
            done = run_child([command, "--query-gpu=memory.used,memory.reserved,memory.total",
                              "--format=csv,noheader,nounits"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
        except (OSError, subprocess.SubprocessError):
            return []
        if done.returncode != 0:
            return []
        return [[value.strip() for value in line.split(",")] for line in done.stdout.splitlines() if line.strip()]


# --- Passwords -----------------------------------------------------------------------

class PasswordUtil:
    """Checks a new password before it is sent to the console."""

    MIN_LENGTH = 8

    @staticmethod
    def is_complex_password(password) -> str | None:
        """None when the password is acceptable; otherwise a text naming what
        it lacks: at least 8 characters, a lower-case and an upper-case
        letter, a digit and a character that is neither letter nor digit.
        The text never repeats the password."""
        if not isinstance(password, str):
            return "Password must be a text."
        missing = []
        if len(password) < PasswordUtil.MIN_LENGTH:
            missing.append(f"at least {PasswordUtil.MIN_LENGTH} characters")
        if not any(c.islower() for c in password):
            missing.append("a lower-case letter")
        if not any(c.isupper() for c in password):
            missing.append("an upper-case letter")
        if not any(c.isdigit() for c in password):
            missing.append("a digit")
        if all(c.isalnum() for c in password):
            missing.append("a character that is neither a letter nor a digit")
        if not missing:
            return None
        return "Password is not complex enough. It needs " + ", ".join(missing) + "."


# --- Local processes (test runs of apps on a worker) ------------------------------

class LocalProcessHelper:
    """Finds and ends the local processes of a test run: whether a local HTTP
    server answers on a port, the processes started with a command prefix,
    and the process group of a child started in a session of its own."""

    @staticmethod
    def test_local_http_connection(port: int, host: str = "127.0.0.1", timeout: float = 2.0) -> bool:
        """True when an HTTP server on this machine answers a GET of "/" on
        `port` (any status); False when nothing listens or the answer is not
        HTTP."""
        import requests
        from kelvaracore.basetuning import gateway_request
        address = f"[{host}]" if ":" in host else host
        try:
            # A port of this machine: no proxy applies.
            gateway_request("The local HTTP probe", "get", f"http://{address}:{int(port)}/", timeout=timeout,
                            proxies={"http": None, "https": None}).close()
            return True
        except requests.RequestException:
            return False

    @staticmethod
    def _command_lines():
        """(pid, command line) of this machine's processes, the arguments
        joined by blanks (Linux /proc); processes that end meanwhile or that
        cannot be read are left out."""
        import os
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    raw = f.read()
            except OSError:
                continue
            args = [a.decode(errors="replace") for a in raw.split(b"\0") if a]
            if args:
                yield int(entry), " ".join(args)

    @staticmethod
    def kill_apps_run_with_command(run_command: str, wait_seconds: float = 10.0) -> list:
        """Ends (SIGTERM, then SIGKILL after `wait_seconds`) every process of
        this machine other than the caller whose command line begins with
        `run_command`, and waits until they are gone, so that a port they held
        is free again. Returns the ids of the processes it signalled."""
        import os
        import signal
        me = os.getpid()
        prefix = run_command.strip()
        pids = [pid for pid, line in LocalProcessHelper._command_lines()
                if pid != me and (line == prefix or line.startswith(prefix + " "))]
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except (ProcessLookupError, PermissionError):
                pass
        for pid in LocalProcessHelper._wait_ended(pids, wait_seconds):
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        return pids

    @staticmethod
    def _wait_ended(pids, seconds: float) -> list:
        """Waits up to `seconds` for the processes to end; those still alive."""
        import time
        deadline = time.monotonic() + seconds
        alive = [pid for pid in pids if LocalProcessHelper._alive(pid)]
        while alive and time.monotonic() < deadline:
            time.sleep(0.05)
            alive = [pid for pid in alive if LocalProcessHelper._alive(pid)]
        return alive

    @staticmethod
    def _alive(pid: int) -> bool:
        """The process exists and has not ended (a zombie counts as ended)."""
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
        except (OSError, IndexError):
            return False
        return state not in (b"Z", b"X")

    @staticmethod
    def kill_app_group(pid: int, wait_seconds: float = 10.0) -> bool:
        """Ends the process group led by `pid` (a child started in a new
        session): SIGTERM, then SIGKILL to whatever of the group is left once
        the leader has ended or `wait_seconds` have passed, so a server slow
        to stop never keeps its caller waiting. False when no such group
        exists any more."""
        import os
        import signal
        try:
            os.killpg(int(pid), signal.SIGTERM)
        except ProcessLookupError:
            return False
        LocalProcessHelper._wait_ended([int(pid)], wait_seconds)
        try:
            os.killpg(int(pid), signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        return True
