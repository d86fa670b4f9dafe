"""The package's main road as it stands, run locally with no server: a CSV
file on the local disk is measured and loaded, a worksheet is loaded with
its dataframe, formula, filter and sort steps run on it with the data
preparation engine, a group-by step summarises the loaded frame, steps are
recorded and described, the worksheet's JSON document is written and read
back, the worksheet is saved to its .kvr file and reopened, and a step
travels in a framed message the way it goes to a worker."""
import io
import json
import os
import tempfile

import pandas as pd

from kelvaracore.api_base import S3ConnConf
from kelvaracore.baseglyphs import KVREng, OPResult
from kelvaracore.homeshelf import Homeshelf, LeafbookFile
from kelvaracore.leafbook import Worksheet
from kelvaracore.sampling import SamplingSettings
from kelvaracore.shapewright import ShapewrightC
from kelvaracore.steps import Step, StepParam, StepType
from kelvaracore.wirepact import APIFooter


def load_local_csv(folder):
    """Write the demo's CSV file, measure it and load it whole."""
    path = os.path.join(folder, "sales.csv")
    with open(path, "w") as f:
        f.write("city,sales,day\nOslo,120,2024-01-02\nLima,340,2024-01-03\nPune,90,2024-01-04\n")
    homeshelf = Homeshelf()
    print("file statistics:", homeshelf.get_file_read_stats(path))
    df = homeshelf.load_csv(path, SamplingSettings(sampling_method="ALL"))
    df["day"] = pd.to_datetime(df["day"])
    return df


def save_and_reopen(ws, doc, folder):
    """Save the worksheet as one .kvr file, reopen it and compare."""
    path = os.path.join(folder, "out", "sales.kvr")
    LeafbookFile.save_leafbook_file(path=path, leafbook_data_json=doc,
                                    original_df_str_io=io.StringIO(ws.original_df.to_csv(index=False)),
                                    present_df_str_io=io.StringIO(ws.df.to_csv(index=False)))
    opened = LeafbookFile.read_leafbook_file(path)
    data = pd.read_csv(opened.present_data_bytes_io, parse_dates=["day"])
    print(f"saved {os.path.basename(path)} ({os.path.getsize(path)} bytes) with version",
          opened.saving_core_version)
    print("reopened: document matches:", opened.leafbook_data_dict == json.loads(doc),
          "| data matches:", data.equals(ws.df.reset_index(drop=True)))
    print("worksheet file statistics:", Homeshelf().get_file_read_stats(path))


def road(folder):
    df = load_local_csv(folder)
    print("engine of the frame:", KVREng.get_eng(df))

    ws = Worksheet("sales")
    load = Step(StepType.LOAD, {StepParam.CONN_CONF: S3ConnConf(
        aws_access_key_id="demo-key", aws_secret_access_key="demo-secret")})
    ws.load_df(df=df, load_step=load)
    ws.update_col_view_stat_list_for_new_columns()
    print("load step records dtypes:", ws.step_list[0].step_params[StepParam.DF_DTYPE_DICT])
    print("column view:", [c.col_name for c in ws.col_view_stat_list])

    engine = ShapewrightC()
    steps = [Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "sales_k",
                                         StepParam.FORMULA_EXPRESSION: "ROUND(col[sales] / 1000, 2)"}),
             Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[sales] > 100"}),
             Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "label",
                                         StepParam.FORMULA_EXPRESSION: 'CONCAT(UPPER(col[city]), "-", col[sales])'})]
    for step in steps:
        ws.df = engine.run_step(ws.df, step)
        ws.step_list.append(step)
        print("ran:", step.get_friendly_name())
    print("after the steps:\n", ws.df.to_string(index=False))

    sort = Step(StepType.SORT, {StepParam.COLUMN_LIST: ["sales"], StepParam.ASCENDING_LIST: [False]})
    ws.df = engine.run_step(ws.df, sort)
    ws.step_list.append(sort)
    print("ran:", sort.get_friendly_name())
    print("sorted:\n", ws.df.to_string(index=False))

    group = Step(StepType.GROUP_BY, {StepParam.COLUMN_LIST: ["city"],
                                     StepParam.GROUP_BY_AGG_DICT: {"sales": ["sum", "mean"], "sales_k": ["max"]}})
    summary = engine.run_step(df, group)
    print("ran on the loaded frame:", group.get_friendly_name())
    print("summary:\n", summary.to_string(index=False))

    doc = json.dumps(ws.get_trimmed_leafbook_for_json(), default=Worksheet.json_converter)
    assert "demo-secret" not in doc
    back = Worksheet.create_from_dict(json.loads(doc))
    print("document keys:", list(json.loads(doc))[:3], "... steps read back:",
          [s.step_type.value for s in back.step_list])
    save_and_reopen(ws, doc, folder)

    message = json.dumps(sort.__dict__) + APIFooter.generate({"process_id": 1})
    found, start = APIFooter.locate(message)
    print("framed step body:", message[:start], "footer:", found)
    print(OPResult(success=True, msg="demo finished"))


def main():
    with tempfile.TemporaryDirectory(prefix="kvr-demo-") as folder:
        road(folder)


if __name__ == "__main__":
    main()
