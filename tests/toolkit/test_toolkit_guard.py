"""One way per concept at the C-API edge: outside the toolkit (src/kvr/),
module sources use the toolkit's pieces, never hand-written variants.

Each pattern below names what to write instead. Files written before the
toolkit had a piece carry an allowance of today's occurrences in ALLOWED;
a file's count may only go down (lower its allowance when it does), a file
not listed gets none. Moving a module onto the toolkit empties its entry.
"""
import re
from pathlib import Path

import pytest

import guard_testkit

ROOT = Path(__file__).resolve().parents[2]

# os.path of the os package spelled out in one expression, or a private handle on it
_OS_PATH_SPELLED = re.compile(
    r'\bg\(\s*(?:KVR_S\(\s*)?"os"\s*\)?\s*\)\s*\.attr\(\s*(?:KVR_S\(\s*)?"path"'
    r'|\bLazy\s+\w+\s*\(\s*"os"\s*,\s*"path"\s*\)|\bimport_attr\(\s*"os"\s*,\s*"path"\s*\)'
    r'|"os\.path"\s*,\s*"exists"')
# a name bound to the module's os: `nb::object os = kvr::g("os")`, `o(kvr::module_os())`, `..., os = g(KVR_S("os"))`
_MODULE_OS_BOUND = re.compile(
    r'(?<![\w.>:])(\w+)\s*(?:=(?!=)|\(|\{)\s*(?:kvr::)?(?:g\(\s*(?:KVR_S\(\s*)?"os"\s*\)?\s*\)|module_os\(\s*\))')
_BRACES = re.compile(r"[{}]")


def _os_path_by_hand(code, path):
    """Where os.path of the module's os is spelled by hand: in one expression,
    or as `<name>.attr("path")` of a name bound to the module's os, from its
    binding to the end of the block that holds it (a parameter or a member
    named os is another object: the binding is what tells)."""
    found = {m.start() for m in _OS_PATH_SPELLED.finditer(code)}
    # braces counted outside strings and comments (blanked to their length, so offsets stay)
    plain = _NOT_CODE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), code)
    for bound in _MODULE_OS_BOUND.finditer(code):
        depth, end = 0, len(code)
        for brace in _BRACES.finditer(plain, bound.end()):
            depth += 1 if brace.group(0) == "{" else -1
            if depth < 0:
                end = brace.start()
                break
        use = re.compile(r'(?<![\w.>:])' + re.escape(bound.group(1)) +
                         r'\s*\.attr\(\s*(?:KVR_S\(\s*)?"path"\s*\)?\s*\)')
        found.update(m.start() for m in use.finditer(code, bound.end(), end))
    return sorted(found)


# name: (pattern, what to use instead)
PATTERNS = {
    "PyErr_Fetch/Restore": (re.compile(r"\bPyErr_(Fetch|Restore)\b"),
                            "nb::error_scope, or kvr::call_quietly for clean-up"),
    "FunctionObject": (re.compile(r"\b(FunctionObject|fn_vectorcall)\b"),
                       "kvr::fast_positional / kvr::fast_values / kvr::no_arguments_wording"),
    "acquire with time-out": (re.compile(r"acquire\b[^;\n]*\btimeout\b"), "kvr::TimedLock"),
    "nb::steal(Py...)": (re.compile(r"nb::steal\s*(<[^>;]*>)?\s*\(\s*Py[A-Z]"), "kvr::take(PyXxx(...))"),
    "if (!x) throw": (re.compile(r"if\s*\(\s*![^;{}]*\)\s*throw\s+nb::python_error\s*\(\s*\)\s*;"),
                      "kvr::take / kvr::checked / kvr::own"),
    "if (r < 0) throw": (re.compile(r"if\s*\([^;{}]*<\s*0\s*\)\s*throw\s+nb::python_error\s*\(\s*\)\s*;"),
                         "kvr::checked(...)"),
    "Globals/ModuleRef/lazy_names": (re.compile(r"\bkvr::(Globals|ModuleRef)\b|\blazy_names\b"),
                                     "the import table (Module::imports) and kvr::g"),
    "if (... PyErr_Occurred()) throw": (re.compile(r"PyErr_Occurred\s*\(\s*\)\s*\)\s*throw\s+nb::python_error\b"),
                                       "kvr::throw_if_error(v == -1)"),
    "throw nb::python_error()": (re.compile(r"(?<!\) )throw\s+nb::python_error\s*\(\s*\)"),
                                 "kvr::throw_pending()"),
    "file written whole by hand": (
        re.compile(r'\bO_EXCL\b|"(mkstemp|fchmod)"|\bos(\(\))?\s*\.attr\("(replace|rename)"\)'
                   r'|"os"\)\s*\.attr\("(replace|rename)"\)|"os",\s*"(replace|rename)"'),
        "kvr::write_file_whole / kvr::fill_file_whole (files.hpp)"),
    "unpacking error by hand": (re.compile(r"(too many|not enough) values to unpack"),
                                "kvr::unpack(value, n) / kvr::unpack<n>(value)"),
    "PyErr_Clear": (re.compile(r"\bPyErr_Clear\s*\("),
                    "kvr::discard_exception() (or kvr::discard_exception(PyExc_KeyError) for one class)"),
    # a level method looked up on a logger: logger.attr("info"), self.attr("logger").attr("error"), ...
    "logger method called directly": (
        re.compile(r'(?:\b\w*[Ll]og\w*\s*(?:\([^()]*\))?|"\w*logger"\s*\)\s*\)?)\s*'
                   r'\.attr\(\s*(?:KVR_S\(\s*)?"(?:info|warning|error|debug|exception|critical)"'),
        "kvr::log(logger, level, msg, exc_info)"),
    # time.sleep / time.time / time.monotonic / datetime.now reached without the module's hooks
    "clock or sleep without the hooks": (
        re.compile(r'"time"\s*,\s*"(?:sleep|time|monotonic|perf_counter)"'
                   r'|"time"\s*\)?\s*\)\s*\.attr\(\s*(?:KVR_S\(\s*)?"(?:sleep|time|monotonic|perf_counter)"'
                   r'|(?:"datetime"\s*\)?\s*\)|\bdatetime\w*\s*(?:\(\s*\))?)\s*\.attr\(\s*(?:KVR_S\(\s*)?"now"'
                   r'|\bkvr::(?:sleep|now)\s*\('
                   r'|\bfrom time import\b[^"]*\b(?:monotonic|perf_counter)\b'),
        'the "hook _sleep" / "hook _now" / "hook _monotonic" rows: '
        'kvr::sleep_hook(s) / kvr::now_hook() / kvr::monotonic_hook()'),
    # now minus a start, by hand: a duration on the wall clock, or a local "seconds since"
    "seconds since by hand": (
        re.compile(r'PyNumber_Subtract\(\s*(?:kvr::)?now_hook\(\)'
                   r'|(?:kvr::)?now_hook\(\)\s*\.attr\(\s*(?:KVR_S\(\s*)?"timestamp"'
                   r'|\b(?:double|nb::object)\s+seconds_since\s*\('),
        "kvr::seconds_since(kvr::monotonic_hook() reading) for a duration, "
        "kvr::seconds_since(stamp) for the age of a stored time stamp"),
    # a clock of the system read natively: tests cannot replace it, and it sits beside the hooks
    "native clock": (
        re.compile(r"\bstd::chrono::(?:steady|system|high_resolution)_clock\b|\bclock_gettime\s*\(|\bgettimeofday\s*\("),
        "kvr::seconds_since(kvr::monotonic_hook() reading) for a duration, kvr::now_hook() for a time stamp"),
    "URL quoted by hand": (
        re.compile(r'"urllib\.parse"\s*(?:,\s*|\)\s*\.attr\(\s*)"quote(?:_plus)?"'
                   r'|"parse"\s*\)\s*\.attr\(\s*"quote(?:_plus)?"|\bfrom urllib\.parse import\b[^"]*\bquote(?:_plus)?\b'),
        "kvr::url_quote / kvr::path_segment (addresses.hpp)"),
    # "_Region__" + name: a private name mangled by hand
    "mangled name built by hand": (re.compile(r'"_[A-Za-z]\w*?__"'),
                                   'kvr::mangle("Cls", "__x"), or the whole name as one text'),
    "lock without a time-out": (
        re.compile(r'(?i:lock)\w*"?\s*\)*\s*(?:\([^()]*\))?\s*\.attr\(\s*(?:KVR_S\(\s*)?"__enter__"'
                   r'|\.attr\(\s*(?:KVR_S\(\s*)?"acquire"\s*\)?\s*\)\s*\(\s*\)'),
        "kvr::TimedLock"),
    # the facades' refusal sentence ("<name> cannot be instantiated. Use its methods directly.")
    "refusal of construction by hand": (re.compile(r"cannot be instantiated\."),
                                        "the facade builder (classes.hpp) and its refusal texts"),
    # a scheme's default port (443, 80) written beside a URL split: an origin compared by hand
    # the GIL given up with nanobind's guard or the C-API: a daemon thread taking it back at exit must stop there
    "GIL released by hand": (re.compile(r"\bgil_scoped_release\b|\bPyEval_SaveThread\s*\(|\bPy_BEGIN_ALLOW_THREADS\b"),
                             "kvr::Unlocked (threads.hpp)"),
    # a native thread started by hand: its work and its end at the interpreter's exit are the toolkit's
    "native thread by hand": (re.compile(r"\bstd::(?:thread|jthread|async)\b|\bpthread_create\s*\("),
                              "kvr::share_among_threads (threads.hpp)"),
    # an import past the toolkit: its first import would not be one a fork waits for
    "import past the toolkit": (re.compile(r"\bmodule_::import_\s*\(|\bPyImport_Import(?:Module)?\s*\("),
                                "kvr::import / kvr::import_attr (util.hpp)"),
    # os.path of the module's os spelled out (also through a local bound to it), or a private handle on the
    # package's
    "os.path by hand": (_os_path_by_hand, "kvr::os_path() / kvr::path_exists(p) (paths.hpp)"),
    # a "~" put in or taken out by text replacement: it matches inside names too
    "home folder as \"~\" by hand": (
        re.compile(r'\.attr\(\s*"replace"\s*\)\s*\(\s*(?:(?:S\(\s*)?"~"|[^,()]+,\s*(?:S\(\s*)?"~")'),
        "kvr::expand_leading_tilde / kvr::shorten_home (paths.hpp)"),
    # None is false already: the test beside truthiness says nothing more
    "None tested beside truthiness": (re.compile(r'\b(\w+)\.is_none\(\)\s*\|\|\s*!truthy\(\s*\1\s*\)'),
                                      "!truthy(v)"),
    # an interpreter object kept in a static or a global of the module by hand: a guarded static whose
    # initialiser runs interpreter code may give the GIL up to a thread then waiting on the guard
    "object kept by hand": (
        re.compile(r'\bstatic\s+(?:const\s+)?(?:PyObject|PyTypeObject)\s*\*\s*(?:const\s+)?\w+\s*[=;,\[{]'
                   r'|\bstatic\s+(?:const\s+)?nb::\w+\s+\w+\s*[=;,\[{]'
                   r'|^(?:inline\s+)?(?:PyObject|PyTypeObject)\s*\*\s*\w+\s*(?:=[^;]*|\[\w*\])?;'
                   r'|^(?:inline\s+)?nb::handle\s+\w+\s*(?:=[^;]*)?;', re.M),
        'kvr::Lazy (made once, kept for the process), KVR_S("text") for a constant text, '
        'a static of the toolkit library\'s .cpp for one object of the process (lifecycle.hpp)'),
    # any other value a guarded static makes by calling the interpreter in its initialiser (a text, a
    # number): the same guard, the same GIL given up to a thread waiting on it
    "value made by the interpreter in a guarded static": (
        re.compile(r'\bstatic\s+(?:const\s+)?[\w:<>]+\s+\w+\s*=\s*\[[^\]]*\]\s*(?:\(\s*\))?\s*(?:->[^{]*)?\{'
                   r'(?:(?!\}\s*\(\s*\)\s*;).)*?(?:\bnb::|\.attr\(|\bkvr::g\()(?:(?!\}\s*\(\s*\)\s*;).)*?'
                   r'\}\s*\(\s*\)\s*;', re.S),
        "kvr::Lazy (made once, kept for the process; lifecycle.hpp)"),
    # a child process started past the starter: it would outlive this process when killed
    "child started by hand": (
        re.compile(r'\.attr\(\s*(?:KVR_S\(\s*)?"Popen"\s*\)?\s*\)\s*\('
                   r'|"subprocess"\s*\)?\s*\)\s*\.attr\(\s*(?:KVR_S\(\s*)?"(?:run|call|check_call|check_output|getoutput'
                   r'|getstatusoutput)"'
                   r'|"(?:subprocess|os)"\s*,\s*"(?:run|call|check_call|check_output|getoutput|getstatusoutput|Popen|system'
                   r'|popen|fork|forkpty|posix_spawnp?|spawn[lv]p?e?|exec[lv]p?e?)"'
                   r'|\.attr\(\s*(?:KVR_S\(\s*)?"(?:system|popen|fork|forkpty|posix_spawnp?|spawn[lv]p?e?|exec[lv]p?e?)"'
                   r'|(?<![\w."])(?:fork|vfork|posix_spawnp?|exec[lv]p?e?|system|popen)\('
                   r'|\bbound_to_parent\b'),
        "kvr::start_child(popen, argv, kwargs) / kvr::run_child(popen, argv, kwargs) (child_process.hpp)"),
    "origin compared by hand": (
        re.compile(r'\burl(?:parse|split)\b[^\n]*?(?:\n[^\n]*?){0,15}?(?<![\w."])(?:443|80)(?![\w."])'
                   r'|(?<![\w."])(?:443|80)(?![\w."])[^\n]*?(?:\n[^\n]*?){0,15}?\burl(?:parse|split)\b'),
        "kvr::origin_of (addresses.hpp)"),
}

