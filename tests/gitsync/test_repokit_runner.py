"""The git command runner (output records, the git error log) and the
credential helper script."""
import logging
import os
import subprocess
import sys

import pytest

from gitsync_testkit import mode
from shared_testkit import WAIT

SCRIPT = ('#!/usr/bin/env bash\ncase "$1" in\n  get)\n    echo "username=$GIT_USERNAME"\n'
          '    echo "password=$GIT_TOKEN"\n    ;;\n  store|erase)\n    # no-op\n    ;;\nesac\n')


@pytest.fixture
def git_log(log_records):
    return log_records("kelvara.core.git")


def py(code):
    """A command that runs `code` in the test's interpreter."""
    return [sys.executable, "-c", code]


def entries(records):
    return [(r.levelno, r.getMessage()) for r in records]


# -- the credential helper script ------------------------------------------------

def test_script_is_created_once_with_its_folder(repokit, home):
    path = home / ".kelvara" / "env-cred-helper.sh"
    assert repokit._create_ask_pass_file() is None
    assert path.read_bytes() == SCRIPT.encode() and len(SCRIPT) == 151
    assert mode(path) == 0o744  # rw-r--r-- as created under umask 022, plus the owner's execute bit
    path.write_text("changed")
    path.chmod(0o600)
    repokit._create_ask_pass_file()
    assert path.read_text() == "changed" and mode(path) == 0o600


def test_script_that_cannot_be_written(repokit, home):
    (home / ".kelvara" / "env-cred-helper.sh").mkdir(parents=True)
    with pytest.raises(SystemError) as err:
        repokit._create_ask_pass_file()
    assert str(err.value).startswith("Could not create ask-pass file for Git to avoid saving credentials. ")
    assert isinstance(err.value.__cause__, OSError)


@pytest.mark.parametrize("action, env, out", [
    ("get", {"GIT_USERNAME": "alice"}, "username=alice\npassword=\n"),
    ("get", {"GIT_USERNAME": "alice", "GIT_TOKEN": "t0k"}, "username=alice\npassword=t0k\n"),
    ("store", {"GIT_TOKEN": "t0k"}, ""),
    ("erase", {"GIT_TOKEN": "t0k"}, ""),
    ("Password for 'http://bot@host': ", {"GIT_TOKEN": "t0k"}, ""),
])
def test_script_answers(repokit, action, env, out):
    repokit._create_ask_pass_file()
    base = {k: v for k, v in os.environ.items() if k not in ("GIT_USERNAME", "GIT_TOKEN")}
    proc = subprocess.run([repokit.ASK_PASS_PATH, action], env={**base, **env}, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=WAIT)
    assert (proc.returncode, proc.stdout) == (0, out)


# -- the runner -------------------------------------------------------------------

def test_success_logs_output_and_leaves_the_error_log_alone(repokit, home, git_log):
    ok = repokit._run_command(py("import sys; print(' out '); sys.stderr.write('Cloning into x...\\n')"))
    assert ok is True
    assert entries(git_log) == [(logging.INFO, "out"), (logging.INFO, "E>: Cloning into x...")]
    assert not (home / "git_error.log").exists()


def test_failure_logs_at_error_and_appends_to_the_error_log(repokit, home, git_log):
    log = home / "git_error.log"
    log.write_text("earlier\n")
    fail = py("import sys; sys.stderr.write('fatal: repository not found\\n'); sys.exit(128)")
    assert repokit._run_command(fail) is False
    assert repokit._run_command(py("import sys; print('o'); sys.stderr.write('e'); sys.exit(1)")) is False
    assert log.read_text() == "earlier\nfatal: repository not found\n\no\n\ne\n\n"
    assert entries(git_log)[:2] == [(logging.ERROR, "fatal: repository not found"),
                                    (logging.INFO, f"Error details saved to {log}")]


@pytest.mark.parametrize("code, records", [
    ("import sys; sys.exit(3)", []),
    ("import sys; print(); sys.exit(3)", [(logging.ERROR, "")]),
])
def test_failure_without_output(repokit, home, git_log, code, records):
    assert repokit._run_command(py(code)) is False
    assert (home / "git_error.log").read_text() == ""
    assert entries(git_log) == records + [(logging.INFO, f"Error details saved to {home / 'git_error.log'}")]


def test_error_log_that_cannot_be_written(repokit, home, git_log):
    (home / "git_error.log").mkdir()
    assert repokit._run_command(py("import sys; sys.exit(1)")) is False
    assert entries(git_log) == [(logging.ERROR, f"Could not log git error to file: {home / 'git_error.log'}")]


def test_arguments_folder_and_missing_program(repokit, tmp_path, monkeypatch, git_log):
    monkeypatch.chdir(tmp_path)
    message = 'say "hi"; rm -rf / $HOME `x`'
    assert repokit._run_command(py("import os, sys; print(os.getcwd(), sys.argv[1:])") + [message])
    assert git_log[-1].getMessage() == f"{tmp_path} {[message]}"
    sub = tmp_path / "sub"
    sub.mkdir()
    assert repokit._run_command(cmd=py("import os; print(os.getcwd())"), working_dir=str(sub))
    assert git_log[-1].getMessage() == str(sub)
    with pytest.raises(FileNotFoundError):
        repokit._run_command(["kvr-no-such-program-here"])
    with pytest.raises(TypeError):
        repokit._run_command()


def test_output_that_is_not_utf8_is_decoded_with_replacement(repokit, home, git_log):
    assert repokit._run_command(py("import sys; sys.stdout.buffer.write(b'caf\\xe9'); sys.exit(1)")) is False
    assert entries(git_log)[0] == (logging.ERROR, "caf\ufffd")
    assert (home / "git_error.log").read_text() == "caf\ufffd\n\n"


def test_url_credentials_never_reach_records_or_the_error_log(repokit, home, git_log):
    said = ("fatal: unable to access 'https://bot:s3cr%40t@git.example/r.git/': 403\n"
            "remote: see http://user@host/x and ssh://u:p@h:22/r")
    assert repokit._run_command(py(f"import sys; print({said!r}); sys.stderr.write({said!r}); sys.exit(1)")) is False
    text = " ".join(r.getMessage() for r in git_log) + (home / "git_error.log").read_text()
    assert "s3cr" not in text and "bot:" not in text and "user@" not in text and "u:p@" not in text
    assert "https://git.example/r.git/" in text and "ssh://h:22/r" in text


@pytest.mark.parametrize("preset, seen", [(None, "0"), ("1", "1")])
def test_children_never_prompt_unless_the_process_says_so(repokit, monkeypatch, git_log, preset, seen):
    if preset is not None:
        monkeypatch.setenv("GIT_TERMINAL_PROMPT", preset)
    assert repokit._run_command(py("import os; print(os.environ['GIT_TERMINAL_PROMPT'])"))
    assert git_log[-1].getMessage() == seen
    assert os.environ.get("GIT_TERMINAL_PROMPT") == preset
