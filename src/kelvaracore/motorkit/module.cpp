// kelvaracore.motorkit: compute engine sessions (Spark, Dask, RAPIDS Dask),
// engine dispatch, the engines facade and dataframe dtype helpers.
//
// Loading needs pandas and the package's own modules only; pyspark,
// distributed and dask_cuda are imported when a session is made.
#include "common.hpp"
#include "dask.hpp"
#include "dataframe.hpp"
#include "dispatch.hpp"
#include "facade.hpp"
#include "spark.hpp"

KVR_MODULE(motorkit, m) {
    kvr::Module mod(m);
    motorkit::set_globals(mod.globals());

    // The names module code sees, imported in this order.
    kvr::import("os.path");
    mod.add("os", kvr::import("os"));
    nb::object typing = kvr::import("typing");
    for (const char *n : {"Optional", "TYPE_CHECKING", "Union", "cast"}) mod.add(n, typing.attr(n));
    mod.add("pd", kvr::import("pandas"));
    mod.add("basescene_glbl", kvr::import_attr("kelvaracore.basescene", "basescene_glbl"));
    nb::object api_base = kvr::import("kelvaracore.api_base");
    for (const char *n : {"EngConf", "ConnConf", "S3ConnConf", "SparkEngConf", "ConnConfFactory"})
        mod.add(n, api_base.attr(n));
    nb::object chronwarden = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chronwarden.attr("get_logger"));
    mod.add("Log", chronwarden.attr("Log"));
    nb::object baseglyphs = kvr::import("kelvaracore.baseglyphs");
    mod.add("Baseglyphs", baseglyphs.attr("Baseglyphs"));
    mod.add("KVREng", baseglyphs.attr("KVREng"));

    motorkit::add_engine_types(mod);
    motorkit::add_spark_helper(mod);
    motorkit::add_dask_helpers(mod);
    motorkit::add_dispatch(mod);
    motorkit::add_dataframe_util(mod);
    motorkit::add_engines_facade(mod);
}