# Today's occurrences in files not yet moved onto the toolkit: {file: {pattern: count}}.
ALLOWED = {
    # The formula functions NOW and TODAY are the user's reading of the wall
    # clock, and the module's namespace is fixed (no `_now` hook to add).
    "src/kelvaracore/shapewright2/datetime.cpp": {"clock or sleep without the hooks": 1},
    # The log records' UTC time text, read as datetime.now would read it when
    # the module's datetime is the real one (a replaced one is called instead);
    # those two classes as the module bound them, below.
    "src/kelvaracore/chronwarden/records.cpp": {"native clock": 1, "object kept by hand": 2},
    # Not a time: the websocket mask key's fallback when getrandom fails.
    "src/kelvaracore/wirecaller/codec.cpp": {"native clock": 1},
    # A formula's module by its name as a str, found in sys.modules first on
    # the hot path; the first import itself is marked (kvr::FirstImport).
    # And the class it made and pandas' Series, below.
    "src/kelvaracore/shapewright2/frame.cpp": {"import past the toolkit": 1, "object kept by hand": 3},
    # The notebooks' folders read any leading "~" as the home folder ("~~/x"
    # is the home folder followed by "~/x"): not the toolkit's expander.
    "src/kelvaracore/pagekit/notebooks.cpp": {'home folder as "~" by hand': 1},
    # "object kept by hand": what the module makes or binds while it loads
    # (its classes, the classes it imported), read on hot paths and set again
    # by each load, so the newest load's serve (not the first one made); and a
    # table of 171 values, each made on its first use.
    "src/kelvaracore/shapewright/filter_texts.cpp": {"object kept by hand": 2},
    "src/kelvaracore/shapewright2/math_basic.cpp": {"object kept by hand": 1},
}

# The toolkit's own headers and sources keep no object by hand either; kvr::Lazy and the
# first-import gate it marks on (lifecycle.hpp and lifecycle.cpp) are how it is done.
TOOLKIT_PATTERNS = {name: PATTERNS[name] for name in ("object kept by hand",)}
TOOLKIT_EXEMPT = {"src/kvr/lifecycle.hpp", "src/kvr/lifecycle.cpp"}
TOOLKIT_ALLOWED = {
    # Below kvr::Lazy, which is built on it (its first read makes functions of
    # this type, its fork functions): KVR_S's interned texts, and the
    # function type and inspect.signature in its out-of-line code.
    "src/kvr/function.hpp": {"object kept by hand": 1},
    "src/kvr/function.cpp": {"object kept by hand": 2},
}


def sources(root):
    base = root / "src" / "kelvaracore"
    return sorted(p for p in base.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".cc"))


def violations(root, allowed):
    """Messages naming file and line for each pattern a file holds more often than allowed."""
    return guard_testkit.violations(root, sources(root), PATTERNS, allowed)


def toolkit_sources(root):
    return sorted(p for p in (root / "src" / "kvr").glob("*") if p.suffix in (".hpp", ".cpp")
                  and p.relative_to(root).as_posix() not in TOOLKIT_EXEMPT)


def toolkit_violations(root, allowed):
    """The same for the toolkit's headers and the patterns that bind them too."""
    return guard_testkit.violations(root, toolkit_sources(root), TOOLKIT_PATTERNS, allowed)


def stale_allowances(root, allowed):
    """Allowances above what the files hold: they must come down with the code."""
    return guard_testkit.stale_allowances(root, PATTERNS, allowed)


def test_module_sources_use_the_toolkit_pieces():
    found = violations(ROOT, ALLOWED)
    assert not found, "\n".join(found)


def test_allowances_only_go_down():
    stale = stale_allowances(ROOT, ALLOWED)
    assert not stale, "\n".join(stale)


def test_allowance_table_names_known_patterns():
    assert {name for counts in ALLOWED.values() for name in counts} <= set(PATTERNS)
    assert {name for counts in TOOLKIT_ALLOWED.values() for name in counts} <= set(TOOLKIT_PATTERNS)


