// Objects the worksheet records use from other modules, imported once when
// the module loads and kept for the life of the process.
#pragma once

#include <kvr/kvr.hpp>

namespace leafbook {

struct Deps {
    // Other modules of the package.
    nb::handle KvrDeserializer;   // baseglyphs: reads saved records
    nb::handle DataFrameUtil;     // motorkit: dtype dictionary of a frame
    nb::handle Step, StepType, StepParam;
    nb::handle ConnConfFactory;   // api_base: connection configurations
    nb::handle SamplingSettings;  // sampling
    // Standard library and pandas.
    nb::handle DataFrame, Lock, uuid4, b64decode, copy, datetime;
    // Step kinds and parameter keys the worksheet looks at.
    nb::handle LOAD, RUN_CODE;
    nb::handle CONN_CONF, NODE_ENG_CONF, DF_DTYPE_DICT, CODE_BLOCK, PREDICT_API_TOKEN;
    // This module's own classes, set as they are made.
    nb::handle ActivityType, ActivityState, ActivityLog, ColViewStat, Worksheet;
};

Deps &deps();
void load_deps();

}  // namespace leafbook
