// kelvaracore.shapewright: the data preparation engine (ShapewrightC). Runs
// recorded worksheet steps on pandas, Dask, RAPIDS and Spark frames and
// compiles formulas and filters into expressions over the formula library.
#include "common.hpp"

// The order matters: the imports bind names that kvr::g looks up, some of them already while the
// class is being built, and later ones inside its methods.
KVR_MODULE(shapewright, m) {
    kvr::Module mod(m);
    mod.imports({
        "import base64",
        "import os",
        "import sys",
        "from datetime import datetime",
        "from io import BytesIO",
        "from typing import Optional, cast, Any",
        "lazy import ast",
        "lazy import pandas as pd",
        "lazy from kelvaracore.api_base import ConnConfFactory, InMemoryConnConf, HomeshelfConnConf",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.baseglyphs import KVRFunction, KVREng, Baseglyphs",
        "from kelvaracore.shapewright2 import ShapewrightC2",
        "lazy from kelvaracore.motorkit import AllEngineTypes",
        "from kelvaracore.steps import Step, StepType, StepParam",
        "from kelvaracore.uncompiled import SQLHelper",
        "from kelvaracore.util import SQLUtil, CodeMetaUtil",
    });

    kvr::ClassBuilder c(mod, "ShapewrightC");
    c.doc("The data preparation engine: runs one worksheet step at a time on a dataframe of any engine.");
    // Needs get_logger and Log from the import list above. Methods fetch this one logger through
    // the class.
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("CORE")));
    // Matches a function name in capitals together with its opening parenthesis: "SUM(" and
    // "DATE.ADD(" match, "sum(" does not.
    c.attr("FORMULA_REGEX", nb::str("[A-Z]+[A-Z0-9\\.\\_]*\\("));
    // Only declares the type of arr_f; no value is set for it here.
    nb::dict annotations;
    annotations["arr_f"] = nb::str("list[KVRFunction]");
    c.attr("__annotations__", annotations);
    // Each call puts its own group of members on the same builder. Those that also take mod
    // receive the module besides the class.
    sw::add_engine(c);
    sw::add_sampling(c);
    sw::add_compiler(c);
    sw::add_formula(mod, c);
    sw::add_columns(mod, c);
    sw::add_spark_texts(c);
    sw::add_filter(mod, c);
    sw::add_node_only(c);
    sw::add_save_join(c);
    sw::add_encode(c);
    sw::add_missing(c);
    sw::add_custom_code(c);
    sw::add_sql(c);
    sw::add_reshape(c);
    sw::add_predict(c);
    // Comes last, after every group has registered its members.
    c.finish();
}