def test_toolkit_headers_keep_no_object_by_hand():
    found = toolkit_violations(ROOT, TOOLKIT_ALLOWED)
    assert not found, "\n".join(found)
    stale = guard_testkit.stale_allowances(ROOT, TOOLKIT_PATTERNS, TOOLKIT_ALLOWED)
    assert not stale, "\n".join(stale)


def test_guard_refuses_an_object_kept_by_hand_in_the_toolkit(tmp_path):
    toolkit = tmp_path / "src" / "kvr"
    toolkit.mkdir(parents=True)
    kept = "inline nb::handle turns() {\n    static PyObject *lock = nullptr;\n    return lock;\n}\n"
    (toolkit / "piece.hpp").write_text(kept)
    (toolkit / "lifecycle.hpp").write_text(kept)  # Lazy's and the first-import gate's own
    (toolkit / "made_once.hpp").write_text(
        "inline nb::handle turns() {\n    static kvr::Lazy lock(+[]() { return kvr::new_lock(); });\n"
        "    static Watchdog *found = nullptr;\n    return lock.get();\n}\n")
    assert toolkit_violations(tmp_path, {}) == [
        "src/kvr/piece.hpp:2: object kept by hand (1 in the file, 0 allowed): "
        f"use {PATTERNS['object kept by hand'][1]}"]
    assert toolkit_violations(tmp_path, {"src/kvr/piece.hpp": {"object kept by hand": 1}}) == []


# --- One object for the process lives in the toolkit's library.
#
# A `static` in an inline function (or a template) of a toolkit header is one
# per module, not one per process: each module compiles its own hidden copy.
# What such a static may hold: a constant (`const`, `constexpr`), or an import
# by its names (`static kvr::Lazy dumps("json", "dumps")`: the interpreter
# gives every module the one object of sys.modules). Anything else a header's
# static would keep (a made class, a dict, a registry, a pool, a lock, a
# native object, a module made by a maker) is process state: a static of the
# library's sources (src/kvr/*.cpp) reached through a function there, or
# `kvr::detail::made_once<T>()` (lifecycle.hpp). Code the library alone
# compiles (`#if defined(KVR_TOOLKIT_LIBRARY)`) is one per process already.

# Statics that are one per module by what they are, with the reason.
ONE_PER_MODULE = {
    "module_state": "the module's own state (its module object, its lazy names): one per module is its meaning",
    "assertions_enabled": "sys.flags.optimize read once: fixed when the interpreter starts, the same in every module",
}

_LIBRARY_ONLY = re.compile(r"\s*#\s*(?:if\s+defined\s*\(?\s*KVR_TOOLKIT_LIBRARY\b|ifdef\s+KVR_TOOLKIT_LIBRARY\b)")
_STATIC_HEAD = re.compile(r"\s*(?:\[\[[^\]]*\]\]\s*)*static\b")
_STATIC_CONSTANT = re.compile(r"static\s+(?:inline\s+)?(?:constexpr|const)\b")
_STATIC_IMPORT = re.compile(r'static\s+(?:kvr::)?Lazy\s+\w+\s*\(\s*"[\w.]+"\s*,\s*(?:"\w+"|nullptr)\s*\)')


def _library_only_blanked(text):
    """The text with what only the toolkit's library compiles (the branch of
    `#if defined(KVR_TOOLKIT_LIBRARY)` up to its #else or #endif) blanked,
    line numbers and offsets kept."""
    out, blanking, depth = [], False, 0
    for line in text.split("\n"):
        directive = line.strip()
        if not blanking and _LIBRARY_ONLY.match(line):
            blanking, depth = True, 0
        elif blanking and re.match(r"#\s*if", directive):
            depth += 1
        elif blanking and depth and re.match(r"#\s*endif", directive):
            depth -= 1
        elif blanking and re.match(r"#\s*(?:endif|else|elif)", directive):
            blanking = False
        out.append(" " * len(line) if blanking else line)
    return "\n".join(out)


def _statement_end(code, at):
    """Where the statement that reaches `at` ends: its `;` outside parentheses and braces."""
    depth = 0
    for m in re.compile(r"[(){};]").finditer(code, at):
        if m.group(0) in "({":
            depth += 1
        elif m.group(0) in ")}":
            depth -= 1
        elif depth <= 0:
            return m.start()
    return len(code)


def function_local_statics(text):
    """[(function, line, declaration)] of each `static` declared inside a
    function body (a member function's and a lambda's within one too), the
    function named by its outermost named definition; comments, strings and
    the library's own code left out."""
    text = _library_only_blanked(text)
    code = _NOT_CODE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    out, scopes, start = [], [], 0  # scopes: (kind, function name) per open brace
    for m in re.finditer(r"[{};]", code):
        head = code[start:m.start()]
        function = next((name for kind, name in scopes if kind == "function"), None)
        if function and _STATIC_HEAD.match(head):
            lead = len(head) - len(head.lstrip())
            declaration = " ".join(text[start + lead:_statement_end(code, m.start())].split())
            out.append((function, code.count("\n", 0, start + lead) + 1, declaration))
        if m.group(0) == "}":
            scopes = scopes[:-1]
        elif m.group(0) == "{":
            named = re.search(r"(\w+)\s*\(", head)
            if function:
                scopes.append(("block", None))
            elif re.match(r"\s*(?:inline\s+)?namespace\b|\s*extern\s*$", head):
                scopes.append(("namespace", None))
            elif re.match(r"\s*(?:template\s*<.*?>\s*)?(?:class|struct|union|enum)\b", head, re.S) and not named:
                scopes.append(("class", None))
            elif named:
                scopes.append(("function", named.group(1)))
            else:
                scopes.append(("other", None))
        start = m.end()
    return out


def process_state_statics(root):
    """[(file, line, function, declaration)] of the statics in the toolkit's
    headers' functions that keep neither a constant nor an import by name."""
    return [(h.relative_to(root).as_posix(), line, function, declaration)
            for h in sorted((root / "src" / "kvr").glob("*.hpp"))
            for function, line, declaration in function_local_statics(h.read_text(encoding="utf-8"))
            if not _STATIC_CONSTANT.match(declaration) and not _STATIC_IMPORT.fullmatch(declaration)]


def statics_kept_per_module(root, allowed):
    """Messages naming file and line of each such static but for the functions `allowed` names."""
    return [f"{rel}:{line}: {function}() keeps `{declaration}`, one for each module that compiles the header, "
            "not one for the process: keep it in a static of the library's sources (src/kvr/*.cpp) reached "
            "through a function there, or in kvr::detail::made_once<T>() (lifecycle.hpp)"
            for rel, line, function, declaration in process_state_statics(root) if function not in allowed]


def test_toolkit_headers_keep_process_state_in_the_library():
    found = statics_kept_per_module(ROOT, set(ONE_PER_MODULE))
    assert not found, "\n".join(found)
    offending = {function for _, _, function, _ in process_state_statics(ROOT)}
    stale = [f"{name}: keeps no such static any more: take it out of ONE_PER_MODULE"
              for name in sorted(set(ONE_PER_MODULE) - offending)]
    assert not stale, "\n".join(stale)


@pytest.mark.parametrize("body, kept", [
    # process state: a made object, a native registry or lock, a pointer found once, a thread's own copy
    ("inline nb::handle pools() {\n    static Lazy pools(make_pools);\n    return pools.get();\n}\n", True),
    ("inline nb::handle texts() {\n    static kvr::Lazy kept([]() -> nb::object { return nb::dict(); });\n"
     "    return kept.get();\n}\n", True),
    ("inline nb::handle sock() {\n    static Lazy m(+[]() -> nb::object { return import(\"socket\"); });\n"
     "    return m.get();\n}\n", True),
    ("template <typename T> T &registry() {\n    static std::unordered_map<int, T> all;\n    return all[0];\n}\n", True),
    ("inline void turn() {\n    static std::mutex turns;\n    std::lock_guard held(turns);\n}\n", True),
    ("inline Watchdog &dog() {\n    static Watchdog *found = nullptr;\n    return *found;\n}\n", True),
    ("inline int depth() {\n    static thread_local int n = 0;\n    return ++n;\n}\n", True),
    ("struct Pool {\n    nb::handle get() {\n        if (x) {\n            static Lazy made(make);\n"
     "            return made.get();\n        }\n        return nb::none();\n    }\n};\n", True),
    # constants, imports by name, members, the library's own code, comments and texts
    ("inline nb::handle dumps() {\n    static Lazy dumps(\"json\", \"dumps\");\n    return dumps.get();\n}\n", False),
    ("inline nb::handle os() {\n    static kvr::Lazy os(\"os\", nullptr);\n    return os.get();\n}\n", False),
    ("inline int fn() {\n    static constexpr const char name[] = \"x\";\n    static const int n = f();\n"
     "    return n;\n}\n", False),
    ("struct Dog {\n    static constexpr double STEP = 0.1;\n    static bool exiting() { return flag(); }\n"
     "    static std::vector<int> &registry();\n};\n", False),
    ("#if defined(KVR_TOOLKIT_LIBRARY)\ntemplate <typename T> T &made_once() {\n    static T *found = nullptr;\n"
     "    return *found;\n}\n#endif\n", False),
    ("inline void f() {\n    // static Lazy pools(make_pools);\n    const char *s = \"static Lazy x(make);\";\n}\n",
     False),
    ("static int counter_at_namespace_scope_is_not_this_rule;\ninline int g() { return 1; }\n", False),
])
def test_guard_finds_process_state_in_a_header_static(tmp_path, body, kept):
    toolkit = tmp_path / "src" / "kvr"
    toolkit.mkdir(parents=True)
    (toolkit / "piece.hpp").write_text("#pragma once\nnamespace kvr {\n" + body + "}  // namespace kvr\n")
    (toolkit / "piece.cpp").write_text("nb::handle pools() {\n    static Lazy pools(make_pools);\n    return pools;\n}\n")
    found = statics_kept_per_module(tmp_path, set())
    if not kept:
        assert found == []
        return
    [message] = found
    rel, line = message.split(":")[:2]
    assert rel == "src/kvr/piece.hpp" and "static" in (toolkit / "piece.hpp").read_text().split("\n")[int(line) - 1]
    function = message.split(": ", 1)[1].split("()")[0]
    assert statics_kept_per_module(tmp_path, {function}) == []


