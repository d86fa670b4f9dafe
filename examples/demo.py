"""The package's main road as it stands, run locally with no server: a
worksheet is loaded with a dataframe, steps are recorded and described, the
worksheet's JSON document is written and read back, and a step travels in a
framed message the way it goes to a worker."""
import json

import pandas as pd

from kelvaracore.api_base import S3ConnConf
from kelvaracore.baseglyphs import KVREng, OPResult
from kelvaracore.leafbook import Worksheet
from kelvaracore.steps import Step, StepParam, StepType
from kelvaracore.wirepact import APIFooter


def main():
    df = pd.DataFrame({"city": ["Oslo", "Lima", "Pune"], "sales": [120, 340, 90],
                       "day": pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])})
    print("engine of the frame:", KVREng.get_eng(df))

    ws = Worksheet("sales")
    load = Step(StepType.LOAD, {StepParam.CONN_CONF: S3ConnConf(
        aws_access_key_id="demo-key", aws_secret_access_key="demo-secret")})
    ws.load_df(df=df, load_step=load)
    ws.update_col_view_stat_list_for_new_columns()
    print("load step records dtypes:", ws.step_list[0].step_params[StepParam.DF_DTYPE_DICT])
    print("column view:", [c.col_name for c in ws.col_view_stat_list])

    sort = Step(StepType.SORT, {StepParam.COLUMN_LIST: ["sales"], StepParam.ASCENDING_LIST: [False]})
    ws.step_list.append(sort)
    print("recorded:", sort.get_friendly_name())
    print("sorted locally:\n", df.sort_values("sales", ascending=False).to_string(index=False))

    doc = json.dumps(ws.get_trimmed_leafbook_for_json(), default=Worksheet.json_converter)
    assert "demo-secret" not in doc
    back = Worksheet.create_from_dict(json.loads(doc))
    print("document keys:", list(json.loads(doc))[:3], "... steps read back:",
          [s.step_type.value for s in back.step_list])

    message = json.dumps(sort.__dict__) + APIFooter.generate({"process_id": 1})
    found, start = APIFooter.locate(message)
    print("framed step body:", message[:start], "footer:", found)
    print(OPResult(success=True, msg="demo finished"))


if __name__ == "__main__":
    main()
