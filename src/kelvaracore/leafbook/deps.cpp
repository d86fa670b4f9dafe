/*
 * Holds one process-wide table of borrowed-looking handles to Python objects. load_deps fills it
 * through keep, which leaves each reference owned by nobody, and deps hands out the same table on
 * each call. Until load_deps has run, the handles are null.
 */
#include "deps.hpp"

namespace leafbook {

Deps &deps() {
    static Deps d;  // handles only: nothing to destroy at exit
    return d;
}

// Releasing gives up ownership without lowering the reference count, so the object outlives the
// temporary that fetched it. A second load would overwrite the handles and leave the earlier
// references held.
static nb::handle keep(nb::object o) { return o.release(); }

void load_deps() {
    Deps &d = deps();
    nb::object baseglyphs = kvr::import("kelvaracore.baseglyphs");
    nb::object motorkit = kvr::import("kelvaracore.motorkit");
    nb::object steps = kvr::import("kelvaracore.steps");
    nb::object api_base = kvr::import("kelvaracore.api_base");
    nb::object sampling = kvr::import("kelvaracore.sampling");
    d.KvrDeserializer = keep(baseglyphs.attr("KvrDeserializer"));
    d.DataFrameUtil = keep(motorkit.attr("DataFrameUtil"));
    d.Step = keep(steps.attr("Step"));
    d.StepType = keep(steps.attr("StepType"));
    d.StepParam = keep(steps.attr("StepParam"));
    d.ConnConfFactory = keep(api_base.attr("ConnConfFactory"));
    d.SamplingSettings = keep(sampling.attr("SamplingSettings"));

    d.DataFrame = keep(kvr::import_attr("pandas", "DataFrame"));
    d.Lock = keep(kvr::import_attr("threading", "Lock"));
    d.uuid4 = keep(kvr::import_attr("uuid", "uuid4"));
    d.b64decode = keep(kvr::import_attr("base64", "b64decode"));
    d.copy = keep(kvr::import_attr("copy", "copy"));
    d.datetime = keep(kvr::import_attr("datetime", "datetime"));

    // These reads go through StepType and StepParam as stored above, so they must come after those
    // assignments.
    d.LOAD = keep(nb::borrow(d.StepType).attr("LOAD"));
    d.RUN_CODE = keep(nb::borrow(d.StepType).attr("RUN_CODE"));
    nb::object sp = nb::borrow(d.StepParam);
    d.CONN_CONF = keep(sp.attr("CONN_CONF"));
    d.NODE_ENG_CONF = keep(sp.attr("NODE_ENG_CONF"));
    d.DF_DTYPE_DICT = keep(sp.attr("DF_DTYPE_DICT"));
    d.CODE_BLOCK = keep(sp.attr("CODE_BLOCK"));
    d.PREDICT_API_TOKEN = keep(sp.attr("PREDICT_API_TOKEN"));
}

}  // namespace leafbook