@pytest.mark.parametrize("name, snippet", [
    ("PyErr_Fetch/Restore", "    PyErr_Fetch(&t, &v, &tb);\n"),
    ("import past the toolkit", '    nb::object pd = nb::module_::import_("pandas");\n'),
    ("PyErr_Fetch/Restore", "    PyErr_Restore(t, v, tb);\n"),
    ("FunctionObject", "    ((kvr::FunctionObject *)fn.ptr())->vectorcall = f;\n"),
    ("FunctionObject", "    return kvr::detail::fn_vectorcall(self, args, nargsf, kwnames);\n"),
    ("acquire with time-out", '    if (!truthy(lock.attr("acquire")(nb::arg("timeout") = 3))) {}\n'),
    ("nb::steal(Py...)", "    nb::object r = nb::steal(PyObject_Str(x.ptr()));\n"),
    ("nb::steal(Py...)", "    nb::str r = nb::steal<nb::str>(PyObject_Str(x.ptr()));\n"),
    ("if (!x) throw", "    if (!r.is_valid()) throw nb::python_error();\n"),
    ("if (!x) throw", "    if (!p) throw nb::python_error();\n"),
    ("if (r < 0) throw", "    if (PyList_Sort(l.ptr()) < 0) throw nb::python_error();\n"),
    ("Globals/ModuleRef/lazy_names", "kvr::Globals g;\n"),
    ("if (... PyErr_Occurred()) throw", "    if (v == -1 && PyErr_Occurred()) throw nb::python_error();\n"),
    ("if (... PyErr_Occurred()) throw", "    if (PyErr_Occurred()) throw nb::python_error();\n"),
    ("throw nb::python_error()", "    e.restore(); throw nb::python_error();\n"),
    ("Globals/ModuleRef/lazy_names", "#include <kvr/lazy_names.hpp>\n"),
    ("file written whole by hand", '    os.attr("replace")(tmp, path);\n'),
    ("file written whole by hand", '    kvr::g("os").attr("rename")(tmp, path);\n'),
    ("file written whole by hand", '    os().attr("replace")(tmp, target);\n'),
    ("file written whole by hand", '    static kvr::Lazy replace("os", "replace");\n'),
    ("file written whole by hand", '    int flags = nb::cast<int>(os.attr("O_EXCL"));\n'),
    ("file written whole by hand", '    static kvr::Lazy mkstemp("tempfile", "mkstemp");\n'),
    ("file written whole by hand", '    os.attr("fchmod")(fd, 0600);\n'),
    ("unpacking error by hand", '    if (n > 2) kvr::raise(PyExc_ValueError, "too many values to unpack (expected 2)");\n'),
    ("unpacking error by hand",
     '    kvr::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");\n'),
    ("PyErr_Clear", "    if (!r) PyErr_Clear();\n"),
    ("logger method called directly", '    logger.attr("info")(msg);\n'),
    ("logger method called directly", '    self.attr("logger").attr("warning")(fcat({nb::str("x: "), x}));\n'),
    ("logger method called directly", '    kvr::g(KVR_S("logger")).attr(KVR_S("error"))(msg, nb::arg("exc_info") = true);\n'),
    ("logger method called directly", '    nb::object say = module_logger().attr("exception");\n'),
    ("logger method called directly", '    logger(self).attr("debug")(msg);\n'),
    ("clock or sleep without the hooks", '    kvr::import_attr("time", "sleep")(1);\n'),
    ("clock or sleep without the hooks", '    static kvr::Lazy monotonic("time", "monotonic");\n'),
    ("clock or sleep without the hooks", '    kvr::g("time").attr("sleep")(seconds);\n'),
    ("clock or sleep without the hooks", '    double t = nb::cast<double>(g(KVR_S("time")).attr("monotonic")());\n'),
    ("clock or sleep without the hooks", '    nb::object t = kvr::g(KVR_S("datetime")).attr(KVR_S("now"))();\n'),
    ("clock or sleep without the hooks", '    nb::object t = kvr::import_attr("datetime", "datetime").attr("now")();\n'),
    ("clock or sleep without the hooks", '    return datetime_type().attr("now")();\n'),
    ("clock or sleep without the hooks", "    double start = kvr::now();\n"),
    ("clock or sleep without the hooks", "    kvr::sleep(0.5);\n"),
    ("clock or sleep without the hooks", '        "from time import monotonic",\n'),
    ("clock or sleep without the hooks", '        "lazy from time import perf_counter as clock",\n'),
    ("seconds since by hand",
     '    nb::object d = kvr::take(PyNumber_Subtract(kvr::now_hook().ptr(), start.ptr()));\n'),
    ("seconds since by hand", '    double start = nb::cast<double>(kvr::now_hook().attr(KVR_S("timestamp"))());\n'),
    ("seconds since by hand", "inline double seconds_since(nb::handle start) { return 0; }\n"),
    ("native clock", "    auto start = std::chrono::steady_clock::now();\n"),
    ("native clock", "    struct timespec ts; clock_gettime(CLOCK_MONOTONIC, &ts);\n"),
    ("URL quoted by hand", '    static kvr::Lazy quote("urllib.parse", "quote");\n'),
    ("URL quoted by hand", '    nb::object q = kvr::import_attr("urllib.parse", "quote_plus")(v);\n'),
    ("URL quoted by hand", '        "lazy from urllib.parse import urlsplit, quote",\n'),
    ("mangled name built by hand", '    nb::object v = self.attr((std::string("_Region__") + name).c_str());\n'),
    ("mangled name built by hand", '    nb::object key = fcat({nb::str("_Region__"), name, nb::str("_last_loaded")});\n'),
    ("lock without a time-out", '    lock.attr("__enter__")();\n'),
    ("lock without a time-out", '    api.attr("request_lock")(client).attr("__enter__")();\n'),
    ("lock without a time-out", '    self.attr("_lock").attr("acquire")();\n'),
    ("refusal of construction by hand", '    kvr::raise(PyExc_SystemError, name + " cannot be instantiated. Use its methods directly.");\n'),
    ("refusal of construction by hand",
     '    kvr::raise(PyExc_SystemError, name + " class cannot be instantiated. Please call methods directly");\n'),
    ("GIL released by hand", "    nb::gil_scoped_release unlocked;\n"),
    ("GIL released by hand", "    PyThreadState *s = PyEval_SaveThread();\n"),
    ("GIL released by hand", "    Py_BEGIN_ALLOW_THREADS\n"),
    ("native thread by hand", "    std::vector<std::thread> pool;\n"),
    ("native thread by hand", "    auto f = std::async(std::launch::async, work);\n"),
    ("native thread by hand", "    pthread_create(&t, nullptr, run, arg);\n"),
    ("None tested beside truthiness", '    if (v.is_none() || !truthy(v)) return nb::none();\n'),
    ("os.path by hand", '    nb::object p = kvr::g("os").attr("path").attr("join")(a, b);\n'),
    ("os.path by hand", '    static kvr::Lazy os_path("os", "path");\n'),
    ("os.path by hand", '    static kvr::Lazy exists("os.path", "exists");\n'),
    ("os.path by hand", '    nb::object os_path = kvr::import_attr("os", "path");\n'),
    # a local bound to the module's os, its path read later in its block
    ("os.path by hand", '    nb::object os = kvr::g("os"); nb::object p = os.attr("path");\n'),
    ("os.path by hand",
     '    nb::object os = kvr::g(KVR_S("os")), g2 = kvr::g("G"); f(os.attr(KVR_S("path")).attr("dirname")(x));\n'),
    ("os.path by hand", '    nb::object o = kvr::module_os(); auto go = [&] { return o.attr("path").attr("exists")(x); };\n'),
    ("home folder as \"~\" by hand", '    path = path.attr("replace")(S("~"), home, 1);\n'),
    ("home folder as \"~\" by hand", '    return path.attr("replace")(home, S("~"));\n'),
    ("object kept by hand", '    static PyObject *zero = PyLong_FromLong(0);\n'),
    ("object kept by hand", '    static PyObject *lock = nullptr;\n'),
    ("object kept by hand", '    static PyTypeObject *tp = nullptr;\n'),
    ("object kept by hand", '    static nb::handle key = nb::str("__name__").release();\n'),
    ("object kept by hand", '    static nb::object cache;\n'),
    ("object kept by hand", "PyObject *g_secret = nullptr;\n"),
    ("object kept by hand", "PyObject *table[171];\n"),
    ("object kept by hand", "nb::handle g_class;\n"),
    ("value made by the interpreter in a guarded static",
     '    static std::string dir = [] { return nb::cast<std::string>(kvr::g("os").attr("getcwd")()); }();\n'),
    ("child started by hand", '    nb::object p = kvr::g("subprocess").attr("Popen")(cmd, nb::arg("shell") = true);\n'),
    ("child started by hand", '    kvr::g("subprocess").attr("run")(cmd, nb::arg("capture_output") = true);\n'),
    ("child started by hand", '    kvr::g(KVR_S("subprocess")).attr(KVR_S("check_call"))(cmd);\n'),
    ("child started by hand", '    static kvr::Lazy run("subprocess", "run");\n'),
    ("child started by hand", '    kvr::g("os").attr("system")(line);\n'),
    ("child started by hand", '    kvr::import_attr("os", "posix_spawn")(path, argv, env);\n'),
    ("child started by hand", "    pid_t pid = fork();\n"),
    ("child started by hand", "    execvp(argv[0], argv);\n"),
    ("child started by hand", "    popen(command.c_str(), \"r\");\n"),
    ("child started by hand", "    nb::object cmd = kvr::bound_to_parent(argv);\n"),
    ("origin compared by hand",
     '    nb::object port = urlsplit(u).attr("port"); if (port.is_none()) port = nb::int_(443);\n'),
    ("origin compared by hand",
     '    int port = https ? 443 : 80; nb::object p = kvr::import_attr("urllib.parse", "urlparse")(u);\n'),
])
def test_guard_fails_when_a_pattern_comes_back(tmp_path, name, snippet):
    module = tmp_path / "src" / "kelvaracore" / "example"
    module.mkdir(parents=True)
    (module / "old.cpp").write_text("// " + snippet.strip() + "\nvoid f() {\n" + snippet + "}\n")
    (module / "new.cpp").write_text("void f() {\n" + snippet + "}\n")
    toolkit = tmp_path / "src" / "kvr"
    toolkit.mkdir(parents=True)
    (toolkit / "piece.hpp").write_text(snippet)  # the toolkit itself may

    allowed = {"src/kelvaracore/example/old.cpp": {name: 1}}
    assert violations(tmp_path, allowed) == [
        f"src/kelvaracore/example/new.cpp:2: {name} (1 in the file, 0 allowed): use {PATTERNS[name][1]}"]
    # one more occurrence in an allowed file fails, naming both lines
    (module / "old.cpp").write_text("void f() {\n" + snippet + snippet + "}\n")
    found = violations(tmp_path, allowed)
    assert [m.split(":")[:2] for m in found if "old.cpp" in m] == [
        ["src/kelvaracore/example/old.cpp", "2"], ["src/kelvaracore/example/old.cpp", "3"]]
    # and an allowance above what the file holds must come down
    (module / "old.cpp").write_text("void f() {}\n")
    assert stale_allowances(tmp_path, allowed) == [
        f"src/kelvaracore/example/old.cpp: {name} allowance 1, the file holds 0: lower it to 0"]


