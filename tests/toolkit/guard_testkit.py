"""The source scan the guards share: a file's code without its comments,
where each pattern of a guard stands in it, the findings over a tree beside
an allowance table, and the allowances above what the files hold."""
import functools


def code_without_comments(text, python=False):
    """The text with its comments removed (// in C++, # in Python), string
    literals kept, line numbers intact."""
    out = []
    for line in text.split("\n"):
        in_str = None
        cut = len(line)
        i = 0
        while i < len(line):
            ch = line[i]
            if in_str:
                if ch == "\\":
                    i += 1
                elif ch == in_str:
                    in_str = None
            elif ch in "\"'":
                in_str = ch
            elif (python and ch == "#") or (not python and line.startswith("//", i)):
                cut = i
                break
            i += 1
        out.append(line[:cut])
    return "\n".join(out)


@functools.lru_cache(maxsize=None)
def _code_of(text, python):
    return code_without_comments(text, python)


def source_code(path):
    """One source file's code, its comments removed (kept by its text: a
    guard reads the files of a module once for each of them)."""
    return _code_of(path.read_text(encoding="utf-8", errors="replace"), path.suffix == ".py")


def starts(pattern, code, path):
    """Where `pattern` stands in `code`: a regex's matches, or the offsets a
    function of (code, path) gives (a pattern that depends on the file, such
    as the names the file binds)."""
    if callable(pattern):
        return pattern(code, path)
    return [m.start() for m in pattern.finditer(code)]


def occurrences(path, patterns):
    """{pattern name: [line numbers]} of `patterns` ({name: (regex or function, use instead)}) in one file."""
    code = source_code(path)
    found = {}
    for name, (pattern, _) in patterns.items():
        lines = [code.count("\n", 0, start) + 1 for start in starts(pattern, code, path)]
        if lines:
            found[name] = lines
    return found


def violations(root, paths, patterns, allowed):
    """Messages naming file and line for each pattern a file holds more often than allowed."""
    out = []
    for path in paths:
        rel = path.relative_to(root).as_posix()
        for name, lines in occurrences(path, patterns).items():
            limit = allowed.get(rel, {}).get(name, 0)
            if len(lines) > limit:
                use = patterns[name][1]
                out.extend(f"{rel}:{n}: {name} ({len(lines)} in the file, {limit} allowed): use {use}"
                           for n in lines)
    return out


def stale_allowances(root, patterns, allowed):
    """Allowances above what the files hold: they must come down with the code."""
    out = []
    for rel, counts in allowed.items():
        path = root / rel
        found = occurrences(path, patterns) if path.exists() else {}
        for name, limit in counts.items():
            n = len(found.get(name, []))
            if n < limit:
                out.append(f"{rel}: {name} allowance {limit}, the file holds {n}: lower it to {n}")
    return out
