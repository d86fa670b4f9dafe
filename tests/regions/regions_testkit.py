"""Helpers of the region tests."""
import logging
import os
import stat
import textwrap

from shared_testkit import messages  # noqa: F401  (the tests take it from here)


def conf_file(home):
    return home / ".kelvara" / "core.conf"


def file_mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def later(clock, seconds):
    """Moves the module's fake clock (the `clock` fixture) on by `seconds`."""
    clock.advance(seconds)


def saved_keys(conf):
    return [c.key for c in conf.get_k8s_config_list()]


def leaked(records, secrets):
    """The records whose text (message, arguments, traceback) holds a secret
    or a sizeable piece of one."""
    out = []
    for r in records:
        whole = r.getMessage() + repr(r.args) + (logging.Formatter().formatException(r.exc_info) if r.exc_info else "")
        for s in secrets:
            pieces = [s] if len(s) <= 12 else [s[i:i + 12] for i in range(0, len(s) - 11, 6)]
            if any(p in whole for p in pieces):
                out.append(whole)
    return out


def another_process(run_py, code):
    """Runs `code` with `regions` in a process of its own, over the same HOME
    (another notebook, the user's shell)."""
    r = run_py("from kelvaracore.zonewarden import regions\n" + textwrap.dedent(code))
    assert r.returncode == 0, r.stderr
    return r.stdout
