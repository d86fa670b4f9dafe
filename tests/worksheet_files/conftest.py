"""Fixtures of the worksheet file tests: a worksheet with steps and data, and
empty sync folders."""
import os
import shutil

import pytest

from kelvaracore.api_base import HomeshelfConnConf
from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.leafwarden import WorksheetManager
from kelvaracore.steps import Step, StepParam, StepType
from wsfiles_testkit import FRAME


@pytest.fixture
def manager(home):
    """A manager whose worksheet has a LOAD of a file under HOME, a
    NODE_RUN_SQL and a PREDICT_API step with a token, and a 3-row frame."""
    m = WorksheetManager()
    load = Step(StepType.LOAD, {StepParam.CONN_CONF: HomeshelfConnConf(file_path=str(home / "data" / "sales.csv"))})
    m.leafbook.load_df(FRAME.copy(), load)
    m.leafbook.step_list.append(Step(StepType.NODE_RUN_SQL, {StepParam.CODE_BLOCK: "U0VMRUNUICogRlJPTSBkZg==",
                                                       StepParam.TABLE_NAME: "df"},
                                     run_on_node=True))
    m.leafbook.step_list.append(Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: "https://models.example/p",
                                                            StepParam.PREDICT_API_TOKEN: "tok-live-123"}))
    return m


@pytest.fixture
def sync_folders():
    """The sync folders (upload, download), emptied before and after the test:
    they live under the session's home folder, which every test shares."""
    folders = (Baseglyphs.SYNC_UPLOAD_FOLDER_IN_LOCAL, Baseglyphs.SYNC_DOWNLOAD_FOLDER_IN_LOCAL)

    def clear():
        for f in folders:
            if os.path.islink(f):  # a test may make the folder a link
                os.unlink(f)
            shutil.rmtree(f, ignore_errors=True)

    clear()
    yield folders
    clear()
