"""The rank log viewer: the header by role, the log between the frames, the
hint in home form, the checks before anything is printed, and a log far
larger than one chunk copied out chunk by chunk."""
import io
import sys

import pytest

from fanrunner_testkit import JOB_ID

HINT = ("-" * 63 + "\nYou can view more details using your observability system.\n"
        "Or you can view the live logs using the below terminal command.\n>  ! tail -f ")


@pytest.fixture
def view(fr, identity):
    identity(rank=2, instance_id="w2")
    return fr.FanrunnerHelper.view_log


def test_coordinator_log_of_a_home_folder_job(view, home, capsys):
    run = home / "jobs" / "train" / "run" / "abc" / "logs"
    run.mkdir(parents=True)
    (run / "rank_0.log").write_text("line 1\nline 2\n")
    view("~/jobs/train", "abc", 0)
    assert capsys.readouterr().out == (
        "Viewing Coordinator Worker (Rank: 0) distributed job logs.\n" + "-" * 59 + "\n\n"
        "line 1\nline 2\n\n" + HINT + "~/jobs/train/run/abc/logs/rank_0.log\n")


@pytest.mark.parametrize("rank, shown", [(None, "2"), ("0", "0"), (1, "1")])
def test_agent_header(view, run_folder, job_dir, capsys, rank, shown):
    run_folder(logs={0: "zero", 1: "one", 2: "two"})
    view(str(job_dir), JOB_ID, rank)  # no rank: the pod's own; the text "0" is not the number 0
    out = capsys.readouterr().out
    assert out.startswith(f"Viewing Agent Worker (Rank: {shown}) distributed job logs.\n" + "-" * 53 + "\n\n")
    assert {"0": "zero", "1": "one", "2": "two"}[shown] + "\n" in out


def test_empty_log(view, run_folder, job_dir, capsys):
    run_folder(logs={0: ""})
    view(str(job_dir), JOB_ID, 0)
    assert "-" * 59 + "\n\n\n" + HINT in capsys.readouterr().out


@pytest.mark.parametrize("case, error, text", [
    ("no worker", SystemError, "^This code must run on a Kelvara AI worker.$"),
    ("no rank", ValueError, "^No rank provided. This code must run on a distributed job cluster"),
    ("no folder", FileNotFoundError, r"^Job directory .*/nowhere is missing\.$"),
    ("no log", FileNotFoundError, r"^Job agent rank 0 log file .*/run/j1/logs/rank_0\.log is missing\.$"),
])
def test_checks_come_before_any_output(view, identity, run_folder, job_dir, capsys, case, error, text):
    run_folder(logs={1: "one"})
    folder, rank = str(job_dir), 0
    if case == "no worker":
        identity(instance_id=None)
    elif case == "no rank":
        identity(rank=None, instance_id="w2")
        rank = None
    elif case == "no folder":
        folder = str(job_dir / "nowhere")
    with pytest.raises(error, match=text):
        view(folder, JOB_ID, rank)
    assert capsys.readouterr().out == ""


def test_large_log_is_copied_in_bounded_chunks(view, run_folder, job_dir, monkeypatch):
    # A multi-byte character on every line, lines across chunk boundaries.
    line = "ünïcode line with some text \u20ac\r\n"
    body = line * 150_000  # about 5 MB, several chunks
    run = run_folder()
    (run / "logs" / "rank_1.log").write_bytes(body.encode())

    class Recorder(io.StringIO):
        largest = 0

        def write(self, s):
            Recorder.largest = max(Recorder.largest, len(s))
            return super().write(s)

    out = Recorder()
    monkeypatch.setattr(sys, "stdout", out)
    view(str(job_dir), JOB_ID, 1)
    text = out.getvalue()
    head = "Viewing Agent Worker (Rank: 1) distributed job logs.\n" + "-" * 53 + "\n\n"
    assert text == head + body.replace("\r\n", "\n") + "\n" + HINT + f"{run}/logs/rank_1.log\n"
    assert Recorder.largest <= 1 << 20
