// kelvaracore.shapewright2: the formula library and catalogue (ShapewrightC2).
#include "formulas.hpp"

// Fills one shared Formulas from the math, text, logic, datetime and statistics groups in turn,
// then hands it to build_class together with the module.
KVR_MODULE(shapewright2, m) {
    kvr::Module mod(m);
    mod.imports({
        "from datetime import datetime",
        "from typing import Union, Any",
        "lazy import pandas as pd",
        "from kelvaracore.baseglyphs import KVREng",
        "lazy from kelvaracore.motorkit import AllEngineTypes",
    });
    sw2::Formulas f(mod);
    sw2::add_math(f);
    sw2::add_text(f);
    sw2::add_logic(f);
    sw2::add_datetime(f);
    sw2::add_statistics(f);
    // Kept last so that f already holds what the add_ calls registered.
    sw2::build_class(mod, f);
}
