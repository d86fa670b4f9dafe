// kelvaracore.seerkit: the facade `models`, which deploys model folders to
// the current region, gets model API tokens, lists the region's models,
// builds signatures and configurations from a dataframe and packs extra
// model files into the folder's archive. mlflow is imported by the members
// that need it, never at load.
#include "common.hpp"

KVR_MODULE(seerkit, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "lazy import pandas as pd",
        "lazy import json",
        "lazy import zipfile",
        "from kelvaracore.seerserve import Seerserve",
        "lazy from kelvaracore.api_k8s import ModelMeta, ModelPrefix, ModelDeployment",
        "from kelvaracore.baseglyphs import Baseglyphs",
        "from kelvaracore.chronwarden import get_logger, Log",
        "lazy from kelvaracore.api_def import ModelConfig",
        "from kelvaracore.zonewarden import regions",
        "from kelvaracore.util import JsonLoader, KvrList",
    });
    mod.add("models_logger", kvr::g("get_logger")(kvr::g("Log").attr("SDK")));
    seerkit::add_models(mod);
}
