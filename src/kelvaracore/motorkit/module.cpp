// kelvaracore.motorkit: compute engine sessions (Spark, Dask, RAPIDS Dask),
// engine dispatch, the engines facade and dataframe dtype helpers.
//
// Loading needs the package's own modules only: pandas is imported by the
// first call that reads a frame (or `AllEngineTypes`), pyspark, distributed
// and dask_cuda when a session is made.
#include "common.hpp"
#include "dask.hpp"
#include "dataframe.hpp"
#include "dispatch.hpp"
#include "facade.hpp"
#include "spark.hpp"

KVR_MODULE(motorkit, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os.path",
        "from typing import Optional, TYPE_CHECKING, Union, cast",
        "lazy import pandas as pd",
        "from kelvaracore.basescene import basescene_glbl",
        "lazy from kelvaracore.api_base import EngConf, ConnConf, S3ConnConf, SparkEngConf, ConnConfFactory",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.baseglyphs import Baseglyphs, KVREng",
    });

    motorkit::add_engine_types(mod);
    motorkit::add_spark_helper(mod);
    motorkit::add_dask_helpers(mod);
    motorkit::add_dispatch(mod);
    motorkit::add_dataframe_util(mod);
    motorkit::add_engines_facade(mod);
}
