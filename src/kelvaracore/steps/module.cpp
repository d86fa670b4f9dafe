// kelvaracore.steps: worksheet steps. The step kinds and parameter keys, the
// step record with its dictionary form, its validation and its one-line
// descriptions.
#include "kinds.hpp"
#include "step.hpp"

KVR_MODULE(steps, m) {
    kvr::Module mod(m);
    mod.imports({
        "import base64",
        "import os",
        "from enum import Enum",
        "from typing import Any, Union",
        "lazy from kelvaracore.api_base import ConnConf, ConnConfFactory",
        "lazy from kelvaracore.api_def import ModelConfig",
        "from kelvaracore.baseglyphs import KvrDeserializer",
    });
    steps::add_kinds(mod);
    steps::add_step(mod);
}