def test_toolkit_pieces_and_strings_are_not_mistaken_for_patterns(tmp_path):
    module = tmp_path / "src" / "kelvaracore" / "example"
    module.mkdir(parents=True)
    (module / "ok.cpp").write_text(
        'nb::object s = kvr::take(PyObject_Str(x.ptr()));\n'
        'kvr::checked(PyList_Sort(l.ptr()));\n'
        'kvr::TimedLock guard(lock);\n'
        'kvr::throw_if_error(v == -1);\n'
        'nb::object t = text.attr("replace")("\\n", " "); df.attr("rename")(nb::arg("columns") = m);\n'
        'nb::object r = os.attr("path").attr("basename")(p).attr("replace")(".", "_");\n'
        'if (r == -2) kvr::throw_pending();\n'
        'const char *url = "https://example.invalid/a"; kvr::g("name");\n'
        '// a lock whose acquire has a timeout is taken by kvr::TimedLock\n'
        'auto [a, b] = kvr::unpack<2>(pair); auto t = kvr::unpack(reply, 3);\n'
        'if (!w) kvr::discard_exception(); else kvr::discard_exception(PyExc_KeyError);\n'
        'kvr::log(logger, "info", msg); kvr::log(self.attr("logger"), "warning", msg, true);\n'
        'return self.attr("error")(nb::arg("msg") = m); if (truthy(op.attr("error"))) st.attr("error")(e);\n'
        'kvr::sleep_hook(1); nb::object t = kvr::now_hook(); self.attr("log_time") = kvr::now_hook();\n'
        'double t0 = kvr::monotonic_hook(); if (kvr::seconds_since(t0) > 3) {} kvr::seconds_since(stamp);\n'
        'static kvr::Lazy quote("shlex", "quote"); nb::object q = kvr::url_quote(v);\n'
        'static const auto table = [] { std::array<bool, 256> t{}; t[7] = true; return t; }();\n'
        'nb::object cached = self.attr("_Region__addon_list"); kvr::mangle("Region", "__x");\n'
        'c.def("__enter__", "(self)", enter_scope); kvr::TimedLock held(api.attr("request_lock")(client));\n'
        'nb::object port = nb::int_(443); nb::object o = kvr::origin_of(url);\n'
        'kvr::check(truthy(job_id), name + " class cannot be instantiated if no job id defined.");\n'
        'static kvr::Lazy lock(+[]() { return kvr::new_rlock(); }); nb::handle k = KVR_S("status");\n'
        'static nb::object read_member(nb::handle zf) { return nb::none(); }\n'
        'static PyObject *keep(nb::object o) { return o.release().ptr(); }\n'
        '    PyObject *r = PyList_New(0); PyObject *buf[8];\n'
        'nb::object describe(nb::handle self);\n'
        # os.path of an os the function is given (a parameter, also after a block that bound the module's os),
        # of the os package held on purpose, and a "path" of another object
        'void walk() { nb::object os = kvr::g("os"); kvr::os_path().attr("join")(a, b); kvr::path_exists(p); }\n'
        'void unlink_link(nb::handle os, nb::handle p) { if (truthy(os.attr("path").attr("islink")(p))) {} }\n'
        'void own() { static kvr::Lazy os("os", nullptr); nb::object full = os.attr("path").attr("abspath")(t); }\n'
        'void url() { nb::object os = kvr::g("os"); nb::object p = parts.attr("path"), q = cfg.os.attr("path"); }\n'
        'void text() { nb::object os = kvr::g("os"); const char *s = "}"; }\nvoid after(nb::handle os) { os.attr("path"); }\n')
    assert violations(tmp_path, {}) == []


# --- One name per idea: a file-local helper never repeats a module header's
# name, nor a toolkit piece's.
#
# A source's own helper (anonymous namespace, or static) named like a helper a
# header of its module declares either overloads it or, in a unity source,
# turns a neighbour's call into a call of the file's own function; named like
# a toolkit piece (outside the toolkit's `detail` namespaces), it is a second
# spelling of that piece or hides it from the module's bare calls. The helper
# belongs in the header once, uses the toolkit's piece, or gets a name of its
# own. Sources written
# before this rule carry their names in LOCAL_NAMES_ALLOWED; the list may only
# shrink.
LOCAL_NAMES_ALLOWED = {}

