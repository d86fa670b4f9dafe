"""Job logging: the logger record and the rank log record of each kind, the
date prefix, dropped records before the run folder exists, and the
home-folder error file when the rank log cannot be written."""
import datetime as dt
import logging
import re
from pathlib import Path

import pytest

from fanrunner_testkit import make_run_dir, messages, rank_log

DATE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: "
HEADER = ("The below error occurred during distributed job and the run directory is not ready yet. "
          "Please view details in standard system logs.")


@pytest.fixture
def logging_adaptor(adaptor, log):
    """An adaptor of rank 3 whose logs folder exists."""
    a = adaptor(rank=3, n=4)
    make_run_dir(a)
    return a


class TestRecords:
    @pytest.mark.parametrize("call, level, logger_text, line", [
        (lambda a: a.log_info("started"), "INFO", "started", DATE + "started"),
        (lambda a: a.log_info("started", append_date=False), "INFO", "started", "started"),
        (lambda a: a.log_warning("low disk"), "WARNING", "low disk", DATE + "WARNING: low disk"),
        (lambda a: a.log_error("broken", append_date=False), "ERROR", "broken", "ERROR: broken"),
        (lambda a: a.log_stdout("  out  "), "INFO", "  out  ", "  out  "),
        (lambda a: a.log_stderr("oops"), "INFO", "E>: oops", "E>: oops"),
        (lambda a: a.log_to_run_dir("plain"), None, None, "plain"),
        (lambda a: a.log_to_run_dir("dated", True), None, None, DATE + "dated"),
    ])
    def test_each_kind(self, logging_adaptor, log, call, level, logger_text, line):
        call(logging_adaptor)
        assert [(r.levelname, r.getMessage()) for r in log] == ([(level, logger_text)] if level else [])
        assert re.fullmatch(line + "\n", rank_log(logging_adaptor))

    def test_rank_log_name_and_appending(self, logging_adaptor):
        logging_adaptor.log_info("a", append_date=False)
        logging_adaptor.log_info("b\nc", append_date=False)
        assert rank_log(logging_adaptor) == "a\nb\nc\n"
        assert [p.name for p in (Path(logging_adaptor.run_dir) / "logs").iterdir()] == ["rank_3.log"]

    def test_debug_touches_no_file(self, logging_adaptor, log, home):
        logging_adaptor.log_debug("quiet")
        assert messages(log, "DEBUG") == ["quiet"]
        assert rank_log(logging_adaptor) == "" and not (home / "distributed_job_error.log").exists()

    def test_date_is_local_wall_clock(self, logging_adaptor, fr, monkeypatch):
        monkeypatch.setattr(fr, "_now", lambda: dt.datetime(2025, 4, 27, 13, 5, 9))
        logging_adaptor.log_info("x\ny")
        assert rank_log(logging_adaptor) == "2025-04-27 13:05:09: x\ny\n"

    def test_exception_details_reach_the_logger_only(self, logging_adaptor, log):
        try:
            raise ValueError("inner")
        except ValueError:
            logging_adaptor.log_error("failed")
            logging_adaptor.log_warning("careful", exc_info=False)
        assert log[0].exc_info[1].args == ("inner",) and not log[1].exc_info
        assert "inner" not in rank_log(logging_adaptor)


class TestDroppedAndRedirected:
    @pytest.mark.parametrize("log_in_run_dir, make_logs", [(False, True), (None, False)])
    def test_no_record_and_no_error_file(self, adaptor, log, home, log_in_run_dir, make_logs):
        a = adaptor(log_in_run_dir=log_in_run_dir)
        if make_logs:
            make_run_dir(a)
        a.log_error("gone")
        assert [r.levelname for r in log] == ["ERROR"]
        assert rank_log(a) == "" and not (home / "distributed_job_error.log").exists()

    def test_unwritable_rank_log_goes_to_the_home_folder(self, logging_adaptor, log, home):
        Path(logging_adaptor.run_dir, "logs", "rank_3.log").mkdir()  # unwritable, even for root
        logging_adaptor.log_warning("low disk")
        logging_adaptor.log_info("second")
        assert [(r.levelname, r.getMessage()) for r in log] == [
            ("WARNING", "low disk"), ("WARNING", "Could not log to distributed job run dir."),
            ("ERROR", "WARNING: low disk"),
            ("INFO", "second"), ("WARNING", "Could not log to distributed job run dir."), ("ERROR", "second")]
        assert isinstance(log[1].exc_info[1], OSError) and isinstance(log[2].exc_info[1], OSError)
        text = (home / "distributed_job_error.log").read_text()
        assert re.fullmatch(f"{DATE}{re.escape(HEADER)}\n\nWARNING: low disk\n{DATE}second\n", text)

    def test_unreadable_setting_goes_to_the_home_folder(self, adaptor, log, home):
        a = adaptor(job_dir="")
        a.log_info("early")
        assert messages(log) == ["early", "Could not log to distributed job run dir.", "early"]
        assert (home / "distributed_job_error.log").read_text().endswith(HEADER + "\n\nearly\n")

    def test_home_error_file_failure_is_a_warning(self, fr, log, home):
        (home / "distributed_job_error.log").mkdir()
        fr.FanrunnerAdaptor.log_error_to_home_dir("lost", exc_info=False)
        assert [(r.levelname, r.getMessage()) for r in log] == [
            ("ERROR", "lost"), ("WARNING", "Could not log to home dir.")]
        assert isinstance(log[1].exc_info[1], OSError)

    def test_operations_call_each_other_through_the_instance(self, fr, adaptor):
        seen = []

        class Quiet(fr.PythonAdaptor):
            def log_to_run_dir(self, log_text, append_date=False):
                seen.append((log_text, append_date))

        a = Quiet(adaptor().fanrunner_conf)
        a.log_stderr("e")
        a.log_error("x")
        assert seen == [("E>: e", False), ("ERROR: x", True)]
        assert logging.getLogger("kelvara.core.distributed") is fr.FanrunnerAdaptor.logger
