// kelvaracore.baseglyphs: the package's core definitions. Imports only the
// standard library at load; the classes are defined in this order.
#include "constants.hpp"
#include "kinds.hpp"
#include "model_types.hpp"
#include "opresult.hpp"
#include "records.hpp"

KVR_MODULE(baseglyphs, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "import sys",
        "import traceback",
        "from datetime import datetime",
        "from enum import Enum",
        "from pathlib import Path",
        "from typing import List, Optional, Union",
    });

    baseglyphs::add_constants(mod);           // Baseglyphs
    baseglyphs::add_err(mod);                 // Err
    baseglyphs::add_core_type(mod);           // KVRCoreType
    baseglyphs::add_engines(mod);             // KVREng
    baseglyphs::add_function_record(mod);     // KVRFunction
    baseglyphs::add_connections(mod);         // KVRConn, KVRConnNames, KVRConnIcons
    baseglyphs::add_opresult(mod);            // OPResultErrorCode, OPResult
    baseglyphs::add_resource_addresses(mod);  // ResourceAddress, AWSResourceAddress
    baseglyphs::add_docs_page_url(mod);       // KVRDocsPageUrl
    baseglyphs::add_file_types(mod);          // KVRFileType
    baseglyphs::add_deserializer(mod);        // KvrDeserializer
    baseglyphs::add_model_types(mod);         // ModelType, ModelAlgorithm
    baseglyphs::add_native_call(mod);         // _inside_native_call
}