_NOT_CODE = re.compile(
    r'//[^\n]*|/\*.*?\*/|(?:\b[uUL]|\bu8)?R"([^(]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
    r"|(?<![\w'])'(?:\\.|[^'\\\n])*'|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.S | re.M)


def _declared_name(head):
    """The name a namespace-scope declaration or definition introduces, or None."""
    head = re.sub(r"\s+", " ", head).strip()
    head = re.sub(r"^template ?<.*?> ?", "", head)
    head = re.sub(r"\[\[[^\]]*\]\] ?", "", head)
    if not head or re.match(r'(using|typedef|namespace|friend|extern "|static_assert)\b', head):
        return None
    m = re.match(r"(?:struct|class|enum(?: class| struct)?|union) (\w+)", head)
    if m:
        return m.group(1)
    depth, cut = 0, len(head)
    for i, c in enumerate(head):  # the name stands before the parameters or the initialiser
        if depth == 0 and c in "(=":
            cut = i
            break
        depth += (c in "<[") - (c in ">]")
    m = re.search(r"(?:^|[\s*&])(\w+)\s*(?:\[[^\]]*\])?\s*$", head[:cut])
    return m.group(1) if m and not m.group(1).startswith("operator") else None


def namespace_scope_declarations(text):
    """[(head, line, local, body)] of each declaration or definition at
    namespace scope (not in a class or a function) and outside a `detail`
    namespace: its text up to the `;` or `{`, its first line, whether it is
    file-local (in an anonymous namespace, or declared static) and whether a
    body follows."""
    code = _NOT_CODE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    out, scopes, start = [], [], 0  # scopes: "ns", "anon", "detail" or "other" per open brace
    for m in re.finditer(r"[{};]", code):
        head, at_ns = code[start:m.start()], all(s in ("ns", "anon") for s in scopes)
        if m.group(0) == "}":
            scopes = scopes[:-1]
        elif m.group(0) == "{" and re.fullmatch(r"\s*(inline\s+)?namespace\s*", head):
            scopes.append("anon")
        elif m.group(0) == "{" and re.fullmatch(r"\s*(inline\s+)?namespace\s+[\w:]+\s*", head):
            scopes.append("detail" if re.search(r"\bdetail\s*$", head) else "ns")
        else:
            if at_ns and head.strip():
                local = "anon" in scopes or re.match(r"\s*(\[\[[^\]]*\]\]\s*)*(inline\s+)?static\b", head)
                line = code.count("\n", 0, start + len(head) - len(head.lstrip())) + 1
                out.append((head, line, bool(local), m.group(0) == "{"))
            if m.group(0) == "{":
                scopes.append("other")
        start = m.end()
    return out


def namespace_scope_names(text, file_local):
    """[(name, line)] declared at namespace scope (not in a class or a
    function) and outside a `detail` namespace: with file_local, only those
    in an anonymous namespace or declared static."""
    return [(name, line) for head, line, local, _ in namespace_scope_declarations(text)
            for name in [_declared_name(head)] if name and (local or not file_local)]


def local_name_clashes(root, allowed):
    """Messages naming each file-local definition that a header of its module
    or of the toolkit declares too, but for the names `allowed` ({file:
    {name}}) lets a file keep."""
    return [f"{rel}:{line}: {name} is file-local here and declared in {where}: "
            "use the header's, or give this one a name of its own"
            for rel, line, name, where in local_names_in_headers(root) if name not in allowed.get(rel, set())]


def header_names(headers, shown_as):
    """{name: "<header as shown_as names it>:<line>"} of the names the headers declare."""
    declared = {}
    for header in sorted(headers):
        for name, line in namespace_scope_names(header.read_text(encoding="utf-8"), False):
            declared.setdefault(name, f"{shown_as(header)}:{line}")
    return declared


def local_names_in_headers(root):
    """(file, line, name, header:line) of each file-local definition that a
    header of its module or of the toolkit declares too."""
    out = []
    toolkit = header_names((root / "src" / "kvr").glob("*.hpp"), lambda h: f"kvr/{h.name}")
    for module in sorted(p.parent for p in (root / "src" / "kelvaracore").glob("*/module.cpp")):
        declared = {**toolkit, **header_names(module.glob("*.hpp"), lambda h: h.name)}
        for src in sorted(module.glob("*.cpp")):
            rel = src.relative_to(root).as_posix()
            for name, line in namespace_scope_names(src.read_text(encoding="utf-8"), True):
                if name in declared:
                    out.append((rel, line, name, declared[name]))
    return out


def test_file_local_helpers_do_not_repeat_a_module_header():
    found = local_name_clashes(ROOT, LOCAL_NAMES_ALLOWED)
    assert not found, "\n".join(found)


def test_local_name_allowances_only_shrink():
    found = {(rel, name) for rel, _, name, _ in local_names_in_headers(ROOT)}
    stale = [f"{rel}: {name}" for rel, names in LOCAL_NAMES_ALLOWED.items() for name in sorted(names)
             if (rel, name) not in found]
    assert not stale, "allowances no longer needed (remove them):\n" + "\n".join(stale)


TOOLKIT_HEADER = """#pragma once
namespace kvr {
inline namespace py {
inline Py_ssize_t length(nb::handle h) { return PyObject_Length(h.ptr()); }
}  // namespace py
namespace detail {
inline int parse_step(int v) { return v; }
}  // namespace detail
}  // namespace kvr
"""

HEADER = """#pragma once
namespace example {
inline nb::object step_param(const char *member) { return kvr::g("StepParam").attr(member); }
int count_rows(nb::handle frame);
extern const char *const NOT_ALLOWED;
struct Reader { nb::object read_all(); int width = 0; };
}  // namespace example
"""


@pytest.mark.parametrize("body, clash", [
    # anonymous namespace: a function, a variable, a type
    ("namespace {\nnb::object step_param(const char *n) { return kvr::g(n); }\n}\n", "step_param"),
    ('namespace {\nconst char *const NOT_ALLOWED = "Filter may only use ...";\n}\n', "NOT_ALLOWED"),
    ("namespace {\n\nstruct count_rows { int n; };\n}\n", "count_rows"),
    # a static function, also with an attribute, and in a nested anonymous namespace
    ("static int count_rows(nb::handle f) { return 0; }\n", "count_rows"),
    ("[[noreturn]] static void step_param() { throw 1; }\n", "step_param"),
    ("namespace inner {\nnamespace {\ntemplate <typename T> T count_rows(T v) { return v; }\n}\n}\n", "count_rows"),
    # the same names as the module's own definitions, parameters, locals and members are no clash
    ("int count_rows(nb::handle frame) { int step_param = 1; return step_param; }\n", None),
    ("namespace {\nint helper(int count_rows, const char *NOT_ALLOWED);\n}\n", None),
    ("namespace {\nstruct Local { int step_param = 0; int count_rows() const { return 1; } };\n}\n", None),
    ("namespace {\nvoid f() { static int count_rows = 0; auto step_param = [](int) {}; }\n}\n", None),
    # a class member of the header is no helper of the module
    ("namespace {\nnb::object read_all() { return nb::none(); }\nint width = 2;\n}\n", None),
    # a toolkit piece, but not a name of the toolkit's detail namespace
    ("namespace {\nsize_t length(nb::handle v) { return nb::len(v); }\n}\n", "length"),
    ("static int parse_step(int v) { return v + 1; }\n", None),
    # nor is a name in a comment or a string
    ('namespace {\n// int step_param(int);\nconst char *t = "static int count_rows(int);";\n}\n', None),
])
def test_guard_refuses_a_file_local_copy_of_a_header_helper(tmp_path, body, clash):
    module = tmp_path / "src" / "kelvaracore" / "example"
    module.mkdir(parents=True)
    (module / "module.cpp").write_text('#include "common.hpp"\n')
    (module / "common.hpp").write_text(HEADER)
    (tmp_path / "src" / "kvr").mkdir()
    (tmp_path / "src" / "kvr" / "py.hpp").write_text(TOOLKIT_HEADER)
    (module / "rows.cpp").write_text('#include "common.hpp"\n\nnamespace example {\n' + body + "}\n")
    found = local_name_clashes(tmp_path, {})
    if clash is None:
        assert found == []
        return
    [message] = found
    assert message.startswith("src/kelvaracore/example/rows.cpp:") and f": {clash} is file-local here" in message
    line = int(message.split(":")[1])
    assert clash in (module / "rows.cpp").read_text().split("\n")[line - 1]
    # the allowance table lets that one file keep it, and no other file
    assert local_name_clashes(tmp_path, {"src/kelvaracore/example/rows.cpp": {clash}}) == []
    (module / "more.cpp").write_text((module / "rows.cpp").read_text())
    assert len(local_name_clashes(tmp_path, {"src/kelvaracore/example/rows.cpp": {clash}})) == 1


# --- One helper, one place: a helper (a function defined at namespace scope
# in a module's sources) is written once.
#
# A helper name defined in two modules is one idea written twice (it belongs
# in the toolkit, src/kvr/, with a row in its README table) or two ideas under
# one name (each gets a name that says how it differs). Not helpers: the body
# of an instance member named after the member it is bound as (`save` bound
# as "save", `region_init` as "__init__": the class's interface gives the
# name, and the body acts on its own class's object), and registrations (a
# function module.cpp calls, or one taking a kvr::Module or a
# kvr::ClassBuilder first: each adds its own module's classes and members).
# A static member's body (def_static) is a helper: it takes no object of its
# class, so two of one name in two modules are a function written twice
# (`to_user_friendly_dir` was) or two functions under one name.
# A name that several modules keep has a row in HELPERS_ALLOWED: the modules
# and the reason they may; rows only shrink.
HELPERS_ALLOWED = {
    # each module's own class, enumeration or table, read from its own namespace
    "helper": ({"chainkit", "fanrunner", "museforge", "stagekit"},
               "each module's helper() reads its own helper class or a member of it (AirflowHelper, FanrunnerHelper, "
               "OpenAPISpecHelper, StHelper)"),
    "cls": ({"boxkit", "chronwarden"}, "each module's cls() is its own class (Boxkit, Chronwarden)"),
    "state_member": ({"fanrunner", "skyframe"},
                     "each reads a member of its own state enumeration (FanrunnerExecutorState, NodeState)"),
    "csv_header": ({"crewwarden", "linkkit", "taskwarden"}, "each class's CSV header is its own text"),
    "catalogue": ({"shapewright", "shapewright2", "skyframe"},
                  "three catalogues: the compiler's index of the formula functions, their documented records, the instance types"),
    "refuse": ({"leafwarden", "ledgerkit", "museforge", "parcelwarden", "shapewright", "skyberth"},
               "each refusal raises its own error class with its own text (ledgerkit logs it first)"),
    "retired": ({"berthshelf", "sealwarden", "skyberth", "skyframe", "skytuning"},
                "each retired family's members raise its own refusal (SystemError or NotImplementedError, its text)"),
    "upload": ({"linkkit", "seercaller", "stagecaller"},
               "each host's upload: a folder to object storage (ConnectionsHelper.upload), a model's parameters, an "
               "app's parameters"),
    "base_url": ({"seercaller", "stagecaller"},
                 "each host's own path under the cluster address (a deployment key, an app version and id)"),
    "take_pending": ({"parcelrelay", "wirecaller"},
                     "each takes the pending part file from its own download state (a handler's, a client's)"),
    "states": ({"parcelrelay", "taskwarden"}, "each module's own table of per-object state"),
    "state": ({"fanrunner", "taskwarden"}, "an executor's state with a default; a heartbeat's state record"),
    "workspace_credentials": ({"crewwarden", "deckcaller"},
                              "a worker asks its region for its own instance's; the console client calls the host API"),
    # two ideas under one everyday name
    "accessor": ({"shapewright", "shapewright2"},
                 "whether a formula node is a .str/.dt accessor; a column's .str accessor object"),
    "api_url": ({"badgewarden", "deckcaller"},
                "the token manager's host URL checked and joined; a client's own _get_console_api_url"),
    "as_double": ({"homeshelf", "shapewright2"},
                  "homeshelf takes numbers only (a text is a TypeError); shapewright2's float(x) also parses text"),
    "ascii": ({"clipkit", "shapewright2"}, "an ASCII text as C++ text, else empty; whether a str is ASCII"),
    "below": ({"homeshelf", "pagekit"}, "a number less than a bound; a relative path placed inside a folder"),
    "clean_up": ({"chainlauncher", "zonewarden"},
                 "a deploy's temporary git folder removed; a task's worker terminated when asked"),
    "close_client": ({"fanrunner", "taskwarden"},
                     "any client object closed quietly; the requests session closed under its lock"),
    "construct": ({"baseglyphs", "shapewright2"}, "OPResult's constructor body; a datetime of the module's datetime type"),
    "convert": ({"parcelrelay", "shapewright"}, "source paths turned into target paths; a formula turned into engine code"),
    "could_not": ({"baseglyphs", "wirecaller"}, "two different texts: error details not received; a call that did not run"),
    "count": ({"pagekit", "shapewright2"}, "the length of a facade list; the number of a call's arguments"),
    "debug": ({"stagekit", "wirecaller"}, "a debug line on StHelper's logger; a debug line on a client object's logger"),
    "default_port": ({"burrowline", "seerserve"},
                     "a service's port from its name (jupyter, mlflow); the configured vllm port"),
    "entry_text": ({"leafwarden", "zonewarden"}, "a message with its details appended; a configuration entry as text"),
    "field": ({"fanrunner", "shapewright2"}, "a job configuration field; one strptime directive parsed"),
    "finish": ({"seerserve", "shapewright2", "wirecaller"},
               "a forwarding's end (its stored failure raised); a result column built; a client call's end"),
    "first_match": ({"skyberth", "zonewarden"},
                    "the node whose field equals a key; the region whose host matches a login key"),
    "flag": ({"deckcaller", "taskwarden"}, "the text 'true' as a bool; an item of a heartbeat's state as a bool"),
    "get": ({"deckcaller", "linkkit", "museforge"},
            "an HTTP GET through the client; ConnectionsHelper.get, a connection by uuid or name; mapping.get(key, default)"),
    "guarded": ({"basetuning", "stagekit"},
                "a setting read with a fallback on error; a step whose failure is logged, not raised"),
    "held_token": ({"badgewarden", "zonewarden"},
                   "the manager's held access token; a token still reusable for one deploy line"),
    "is_text": ({"pagekit", "shapewright2"}, "a str; a str, bytes or text-typed column"),
    "join_texts": ({"shapewright", "shapewright2"},
                   "the compiler's ''.join of code parts; the formula function that joins its arguments' texts"),
    "log_to": ({"chainkit", "chainlauncher", "repokit"},
               "three loggers: AirflowHelper's (the logger itself), an object's, Repokit's (a line written)"),
    "manager_of": ({"chainlauncher", "skyberth"}, "a workflow deploy manager for a client; a region's node manager"),
    "member": ({"museforge", "parcelwarden"}, "a JSON object's member found in raw text; an enumeration member"),
    "name_of": ({"shapewright2", "shelfatlas"}, "a locale's month or day name; an interned attribute name"),
    "node_kind": ({"clipkit", "shapewright"}, "an ast node class by name; a node's class name as text"),
    "not_found": ({"fanrunner", "museforge"}, "FileNotFoundError raised; the empty schema record of a missing entry"),
    "pairs": ({"baseglyphs", "basetuning"}, "(kind, name) pairs of a table; a setting's two bound validators"),
    "param": ({"shapewright", "taskwarden"}, "the value of a step's parameter; a StepParam key"),
    "step_param": ({"leafwarden", "shapewright"}, "a StepParam key; the value of that key in a step's parameters"),
    "pause": ({"burrowline", "taskwarden"}, "a tunnel's wait that a stop request ends; a heartbeat's wait in steps"),
    "plain_int": ({"basetuning", "shapewright2"}, "an int setting read and checked; whether a value is an int but no bool"),
    "post_form": ({"badgewarden", "deckcaller"},
                  "a form posted with the user's proxy settings; a form sent through the client's own send"),
    "prepare": ({"heraldkit", "shapewright"}, "a notification's title, body and level; a filter text normalised"),
    "read_list": ({"leafbook", "zonewarden"}, "a worksheet's list read from JSON; a cached region list reloaded when stale"),
    "record": ({"linkkit", "museforge", "pagekit"},
               "a connection's ledger; a stream error logged; a path added to a history list"),
    "refresh": ({"badgewarden", "leafwarden"}, "an access token refreshed; a column view refreshed from its worksheet"),
    "reusable": ({"heraldkit", "zonewarden"},
                 "heraldkit refuses an empty token and logs its choice at debug level; each logs an unreadable "
                 "token on its own class's logger"),
    "run": ({"repokit", "taskwarden"}, "a git command run; a step of a kind run with its parameters"),
    "save": ({"linkledger", "shapewright", "zonewarden"},
             "the connection list stored; a frame saved to its connection; a login appended to the list"),
    "say": ({"boxkit", "chainkit"}, "a line on Boxkit's logger; a line printed to stdout"),
    "set_status": ({"baseglyphs", "parcelwarden", "seerserve"},
                   "an OPResult's status; a transfer's FileTransferStatus; a class's _status"),
    "setting": ({"chainlauncher", "fanrunner"}, "a required git setting (ValueError when missing); a job setting with a default"),
    "status": ({"crewwarden", "parcelwarden"}, "a worker's node state as text; a FileTransferStatus member"),
    "status_is": ({"baseglyphs", "seerserve"}, "an OPResult's status compared; a class's status member compared"),
    "succeeded": ({"badgewarden", "zonewarden"}, "an HTTP reply under 300; an OPResult's success"),
    "to_float": ({"museforge", "skyframe"}, "float(text) of a str; float(x) of any number"),
    "tunnels": ({"burrowline", "crewwarden"}, "a manager's tunnel list; a burrowline class by name"),
    "upper": ({"shapewright", "skyframe"}, "whether a character is an ASCII capital; text.upper()"),
    "upper_text": ({"leafbook", "steps"}, "str(v).upper(); an enumeration member's value as a plain str"),
    "validate": ({"ledgerkit", "shapewright", "steps"},
                 "the connection string checked; a formula checked; a step checked"),
    "worksheet": ({"leafwarden", "taskwarden"}, "the object's own worksheet; its manager's worksheet"),
    # static members of the package's interface: the class gives the name, and
    # each does its own class's deed (most ask the current region for it)
    "api": ({"crewwarden", "stagekit"}, "the module's API manager; App.api(path), the decorator that declares an app API"),
    "configure": ({"chronwarden", "pagekit"}, "the logging configuration applied; the notebook runs' settings stored"),
    "create": ({"chainlauncher", "deckcaller", "linkkit"},
               "a workflow deploy manager, a console client (each from an address and a token); a connection made in "
               "the current region"),
    "create_with_region": ({"chainlauncher", "deckcaller"},
                           "a workflow deploy manager for a region; a console client for a region"),
    "deploy": ({"chainkit", "seerkit", "stagekit"}, "a workflow, a model, an app deployed in the current region"),
    "generate": ({"chronwarden", "wirepact"}, "a logging configuration built; a reply footer framed as text"),
    "get_eng": ({"baseglyphs", "shapewright", "taskwarden"},
                "KVREng.get_eng tells a frame's engine; ShapewrightC.get_eng and Process.get_eng are the public "
                "names that call it"),
    "get_list": ({"basetuning", "extrakit", "seerkit", "stagekit"},
                 "a settings section's numbered keys read as a list; the current region's add-ons, models, apps"),
    "get_prefix_list": ({"seerkit", "stagekit"}, "the current region's model prefixes; its app prefixes"),
    "get_session_token": ({"extrakit", "seerkit", "stagekit"},
                          "the current region's session token for an add-on, a model API, an app API"),
    "is_hidden": ({"homeshelf", "shelfatlas"},
                  "a home-folder file whose name starts with '.'; a shelf entry so named or, on Windows, marked hidden"),
    "is_k8s": ({"basescene", "skyframe"}, "whether this process runs in Kubernetes; a node record's own flag"),
    "print_err": ({"baseglyphs", "chronwarden"},
                  "Err.print_err, a message with the error's traceback; a line written to stderr"),
    "send": ({"deckcaller", "heraldkit"}, "an HTTP request through the console client; a notification sent"),
    # found when static members became helpers, and not yet mended: remove the
    # row when one toolkit piece serves both
    "generate_path_for_local": ({"parcelrelay", "wirecaller"},
                                "one idea written twice (a worker path placed under a local folder); they differ for "
                                "a cut that is no text (parcelrelay ignores it, wirecaller's str.replace raises) and "
                                "in the os.path they join with (the module's, the os package's)"),
}

# A registration: c.def("name", "(self)", body, ...), def_property("name", getter, ...), mod.def(...);
# the first group is what follows ".def" ("_static", "_property", ...).
_BOUND = re.compile(r'\.def(\w*)\(\s*"(\w+)"\s*,\s*(?:(?:"(?:\\.|[^"\\])*"\s*)+,\s*|[A-Z_]\w*\s*,\s*)?'
                    r'(?:&\s*)?(?:\w+::)*(\w+)\s*[,)]')


def namespace_scope_functions(text):
    """[(name, line)] of the functions defined (with a body) at namespace
    scope, outside a `detail` namespace; macros (upper-case names) and
    registrations (a kvr::Module or kvr::ClassBuilder first) left out."""
    out = []
    for head, line, _, body in namespace_scope_declarations(text):
        name = _declared_name(head) if body else None
        if (name and not name.isupper() and re.search(r"\b" + name + r"\s*\(", head)
                and not re.match(r"\s*(template\s*<.*?>\s*)?(struct|class|union|enum)\b", head, re.S)
                and not re.search(r"\b" + name + r"\s*\(\s*(const\s+)?kvr::(Module|ClassBuilder)\b", head)):
            out.append((name, line))
    return out


def helpers_by_name(root):
    """{name: {module: ["file:line", ...]}} of every module's helpers."""
    found = {}
    for module in sorted(p.parent for p in (root / "src" / "kelvaracore").glob("*/module.cpp")):
        files = sorted([*module.glob("*.cpp"), *module.glob("*.hpp")])
        texts = {f: f.read_text(encoding="utf-8") for f in files}
        bodies = {fn for t in texts.values() for kind, member, fn in _BOUND.findall(t)
                  if kind != "_static" and member.strip("_") and member.strip("_") in fn}
        wiring = set(re.findall(r"\b(\w+)\s*\(", _NOT_CODE.sub(" ", texts[module / "module.cpp"])))
        for f, text in texts.items():
            for name, line in namespace_scope_functions(text):
                if name not in bodies and name not in wiring:
                    found.setdefault(name, {}).setdefault(module.name, []).append(f"{f.name}:{line}")
    return found


def repeated_helpers(root, allowed):
    """Messages naming each helper name defined in two modules or more, but
    for the modules a row of `allowed` ({name: (modules, reason)}) names."""
    out = []
    for name, where in sorted(helpers_by_name(root).items()):
        if len(where) > 1 and not set(where) <= set(allowed.get(name, ((), ""))[0]):
            places = ", ".join(f"src/kelvaracore/{module}/{at[0]}" for module, at in sorted(where.items()))
            out.append(f"{name} is a helper of {len(where)} modules ({places}): one idea belongs in the "
                       "toolkit (src/kvr/) once; two ideas want names that say how they differ")
    return out


def test_no_helper_is_written_in_two_modules():
    found = repeated_helpers(ROOT, HELPERS_ALLOWED)
    assert not found, "\n".join(found)


def test_helper_allowances_give_reasons_and_only_shrink():
    helpers = helpers_by_name(ROOT)
    bad = [f"{name}: every row gives its reason" for name, (_, reason) in HELPERS_ALLOWED.items()
           if len(reason.split()) < 4]
    bad += [f"{name}: {module} no longer defines it (remove it from the row)"
            for name, (modules, _) in HELPERS_ALLOWED.items() for module in sorted(modules)
            if module not in helpers.get(name, {})]
    bad += [f"{name}: one module left defines it (remove the row)"
            for name, (modules, _) in HELPERS_ALLOWED.items() if len(helpers.get(name, {})) == 1]
    assert not bad, "\n".join(bad)


REGISTRATION = """#include "common.hpp"
namespace {name} {{
namespace {{
nb::object record_init(nb::handle self) {{ return nb::none(); }}
nb::object save(nb::handle self) {{ return nb::none(); }}
}}  // namespace
void add_records(kvr::Module &m) {{
    kvr::ClassBuilder c(m, "Record");
    c.def("__init__", "(self)", record_init);
    c.def("save", "(self)", save, "Save it.");
    c.finish();
}}
}}  // namespace {name}
"""


@pytest.mark.parametrize("second, refused", [
    # the same helper in a second module: static, in an anonymous namespace, inline in a header
    ("static nb::object os_path() { return kvr::g(\"os\").attr(\"path\"); }\n", True),
    ("namespace {\nnb::object os_path() { return kvr::g(\"os\").attr(\"path\"); }\n}\n", True),
    ("template <typename T> inline nb::object os_path(T) { return nb::none(); }\n", True),
    # a static member's body is a helper too; an instance member's body is not
    ('namespace {\nnb::object os_path() { return nb::none(); }\n}\n'
     'void add_paths(kvr::ClassBuilder &c) { c.def_static("os_path", "()", os_path); }\n', True),
    ('namespace {\nnb::object os_path(nb::handle self) { return nb::none(); }\n}\n'
     'void add_paths(kvr::ClassBuilder &c) { c.def("os_path", "(self)", os_path); }\n', False),
    # a name of its own, a declaration without a body, a local lambda, a member, a comment
    ("nb::object module_os_path() { return kvr::g(\"os\").attr(\"path\"); }\n", False),
    ("nb::object os_path();\n", False),
    ("void f() { auto os_path = []() { return 1; }; }\n", False),
    ("struct Paths { nb::object os_path() { return nb::none(); } };\n", False),
    ("// nb::object os_path() { return nb::none(); }\n", False),
])
def test_guard_refuses_a_helper_written_in_two_modules(tmp_path, second, refused):
    for name in ("alpha", "beta"):
        module = tmp_path / "src" / "kelvaracore" / name
        module.mkdir(parents=True)
        (module / "module.cpp").write_text(
            '#include "common.hpp"\nKVR_MODULE(%s, m) {\n    kvr::Module mod(m);\n    %s::add_records(mod);\n}\n'
            % (name, name))
        (module / "records.cpp").write_text(REGISTRATION.format(name=name))
    alpha, beta = (tmp_path / "src" / "kelvaracore" / n for n in ("alpha", "beta"))
    (alpha / "paths.cpp").write_text("namespace alpha {\nnb::object os_path() { return kvr::g(\"os\").attr(\"path\"); }\n}\n")
    (beta / "paths.cpp").write_text("namespace beta {\n" + second + "}\n")
    # members' bodies named after their members and the registrations module.cpp calls are no helpers
    found = repeated_helpers(tmp_path, {})
    if not refused:
        assert found == []
        return
    [message] = found
    head = "os_path is a helper of 2 modules (src/kelvaracore/alpha/paths.cpp:2, src/kelvaracore/beta/paths.cpp:"
    assert message.startswith(head)
    line = int(message[len(head):].split(")")[0])
    assert "os_path(" in (beta / "paths.cpp").read_text().split("\n")[line - 1]
    # a row naming both modules lets them keep it; a third module is refused again
    row = {"os_path": ({"alpha", "beta"}, "each module's own os.path")}
    assert repeated_helpers(tmp_path, row) == []
    gamma = tmp_path / "src" / "kelvaracore" / "gamma"
    gamma.mkdir()
    (gamma / "module.cpp").write_text("KVR_MODULE(gamma, m) {}\n")
    (gamma / "paths.cpp").write_text((beta / "paths.cpp").read_text())
    assert len(repeated_helpers(tmp_path, row)) == 1
