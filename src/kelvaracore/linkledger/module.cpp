// kelvaracore.linkledger: the defined connection kinds, the local store of
// saved connections, the provider interface with its two implementations
// (console regions, locally saved connections) and the factory that picks one.
#include "common.hpp"

KVR_MODULE(linkledger, m) {
    kvr::Module mod(m);
    mod.imports({
        "lazy import uuid",
        "from abc import ABC, abstractmethod",
        "from enum import Enum",
        "from typing import List, Optional, Tuple",
        "lazy from kelvaracore.api_base import ConnConf",
        "from kelvaracore.skyframe import CloudRegion, K8sRegion, AWSRegion, DefinedConnection, ModelsConnection, "
        "WorkflowsConnection, ExperimentConnection, ObservabilityConnection, AppsConnection",
        "from kelvaracore.skyberth import cloud_manager_glbl",
        "lazy from kelvaracore.conf_model import DefinedConnectionConfiguration",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.baseglyphs import OPResult",
        "from kelvaracore.deckcaller import Deckcaller",
    });

    linkledger::add_local_store(mod);
    linkledger::add_connection_type(mod);
    linkledger::add_provider_base(mod);
    linkledger::add_k8s_provider(mod);
    linkledger::add_local_provider(mod);
    linkledger::add_factory(mod);
}
