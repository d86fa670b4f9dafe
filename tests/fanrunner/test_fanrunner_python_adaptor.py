"""The Python script adaptor: the script name and path, the measuring
switch, the job script (its values quoted for the shell only when they
need it) and the validation."""
import os
import sys

import pytest

from kelvaracore.api_base import FanrunnerExecutorState as S
from fanrunner_testkit import make_run_dir, messages, rank_log


@pytest.mark.parametrize("configured, name", [(None, "job.py"), ("", "job.py"), ("train.py", "train.py")])
def test_script_name_and_path(adaptor, job_dir, configured, name):
    a = adaptor("PythonAdaptor", py_file=configured)
    assert (a.py_file, a.py_file_path) == (name, os.path.join(str(job_dir), name))


@pytest.mark.parametrize("present, configured, measured", [
    (True, None, True), (False, None, False), (True, False, False), (False, True, True)])
def test_measuring_switch_follows_the_script_file(adaptor, job_dir, present, configured, measured):
    if present:
        (job_dir / "job.py").write_text("")
    assert adaptor("PythonAdaptor", measure_utilization=configured).measure_utilization is measured


def test_measuring_switch_logs_a_path_failure_as_false(adaptor, log):
    a = adaptor("PythonAdaptor", job_dir=None)
    assert a.measure_utilization is False
    error = next(r for r in log if r.levelname == "ERROR")
    assert error.getMessage() == "Could not check py_file_path" and error.exc_info[0] is AssertionError


def test_job_script_is_interpreter_blank_path(adaptor, job_dir):
    assert adaptor("PythonAdaptor").get_job_script() == f"{sys.executable} {job_dir}/job.py"


def test_validate(adaptor, job_dir):
    with pytest.raises(ValueError, match="^Could not calculate world size.$"):
        adaptor("PythonAdaptor", n=0).validate()
    with pytest.raises(FileNotFoundError) as e:
        adaptor("PythonAdaptor").validate()
    assert str(e.value) == f"Could not locate {job_dir}/job.py"
    (job_dir / "job.py").write_text("")
    assert adaptor("PythonAdaptor").validate() is None


@pytest.mark.parametrize("folder", ["my jobs", "a$HOME", "x;touch hacked", "q'uote"])
def test_a_job_folder_with_shell_characters_runs_its_own_script_only(adaptor, tmp_path, folder):
    job_dir = tmp_path / folder
    job_dir.mkdir()
    (job_dir / "job.py").write_text("import os\nopen('ran', 'w').write(os.environ['RANK'])\n")
    a = adaptor("PythonAdaptor", job_dir=str(job_dir), measure_utilization=False)
    make_run_dir(a)
    a.state = S.ready
    a.run()
    assert a.state == S.completed, rank_log(a)
    assert (job_dir / "ran").read_text() == "0"
    assert sorted(p.name for p in job_dir.iterdir()) == ["job.py", "ran", "run"]
