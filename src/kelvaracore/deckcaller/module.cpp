// kelvaracore.deckcaller: the client of a region's console API (Deckcaller)
// and its reply converter (K8sResponseConverter).
#include "common.hpp"

KVR_MODULE(deckcaller, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "import json",
        "import base64",
        "lazy import random",
        "from datetime import datetime",
        "hook _now",
        "from typing import Optional, List, Tuple",
        // The HTTP client, the date parser and the console records cost more
        // to import than the module: bound the first time they are read.
        "lazy import requests",
        "lazy from requests import PreparedRequest",
        "lazy import dateutil.parser as dateutil_parser",
        "lazy from kelvaracore.api_k8s import K8sConfig",
        "lazy from kelvaracore.api_base import ConnConf, ConnConfClassFactory",
        "lazy from kelvaracore.api_k8s import K8sClusterDefinition, ModelPrefix, AppPrefix, ModelMeta, AppMeta",
        "lazy from kelvaracore.api_k8s import ModelMetaVersion, AppMetaVersion, ModelDeployment, AppDeploymentSetting",
        "lazy from kelvaracore.api_k8s import ExternalServiceType, ExternalService, WorkflowService",
        "lazy from kelvaracore.api_k8s import ExperimentService, ObservabilityService, SupersetService",
        "lazy from kelvaracore.api_k8s import HarborService, GiteaService",
        "from kelvaracore.baseglyphs import Baseglyphs, OPResult, OPResultErrorCode, KVRConn",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.badgewarden import K8sTokenManager",
        "from kelvaracore.skyframe import K8sRegion, Skyberth, K8sSkyberth, NodeState, CloudInstanceTypeDef",
        "from kelvaracore.skyframe import CloudInstanceConfig, AdditionalParams, InstanceTemplate",
        "from kelvaracore.skyframe import InstanceTemplatePayType, DefinedConnection",
    });
    deckcaller::add_converter(mod);
    deckcaller::add_client(mod);
    deckcaller::add_factory(mod);
}
